#include "agent/SessionSlot.h"

#include "RemoteAgentCore/Log.h"

#include <utility>

namespace Kovra {

namespace {

// Same object: the same control block, which stays unique while anyone still refers to it.
bool sameOwner(const std::weak_ptr<const void>& held, const std::shared_ptr<const void>& given) {
    return !held.owner_before(given) && !given.owner_before(held);
}

}  // namespace

std::shared_ptr<SessionSlot> SessionSlot::create() { return std::make_shared<SessionSlot>(Private{}); }

void SessionSlot::install(std::shared_ptr<ViewerSession> session, const std::shared_ptr<const void>& owner) {
    // Forget the old session before closing it, so that nothing it reports while closing can
    // touch the new one.
    auto old = std::exchange(session_, nullptr);
    owner_.reset();
    if (old) old->close();
    if (!session) return;

    session_ = session;
    owner_ = owner;
    session->onEnded = [slot = weak_from_this(), ended = std::weak_ptr<ViewerSession>(session)](const std::string& reason) {
        log("session ended: " + reason);
        if (auto self = slot.lock()) self->sessionEnded(ended, reason);
    };
    session->start();
}

void SessionSlot::end(const std::shared_ptr<const void>& owner) {
    if (owner && !sameOwner(owner_, owner)) return;
    auto old = std::exchange(session_, nullptr);
    owner_.reset();
    if (old) old->close();
}

bool SessionSlot::isHeldBy(const std::shared_ptr<const void>& owner) const {
    return session_ && owner && sameOwner(owner_, owner);
}

void SessionSlot::sessionEnded(const std::weak_ptr<ViewerSession>& ended, const std::string&) {
    const auto session = ended.lock();
    if (!session || session != session_) return;
    // It ended itself: forget it without closing it again.
    session_.reset();
    owner_.reset();
    if (onSessionEnded) onSessionEnded();
}

}  // namespace Kovra
