#pragma once

#include "RemoteAgentCore/Modifier.h"
#include "input/DockSwipe.h"
#include "input/EventPoster.h"
#include "input/InputAccess.h"
#include "platform/MainQueue.h"

#include <memory>
#include <set>

// The platform's input backend, picked at build time (X11 on Linux).
namespace Kovra::InputPlatform {

// Posts on the desktop the process runs on ($DISPLAY); drops everything when that cannot take
// input (see checkAccess).
std::unique_ptr<EventPoster> makeEventPoster(MainQueue& queue);

std::shared_ptr<DockSwipe> makeDockSwipe();

// The modifiers that, held with an arrow key, switch desktops on the usual desktops of this
// platform: the swipe fallback's modifiers. Control-Alt-arrow on X11 window managers
// (openbox, Xfce, GNOME, Cinnamon, MATE).
std::set<Modifier> desktopSwitchModifiers();

// The "accessibility" permission: whether synthetic input can be posted, and why not.
InputAccess checkAccess();

}  // namespace Kovra::InputPlatform
