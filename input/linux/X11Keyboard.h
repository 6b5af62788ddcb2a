#pragma once

#include "platform/MainQueue.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

typedef struct _XDisplay Display;

namespace Kovra {

// How long a spare keycode keeps its keysym (see X11Keyboard).
struct X11KeyboardTiming {
    MainQueue::Duration reuseAfter = std::chrono::milliseconds(100);
    MainQueue::Duration restoreAfter = std::chrono::seconds(3);
};

// Finds the key that types a keysym on the X server's current keymap: a key of the keymap
// itself (at its plain, Shift, AltGr or AltGr-Shift level, in the current group and lock
// state), or else a spare keycode (one without symbols) given the keysym.
//
// Every keymap change makes each client reload the keymap and window managers grab all their
// shortcut keys anew, which takes them a while. So spare keycodes are given the keysyms a text
// lacks in one change where possible (`prepare`), and keep them for later texts until no key
// has gone out for `restoreAfter`; then all get their empty mapping back in one change.
// Applications read the keymap when they process a key event, not when it was sent, so a
// spare keycode is given another keysym only `reuseAfter` after its last use. The keymap read
// at the first key is kept until the restore. Main thread only; the connection belongs to the
// caller.
class X11Keyboard {
public:
    using Timing = X11KeyboardTiming;

    struct Stroke {
        unsigned keycode = 0;
        bool shift = false;   // held with Shift
        bool level3 = false;  // held with the third-level (AltGr) key
        bool operator==(const Stroke&) const = default;
    };
    // Every spare keycode still carries a keysym that may be in use: ask again after the delay.
    struct Wait {
        MainQueue::Duration delay;
    };
    // The keysym cannot be typed (no such key and no spare keycode).
    struct Unavailable {};
    using Resolution = std::variant<Stroke, Wait, Unavailable>;

    enum class ModifierKey { control, alt, shift, level3 };

    // `lost` turns true when the connection is gone; nothing touches the display after that.
    X11Keyboard(Display* display, MainQueue& queue, const bool& lost, Timing timing = {});
    ~X11Keyboard();
    X11Keyboard(const X11Keyboard&) = delete;
    X11Keyboard& operator=(const X11Keyboard&) = delete;

    // Gives spare keycodes, in one keymap change, the keysyms of as many of these characters
    // (each as its keysym alternatives, best first) as the keymap lacks.
    void prepare(const std::vector<std::vector<std::uint32_t>>& characters);

    // The first of the keysyms (alternatives for one character, best first) that the keymap
    // has; when it has none, a spare keycode given the first keysym.
    Resolution resolve(const std::vector<std::uint32_t>& keysyms);
    Resolution resolve(std::uint32_t keysym) { return resolve(std::vector<std::uint32_t>{keysym}); }
    std::optional<unsigned> modifierKeycode(ModifierKey key);

    // A key event went out: keep the keymap and the spare keysyms for another `restoreAfter`.
    void touched();

    // Gives every remapped spare keycode its empty mapping back and forgets the keymap.
    void restore();

    // Keymap changes made so far (each one costs every client a keymap reload).
    std::size_t keymapChanges() const { return changes_; }

private:
    struct Spare {
        unsigned keycode = 0;
        std::uint32_t keysym = 0;  // 0: empty, as found
        MainQueue::MonoTime lastUse{};
    };
    struct Keymap;

    bool load();
    Spare* spareWith(std::uint32_t keysym);
    // Sets the keysyms of spare keycodes (0: empty again) in as few requests as it can.
    void remap(const std::vector<std::pair<Spare*, std::uint32_t>>& assignments);
    void onIdle();

    Display* display_;
    MainQueue& queue_;
    const bool& lost_;
    Timing timing_;
    std::unique_ptr<Keymap> keymap_;
    MainQueue::MonoTime lastActivity_{};
    TaskHandle idleTimer_;
    bool idlePending_ = false;
    bool warnedNoSpare_ = false;
    std::size_t changes_ = 0;
};

}  // namespace Kovra
