#pragma once

#include "platform/MainQueue.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

typedef struct _XDisplay Display;

namespace Kovra {

// Finds the key that types a keysym on the X server's current keymap: a key of the keymap
// itself (at its plain or its Shift level, in the current group and lock state), or else a
// spare keycode (one without symbols) remapped to the keysym.
//
// Applications read the keymap when they process a key event, not when it was sent, so a spare
// keycode keeps its keysym for `settleTime` after its last use: spares are taken round robin,
// one is given a new keysym only once it has settled, and all are restored by a timer once no
// key has gone out for `settleTime`. The keymap read at the first key of a burst is kept until
// then. Main thread only; the connection belongs to the caller.
class X11Keyboard {
public:
    static constexpr MainQueue::Duration settleTime = std::chrono::milliseconds(50);

    struct Stroke {
        unsigned keycode = 0;
        bool shift = false;  // the keysym is on the key's Shift level
        bool operator==(const Stroke&) const = default;
    };
    // Every spare keycode still carries a keysym that may be in use: ask again after the delay.
    struct Wait {
        MainQueue::Duration delay;
    };
    // The keysym cannot be typed (no such key and no spare keycode).
    struct Unavailable {};
    using Resolution = std::variant<Stroke, Wait, Unavailable>;

    enum class ModifierKey { control, alt, shift };

    // `lost` turns true when the connection is gone; nothing touches the display after that.
    X11Keyboard(Display* display, MainQueue& queue, const bool& lost);
    ~X11Keyboard();
    X11Keyboard(const X11Keyboard&) = delete;
    X11Keyboard& operator=(const X11Keyboard&) = delete;

    // The first of the keysyms (alternatives for one character, best first) that the keymap
    // has; when it has none, a spare keycode given the first keysym.
    Resolution resolve(const std::vector<std::uint32_t>& keysyms);
    Resolution resolve(std::uint32_t keysym) { return resolve(std::vector<std::uint32_t>{keysym}); }
    std::optional<unsigned> modifierKeycode(ModifierKey key);

    // A key event went out: keep the keymap and the spare keysyms for another settle time.
    void touched();

    // Gives every remapped spare keycode its empty mapping back and forgets the keymap.
    void restore();

    // Spare keycodes of the keymap read last (0 before the first key).
    std::size_t spareCount() const { return keymap_ ? keymap_->spares.size() : 0; }

private:
    struct Spare {
        unsigned keycode = 0;
        std::uint32_t keysym = 0;  // 0: empty, as found
        MainQueue::MonoTime lastUse{};
    };
    struct Keymap {
        std::unordered_map<std::uint32_t, Stroke> strokes;
        std::vector<Spare> spares;
    };

    bool load();
    void onSettle();

    Display* display_;
    MainQueue& queue_;
    const bool& lost_;
    std::optional<Keymap> keymap_;
    MainQueue::MonoTime lastActivity_{};
    TaskHandle settleTimer_;
    bool settlePending_ = false;
    bool warnedNoSpare_ = false;
};

}  // namespace Kovra
