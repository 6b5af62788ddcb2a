#include "input/linux/X11Keyboard.h"

#include "RemoteAgentCore/Log.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace Kovra {

struct X11Keyboard::Keymap {
    XkbDescPtr xkb = nullptr;  // the server's keymap as read, kept in step with our changes
    bool xkbChanges = true;    // false once an XKB change failed: key by key from then on
    std::unordered_map<std::uint32_t, Stroke> strokes;
    std::vector<Spare> spares;

    Keymap() = default;
    Keymap(const Keymap&) = delete;
    Keymap& operator=(const Keymap&) = delete;
    ~Keymap() {
        if (xkb) XkbFreeKeyboard(xkb, 0, True);
    }
};

X11Keyboard::X11Keyboard(Display* display, MainQueue& queue, const bool& lost, Timing timing)
    : display_(display), queue_(queue), lost_(lost), timing_(timing) {}

X11Keyboard::~X11Keyboard() {
    idleTimer_.cancel();
    restore();
}

bool X11Keyboard::load() {
    if (!display_ || lost_) return false;
    auto keymap = std::make_unique<Keymap>();
    keymap->xkb = XkbGetMap(display_, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
    XkbDescPtr xkb = keymap->xkb;
    if (!xkb) return false;
    XkbStateRec state{};
    if (XkbGetState(display_, XkbUseCoreKbd, &state) != Success) return false;
    const unsigned locked = state.locked_mods;
    const unsigned group = state.group;

    // The real modifier of the third-level key, when the keymap has one.
    unsigned level3 = 0;
    for (unsigned keycode = xkb->min_key_code; keycode <= xkb->max_key_code && !level3; ++keycode) {
        const KeySym* syms = XkbKeySymsPtr(xkb, keycode);
        if (XkbKeyNumSyms(xkb, keycode) > 0 && syms[0] == XK_ISO_Level3_Shift) level3 = xkb->map->modmap[keycode];
    }
    // Fewest modifiers first, so a keysym on several levels is typed the plainest way.
    std::vector<unsigned> levels{0, ShiftMask};
    if (level3) levels.insert(levels.end(), {level3, level3 | ShiftMask});
    for (const unsigned extra : levels) {
        for (unsigned keycode = xkb->min_key_code; keycode <= xkb->max_key_code; ++keycode) {
            const int count = XkbKeyNumSyms(xkb, keycode);
            const KeySym* syms = XkbKeySymsPtr(xkb, keycode);
            if (extra == 0 && std::all_of(syms, syms + count, [](KeySym s) { return s == NoSymbol; })) {
                keymap->spares.push_back(Spare{keycode, 0, {}});
                continue;
            }
            KeySym keysym = NoSymbol;
            unsigned consumed = 0;
            if (!XkbTranslateKeyCode(xkb, static_cast<KeyCode>(keycode), XkbBuildCoreState(locked | extra, group),
                                     &consumed, &keysym) ||
                keysym == NoSymbol) {
                continue;
            }
            // A level the modifiers do not select (the key ignores them) is not another level.
            if (extra != 0 && (consumed & extra) != extra) continue;
            // Caps Lock not used by the key's type still turns letters into capitals.
            if ((locked & LockMask) && !(consumed & LockMask)) {
                KeySym lower = NoSymbol, upper = NoSymbol;
                XConvertCase(keysym, &lower, &upper);
                keysym = upper;
            }
            keymap->strokes.try_emplace(static_cast<std::uint32_t>(keysym),
                                        Stroke{keycode, (extra & ShiftMask) != 0, level3 && (extra & level3) == level3});
        }
    }
    // Spares are handed out from the top: the low empty codes are the likelier to gain a key.
    std::reverse(keymap->spares.begin(), keymap->spares.end());
    keymap_ = std::move(keymap);
    return true;
}

X11Keyboard::Spare* X11Keyboard::spareWith(std::uint32_t keysym) {
    for (Spare& spare : keymap_->spares) {
        if (spare.keysym == keysym) return &spare;
    }
    return nullptr;
}

void X11Keyboard::prepare(const std::vector<std::vector<std::uint32_t>>& characters) {
    if (!display_ || lost_) return;
    if (!keymap_ && !load()) return;
    // The keysyms the keymap lacks, in order of need, and those already on a spare.
    std::vector<std::uint32_t> missing;
    std::unordered_set<std::uint32_t> wanted;
    for (const std::vector<std::uint32_t>& candidates : characters) {
        if (candidates.empty() || candidates.front() == 0) continue;
        const bool inKeymap = std::any_of(candidates.begin(), candidates.end(),
                                          [&](std::uint32_t k) { return keymap_->strokes.count(k) != 0; });
        if (inKeymap) continue;
        if (wanted.insert(candidates.front()).second && !spareWith(candidates.front())) {
            missing.push_back(candidates.front());
        }
    }
    if (missing.empty()) return;
    // Free spares first, then settled ones the text does not need, least recently used first.
    const MainQueue::MonoTime now = queue_.now();
    std::vector<Spare*> available;
    for (Spare& spare : keymap_->spares) {
        if (spare.keysym == 0) available.push_back(&spare);
    }
    std::vector<Spare*> settled;
    for (Spare& spare : keymap_->spares) {
        if (spare.keysym != 0 && !wanted.count(spare.keysym) && now - spare.lastUse >= timing_.reuseAfter) {
            settled.push_back(&spare);
        }
    }
    std::sort(settled.begin(), settled.end(), [](const Spare* a, const Spare* b) { return a->lastUse < b->lastUse; });
    available.insert(available.end(), settled.begin(), settled.end());

    std::vector<std::pair<Spare*, std::uint32_t>> assignments;
    for (std::size_t i = 0; i < missing.size() && i < available.size(); ++i) {
        assignments.emplace_back(available[i], missing[i]);
    }
    remap(assignments);
    for (auto& [spare, keysym] : assignments) spare->lastUse = now;
}

X11Keyboard::Resolution X11Keyboard::resolve(const std::vector<std::uint32_t>& keysyms) {
    if (!display_ || lost_ || keysyms.empty() || keysyms.front() == 0) return Unavailable{};
    if (!keymap_ && !load()) return Unavailable{};
    for (std::uint32_t keysym : keysyms) {
        if (auto found = keymap_->strokes.find(keysym); found != keymap_->strokes.end()) return found->second;
    }
    const std::uint32_t keysym = keysyms.front();
    const MainQueue::MonoTime now = queue_.now();
    Spare* spare = spareWith(keysym);
    if (!spare) {
        if (keymap_->spares.empty()) {
            if (!warnedNoSpare_) log("input: no spare keycode; characters outside the keymap cannot be typed");
            warnedNoSpare_ = true;
            return Unavailable{};
        }
        spare = spareWith(0);
        if (!spare) {
            spare = &*std::min_element(keymap_->spares.begin(), keymap_->spares.end(),
                                       [](const Spare& a, const Spare& b) { return a.lastUse < b.lastUse; });
            const MainQueue::Duration since = now - spare->lastUse;
            if (since < timing_.reuseAfter) return Wait{timing_.reuseAfter - since};
        }
        remap({{spare, keysym}});
    }
    spare->lastUse = now;
    return Stroke{spare->keycode, false};
}

void X11Keyboard::remap(const std::vector<std::pair<Spare*, std::uint32_t>>& assignments) {
    if (assignments.empty() || !display_ || lost_) return;
    XkbDescPtr xkb = keymap_->xkb;
    // One XKB change over the span of the keycodes: the keys between them go out as they are.
    // A keysym sits on both levels of a two-level key, so that a lone capital is not read as
    // its small letter by clients that follow the core rules.
    bool done = false;
    if (keymap_->xkbChanges) {
        XkbMapChangesRec changes{};
        unsigned low = xkb->max_key_code, high = xkb->min_key_code;
        bool described = true;
        for (const auto& [spare, keysym] : assignments) {
            int types[XkbNumKbdGroups] = {XkbTwoLevelIndex, XkbTwoLevelIndex, XkbTwoLevelIndex, XkbTwoLevelIndex};
            if (XkbChangeTypesOfKey(xkb, static_cast<int>(spare->keycode), keysym ? 1 : 0, XkbGroup1Mask, types,
                                    &changes) != Success) {
                described = false;
                break;
            }
            if (keysym) {
                KeySym* syms = XkbKeySymsPtr(xkb, spare->keycode);
                syms[0] = syms[1] = keysym;
            }
            low = std::min(low, spare->keycode);
            high = std::max(high, spare->keycode);
        }
        if (described) {
            changes.changed = XkbKeySymsMask;
            changes.first_key_sym = static_cast<KeyCode>(low);
            changes.num_key_syms = static_cast<unsigned char>(high - low + 1);
            done = XkbChangeMap(display_, xkb, &changes) == True;
        }
        // Our copy may now differ from the server's: no more changes over spans.
        if (!done) keymap_->xkbChanges = false;
    }
    if (done) {
        ++changes_;
    } else {
        // Key by key through the core protocol: more keymap changes, same result.
        for (const auto& [spare, keysym] : assignments) {
            KeySym mapped[2] = {keysym, keysym};
            XChangeKeyboardMapping(display_, static_cast<int>(spare->keycode), 2, mapped, 1);
            ++changes_;
        }
    }
    for (const auto& [spare, keysym] : assignments) spare->keysym = keysym;
}

std::optional<unsigned> X11Keyboard::modifierKeycode(ModifierKey key) {
    if (!display_ || lost_) return std::nullopt;
    if (!keymap_ && !load()) return std::nullopt;
    std::array<std::uint32_t, 3> candidates{};
    switch (key) {
        case ModifierKey::control: candidates = {XK_Control_L, XK_Control_R, 0}; break;
        case ModifierKey::alt: candidates = {XK_Alt_L, XK_Alt_R, XK_Meta_L}; break;
        case ModifierKey::shift: candidates = {XK_Shift_L, XK_Shift_R, 0}; break;
        case ModifierKey::level3: candidates = {XK_ISO_Level3_Shift, 0, 0}; break;
    }
    for (std::uint32_t keysym : candidates) {
        auto found = keymap_->strokes.find(keysym);
        if (keysym != 0 && found != keymap_->strokes.end() && !found->second.shift && !found->second.level3) {
            return found->second.keycode;
        }
    }
    return std::nullopt;
}

void X11Keyboard::touched() {
    lastActivity_ = queue_.now();
    if (idlePending_) return;
    idlePending_ = true;
    idleTimer_ = queue_.postAfter(timing_.restoreAfter, [this] { onIdle(); });
}

void X11Keyboard::onIdle() {
    idlePending_ = false;
    const MainQueue::Duration since = queue_.now() - lastActivity_;
    if (since < timing_.restoreAfter) {
        idlePending_ = true;
        idleTimer_ = queue_.postAfter(timing_.restoreAfter - since, [this] { onIdle(); });
        return;
    }
    restore();
}

void X11Keyboard::restore() {
    if (keymap_ && display_ && !lost_) {
        std::vector<std::pair<Spare*, std::uint32_t>> empty;
        for (Spare& spare : keymap_->spares) {
            if (spare.keysym != 0) empty.emplace_back(&spare, 0);
        }
        remap(empty);
        if (!empty.empty() && display_ && !lost_) XFlush(display_);
    }
    keymap_.reset();
}

}  // namespace Kovra
