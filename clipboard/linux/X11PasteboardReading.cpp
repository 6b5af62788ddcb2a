// Reading what another application offers: its target list, its text, INCR pieces.
#include "clipboard/linux/X11PasteboardImpl.h"

#include "platform/linux/GlibMainQueue.h"
#include "platform/linux/X11ErrorRouting.h"

#include <X11/Xatom.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace Kovra {

namespace {

// A TARGETS reply is trimmed to this many atoms: a list of 1000 keeps the first 256.
constexpr std::size_t maxTargets = 256;

}  // namespace

// Cached per change count. The first call after a change resets everything, fixes one deadline of
// now plus readTimeout for every read of that change, and asks for TARGETS once. Later calls
// return the cache until changeCount_ moves again.
X11Pasteboard::Content& X11Pasteboard::currentContent() {
    if (content_.change == changeCount_) return content_;
    content_ = Content{};
    content_.change = changeCount_;
    content_.deadline = queue_.now() + options_.readTimeout;
    content_.owner = XGetSelectionOwner(display_, clipboard_);
    // With no owner, targets stays empty-optional and no request is made.
    if (content_.owner == None) return content_;
    // convert reads content_.deadline and content_.unresponsive, so both must be set before this
    // call.
    auto reply = convert(targets_);
    // Anything but a list of atoms would name garbage.
    if (reply && reply->type == XA_ATOM && reply->format == 32 && !reply->tooLarge) {
        // Format 32 items arrive as C longs, so they are copied into longs first and narrowed to
        // Atom afterwards.
        std::vector<long> atoms(std::min<std::size_t>(reply->items, maxTargets));
        // The copy is bounded by the real byte count too. If fewer bytes came than items claims,
        // the rest stay zero, and the None filter below drops them.
        std::memcpy(atoms.data(), reply->bytes.data(), std::min(atoms.size() * sizeof(long), reply->bytes.size()));
        std::vector<Atom> offered;
        for (long atom : atoms) {
            if (atom != None) offered.push_back(static_cast<Atom>(atom));
        }
        content_.targets = std::move(offered);
    }
    return content_;
}

// Tries one batched request first. A nonexistent atom makes the server report an error, detected
// by comparing error counts, and then every atom is named separately so that only the bad ones are
// lost.
std::vector<std::string> X11Pasteboard::atomNames(const std::vector<Atom>& atoms) {
    std::vector<std::string> names;
    if (atoms.empty()) return names;
    std::vector<char*> raw(atoms.size(), nullptr);
    const int errorsBefore = X11ErrorRouting::errorCount(display_);
    if (XGetAtomNames(display_, const_cast<Atom*>(atoms.data()), static_cast<int>(atoms.size()), raw.data()) &&
        X11ErrorRouting::errorCount(display_) == errorsBefore) {
        // Entries left null are skipped, so the result can be shorter than atoms.
        for (char* name : raw) {
            if (name) names.emplace_back(name);
            XFree(name);
        }
        return names;
    }
    for (char* name : raw) XFree(name);
    // Some atom does not exist: name them one by one and leave that one out.
    for (Atom atom : atoms) {
        const int before = X11ErrorRouting::errorCount(display_);
        char* name = XGetAtomName(display_, atom);
        if (name && X11ErrorRouting::errorCount(display_) == before) names.emplace_back(name);
        if (name) XFree(name);
    }
    return names;
}

std::optional<X11Pasteboard::Property> X11Pasteboard::convert(Atom target) {
    // Once an owner has timed out for this change, every later read of that change fails at once
    // instead of waiting again.
    if (content_.unresponsive || !usable()) return std::nullopt;
    // Clearing the property first means the value read after the notification is the owner's new
    // reply, not one left from an earlier read.
    XDeleteProperty(display_, window_, readProperty_);
    // read_ must hold the target before the request goes out, because received() matches the
    // notification against it.
    read_ = Read{target};
    XConvertSelection(display_, clipboard_, target, readProperty_, window_, CurrentTime);
    const bool finished =
        waitUntil(content_.deadline, [this] { return read_->stage == Read::Stage::done || read_->stage == Read::Stage::failed; });
    auto read = std::move(*read_);
    // Resetting read_ makes any late notification or INCR piece for this read fall through the
    // checks in received() and propertyChanged().
    read_.reset();
    // A false result covers both an expired deadline and a lost connection, and either one marks
    // the owner as unresponsive.
    if (!finished) {
        content_.unresponsive = true;
        return std::nullopt;
    }
    // A refusal or an oversized answer fails only this target; it does not mark the owner as
    // stalled.
    if (read.stage != Read::Stage::done) return std::nullopt;
    return std::move(read.reply);
}

