/*
 * Acts as a separate X client that owns the CLIPBOARD selection. The constructor opens its own
 * display connection, interns atoms, creates a 1x1 window and claims the selection, then starts a
 * thread running run(). That thread answers SelectionRequest events and feeds incremental (INCR)
 * transfers on PropertyNotify events. After start, only that thread touches display_ and serving_.
 * quit() wakes it through the pipe, joins it and closes the connection, so the server sees the
 * owner vanish; the destructor calls quit() before closing the pipe ends.
 */
#include "FakeSelectionOwner.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <utility>

namespace Kovra {

// State used only by the serving thread: the interned atoms and each incremental transfer still in
// progress.
struct FakeSelectionOwner::Serving {
    struct Transfer {
        Atom type;
        std::string data;
        // Bytes already written; a transfer ends once a zero-length piece has been written.
        std::size_t offset = 0;
    };
    Atom clipboard = None;
    Atom targets = None;
    Atom incr = None;
    // Keyed by requestor window and property, so two requestors are served independently; a new
    // request on the same pair replaces the old transfer.
    std::map<std::pair<Window, Atom>, Transfer> transfers;
};

FakeSelectionOwner::FakeSelectionOwner(Options options)
    : options_(std::move(options)), serving_(std::make_unique<Serving>()) {
    display_ = XOpenDisplay(nullptr);
    // On failure the thread is never started and owns_ stays false, which tests check through
    // owns(); quit() then has nothing to join.
    if (!display_ || pipe(wake_) != 0) return;
    serving_->clipboard = XInternAtom(display_, "CLIPBOARD", False);
    serving_->targets = XInternAtom(display_, "TARGETS", False);
    serving_->incr = XInternAtom(display_, "INCR", False);
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display_, serving_->clipboard, window_, CurrentTime);
    // Ownership is read back from the server rather than assumed, and this round trip settles the
    // claim before the constructor returns.
    owns_ = XGetSelectionOwner(display_, serving_->clipboard) == window_;
    thread_ = std::thread([this] { run(); });
}

FakeSelectionOwner::~FakeSelectionOwner() {
    quit();
    if (wake_[0] >= 0) close(wake_[0]);
    if (wake_[1] >= 0) close(wake_[1]);
}

void FakeSelectionOwner::quit() {
    if (thread_.joinable()) {
        const char byte = 0;
        // Any byte makes the pipe's read end ready, which ends run()'s loop; the write's result is
        // discarded.
        [[maybe_unused]] auto written = write(wake_[1], &byte, 1);
        thread_.join();
    }
    // The display is closed only after the join, so the thread never uses a closed connection.
    if (display_) XCloseDisplay(display_);
    display_ = nullptr;
}

void FakeSelectionOwner::run() {
    auto& s = *serving_;
    // The SelectionNotify goes straight to the requestor window; a property of None tells it the
    // conversion was refused.
    auto send = [&](const XSelectionRequestEvent& request, Atom property) {
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        reply.property = property;
        XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    };
    auto answer = [&](const XSelectionRequestEvent& request) {
        // A stalled owner receives the request but never replies, leaving the requestor to its own
        // timeout.
        if (options_.stalled) return;
        // A requestor that names no property gets the reply in a property named after the target.
        const Atom property = request.property == None ? request.target : request.property;
        if (request.target == s.targets) {
            std::vector<long> atoms;
            Atom type = XA_ATOM;
            // With rawTargetsType set, the list is sent exactly as given and under that type, so
            // the requestor gets values that are not atoms.
            if (!options_.rawTargetsType.empty()) {
                atoms = options_.rawTargets;
                type = XInternAtom(display_, options_.rawTargetsType.c_str(), False);
            } else {
                // Otherwise the list is TARGETS first, then each offer's target in order, then the
                // extraTargets values unchecked.
                atoms.push_back(static_cast<long>(s.targets));
                for (const auto& offer : options_.offers)
                    atoms.push_back(static_cast<long>(XInternAtom(display_, offer.target.c_str(), False)));
                atoms.insert(atoms.end(), options_.extraTargets.begin(), options_.extraTargets.end());
            }
            // Format 32 data is passed to Xlib as an array of long, which is why atoms is a
            // vector<long>.
            XChangeProperty(display_, request.requestor, property, type, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(atoms.data()), static_cast<int>(atoms.size()));
            return send(request, property);
        }
        for (const auto& offer : options_.offers) {
            if (XInternAtom(display_, offer.target.c_str(), False) != request.target) continue;
            const Atom type = offer.type.empty() ? request.target : XInternAtom(display_, offer.type.c_str(), False);
            // Example: with incrementalChunk 32768, a 200 KB offer goes out in INCR pieces, while
            // a 10-byte one is sent whole; a chunk of 0 never uses INCR.
            if (options_.incrementalChunk > 0 && offer.data.size() > options_.incrementalChunk) {
                // This mask delivers the requestor's PropertyDelete events, which drive nextPiece.
                XSelectInput(display_, request.requestor, PropertyChangeMask);
                const long size = static_cast<long>(offer.data.size());
                XChangeProperty(display_, request.requestor, property, s.incr, 32, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(&size), 1);
                // The first piece is written only after the requestor deletes the INCR property.
                s.transfers[{request.requestor, property}] = Serving::Transfer{type, offer.data};
            } else {
                XChangeProperty(display_, request.requestor, property, type, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(offer.data.data()),
                                static_cast<int>(offer.data.size()));
            }
            return send(request, property);
        }
        send(request, None);
    };
    auto nextPiece = [&](const XPropertyEvent& event) {
        auto found = s.transfers.find({event.window, event.atom});
        // Only a deletion on a pair with a pending transfer sends a piece; the NewValue events
        // caused by writing pieces are ignored.
        if (event.state != PropertyDelete || found == s.transfers.end()) return;
        auto& transfer = found->second;
        // Example: 200,000 bytes in 32,768-byte pieces gives six full pieces, one of 3,392, then a
        // zero-length piece.
        const std::size_t length = std::min(options_.incrementalChunk, transfer.data.size() - transfer.offset);
        XChangeProperty(display_, event.window, event.atom, transfer.type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(transfer.data.data() + transfer.offset),
                        static_cast<int>(length));
        transfer.offset += length;
        // That empty property is the end marker, after which the transfer is dropped.
        if (length == 0) s.transfers.erase(found);
    };

    pollfd fds[2] = {{ConnectionNumber(display_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    for (;;) {
        // Events already buffered by Xlib would not wake poll, so they are drained before
        // blocking.
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == SelectionRequest) answer(event.xselectionrequest);
            if (event.type == PropertyNotify) nextPiece(event.xproperty);
        }
        // Replies queued by XChangeProperty and XSendEvent reach the server before the thread
        // sleeps.
        XFlush(display_);
        // A failed poll, such as one interrupted by a signal, just loops.
        if (poll(fds, 2, -1) < 0) continue;
        // Any event on the wake pipe, including hang-up, ends the thread.
        if (fds[1].revents) return;
    }
}

}  // namespace Kovra
