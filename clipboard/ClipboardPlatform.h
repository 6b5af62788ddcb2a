#pragma once

#include "clipboard/Pasteboard.h"

#include <memory>

namespace Kovra {

class GlibMainQueue;

// The desktop's clipboard for this process: the X11 CLIPBOARD selection. The agent opens it
// once and hands it to every session's bridge. nullptr (logged) when there is no usable display.
std::shared_ptr<Pasteboard> openGeneralPasteboard(GlibMainQueue& queue);

}  // namespace Kovra