// Reads and deletes the property in one call. For INCR, that deletion is what asks the owner for
// its next piece.
X11Pasteboard::Property X11Pasteboard::takeProperty(Window window, Atom property) {
    Property result;
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units and rounded up past the limit. With maxTextBytes of
    // 4096, up to 4100 bytes are read, and anything still left sets tooLarge.
    const long maxLongs = static_cast<long>(options_.maxTextBytes / 4 + 1);
    if (XGetWindowProperty(display_, window, property, 0, maxLongs, True, AnyPropertyType, &type, &format, &items,
                           &after, &data) != Success) {
        // A failed read returns type None and zero items, which callers treat as empty.
        return result;
    }
    result.type = type;
    result.format = format;
    result.items = items;
    result.tooLarge = after > 0;
    if (data) {
        // Xlib stores format 32 items as longs and format 16 items as shorts, so the byte length
        // is items times the in-memory unit size, not the wire size.
        const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
        result.bytes.assign(reinterpret_cast<const char*>(data), items * unit);
        XFree(data);
    }
    return result;
}

void X11Pasteboard::received(const XSelectionEvent& event) {
    // Notifications for another selection, another target or a read that is no longer waiting are
    // ignored.
    if (!read_ || read_->stage != Read::Stage::waiting || event.requestor != window_ ||
        event.selection != clipboard_ || event.target != read_->target)
        return;
    // The owner refused this target.
    if (event.property == None) {
        read_->stage = Read::Stage::failed;
        return;
    }
    Property first = takeProperty(window_, event.property);
    // An INCR reply carries only a size; the data follows as separate property changes.
    if (first.type == incr_) {
        // Deleting the INCR property (done above) asks the owner for the first piece.
        read_->stage = Read::Stage::incremental;
        // The announced size is discarded, and the reply starts empty so that pieces can be
        // appended to it.
        read_->reply = Property{};
        return;
    }
    read_->reply = std::move(first);
    read_->stage = Read::Stage::done;
}

void X11Pasteboard::propertyChanged(const XPropertyEvent& event) {
    if (event.window == window_) {
        // This is the server timestamp that serverTime() waits for.
        if (event.atom == stampProperty_ && event.state == PropertyNewValue) stampTime_ = event.time;
        if (event.atom == readProperty_ && event.state == PropertyNewValue && read_ &&
            read_->stage == Read::Stage::incremental) {
            Property piece = takeProperty(window_, readProperty_);
            auto& reply = read_->reply;
            // A zero-length piece ends the transfer, and what has been gathered so far is the
            // reply.
            if (piece.items == 0) {
                read_->stage = Read::Stage::done;
                return;
            }
            reply.type = piece.type;
            reply.format = piece.format;
            reply.items += piece.items;
            reply.bytes += piece.bytes;
            // The read fails when one piece was too large to read whole or the total passes the
            // limit. With a limit of 1000, two pieces of 600 fail on the second.
            if (piece.tooLarge || reply.bytes.size() > options_.maxTextBytes) read_->stage = Read::Stage::failed;
        }
        return;
    }
    // A deletion on another window is a requestor taking an INCR piece we served. sendNextPiece
    // ignores windows and properties without a transfer.
    if (event.state == PropertyDelete) sendNextPiece(event.window, event.atom);
}

Time X11Pasteboard::serverTime() {
    // A stamp left from an earlier call must not satisfy this wait.
    stampTime_.reset();
    static const unsigned char nothing = 0;
    // Appending zero bytes leaves the value unchanged but still makes the server send a
    // PropertyNotify that carries its time.
    XChangeProperty(display_, window_, stampProperty_, stampProperty_, 8, PropModeAppend, &nothing, 0);
    waitUntil(queue_.now() + options_.readTimeout, [this] { return stampTime_.has_value(); });
    // If no event arrives before the timeout, or the connection drops, CurrentTime is returned
    // instead.
    return stampTime_.value_or(CurrentTime);
}

}  // namespace Kovra
