#pragma once

// The two local speech servers the agent's dictation reaches at their fixed loopback
// addresses, played by stand-ins on a thread of their own: the test's main loop may be busy
// waiting for the viewer while the agent's requests come in.

#include "tests/support/dictation/FakeSpeechServer.h"

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Kovra::Testing {

class FakeSpeechServers {
public:
    // Answers every speech-to-text request with {"text": transcript} and every language-model
    // request with {"response": cleaned}. `error` tells why the servers could not be started.
    FakeSpeechServers(int whisperPort, int generatePort, const std::string& transcript, const std::string& cleaned);
    ~FakeSpeechServers();
    FakeSpeechServers(const FakeSpeechServers&) = delete;
    FakeSpeechServers& operator=(const FakeSpeechServers&) = delete;

    std::optional<std::string> error;

    // Copies of the requests received so far.
    std::vector<FakeSpeechServer::Request> whisperRequests();
    std::vector<FakeSpeechServer::Request> generateRequests();

private:
    std::vector<FakeSpeechServer::Request> requestsOf(bool whisper);

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::unique_ptr<FakeSpeechServer> whisper_;
    std::unique_ptr<FakeSpeechServer> generate_;
    std::thread thread_;
};

}  // namespace Kovra::Testing
