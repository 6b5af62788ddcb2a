#pragma once

// The two local speech servers the agent's dictation reaches at their fixed loopback
// addresses, played by stand-ins on a thread of their own: the test's main loop may be busy
// waiting for the viewer while the agent's requests come in.

#include "dictation/StandInServer.h"

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Kovra::Testing {

class SpeechStandIns {
public:
    // Answers every speech-to-text request with {"text": transcript} and every language-model
    // request with {"response": cleaned}. `error` tells why the servers could not be started.
    SpeechStandIns(int whisperPort, int generatePort, const std::string& transcript, const std::string& cleaned);
    ~SpeechStandIns();
    SpeechStandIns(const SpeechStandIns&) = delete;
    SpeechStandIns& operator=(const SpeechStandIns&) = delete;

    std::optional<std::string> error;

    // Copies of the requests received so far.
    std::vector<StandInServer::Request> whisperRequests();
    std::vector<StandInServer::Request> generateRequests();

private:
    std::vector<StandInServer::Request> requestsOf(bool whisper);

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::unique_ptr<StandInServer> whisper_;
    std::unique_ptr<StandInServer> generate_;
    std::thread thread_;
};

}  // namespace Kovra::Testing
