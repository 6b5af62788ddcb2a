#pragma once

#include "RemoteAgentCore/IceServer.h"
#include "RemoteAgentCore/KovraKeyPair.h"
#include "signaling/WebSocketTransport.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kovra {

// The phone's one connection to "/v2/viewer": answers the challenge with a signed "auth",
// checks that "authed" names this device, then hands every further JSON message on. No
// reconnect: a dropped connection ends whatever the viewer was doing. Main thread only.
class ViewerSignaling {
public:
    ViewerSignaling(WebSocketTransport& transport, std::string url, KovraKeyPair key);
    ~ViewerSignaling();
    ViewerSignaling(const ViewerSignaling&) = delete;
    ViewerSignaling& operator=(const ViewerSignaling&) = delete;

    std::function<void()> onAuthed;
    // Every JSON object message after sign-in (errors included).
    std::function<void(const nlohmann::json& message)> onMessage;
    // The connection failed or closed, or sign-in went wrong; nothing follows.
    std::function<void(const std::string& error)> onFailure;

    void connect();
    // Compact JSON, one text frame; dropped once the connection is gone. `sent` runs once the
    // frame has left or was dropped.
    void send(const nlohmann::json& message, std::function<void()> sent = {});
    void close();

    bool authed() const { return authed_; }
    // The ICE servers "authed" carried; nothing when it had none or they were malformed.
    const std::optional<std::vector<IceServer>>& iceServers() const { return iceServers_; }
    // "authed" carried ICE servers in a shape that cannot be read (they are ignored).
    bool iceServersMalformed() const { return iceServersMalformed_; }

private:
    void received(const std::string& text);
    void fail(const std::string& error);

    WebSocketTransport& transport_;
    const std::string url_;
    const KovraKeyPair key_;
    std::shared_ptr<WebSocketConnection> connection_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool authed_ = false;
    std::optional<std::vector<IceServer>> iceServers_;
    bool iceServersMalformed_ = false;
    bool finished_ = false;
};

}  // namespace Kovra
