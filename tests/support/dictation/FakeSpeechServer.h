#pragma once

#include <libsoup/soup.h>

#include <string>
#include <vector>

namespace Kovra {

// An HTTP server on 127.0.0.1 (an ephemeral port unless one is given) on the thread-default
// main context that plays one of the local speech servers at one path: it records every
// request exactly as received and answers as told.
class FakeSpeechServer {
public:
    explicit FakeSpeechServer(std::string path, int port = 0);
    ~FakeSpeechServer();
    FakeSpeechServer(const FakeSpeechServer&) = delete;
    FakeSpeechServer& operator=(const FakeSpeechServer&) = delete;

    std::string url() const;

    struct Request {
        std::string method;
        std::string contentType;
        std::string body;
    };
    std::vector<Request> requests;

    // The answer to every request from now on.
    int status = 200;
    std::string reply = "{}";
    // Accept the request and never answer it.
    bool stall = false;

private:
    static void handle(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer self);

    std::string path_;
    SoupServer* server_;
    int port_ = 0;
    std::vector<SoupServerMessage*> stalled_;
};

// A loopback port that nothing listens on.
int closedPort();

}  // namespace Kovra
