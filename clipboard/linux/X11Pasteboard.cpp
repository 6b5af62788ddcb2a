#include "clipboard/linux/X11Pasteboard.h"

#include "RemoteAgentCore/Log.h"
#include "clipboard/linux/SelectionText.h"
#include "platform/linux/X11ErrorRouting.h"
#include "platform/linux/GlibMainQueue.h"

#include <glib.h>
#include <poll.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

namespace Kovra {

namespace {

constexpr const char* concealedType = "org.nspasteboard.ConcealedType";
constexpr std::size_t maxTargets = 256;
// An INCR transfer whose requestor stops asking for pieces is dropped after this long.
constexpr std::chrono::seconds abandonedTransfer{30};

// X server times are 32-bit milliseconds that wrap.
bool notBefore(Time time, Time since) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(time - since)) >= 0;
}

struct Property {
    Atom type = None;
    int format = 0;
    unsigned long items = 0;
    std::string bytes;  // format 32 items are C longs, as Xlib hands them over
    bool tooLarge = false;
};

class X11Pasteboard final : public Pasteboard {
public:
    X11Pasteboard(GlibMainQueue& queue, X11PasteboardOptions options) : queue_(queue), options_(std::move(options)) {}

    ~X11Pasteboard() override {
        if (source_) {
            g_source_destroy(source_);
            g_source_unref(source_);
        }
        if (!display_) return;
        if (!lost_ && window_) XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
        X11ErrorRouting::remove(display_);
    }

