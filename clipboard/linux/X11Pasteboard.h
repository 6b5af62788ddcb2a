#pragma once

#include "clipboard/Pasteboard.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace Kovra {

class GlibMainQueue;

struct X11PasteboardOptions {
    // The X display to connect to; empty means $DISPLAY.
    std::string display;
    // Longest the main thread waits for another application to hand over the clipboard (one
    // change's types and text together); then the content counts as having no text.
    std::chrono::milliseconds readTimeout{500};
    // Texts larger than this are served in pieces of this size (INCR).
    std::size_t incrementalChunk = 64 * 1024;
    // Larger clipboard contents are not read at all.
    std::size_t maxTextBytes = 16 * 1024 * 1024;
};

// The X11 CLIPBOARD selection as a pasteboard. Open it once per process and keep it for the
// agent's life: text written to it is served to other applications for as long as it exists.
// Returns nullptr when the display cannot be opened or lacks the XFixes extension.
//
// Everything happens on the main thread, over one X connection of its own: a GSource on the
// connection's socket, attached to the queue's GLib context, handles X events as they come
// (change notifications from XFixes, requests for our text, INCR pieces), so serving never
// waits for a poll. The change count is a counter of XFixes selection notifications (new owner,
// owner window destroyed, owner client gone), ours included. Reading another application's
// content is the one wait: types and text of a change are fetched on demand, handling every
// other X event meanwhile, and given up after readTimeout. A lost X connection leaves an empty
// pasteboard that ignores writes (logged once) instead of ending the process.
std::shared_ptr<Pasteboard> openX11Pasteboard(GlibMainQueue& queue, X11PasteboardOptions options = {});

}  // namespace Kovra
