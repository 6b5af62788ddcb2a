#pragma once

#include "RemoteAgentCore/SignalMessage.h"
#include "platform/MainQueue.h"
#include "signaling/WebSocketTransport.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Kovra {

// Keeps the agent's one WebSocket to the signaling server alive: connects, sends and receives
// text frames, probes with "ping" every 25 s, gives up on a connection silent for more than
// 70 s, and reconnects with a back-off of 1 s doubling up to 60 s. Lives on the main thread and
// is owned through std::shared_ptr (create()); everything it schedules holds it weakly.
class SignalingClient : public std::enable_shared_from_this<SignalingClient> {
public:
    static constexpr std::chrono::seconds connectTimeout{60};
    static constexpr std::chrono::seconds keepAliveInterval{25};
    static constexpr std::chrono::seconds staleThreshold{70};
    static constexpr std::chrono::seconds initialBackoff{1};
    static constexpr std::chrono::seconds backoffCap{60};
    static constexpr std::uint16_t reconnectCloseCode = 1001;  // going away

    // `secret`, when given, goes out as "Authorization: Bearer <secret>" and nowhere else.
    static std::shared_ptr<SignalingClient> create(std::string url, std::optional<std::string> secret,
                                                   MainQueue& queue, std::shared_ptr<WebSocketTransport> transport);
    ~SignalingClient();
    SignalingClient(const SignalingClient&) = delete;
    SignalingClient& operator=(const SignalingClient&) = delete;

    // Each received text frame that parses as a message.
    std::function<void(const SignalMessage&)> onMessage;
    // Each received text frame except "pong".
    std::function<void(const std::string&)> onText;
    // Each time a connection (or an attempt) is dropped; a reconnect follows on its own.
    std::function<void()> onDisconnected;

    const std::string& url() const { return url_; }

    // Opens a connection. Does nothing while one is held (connecting or open).
    void connect();

    // Sends one text frame on the current connection; dropped silently while there is none.
    // A failed send is logged, never retried.
    void send(const std::string& text);

private:
    struct Private {};

public:
    SignalingClient(Private, std::string url, std::optional<std::string> secret, MainQueue& queue,
                    std::shared_ptr<WebSocketTransport> transport);

private:
    bool isCurrent(std::uint64_t taskId) const { return task_ && taskId == taskId_; }
    void keepAliveTick(std::uint64_t taskId);
    void opened(std::uint64_t taskId);
    void received(std::uint64_t taskId, const std::optional<std::string>& text);
    void failed(std::uint64_t taskId, const std::string& error);
    void reconnect();

    const std::string url_;
    const std::string path_;  // what the logs show of the URL: never the query
    const std::optional<std::string> secret_;
    MainQueue& queue_;
    const std::shared_ptr<WebSocketTransport> transport_;

    std::shared_ptr<WebSocketConnection> task_;
    std::uint64_t taskId_ = 0;  // tells events of the current connection from older ones
    TaskHandle pingTimer_;
    TaskHandle reconnectTimer_;
    MainQueue::Duration backoff_ = initialBackoff;
    MainQueue::MonoTime lastSeen_;
};

}  // namespace Kovra