    bool open() {
        Display* display = XOpenDisplay(options_.display.empty() ? nullptr : options_.display.c_str());
        if (!display) return false;
        display_ = display;
        X11ErrorRouting::add(display_);
        XSetIOErrorExitHandler(display_, &X11Pasteboard::onConnectionLost, this);

        int errorBase = 0;
        int major = 0;
        int minor = 0;
        if (!XFixesQueryExtension(display_, &fixesEventBase_, &errorBase) ||
            !XFixesQueryVersion(display_, &major, &minor) || major < 1)
            return false;

        const char* names[] = {"CLIPBOARD", "TARGETS",  "TIMESTAMP",       "UTF8_STRING",
                               "text/plain;charset=utf-8", "INCR", "x-kde-passwordManagerHint",
                               "KOVRA_CLIPBOARD", "KOVRA_TIMESTAMP"};
        Atom atoms[std::size(names)] = {};
        if (!XInternAtoms(display_, const_cast<char**>(names), std::size(names), False, atoms)) return false;
        clipboard_ = atoms[0];
        targets_ = atoms[1];
        timestamp_ = atoms[2];
        utf8String_ = atoms[3];
        textPlainUtf8_ = atoms[4];
        incr_ = atoms[5];
        passwordHint_ = atoms[6];
        readProperty_ = atoms[7];
        stampProperty_ = atoms[8];

        // A hidden window that owns the selection and receives what other clients send back.
        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;
        attributes.override_redirect = True;
        window_ = XCreateWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, CopyFromParent,
                                InputOnly, CopyFromParent, CWEventMask | CWOverrideRedirect, &attributes);
        XStoreName(display_, window_, "Kovra clipboard");
        XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), clipboard_,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        XSync(display_, False);
        if (lost_ || X11ErrorRouting::errorCount(display_) > 0) return false;

        attachSource();
        return true;
    }

    std::int64_t changeCount() override {
        drainEvents();
        return changeCount_;
    }

    std::vector<std::string> types() override {
        drainEvents();
        if (!usable()) return {};
        if (ownsSelection()) {
            return {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8", "STRING"};
        }
        auto& content = currentContent();
        if (!content.targets) return {};
        std::vector<std::string> names = atomNames(*content.targets);
        if (std::find(content.targets->begin(), content.targets->end(), passwordHint_) != content.targets->end()) {
            // Password managers mark secrets with this target; "secret" stands for the concealed
            // type. A hint that cannot be read is taken as secret too.
            auto hint = convert(passwordHint_);
            std::string value = hint && hint->format == 8 ? hint->bytes : "secret";
            while (!value.empty() && (value.back() == '\0' || value.back() == '\n')) value.pop_back();
            if (value == "secret") names.push_back(concealedType);
        }
        return names;
    }

    std::optional<std::string> plainText() override {
        drainEvents();
        if (!usable()) return std::nullopt;
        if (ownsSelection()) return ownedText_;
        auto& content = currentContent();
        if (!content.owner) return std::nullopt;

        std::vector<Atom> candidates;
        if (content.targets) {
            for (Atom wanted : {utf8String_, textPlainUtf8_, Atom(XA_STRING)}) {
                const auto& offered = *content.targets;
                if (std::find(offered.begin(), offered.end(), wanted) != offered.end()) candidates.push_back(wanted);
            }
        } else {
            // No usable target list: ask for the common text forms directly.
            candidates = {utf8String_, XA_STRING};
        }
        for (Atom target : candidates) {
            auto reply = convert(target);
            if (!reply || reply->format != 8 || reply->tooLarge) continue;
            return reply->type == XA_STRING ? SelectionText::utf8FromLatin1(reply->bytes) : SelectionText::validUtf8(reply->bytes);
        }
        return std::nullopt;
    }

    void clearAndSetPlainText(const std::string& text) override {
        drainEvents();
        if (!usable()) return;
        const Time time = serverTime();
        written_ = text;
        writtenAt_ = time;
        XSetSelectionOwner(display_, clipboard_, window_, time);
        // A round trip: its reply comes after the change notification our ownership caused, so
        // handling what is queued makes the change count include this write before we return.
        XGetSelectionOwner(display_, clipboard_);
        drainEvents();
    }

private:
    // What another application offers for one change: its target list is asked for once, and
    // all reads for the change share one deadline.
    struct Content {
        std::int64_t change = -1;
        Window owner = None;
        std::optional<std::vector<Atom>> targets;
        bool unresponsive = false;
        MainQueue::MonoTime deadline;
    };

    // One conversion we asked another client for.
    struct Read {
        Atom target = None;
        enum class Stage { waiting, incremental, done, failed } stage = Stage::waiting;
        Property reply;
    };

    // Text we serve in pieces to one requestor.
    struct Transfer {
        Window requestor;
        Atom property;
        Atom type;
        std::string bytes;
        std::size_t offset = 0;
        MainQueue::MonoTime lastActivity;
    };

    struct Source {
        GSource base;
        X11Pasteboard* self;
        gpointer fd;
    };

    bool usable() const { return display_ && !lost_; }

    bool ownsSelection() const { return ownedText_.has_value(); }

    static void onConnectionLost(Display*, void* self) {
        // Returning instead of exiting leaves the connection dead; every Xlib call on it fails.
        static_cast<X11Pasteboard*>(self)->lost_ = true;
    }

    void noteLost() {
        if (lost_ && !lostLogged_) {
            lostLogged_ = true;
            log("clipboard: connection to the X server lost");
        }
    }

    // ---- event pump: a GSource on the connection, dispatched by the main loop ----

    void attachSource() {
        static GSourceFuncs funcs = {
            // prepare: events Xlib already read (during some round trip) never wake the fd.
            [](GSource* source, gint* timeout) -> gboolean {
                *timeout = -1;
                auto* self = reinterpret_cast<Source*>(source)->self;
                return !self->usable() || XEventsQueued(self->display_, QueuedAlready) > 0;
            },
            [](GSource* source) -> gboolean {
                auto* s = reinterpret_cast<Source*>(source);
                if (!s->self->usable()) return TRUE;
                return (g_source_query_unix_fd(source, s->fd) & (G_IO_IN | G_IO_HUP | G_IO_ERR)) != 0 ||
                       XEventsQueued(s->self->display_, QueuedAlready) > 0;
            },
            [](GSource* source, GSourceFunc, gpointer) -> gboolean {
                auto* self = reinterpret_cast<Source*>(source)->self;
                self->drainEvents();
                return self->usable() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
            },
            nullptr,
            nullptr,
            nullptr,
        };
        source_ = g_source_new(&funcs, sizeof(Source));
        auto* source = reinterpret_cast<Source*>(source_);
        source->self = this;
        source->fd = g_source_add_unix_fd(source_, ConnectionNumber(display_),
                                          static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
        g_source_set_name(source_, "kovra-x11-clipboard");
        g_source_attach(source_, queue_.context());
    }

    // Handles every event that can be had without waiting.
    void drainEvents() {
        if (!usable()) return noteLost();
        while (usable() && XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            handle(event);
        }
        if (usable()) XFlush(display_);
        noteLost();
    }

    // Handles events until done() holds or the deadline passes; the one place the main thread
    // waits on the X server.
    bool waitUntil(MainQueue::MonoTime deadline, const std::function<bool()>& done) {
        while (!done()) {
            if (!usable()) return false;
            if (XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                handle(event);
                continue;
            }
            const auto left = deadline - queue_.now();
            if (left <= MainQueue::Duration::zero()) return false;
            pollfd fd{ConnectionNumber(display_), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        if (usable()) XFlush(display_);
        return true;
    }

    void handle(XEvent& event) {
        if (event.type == fixesEventBase_ + XFixesSelectionNotify) {
            const auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
            if (notify.selection != clipboard_) return;
            // Each notification is one change: a new owner (ourselves included), or the owner's
            // window or client going away.
            ++changeCount_;
            // Events arrive in the order the server made them, so the notification of our own
            // ownership comes after any older one: from here on we serve the latest write.
            if (notify.owner == window_ && written_) {
                ownedText_ = written_;
                ownedSince_ = writtenAt_;
            } else {
                ownedText_.reset();
            }
            return;
        }
        switch (event.type) {
        case SelectionRequest:
            serve(event.xselectionrequest);
            break;
        case SelectionClear:
            if (event.xselectionclear.window == window_ && event.xselectionclear.selection == clipboard_)
                ownedText_.reset();
            break;
        case SelectionNotify:
            received(event.xselection);
            break;
        case PropertyNotify:
            propertyChanged(event.xproperty);
            break;
        case DestroyNotify:
            dropTransfers(event.xdestroywindow.window);
            break;
        default:
            break;
        }
    }

    // ---- reading what another application offers ----

    Content& currentContent() {
        if (content_.change == changeCount_) return content_;
        content_ = Content{};
        content_.change = changeCount_;
        content_.deadline = queue_.now() + options_.readTimeout;
        content_.owner = XGetSelectionOwner(display_, clipboard_);
        if (content_.owner == None) return content_;
        auto reply = convert(targets_);
        // Anything but a list of atoms would name garbage.
        if (reply && reply->type == XA_ATOM && reply->format == 32 && !reply->tooLarge) {
            std::vector<long> atoms(std::min<std::size_t>(reply->items, maxTargets));
            std::memcpy(atoms.data(), reply->bytes.data(), std::min(atoms.size() * sizeof(long), reply->bytes.size()));
            std::vector<Atom> offered;
            for (long atom : atoms) {
                if (atom != None) offered.push_back(static_cast<Atom>(atom));
            }
            content_.targets = std::move(offered);
        }
        return content_;
    }

    std::vector<std::string> atomNames(const std::vector<Atom>& atoms) {
        std::vector<std::string> names;
        if (atoms.empty()) return names;
        std::vector<char*> raw(atoms.size(), nullptr);
        const int errorsBefore = X11ErrorRouting::errorCount(display_);
        if (XGetAtomNames(display_, const_cast<Atom*>(atoms.data()), static_cast<int>(atoms.size()), raw.data()) &&
            X11ErrorRouting::errorCount(display_) == errorsBefore) {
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

    // Asks the owner for one target and waits for the whole answer, INCR included, within the
    // current change's time budget. A stalled owner is not asked again for the same change.
    std::optional<Property> convert(Atom target) {
        if (content_.unresponsive || !usable()) return std::nullopt;
        XDeleteProperty(display_, window_, readProperty_);
        read_ = Read{target};
        XConvertSelection(display_, clipboard_, target, readProperty_, window_, CurrentTime);
        const bool finished =
            waitUntil(content_.deadline, [this] { return read_->stage == Read::Stage::done || read_->stage == Read::Stage::failed; });
        auto read = std::move(*read_);
        read_.reset();
        if (!finished) {
            content_.unresponsive = true;
            return std::nullopt;
        }
        if (read.stage != Read::Stage::done) return std::nullopt;
        return std::move(read.reply);
    }

    Property takeProperty(Window window, Atom property) {
        Property result;
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        const long maxLongs = static_cast<long>(options_.maxTextBytes / 4 + 1);
        if (XGetWindowProperty(display_, window, property, 0, maxLongs, True, AnyPropertyType, &type, &format, &items,
                               &after, &data) != Success) {
            return result;
        }
        result.type = type;
        result.format = format;
        result.items = items;
        result.tooLarge = after > 0;
        if (data) {
            const std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
            result.bytes.assign(reinterpret_cast<const char*>(data), items * unit);
            XFree(data);
        }
        return result;
    }

    void received(const XSelectionEvent& event) {
        if (!read_ || read_->stage != Read::Stage::waiting || event.requestor != window_ ||
            event.selection != clipboard_ || event.target != read_->target)
            return;
        if (event.property == None) {
            read_->stage = Read::Stage::failed;
            return;
        }
        Property first = takeProperty(window_, event.property);
        if (first.type == incr_) {
            // Deleting the INCR property (done above) asks the owner for the first piece.
            read_->stage = Read::Stage::incremental;
            read_->reply = Property{};
            return;
        }
        read_->reply = std::move(first);
        read_->stage = Read::Stage::done;
    }

    void propertyChanged(const XPropertyEvent& event) {
        if (event.window == window_) {
            if (event.atom == stampProperty_ && event.state == PropertyNewValue) stampTime_ = event.time;
            if (event.atom == readProperty_ && event.state == PropertyNewValue && read_ &&
                read_->stage == Read::Stage::incremental) {
                Property piece = takeProperty(window_, readProperty_);
                auto& reply = read_->reply;
                if (piece.items == 0) {
                    read_->stage = Read::Stage::done;
                    return;
                }
                reply.type = piece.type;
                reply.format = piece.format;
                reply.items += piece.items;
                reply.bytes += piece.bytes;
                if (piece.tooLarge || reply.bytes.size() > options_.maxTextBytes) read_->stage = Read::Stage::failed;
            }
            return;
        }
        if (event.state == PropertyDelete) sendNextPiece(event.window, event.atom);
    }

    // A timestamp from the server, for taking ownership the way other clients expect.
    Time serverTime() {
        stampTime_.reset();
        static const unsigned char nothing = 0;
        XChangeProperty(display_, window_, stampProperty_, stampProperty_, 8, PropModeAppend, &nothing, 0);
        waitUntil(queue_.now() + options_.readTimeout, [this] { return stampTime_.has_value(); });
        return stampTime_.value_or(CurrentTime);
    }

    // ---- serving our own text ----

    void serve(const XSelectionRequestEvent& request) {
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
        const bool ours = request.owner == window_ && request.selection == clipboard_ && ownedText_ &&
                          (request.time == CurrentTime || ownedSince_ == CurrentTime || notBefore(request.time, ownedSince_));
        if (ours && answer(request.requestor, property, request.target)) reply.property = property;
        XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
    }

    bool answer(Window requestor, Atom property, Atom target) {
        if (target == targets_) {
            const long offered[] = {static_cast<long>(targets_), static_cast<long>(timestamp_),
                                    static_cast<long>(utf8String_), static_cast<long>(textPlainUtf8_),
                                    static_cast<long>(XA_STRING)};
            XChangeProperty(display_, requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(offered), std::size(offered));
            return true;
        }
        if (target == timestamp_) {
            const long time = static_cast<long>(ownedSince_);
            XChangeProperty(display_, requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&time), 1);
            return true;
        }
        std::string bytes;
        if (target == utf8String_ || target == textPlainUtf8_) {
            bytes = *ownedText_;
        } else if (target == XA_STRING) {
            bytes = SelectionText::latin1FromUtf8(*ownedText_);
        } else {
            return false;
        }
        if (bytes.size() <= options_.incrementalChunk) {
            XChangeProperty(display_, requestor, property, target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
            return true;
        }
        // Large: announce the size, then hand out one piece each time the requestor deletes the
        // property. Watching the requestor's window must start before it can delete anything.
        dropAbandonedTransfers();
        dropTransfer(requestor, property);
        XSelectInput(display_, requestor, PropertyChangeMask | StructureNotifyMask);
        const long size = static_cast<long>(bytes.size());
        XChangeProperty(display_, requestor, property, incr_, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers_.push_back(Transfer{requestor, property, target, std::move(bytes), 0, queue_.now()});
        return true;
    }

    void sendNextPiece(Window requestor, Atom property) {
        auto transfer = std::find_if(transfers_.begin(), transfers_.end(), [&](const Transfer& t) {
            return t.requestor == requestor && t.property == property;
        });
        if (transfer == transfers_.end()) return;
        const std::size_t length = std::min(options_.incrementalChunk, transfer->bytes.size() - transfer->offset);
        XChangeProperty(display_, requestor, property, transfer->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(transfer->bytes.data() + transfer->offset),
                        static_cast<int>(length));
        transfer->offset += length;
        transfer->lastActivity = queue_.now();
        // The empty piece ends the transfer.
        if (length == 0) dropTransfer(requestor, property);
    }

    void dropTransfer(Window requestor, Atom property) {
        transfers_.erase(std::remove_if(transfers_.begin(), transfers_.end(),
                                        [&](const Transfer& t) { return t.requestor == requestor && t.property == property; }),
                         transfers_.end());
        stopWatching(requestor);
    }

    void dropTransfers(Window requestor) {
        transfers_.erase(std::remove_if(transfers_.begin(), transfers_.end(),
                                        [&](const Transfer& t) { return t.requestor == requestor; }),
                         transfers_.end());
    }

    void dropAbandonedTransfers() {
        const auto now = queue_.now();
        std::vector<Window> gone;
        for (const auto& t : transfers_) {
            if (now - t.lastActivity > abandonedTransfer) gone.push_back(t.requestor);
        }
        for (Window requestor : gone) {
            dropTransfers(requestor);
            stopWatching(requestor);
        }
    }

    void stopWatching(Window requestor) {
        const bool busy = std::any_of(transfers_.begin(), transfers_.end(),
                                      [&](const Transfer& t) { return t.requestor == requestor; });
        if (!busy) XSelectInput(display_, requestor, NoEventMask);
    }

    GlibMainQueue& queue_;
    const X11PasteboardOptions options_;
    Display* display_ = nullptr;
    bool lost_ = false;
    bool lostLogged_ = false;
    GSource* source_ = nullptr;
    Window window_ = None;
    int fixesEventBase_ = 0;
    Atom clipboard_ = None;
    Atom targets_ = None;
    Atom timestamp_ = None;
    Atom utf8String_ = None;
    Atom textPlainUtf8_ = None;
    Atom incr_ = None;
    Atom passwordHint_ = None;
    Atom readProperty_ = None;
    Atom stampProperty_ = None;

    std::int64_t changeCount_ = 0;
    Content content_;
    std::optional<Read> read_;
    std::optional<Time> stampTime_;

    // The latest write, and what we serve while the selection is ours.
    std::optional<std::string> written_;
    Time writtenAt_ = CurrentTime;
    std::optional<std::string> ownedText_;
    Time ownedSince_ = CurrentTime;
    std::vector<Transfer> transfers_;
};

}  // namespace

std::shared_ptr<Pasteboard> openX11Pasteboard(GlibMainQueue& queue, X11PasteboardOptions options) {
    auto pasteboard = std::make_shared<X11Pasteboard>(queue, std::move(options));
    if (!pasteboard->open()) return nullptr;
    return pasteboard;
}

}  // namespace Kovra
