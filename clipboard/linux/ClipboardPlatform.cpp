/*
 * Opens the X11 clipboard through openX11Pasteboard and logs once when that fails, passing the
 * null result on.
 */
#include "clipboard/ClipboardPlatform.h"

#include "RemoteAgentCore/Log.h"
#include "clipboard/linux/X11Pasteboard.h"

namespace Kovra {

std::shared_ptr<Pasteboard> openGeneralPasteboard(GlibMainQueue& queue) {
    auto pasteboard = openX11Pasteboard(queue);
    if (!pasteboard) log("clipboard: no usable X display, clipboard sharing is off");
    return pasteboard;
}

}  // namespace Kovra
