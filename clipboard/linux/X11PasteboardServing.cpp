// Serving our own text to other applications, in INCR pieces when it is large.
#include "clipboard/linux/X11PasteboardImpl.h"

#include "clipboard/linux/SelectionText.h"
#include "platform/linux/GlibMainQueue.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

namespace Kovra {

namespace {

// An INCR transfer whose requestor stops asking for pieces is dropped after this long.
constexpr std::chrono::seconds abandonedTransfer{30};

// X server times are 32-bit milliseconds that wrap.
bool notBefore(Time time, Time since) {
    // The difference is taken modulo 2^32 and read as signed, so a time shortly after a wrap still
    // counts as later. With since 0xFFFFFFF0 and time 5, the difference is 21, which is not
    // negative, so the result is true.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(time - since)) >= 0;
}

}  // namespace

// Every request gets a SelectionNotify; property None in it tells the requestor the conversion was
// refused.
void X11Pasteboard::serve(const XSelectionRequestEvent& request) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = display_;
    reply.requestor = request.requestor;
    reply.selection = request.selection;
    reply.target = request.target;
    reply.time = request.time;
    reply.property = None;
    // Old clients leave the property out and mean the target's name.
    const Atom property = request.property == None ? request.target : request.property;
    // A request is served only when it is for our window and the clipboard, we hold text, and it
    // is not dated before we took ownership. CurrentTime on either side skips the date check.
    const bool ours = request.owner == window_ && request.selection == clipboard_ && ownedText_ &&
                      (request.time == CurrentTime || ownedSince_ == CurrentTime || notBefore(request.time, ownedSince_));
    if (ours && answer(request.requestor, property, request.target)) reply.property = property;
    // With an empty event mask, the server delivers the event to the client that created the
    // requestor window.
    XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    // The reply is pushed out at once rather than waiting for the next flush.
    XFlush(display_);
}

bool X11Pasteboard::answer(Window requestor, Atom property, Atom target) {
    // Offers five targets: TARGETS itself, TIMESTAMP, the two UTF-8 forms and STRING.
    if (target == targets_) {
        const long offered[] = {static_cast<long>(targets_), static_cast<long>(timestamp_),
                                static_cast<long>(utf8String_), static_cast<long>(textPlainUtf8_),
                                static_cast<long>(XA_STRING)};
        XChangeProperty(display_, requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), std::size(offered));
        return true;
    }
    if (target == timestamp_) {
        // TIMESTAMP answers with the time at which we took ownership.
        const long time = static_cast<long>(ownedSince_);
        XChangeProperty(display_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&time), 1);
        return true;
    }
    std::string bytes;
    if (target == utf8String_ || target == textPlainUtf8_) {
        bytes = *ownedText_;
    } else if (target == XA_STRING) {
        // STRING gets the text converted from UTF-8 to Latin-1.
        bytes = SelectionText::latin1FromUtf8(*ownedText_);
    } else {
        // Any other target returns false, and serve then sends the refusal.
        return false;
    }
    // incrementalChunk is the threshold: with a chunk of 1000, text of 1000 bytes goes in one
    // property, and 1001 bytes starts an INCR transfer.
    if (bytes.size() <= options_.incrementalChunk) {
        XChangeProperty(display_, requestor, property, target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        return true;
    }
    // Large: announce the size, then hand out one piece each time the requestor deletes the
    // property. Watching the requestor's window must start before it can delete anything.
    dropAbandonedTransfers();
    // A new request on the same window and property replaces any transfer still running there.
    dropTransfer(requestor, property);
    // Structure events bring a DestroyNotify, through which a closed requestor's transfers are
    // dropped.
    XSelectInput(display_, requestor, PropertyChangeMask | StructureNotifyMask);
    const long size = static_cast<long>(bytes.size());
    // The INCR property's value is the total size in bytes.
    XChangeProperty(display_, requestor, property, incr_, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&size), 1);
    transfers_.push_back(Transfer{requestor, property, target, std::move(bytes), 0, queue_.now()});
    return true;
}

void X11Pasteboard::sendNextPiece(Window requestor, Atom property) {
    auto transfer = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
        return t.requestor == requestor && t.property == property;
    });
    if (transfer == transfers_.end()) return;
    // Each piece is at most one chunk. 2500 bytes with a chunk of 1000 go out as 1000, 1000 and
    // 500, then as an empty piece.
    const std::size_t length = std::min(options_.incrementalChunk, transfer->bytes.size() - transfer->offset);
    XChangeProperty(display_, requestor, property, transfer->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(transfer->bytes.data() + transfer->offset),
                    static_cast<int>(length));
    transfer->offset += length;
    // Each piece refreshes the idle clock that dropAbandonedTransfers checks.
    transfer->lastActivity = queue_.now();
    // The empty piece ends the transfer.
    if (length == 0) dropTransfer(requestor, property);
}

void X11Pasteboard::dropTransfer(Window requestor, Atom property) {
    transfers_.erase(std::remove_if(transfers_.begin(), transfers_.end(),
                                    [&](const Transfer& t) { return t.requestor == requestor && t.property == property; }),
                     transfers_.end());
    // Input selection on the requestor is turned off only if no other transfer to that window
    // remains.
    stopWatching(requestor);
}

void X11Pasteboard::dropTransfers(Window requestor) {
    transfers_.erase(std::remove_if(transfers_.begin(), transfers_.end(),
                                    [&](const Transfer& t) { return t.requestor == requestor; }),
                     transfers_.end());
}

// A transfer counts as abandoned when the requestor has not taken a piece for more than 30
// seconds.
void X11Pasteboard::dropAbandonedTransfers() {
    const auto now = queue_.now();
    // Windows are collected first, because dropTransfers erases from transfers_ and would
    // invalidate the loop's iterators.
    std::vector<Window> gone;
    for (const auto& t : transfers_) {
        if (now - t.lastActivity > abandonedTransfer) gone.push_back(t.requestor);
    }
    for (Window requestor : gone) {
        dropTransfers(requestor);
        stopWatching(requestor);
    }
}

void X11Pasteboard::stopWatching(Window requestor) {
    const bool busy = std::any_of(transfers_.begin(), transfers_.end(),
                                  [&](const Transfer& t) { return t.requestor == requestor; });
    // Turns off input selection only when no transfer to this window is left.
    if (!busy) XSelectInput(display_, requestor, NoEventMask);
}

}  // namespace Kovra
