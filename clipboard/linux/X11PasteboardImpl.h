#pragma once

#include "clipboard/linux/X11Pasteboard.h"
#include "platform/MainQueue.h"

#include <glib.h>

#include <X11/Xlib.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Kovra {

class GlibMainQueue;

// The X11 CLIPBOARD selection behind openX11Pasteboard. Its methods are split by concern:
// X11Pasteboard.cpp (opening, the pasteboard calls), X11PasteboardEvents.cpp (the event pump),
// X11PasteboardReading.cpp (another application's content), X11PasteboardServing.cpp (our own
// text, INCR included).
class X11Pasteboard final : public Pasteboard {
public:
    X11Pasteboard(GlibMainQueue& queue, X11PasteboardOptions options);
    ~X11Pasteboard() override;

    bool open();

    std::int64_t changeCount() override;
    std::vector<std::string> types() override;
    std::optional<std::string> plainText() override;
    void clearAndSetPlainText(const std::string& text) override;

private:
    struct Property {
        Atom type = None;
        int format = 0;
        unsigned long items = 0;
        std::string bytes;  // format 32 items are C longs, as Xlib hands them over
        bool tooLarge = false;
    };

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

    bool usable() const;
    bool ownsSelection() const;
    static void onConnectionLost(Display*, void* self);
    void noteLost();

    // Event pump: a GSource on the connection, dispatched by the main loop.
    void attachSource();
    // Handles every event that can be had without waiting.
    void drainEvents();
    // Handles events until done() holds or the deadline passes; the one place the main thread
    // waits on the X server.
    bool waitUntil(MainQueue::MonoTime deadline, const std::function<bool()>& done);
    void handle(XEvent& event);

    // Reading what another application offers.
    Content& currentContent();
    std::vector<std::string> atomNames(const std::vector<Atom>& atoms);
    // Asks the owner for one target and waits for the whole answer, INCR included, within the
    // current change's time budget. A stalled owner is not asked again for the same change.
    std::optional<Property> convert(Atom target);
    Property takeProperty(Window window, Atom property);
    void received(const XSelectionEvent& event);
    void propertyChanged(const XPropertyEvent& event);
    // A timestamp from the server, for taking ownership the way other clients expect.
    Time serverTime();

    // Serving our own text.
    void serve(const XSelectionRequestEvent& request);
    bool answer(Window requestor, Atom property, Atom target);
    void sendNextPiece(Window requestor, Atom property);
    void dropTransfer(Window requestor, Atom property);
    void dropTransfers(Window requestor);
    void dropAbandonedTransfers();
    void stopWatching(Window requestor);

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

}  // namespace Kovra
