/*
 * Implements the Pasteboard interface over a private X connection. open() connects, routes X
 * errors, sets a connection-lost hook, requires XFixes 1.x or later, interns the atoms, creates a
 * hidden owner window and subscribes it to CLIPBOARD ownership notifications, then syncs so that
 * any failure shows up before the event source is attached. Every public call drains pending
 * events first, so the change count and ownership state are current. While ownedText_ holds a
 * value the pasteboard answers from memory; otherwise it converts the other owner's targets. A
 * lost connection makes usable() false, and reads then return nothing.
 */
#include "clipboard/linux/X11PasteboardImpl.h"

#include "RemoteAgentCore/Log.h"
#include "clipboard/linux/SelectionText.h"
#include "platform/linux/X11ErrorRouting.h"

#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <utility>

namespace Kovra {

namespace {

constexpr const char* concealedType = "org.nspasteboard.ConcealedType";

}  // namespace

X11Pasteboard::X11Pasteboard(GlibMainQueue& queue, X11PasteboardOptions options)
    : queue_(queue), options_(std::move(options)) {}

X11Pasteboard::~X11Pasteboard() {
    // The GSource is torn down first so that no event handling can touch the display after it is
    // closed.
    if (source_) {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
    if (!display_) return;
    // After connection loss every Xlib call fails, so the window is left alone and only the
    // Display is freed.
    if (!lost_ && window_) XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
    // Errors raised while closing still fall to the routing, which counts them, because the
    // display is removed only afterwards.
    X11ErrorRouting::remove(display_);
}

bool X11Pasteboard::open() {
    // An empty option passes nullptr, which makes Xlib use $DISPLAY.
    Display* display = XOpenDisplay(options_.display.empty() ? nullptr : options_.display.c_str());
    if (!display) return false;
    display_ = display;
    // Registering before the first request means every error on this connection is counted instead
    // of reaching a default handler that could end the process.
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
    // only_if_exists is False, so missing atoms are created; the atoms array is filled in the same
    // order as names, and the assignments below rely on that order.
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
    // Property notifications on this window are how replies and INCR pieces written by other
    // clients arrive.
    attributes.event_mask = PropertyChangeMask;
    // override_redirect keeps window managers from managing or mapping the helper window.
    attributes.override_redirect = True;
    window_ = XCreateWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, CopyFromParent,
                            InputOnly, CopyFromParent, CWEventMask | CWOverrideRedirect, &attributes);
    XStoreName(display_, window_, "Kovra clipboard");
    // These three masks are the notifications the header lists as advancing the change count.
    XFixesSelectSelectionInput(display_, DefaultRootWindow(display_), clipboard_,
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    // XSync waits for the server to process every request above, so any error they caused is
    // already counted when the check below runs.
    XSync(display_, False);
    if (lost_ || X11ErrorRouting::errorCount(display_) > 0) return false;

    attachSource();
    return true;
}

std::int64_t X11Pasteboard::changeCount() {
    // Draining first makes the count include notifications already queued on the socket.
    drainEvents();
    return changeCount_;
}

std::vector<std::string> X11Pasteboard::types() {
    drainEvents();
    if (!usable()) return {};
    if (ownsSelection()) {
        // While we own the selection, the list is the set of targets we serve ourselves, with no
        // round trip to another client.
        return {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8", "STRING"};
    }
    auto& content = currentContent();
    if (!content.targets) return {};
    std::vector<std::string> names = atomNames(*content.targets);
    if (std::find(content.targets->begin(), content.targets->end(), passwordHint_) != content.targets->end()) {
        // Password managers mark secrets with this target; "secret" stands for the concealed
        // type. A hint that cannot be read is taken as secret too.
        auto hint = convert(passwordHint_);
        // Only an 8-bit reply is taken as text; a failed or differently formatted reply defaults
        // to "secret", so an unreadable hint conceals the content.
        std::string value = hint && hint->format == 8 ? hint->bytes : "secret";
        while (!value.empty() && (value.back() == '\0' || value.back() == '\n')) value.pop_back();
        // Any other hint value, after trailing NULs and newlines are stripped, leaves the content
        // unconcealed.
        if (value == "secret") names.push_back(concealedType);
    }
    return names;
}

std::optional<std::string> X11Pasteboard::plainText() {
    drainEvents();
    if (!usable()) return std::nullopt;
    // Our own text is returned from memory, even while a change notification for it is still
    // unhandled elsewhere.
    if (ownsSelection()) return ownedText_;
    auto& content = currentContent();
    // No owner means nothing to convert, so the text is absent and no request is sent.
    if (!content.owner) return std::nullopt;

    std::vector<Atom> candidates;
    if (content.targets) {
        // Preference order: UTF8_STRING, then text/plain;charset=utf-8, then STRING, each kept
        // only if the owner lists it.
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
        // A failed conversion, a non-8-bit format or an oversized reply moves on to the next
        // candidate, so a later text form can still succeed.
        if (!reply || reply->format != 8 || reply->tooLarge) continue;
        // STRING is Latin-1 and is re-encoded; UTF-8 targets are only repaired, because other
        // clients may send ill-formed bytes.
        return reply->type == XA_STRING ? SelectionText::utf8FromLatin1(reply->bytes) : SelectionText::validUtf8(reply->bytes);
    }
    return std::nullopt;
}

void X11Pasteboard::clearAndSetPlainText(const std::string& text) {
    drainEvents();
    if (!usable()) return;
    // The ownership request carries a real server timestamp rather than CurrentTime, and that
    // timestamp is also kept in writtenAt_.
    const Time time = serverTime();
    written_ = text;
    writtenAt_ = time;
    XSetSelectionOwner(display_, clipboard_, window_, time);
    // A round trip: its reply comes after the change notification our ownership caused, so
    // handling what is queued makes the change count include this write before we return.
    XGetSelectionOwner(display_, clipboard_);
    drainEvents();
}

// Every public call checks this so that a dead or never-opened connection behaves as an empty
// pasteboard.
bool X11Pasteboard::usable() const { return display_ && !lost_; }

// Ownership is judged by ownedText_, not by written_, which the write path fills in.
bool X11Pasteboard::ownsSelection() const { return ownedText_.has_value(); }

void X11Pasteboard::onConnectionLost(Display*, void* self) {
    // Returning instead of exiting leaves the connection dead; every Xlib call on it fails.
    static_cast<X11Pasteboard*>(self)->lost_ = true;
}

void X11Pasteboard::noteLost() {
    // The first call after loss logs; lostLogged_ keeps every later call silent.
    if (lost_ && !lostLogged_) {
        lostLogged_ = true;
        log("clipboard: connection to the X server lost");
    }
}

std::shared_ptr<Pasteboard> openX11Pasteboard(GlibMainQueue& queue, X11PasteboardOptions options) {
    auto pasteboard = std::make_shared<X11Pasteboard>(queue, std::move(options));
    // On failure the only reference is dropped here, so the destructor frees whatever open() had
    // already set up.
    if (!pasteboard->open()) return nullptr;
    return pasteboard;
}

}  // namespace Kovra
