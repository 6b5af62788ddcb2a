#pragma once

#include "input/EventPoster.h"
#include "input/InputAccess.h"
#include "input/linux/X11Keyboard.h"
#include "input/linux/X11Translation.h"
#include "platform/MainQueue.h"

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace Kovra {

// Delivers the injector's events to an X server through XTest, on a connection of its own:
// - mouse events: pointer motion to the position, rounded to whole pixels (moved and dragged
//   alike: X knows which buttons are down), then the button (left 1, right 3); a press with
//   click state n is preceded by n − 1 press/release pairs, since X counts clicks by timing;
// - pixel scrolls: wheel clicks of 50 pixels (buttons 4/5 vertical, 6/7 horizontal), the
//   remainder carried to the next scroll in the same direction;
// - keys: virtual key code → keysym → key of the current keymap, the flag bits as modifier
//   keys pressed around it (see X11Translation::heldModifiers); after a Tab shortcut the
//   modifiers go up 100 ms later, so that a window manager's Alt-Tab cycle sees them go;
// - Unicode text: each code point on its own key (the keymap's, with Shift if needed, or a
//   spare keycode given the keysym, see X11Keyboard), typed on the next turn of the main loop
//   so that a whole text's missing characters cost one keymap change; the key-up of a text
//   event adds nothing; control characters are not typed;
// - media keys: the XF86 audio and brightness keysyms.
// Events wait, in order, only for a spare keycode to come free or for the server to apply the
// pointer event before; otherwise each goes out at once. Main thread only.
class X11EventPoster final : public EventPoster {
public:
    // nothing: the display named by $DISPLAY. A display that cannot be opened, or has no
    // XTest, leaves a poster that drops everything; access() says why.
    explicit X11EventPoster(MainQueue& queue, std::optional<std::string> displayName = std::nullopt,
                            X11KeyboardTiming keyboardTiming = {});
    ~X11EventPoster() override;
    X11EventPoster(const X11EventPoster&) = delete;
    X11EventPoster& operator=(const X11EventPoster&) = delete;

    // Whether the display can take synthetic input (the XTest extension is there), opening a
    // connection of its own for the question.
    static InputAccess checkAccess(std::optional<std::string> displayName = std::nullopt);
    // The same for this poster's connection, without asking the server again.
    InputAccess access() const;

    DisplayRect mainDisplayBounds() override;
    std::optional<Point> pointerLocation() override;
    void post(const MouseEvent& event) override;
    void post(const ScrollEvent& event) override;
    void post(const KeyEvent& event) override;
    void post(const SystemDefinedEvent& event) override;

    // Events waiting for a spare keycode or for the server to apply the pointer event before.
    std::size_t waitingEvents() const { return steps_.size(); }
    // Keymap changes made for spare keycodes so far.
    std::size_t keymapChanges() const { return keyboard_ ? keyboard_->keymapChanges() : 0; }

private:
    // One piece of output; `run` returns a delay when it has to be tried again later. A step
    // that types a character names its keysyms, so that spare keycodes can be given all the
    // characters waiting at once.
    struct Step {
        std::function<std::optional<MainQueue::Duration>()> run;
        std::vector<std::uint32_t> character;
    };

    struct HeldKey {
        unsigned keycode = 0;
        std::vector<unsigned> modifiers;  // in the order they were pressed
        bool lingerModifiers = false;
        std::optional<MainQueue::MonoTime> keyReleasedAt;
    };

    void enqueue(Step step, bool now = true);
    void enqueue(std::function<std::optional<MainQueue::Duration>()> run) { enqueue(Step{std::move(run), {}}); }
    void pump();
    void drainEvents();
    std::optional<MainQueue::Duration> pressKeysym(std::uint32_t keysym, const X11Translation::HeldModifiers& held,
                                                   std::uint32_t holdKey);
    // Releases the key, and its modifiers unless they linger; a delay when they still do.
    std::optional<MainQueue::Duration> releaseHeld(std::uint32_t holdKey, bool atOnce = false);
    std::optional<MainQueue::Duration> typeCharacter(char32_t character);
    void fakeKey(unsigned keycode, bool down);
    void fakeButton(unsigned button, bool down);
    enum class PointerKind { motion, button, key };
    std::optional<MainQueue::Duration> awaitPointer(PointerKind next);
    bool usable() const;
    static void onConnectionLost(Display* display, void* self);

    MainQueue& queue_;
    Display* display_ = nullptr;
    bool lost_ = false;
    bool hasXTest_ = false;
    bool hasRandr_ = false;
    std::string problem_;
    std::unique_ptr<X11Keyboard> keyboard_;
    X11Translation::WheelAccumulator wheel_;
    std::deque<Step> steps_;
    TaskHandle retry_;
    bool retryPending_ = false;
    TaskHandle deferred_;
    bool deferredPending_ = false;
    // The last pointer event not yet seen applied by the server.
    struct Unconfirmed {
        PointerKind kind = PointerKind::motion;
        std::pair<int, int> position;  // motion
        unsigned buttons = 0;          // the left/right button mask it leads to
        MainQueue::MonoTime since{};
    };
    std::optional<Unconfirmed> unconfirmed_;
    unsigned buttonsDown_ = 0;
    // Where our last mouse event puts the pointer, while the server may not have it there yet.
    std::optional<std::pair<int, int>> expectedPointer_;
    MainQueue::MonoTime expectedSince_{};
    // Keys pressed by a key-down and not yet released, by virtual key code (or 0x10000 + media
    // key type).
    std::map<std::uint32_t, HeldKey> held_;
};

}  // namespace Kovra
