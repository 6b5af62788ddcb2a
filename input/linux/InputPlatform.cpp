#include "input/InputPlatform.h"

#include "input/linux/X11DockSwipe.h"
#include "input/linux/X11EventPoster.h"

namespace Kovra::InputPlatform {

std::unique_ptr<EventPoster> makeEventPoster(MainQueue& queue) { return std::make_unique<X11EventPoster>(queue); }

std::shared_ptr<DockSwipe> makeDockSwipe() { return std::make_shared<X11DockSwipe>(); }

std::set<Modifier> desktopSwitchModifiers() { return {Modifier::ctrl, Modifier::alt}; }

InputAccess checkAccess() { return X11EventPoster::checkAccess(); }

}  // namespace Kovra::InputPlatform
