#pragma once

#include "agent/ViewerSession.h"

#include <functional>
#include <memory>

namespace Kovra {

// Holds the one live viewer session of the process. Installing a session closes the one it
// replaces; a session that ends on its own is forgotten. Shared by the application and the
// agent; main thread only. Owned through std::shared_ptr (create()), since the end notices it
// gives its sessions hold it weakly.
class SessionSlot : public std::enable_shared_from_this<SessionSlot> {
public:
    static std::shared_ptr<SessionSlot> create();

    SessionSlot(const SessionSlot&) = delete;
    SessionSlot& operator=(const SessionSlot&) = delete;

    // Closes the held session (its viewer gets no message), then holds the new one for `owner`,
    // gives it the end notice and starts it.
    void install(std::shared_ptr<ViewerSession> session, const std::shared_ptr<const void>& owner);

    // Closes and forgets the held session, but only when `owner` installed it; without an owner,
    // whoever installed it.
    void end(const std::shared_ptr<const void>& owner = nullptr);

    // The held session, or null.
    const std::shared_ptr<ViewerSession>& session() const { return session_; }

    // A session is held and `owner` (the identical object) installed it.
    bool isHeldBy(const std::shared_ptr<const void>& owner) const;

    // Told after a held session's own end notice has emptied the slot, so that what shows the
    // live session can follow.
    std::function<void()> onSessionEnded;

private:
    struct Private {};

public:
    explicit SessionSlot(Private) {}

private:
    void sessionEnded(const std::weak_ptr<ViewerSession>& ended, const std::string& reason);

    std::shared_ptr<ViewerSession> session_;
    // Weak, so that an owner that holds the slot makes no cycle; compared by identity only.
    std::weak_ptr<const void> owner_;
};

}  // namespace Kovra
