/*
 * Runs the signaling connection's life cycle on the main queue. connect opens a transport
 * connection whose events are reposted to the queue, tagged with a sequence id. keepAliveTick
 * pings and detects silence. Failed or stale connections go through reconnect, which drops the
 * connection once and schedules connect after a growing delay. isCurrent, built on task_ and
 * taskId_, is the gate that makes events of older connections harmless, and lastSeen_, refreshed
 * on open and on every frame, drives the stale check.
 */
#include "signaling/SignalingClient.h"

#include "RemoteAgentCore/Log.h"

#include <algorithm>
#include <utility>

namespace Kovra {

namespace {

// The path of a URL as written, without scheme, authority, query or fragment.
std::string pathOf(const std::string& url) {
    const auto scheme = url.find("://");
    const auto authority = scheme == std::string::npos ? 0 : scheme + 3;
    const auto start = url.find_first_of("/?#", authority);
    // When the authority is followed directly by a query or fragment, there is no path, so an
    // empty string is returned and the query is never shown.
    if (start == std::string::npos || url[start] != '/') return "";
    const auto end = url.find_first_of("?#", start);
    return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

std::shared_ptr<SignalingClient> SignalingClient::create(std::string url, std::optional<std::string> secret,
                                                         MainQueue& queue,
                                                         std::shared_ptr<WebSocketTransport> transport) {
    return std::make_shared<SignalingClient>(Private{}, std::move(url), std::move(secret), queue, std::move(transport));
}

// path_ reads url_, which works because url_ is declared, and so initialized, before path_.
SignalingClient::SignalingClient(Private, std::string url, std::optional<std::string> secret, MainQueue& queue,
                                 std::shared_ptr<WebSocketTransport> transport)
    : url_(std::move(url)),
      path_(pathOf(url_)),
      secret_(std::move(secret)),
      queue_(queue),
      transport_(std::move(transport)),
      lastSeen_(queue.now()) {}

// Closes the current connection with the going-away code. The timers are cancelled rather than
// left to find an expired weak pointer.
SignalingClient::~SignalingClient() {
    pingTimer_.cancel();
    reconnectTimer_.cancel();
    if (task_) task_->cancel(reconnectCloseCode);
}

void SignalingClient::connect() {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    // A connecting or open connection makes this a no-op; reconnect clears task_ before scheduling
    // the retry.
    if (task_) return;
    // A manual connect during a back-off wait replaces the pending retry.
    reconnectTimer_.cancel();

    WebSocketRequest request{url_, {}, connectTimeout};
    if (secret_) request.headers.emplace_back("Authorization", "Bearer " + *secret_);

    // Every event is moved onto the main queue and checked against the current connection
    // there, so a transport may report from anywhere and a replaced connection is ignored.
    const std::uint64_t id = ++taskId_;
    const std::weak_ptr<SignalingClient> weak = weak_from_this();
    MainQueue* queue = &queue_;
    WebSocketEvents events;
    events.onOpen = [weak, id, queue] {
        queue->post([weak, id] {
            if (auto self = weak.lock()) self->opened(id);
        });
    };
    events.onText = [weak, id, queue](std::string text) {
        queue->post([weak, id, text = std::move(text)] {
            if (auto self = weak.lock()) self->received(id, text);
        });
    };
    // The payload is dropped; only the fact that a frame arrived is passed on, as a sign of life.
    events.onBinary = [weak, id, queue](Bytes) {
        queue->post([weak, id] {
            if (auto self = weak.lock()) self->received(id, std::nullopt);
        });
    };
    events.onFailure = [weak, id, queue](std::string error) {
        queue->post([weak, id, error = std::move(error)] {
            if (auto self = weak.lock()) self->failed(id, error);
        });
    };

    // Reset before opening, so the stale check counts from this attempt and not from the previous
    // connection's last frame.
    lastSeen_ = queue_.now();
    task_ = transport_->open(std::move(request), std::move(events));

    // The ping timer starts before the open, so a hung handshake is also caught by the stale
    // check. It carries the id, so a tick belonging to a replaced connection does nothing.
    pingTimer_.cancel();
    pingTimer_ = queue_.repeating(keepAliveInterval, [weak, id] {
        if (auto self = weak.lock()) self->keepAliveTick(id);
    });
}

void SignalingClient::keepAliveTick(std::uint64_t id) {
    if (!isCurrent(id)) return;
    // With ticks every 25 s and a 70 s threshold, silence is noticed between 70 and 95 s after the
    // last frame.
    if (queue_.now() - lastSeen_ > staleThreshold) {
        log("signaling stale (no reply for " + std::to_string(staleThreshold.count()) + "s); reconnecting");
        reconnect();
        return;
    }
    const std::weak_ptr<SignalingClient> weak = weak_from_this();
    MainQueue* queue = &queue_;
    // Any reply frame refreshes lastSeen_ through received. Only a failed send is acted on, and
    // only if that connection is still current when the failure reaches the queue.
    task_->sendText("ping", [weak, id, queue](std::optional<std::string> error) {
        if (!error) return;
        queue->post([weak, id, error = std::move(*error)] {
            auto self = weak.lock();
            if (!self || !self->isCurrent(id)) return;
            log("ping failed: " + error + "; reconnecting");
            self->reconnect();
        });
    });
}

void SignalingClient::opened(std::uint64_t id) {
    if (!isCurrent(id)) return;
    // A successful open resets the back-off, so the next drop retries after 1 s again.
    backoff_ = initialBackoff;
    lastSeen_ = queue_.now();
    log("signaling connected: " + path_);
}

void SignalingClient::received(std::uint64_t id, const std::optional<std::string>& text) {
    if (!isCurrent(id)) return;
    lastSeen_ = queue_.now();
    if (!text) return;  // binary frames only show the connection is alive
    // Copies: a callback may replace itself or its neighbours while it runs.
    if (*text != "pong") {
        if (auto callback = onText) callback(*text);
    }
    // A text frame goes to onText first, then to onMessage if it parses.
    if (auto message = SignalMessage::parse(*text)) {
        if (auto callback = onMessage) callback(*message);
    }
}

void SignalingClient::failed(std::uint64_t id, const std::string& error) {
    if (!isCurrent(id)) return;
    log("signaling disconnected: " + error);
    reconnect();
}

void SignalingClient::reconnect() {
    // One drop per connection, however many failures are reported for it.
    if (!task_) return;
    pingTimer_.cancel();
    pingTimer_ = {};
    // task_ is emptied before cancel and onDisconnected run. Any event they trigger then fails
    // isCurrent, and a connect called from the callback opens a fresh connection.
    auto task = std::move(task_);
    task_.reset();
    task->cancel(reconnectCloseCode);
    if (auto callback = onDisconnected) callback();

    const MainQueue::Duration delay = backoff_;
    // The old value is used as this delay, and the stored value doubles up to the cap: 1, 2, 4, 8,
    // 16, 32, then 60 s on every later drop.
    backoff_ = std::min<MainQueue::Duration>(backoffCap, backoff_ * 2);
    const std::weak_ptr<SignalingClient> weak = weak_from_this();
    reconnectTimer_.cancel();
    reconnectTimer_ = queue_.postAfter(delay, [weak] {
        if (auto self = weak.lock()) self->connect();
    });
}

void SignalingClient::send(const std::string& text) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    if (!task_) return;
    MainQueue* queue = &queue_;
    // Failures are only logged, from the queue rather than inside the completion; the text is not
    // resent.
    task_->sendText(text, [queue](std::optional<std::string> error) {
        if (!error) return;
        queue->post([error = std::move(*error)] { log("signal send failed: " + error); });
    });
}

}  // namespace Kovra
