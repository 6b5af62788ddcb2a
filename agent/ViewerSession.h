#pragma once

#include "RemoteAgentCore/IceServer.h"
#include "RemoteAgentCore/SignalMessage.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kovra {

// What the agent and the session slot need of one viewer's session. The peer session implements
// it (directly or through an adapter); tests put a recording fake in its place. Main thread only.
class ViewerSession {
public:
    virtual ~ViewerSession() = default;

    // Told when the session ends on its own, with the end reason ("ice_failed", "closed", …).
    // Set by the session slot before start(). The slot may let go of the session from inside
    // this call, so a session keeps itself alive (and calls a copy of the callback) while it
    // reports.
    std::function<void(const std::string& reason)> onEnded;

    // Called once, after onEnded is set: starts capture and the offer.
    virtual void start() = 0;

    // Idempotent teardown from outside. Sends no "bye" and does not call onEnded.
    virtual void close() = 0;

    // `answer` (verified by the agent) and `ice`; other cases change nothing.
    virtual void handle(const SignalMessage& message) = 0;
};

// What a new session is built with.
struct ViewerSessionCallbacks {
    // Sends one text to the signaling server.
    std::function<void(const std::string& text)> send;
    // Wraps the local offer SDP into the signed "offer" message text.
    std::function<std::string(const std::string& sdp)> encodeOffer;
    // The ICE servers from the rendezvous server's "authed"; unset: the session's own settings.
    std::optional<std::vector<IceServer>> iceServers;
};

// Builds a session that has not started yet. The agent is given one at construction.
using ViewerSessionFactory = std::function<std::shared_ptr<ViewerSession>(ViewerSessionCallbacks callbacks)>;

}  // namespace Kovra
