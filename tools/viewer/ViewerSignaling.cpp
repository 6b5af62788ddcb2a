#include "tools/viewer/ViewerSignaling.h"

#include "RemoteAgentCore/Kovra.h"

namespace Kovra {

ViewerSignaling::ViewerSignaling(WebSocketTransport& transport, std::string url, KovraKeyPair key)
    : transport_(transport), url_(std::move(url)), key_(std::move(key)) {}

ViewerSignaling::~ViewerSignaling() {
    close();
}

void ViewerSignaling::connect() {
    std::weak_ptr<bool> alive = alive_;
    WebSocketEvents events;
    events.onText = [this, alive](std::string text) {
        if (alive.lock()) received(text);
    };
    events.onFailure = [this, alive](std::string error) {
        if (alive.lock()) fail("connection lost: " + error);
    };
    connection_ = transport_.open(WebSocketRequest{.url = url_}, std::move(events));
}

void ViewerSignaling::send(const nlohmann::json& message, std::function<void()> sent) {
    if (!connection_ || finished_) {
        if (sent) sent();
        return;
    }
    connection_->sendText(message.dump(), [sent = std::move(sent)](std::optional<std::string>) {
        if (sent) sent();
    });
}

void ViewerSignaling::close() {
    finished_ = true;
    if (connection_) connection_->cancel(1000);
    connection_.reset();
}

void ViewerSignaling::received(const std::string& text) {
    if (finished_ || text == "pong") return;
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) return;
    const std::string type = message["type"];
    if (!authed_) {
        if (type == "challenge" && message.contains("nonce") && message["nonce"].is_string()) {
            send({{"type", "auth"},
                  {"key", key_.publicKey()},
                  {"sig", key_.sign(authMessage("viewer", key_.id(), message["nonce"].get<std::string>()))}});
        } else if (type == "authed") {
            // The server names the device it signed in; anything else is not our sign-in.
            if (message.value("device", std::string()) != key_.id()) return fail("sign-in confirmed for another device");
            authed_ = true;
            // Read as the agent reads its own "authed".
            if (const auto it = message.find("iceServers"); it != message.end()) {
                iceServers_ = IceServer::parseList(*it);
                iceServersMalformed_ = !iceServers_;
            }
            if (onAuthed) onAuthed();
        } else if (type == "error") {
            fail("sign-in refused: " + message.value("error", std::string("?")));
        }
        return;
    }
    if (onMessage) onMessage(message);
}

void ViewerSignaling::fail(const std::string& error) {
    if (finished_) return;
    close();
    if (onFailure) onFailure(error);
}

}  // namespace Kovra
