#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "RemoteAgentCore/Bytes.h"
#include "RemoteAgentCore/DictationBuffer.h"
#include "RemoteAgentCore/DictationPhase.h"
#include "dictation/DictationServiceInterface.h"
#include "platform/MainQueue.h"

namespace Kovra {

// A session's dictation: records the phone's utterances, hands each finished one to the
// speech services, reports the stages to the phone and types the result. Main thread only.
//
// Each finished utterance becomes a job that runs to its end on its own: a later start,
// cancel or the end of the session does not stop it, several may be in flight, and a job
// keeps the flow (and so the service) alive while it waits. A job types nothing once the
// session has ended.
class DictationFlow : public std::enable_shared_from_this<DictationFlow> {
public:
    // Types text on the computer (the input injector).
    using TypeText = std::function<void(const std::string&)>;
    // Sends one event to the phone on the control channel (dropped when there is none).
    using SendEvent = std::function<void(const nlohmann::json&)>;
    // Whether the session has ended (true also once it is gone).
    using EndedQuery = std::function<bool()>;

    // Audio of this many bytes or fewer (0.3 s) is not worth a request.
    static constexpr std::size_t minimumBytes = 9600;
    static constexpr double bytesPerSecond = 32000;

    // The callbacks outlive the session when jobs are in flight, so they should hold the
    // session weakly. The queue supplies the jobs' main-thread scheduling and their clock.
    static std::shared_ptr<DictationFlow> create(MainQueue& queue, std::shared_ptr<DictationServiceInterface> service,
                                                 TypeText typeText, SendEvent sendEvent, EndedQuery ended);

    // One decoded dictation command from the phone.
    void handleDictation(const DictationPhase& phase);

    // One binary message from the control channel, in arrival order with the commands.
    void appendAudio(const std::uint8_t* data, std::size_t length);
    void appendAudio(const Bytes& chunk) { appendAudio(chunk.data(), chunk.size()); }

    const DictationBuffer& buffer() const { return buffer_; }

private:
    struct Job;

    DictationFlow(MainQueue& queue, std::shared_ptr<DictationServiceInterface> service, TypeText typeText,
                  SendEvent sendEvent, EndedQuery ended);

    void end(const std::string& id, bool cleanup);
    void run(const std::shared_ptr<Job>& job);
    void transcribed(const std::shared_ptr<Job>& job, DictationServiceInterface::Transcription transcription);
    void finish(const std::shared_ptr<Job>& job, const std::string& text);
    void sendStage(const std::string& id, const char* stage, const std::string* text = nullptr);

    MainQueue& queue_;
    std::shared_ptr<DictationServiceInterface> service_;
    TypeText typeText_;
    SendEvent sendEvent_;
    EndedQuery ended_;
    DictationBuffer buffer_;
};

}  // namespace Kovra
