/*
 * Supplies the system application platform as an X11 one sharing the given main queue.
 */
#include "apps/AppPlatform.h"

#include "apps/linux/X11AppPlatform.h"

namespace Kovra {

std::unique_ptr<AppPlatform> makeSystemAppPlatform(MainQueue& queue) { return std::make_unique<X11AppPlatform>(queue); }

}  // namespace Kovra
