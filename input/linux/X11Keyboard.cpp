#include "input/linux/X11Keyboard.h"

#include "RemoteAgentCore/Log.h"

#include <algorithm>
#include <array>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace Kovra {

X11Keyboard::X11Keyboard(Display* display, MainQueue& queue, const bool& lost)
    : display_(display), queue_(queue), lost_(lost) {}

X11Keyboard::~X11Keyboard() {
    settleTimer_.cancel();
    restore();
}

bool X11Keyboard::load() {
    if (!display_ || lost_) return false;
    XkbDescPtr xkb = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) return false;
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) {
        XkbFreeKeyboard(xkb, 0, True);
        return false;
    }
    const unsigned locked = state.locked_mods;
    const unsigned group = state.group;

    Keymap keymap;
    // Plain level first, so a keysym on both levels is typed without Shift.
    for (const unsigned extra : {0u, static_cast<unsigned>(ShiftMask)}) {
        for (unsigned keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
            const int count = XkbKeyNumSyms(xkb, keycode);
            const KeySym* syms = XkbKeySymsPtr(xkb, keycode);
            if (extra == 0 && std::all_of(syms, syms + count, [](KeySym s) { return s == NoSymbol; })) {
                keymap.spares.push_back(Spare{keycode, 0, {}});
                continue;
            }
            KeySym keysym = NoSymbol;
            unsigned consumed = 0;
            if (!XkbTranslateKeyCode(xkb, static_cast<KeyCode>(keycode), XkbBuildCoreState(locked | extra, group),
                                     &consumed, &keysym) ||
                keysym == NoSymbol) {
                continue;
            }
            // Caps Lock not used by the key's type still turns letters into capitals.
            if ((locked & LockMask) && !(consumed & LockMask)) {
                KeySym lower = NoSymbol, upper = NoSymbol;
                XConvertCase(keysym, &lower, &upper);
                keysym = upper;
            }
            keymap.strokes.try_emplace(static_cast<std::uint32_t>(keysym), Stroke{keycode, extra != 0});
        }
    }
    XkbFreeKeyboard(xkb, 0, True);
    // Spares are handed out from the top: the low empty codes are the likelier to gain a key.
    std::reverse(keymap.spares.begin(), keymap.spares.end());
    keymap_ = std::move(keymap);
    return true;
}

X11Keyboard::Resolution X11Keyboard::resolve(const std::vector<std::uint32_t>& keysyms) {
    if (!display_ || lost_ || keysyms.empty() || keysyms.front() == 0) return Unavailable{};
    if (!keymap_ && !load()) return Unavailable{};
    Keymap& keymap = *keymap_;
    for (std::uint32_t keysym : keysyms) {
        if (auto found = keymap.strokes.find(keysym); found != keymap.strokes.end()) return found->second;
    }
    const std::uint32_t keysym = keysyms.front();

    const MainQueue::MonoTime now = queue_.now();
    auto use = [&](Spare& spare) -> Resolution {
        if (spare.keysym != keysym) {
            KeySym mapped = keysym;
            XChangeKeyboardMapping(display_, static_cast<int>(spare.keycode), 1, &mapped, 1);
            spare.keysym = keysym;
        }
        spare.lastUse = now;
        return Stroke{spare.keycode, false};
    };
    for (Spare& spare : keymap.spares) {
        if (spare.keysym == keysym) return use(spare);
    }
    for (Spare& spare : keymap.spares) {
        if (spare.keysym == 0) return use(spare);
    }
    if (keymap.spares.empty()) {
        if (!warnedNoSpare_) log("input: no spare keycode; characters outside the keymap cannot be typed");
        warnedNoSpare_ = true;
        return Unavailable{};
    }
    Spare& oldest = *std::min_element(keymap.spares.begin(), keymap.spares.end(),
                                      [](const Spare& a, const Spare& b) { return a.lastUse < b.lastUse; });
    const MainQueue::Duration since = now - oldest.lastUse;
    if (since < settleTime) return Wait{settleTime - since};
    return use(oldest);
}

std::optional<unsigned> X11Keyboard::modifierKeycode(ModifierKey key) {
    if (!display_ || lost_) return std::nullopt;
    if (!keymap_ && !load()) return std::nullopt;
    std::array<std::uint32_t, 3> candidates{};
    switch (key) {
        case ModifierKey::control: candidates = {XK_Control_L, XK_Control_R, 0}; break;
        case ModifierKey::alt: candidates = {XK_Alt_L, XK_Alt_R, XK_Meta_L}; break;
        case ModifierKey::shift: candidates = {XK_Shift_L, XK_Shift_R, 0}; break;
    }
    for (std::uint32_t keysym : candidates) {
        auto found = keymap_->strokes.find(keysym);
        if (keysym != 0 && found != keymap_->strokes.end() && !found->second.shift) return found->second.keycode;
    }
    return std::nullopt;
}

void X11Keyboard::touched() {
    lastActivity_ = queue_.now();
    if (settlePending_) return;
    settlePending_ = true;
    settleTimer_ = queue_.postAfter(settleTime, [this] { onSettle(); });
}

void X11Keyboard::onSettle() {
    settlePending_ = false;
    const MainQueue::Duration since = queue_.now() - lastActivity_;
    if (since < settleTime) {
        settlePending_ = true;
        settleTimer_ = queue_.postAfter(settleTime - since, [this] { onSettle(); });
        return;
    }
    restore();
}

void X11Keyboard::restore() {
    if (keymap_ && display_ && !lost_) {
        bool changed = false;
        for (Spare& spare : keymap_->spares) {
            if (spare.keysym == 0) continue;
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(display_, static_cast<int>(spare.keycode), 1, &none, 1);
            spare.keysym = 0;
            changed = true;
        }
        if (changed) XFlush(display_);
    }
    keymap_.reset();
}

}  // namespace Kovra
