#include "input/linux/X11EventPoster.h"

#include "platform/linux/X11ErrorRouting.h"
#include "input/linux/X11Keyboard.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace Kovra {

namespace {

constexpr std::uint32_t mediaHoldKey = 0x10000;

// The server applies XTest pointer events a moment after taking the requests, and gives button
// events the pointer position of that moment; a window manager's click-to-focus grab holds them
// a while longer. So a button event waits until the event before it has arrived, and a motion
// until the buttons before it have, asking every `pointerPoll`, for at most `pointerCatchUp`;
// for as long, our own last target is where the pointer is.
constexpr MainQueue::Duration pointerPoll = std::chrono::milliseconds(1);
constexpr MainQueue::Duration pointerCatchUp = std::chrono::milliseconds(250);

// How long the modifiers of a Tab shortcut stay down after the Tab (later events wait).
constexpr MainQueue::Duration modifierLinger = std::chrono::milliseconds(100);

const char* const lostReason = "X sunucusuyla bağlantı koptu";
const char* const noXTestReason = "X sunucusunda XTEST eklentisi yok; fare ve klavye olayları gönderilemiyor";

// Opens the display, or says why not in words for the user.
Display* openDisplay(const std::optional<std::string>& name, std::string& problem) {
    const char* fromEnvironment = std::getenv("DISPLAY");
    const std::string shown = name ? *name : fromEnvironment ? fromEnvironment : "";
    if (shown.empty()) {
        problem = "X ekranı belirtilmemiş (DISPLAY boş)";
        return nullptr;
    }
    Display* display = XOpenDisplay(shown.c_str());
    if (!display) problem = "X ekranına bağlanılamadı: " + shown;
    return display;
}

bool queryXTest(Display* display) {
    int event = 0, error = 0, major = 0, minor = 0;
    return XTestQueryExtension(display, &event, &error, &major, &minor) == True;
}

int pixel(double value) {
    const double rounded = std::round(value);
    if (!(rounded > std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
    if (!(rounded < std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
    return static_cast<int>(rounded);
}

}  // namespace

X11EventPoster::X11EventPoster(MainQueue& queue, std::optional<std::string> displayName,
                               X11KeyboardTiming keyboardTiming)
    : queue_(queue) {
    display_ = openDisplay(displayName, problem_);
    if (!display_) return;
    X11ErrorRouting::add(display_);
    XSetIOErrorExitHandler(display_, &X11EventPoster::onConnectionLost, this);
    hasXTest_ = queryXTest(display_);
    if (!hasXTest_) problem_ = noXTestReason;
    int randrEvent = 0, randrError = 0;
    hasRandr_ = XRRQueryExtension(display_, &randrEvent, &randrError) == True;
    keyboard_ = std::make_unique<X11Keyboard>(display_, queue_, lost_, keyboardTiming);
}

X11EventPoster::~X11EventPoster() {
    retry_.cancel();
    deferred_.cancel();
    steps_.clear();
    if (usable()) {
        // Nothing stays pressed after us.
        while (!held_.empty()) releaseHeld(held_.begin()->first, true);
        if (buttonsDown_ & Button1Mask) XTestFakeButtonEvent(display_, 1, False, CurrentTime);
        if (buttonsDown_ & Button3Mask) XTestFakeButtonEvent(display_, 3, False, CurrentTime);
    }
    keyboard_.reset();  // gives the spare keycodes back
    if (!display_) return;
    if (!lost_) XSync(display_, False);
    XCloseDisplay(display_);
    X11ErrorRouting::remove(display_);
}

InputAccess X11EventPoster::checkAccess(std::optional<std::string> displayName) {
    std::string problem;
    Display* display = openDisplay(displayName, problem);
    if (!display) return {false, problem};
    X11ErrorRouting::add(display);
    const bool xtest = queryXTest(display);
    XCloseDisplay(display);
    X11ErrorRouting::remove(display);
    if (!xtest) return {false, noXTestReason};
    return {true, {}};
}

InputAccess X11EventPoster::access() const {
    if (!display_) return {false, problem_};
    if (lost_) return {false, lostReason};
    if (!hasXTest_) return {false, problem_};
    return {true, {}};
}

bool X11EventPoster::usable() const { return display_ && !lost_ && hasXTest_; }

void X11EventPoster::onConnectionLost(Display*, void* self) {
    // Returning instead of exiting leaves the connection dead; nothing touches it from now on.
    static_cast<X11EventPoster*>(self)->lost_ = true;
}

DisplayRect X11EventPoster::mainDisplayBounds() {
    if (!display_ || lost_) return {};
    const Window root = DefaultRootWindow(display_);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display_, root, &attributes)) return {};
    DisplayRect chosen{0, 0, static_cast<double>(attributes.width), static_cast<double>(attributes.height)};
    if (!hasRandr_) return chosen;
    // The primary monitor (else the first), clipped to the root: the part the screen video shows.
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display_, root, True, &count);
    if (monitors && count > 0) {
        int index = 0;
        for (int i = 0; i < count; ++i) {
            if (monitors[i].primary) {
                index = i;
                break;
            }
        }
        const XRRMonitorInfo& m = monitors[index];
        const int left = std::max(0, m.x), top = std::max(0, m.y);
        const int right = std::min(attributes.width, m.x + m.width);
        const int bottom = std::min(attributes.height, m.y + m.height);
        if (right > left && bottom > top) {
            chosen = {static_cast<double>(left), static_cast<double>(top), static_cast<double>(right - left),
                      static_cast<double>(bottom - top)};
        }
    }
    if (monitors) XRRFreeMonitors(monitors);
    return chosen;
}

std::optional<Point> X11EventPoster::pointerLocation() {
    if (!display_ || lost_) return std::nullopt;
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned mask = 0;
    if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &windowX, &windowY,
                       &mask)) {
        return std::nullopt;  // on another screen of the display
    }
    if (expectedPointer_) {
        if (*expectedPointer_ == std::pair{rootX, rootY} || queue_.now() - expectedSince_ > pointerCatchUp) {
            expectedPointer_.reset();
        } else {
            return Point{static_cast<double>(expectedPointer_->first), static_cast<double>(expectedPointer_->second)};
        }
    }
    return Point{static_cast<double>(rootX), static_cast<double>(rootY)};
}

void X11EventPoster::post(const MouseEvent& event) {
    if (!usable()) return;
    const std::pair<int, int> target{pixel(event.position.x), pixel(event.position.y)};
    expectedPointer_ = target;
    expectedSince_ = queue_.now();
    enqueue([this, target]() -> std::optional<MainQueue::Duration> {
        if (auto wait = awaitPointer(PointerKind::motion)) return wait;
        XTestFakeMotionEvent(display_, DefaultScreen(display_), target.first, target.second, CurrentTime);
        unconfirmed_ = Unconfirmed{PointerKind::motion, target, buttonsDown_, queue_.now()};
        return std::nullopt;
    });
    const bool left = event.type == MouseEventType::leftDown || event.type == MouseEventType::leftUp;
    const unsigned button = left ? 1 : 3;
    auto buttonStep = [this, button](bool down) {
        enqueue([this, button, down]() -> std::optional<MainQueue::Duration> {
            if (auto wait = awaitPointer(PointerKind::button)) return wait;
            fakeButton(button, down);
            return std::nullopt;
        });
    };
    switch (event.type) {
        case MouseEventType::leftDown:
        case MouseEventType::rightDown:
            // X counts clicks by timing: earlier clicks of a multiple click go first. Each
            // press and release waits for the one before, as a hand would.
            for (std::int64_t i = std::clamp<std::int64_t>(event.clickState.value_or(1), 1, 3); i > 1; --i) {
                buttonStep(true);
                buttonStep(false);
            }
            buttonStep(true);
            break;
        case MouseEventType::leftUp:
        case MouseEventType::rightUp:
            buttonStep(false);
            break;
        case MouseEventType::moved:
        case MouseEventType::leftDragged:
        case MouseEventType::rightDragged:
            break;  // X adds the held buttons to the motion itself
    }
}

void X11EventPoster::post(const ScrollEvent& event) {
    enqueue([this, event]() -> std::optional<MainQueue::Duration> {
        if (auto wait = awaitPointer(PointerKind::button)) return wait;
        const X11Translation::WheelAccumulator::Clicks clicks = wheel_.add(event);
        auto turn = [this](int count, unsigned positive, unsigned negative) {
            const unsigned button = count > 0 ? positive : negative;
            for (int i = std::abs(count); i > 0; --i) {
                fakeButton(button, true);
                fakeButton(button, false);
            }
        };
        turn(clicks.vertical, 4, 5);
        turn(clicks.horizontal, 6, 7);
        return std::nullopt;
    });
}

void X11EventPoster::post(const KeyEvent& event) {
    if (!event.text.empty()) {
        // Each code point is a press and release of its own key; the key-up adds nothing.
        if (!event.down) return;
        // Typed a moment later, once the whole text is waiting: its missing characters then
        // cost one keymap change.
        for (char32_t character : X11Translation::codePoints(event.text)) {
            enqueue({[this, character] { return typeCharacter(character); },
                     X11Translation::keysymsForCharacter(character)},
                    false);
        }
        return;
    }
    const std::uint32_t keysym = X11Translation::keysymForKeyCode(event.code);
    if (keysym == 0) return;
    const std::uint32_t holdKey = event.code;
    if (event.down) {
        const X11Translation::HeldModifiers held = X11Translation::heldModifiers(event.code, event.flags);
        enqueue([this, keysym, held, holdKey] { return pressKeysym(keysym, held, holdKey); });
    } else {
        enqueue([this, holdKey] { return releaseHeld(holdKey); });
    }
}

void X11EventPoster::post(const SystemDefinedEvent& event) {
    const std::optional<X11Translation::MediaKeyStroke> stroke = X11Translation::mediaKeyStroke(event);
    if (!stroke) return;
    const std::uint32_t keysym = X11Translation::keysymForMediaKeyType(stroke->type);
    if (keysym == 0) return;
    const std::uint32_t holdKey = mediaHoldKey + static_cast<std::uint32_t>(stroke->type);
    if (stroke->down) {
        enqueue([this, keysym, holdKey] { return pressKeysym(keysym, {}, holdKey); });
    } else {
        enqueue([this, holdKey] { return releaseHeld(holdKey); });
    }
}

void X11EventPoster::enqueue(Step step, bool now) {
    if (!usable()) return;
    steps_.push_back(std::move(step));
    if (now) {
        pump();
    } else if (!deferredPending_) {
        deferredPending_ = true;
        deferred_ = queue_.postAfter(MainQueue::Duration::zero(), [this] {
            deferredPending_ = false;
            pump();
        });
    }
}

void X11EventPoster::pump() {
    std::vector<std::vector<std::uint32_t>> characters;
    for (const Step& step : steps_) {
        if (!step.character.empty()) characters.push_back(step.character);
    }
    if (!characters.empty() && usable()) keyboard_->prepare(characters);
    while (!steps_.empty() && usable()) {
        if (const std::optional<MainQueue::Duration> wait = steps_.front().run()) {
            if (!retryPending_) {
                retryPending_ = true;
                retry_ = queue_.postAfter(*wait, [this] {
                    retryPending_ = false;
                    pump();
                });
            }
            break;
        }
        steps_.pop_front();
    }
    if (!usable()) steps_.clear();
    drainEvents();
}

void X11EventPoster::drainEvents() {
    // Nothing is selected on this connection, but keymap changes are announced to every
    // client: read them away so that they do not pile up. XPending flushes our requests.
    if (!display_ || lost_) return;
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
    }
}

std::optional<MainQueue::Duration> X11EventPoster::pressKeysym(std::uint32_t keysym,
                                                               const X11Translation::HeldModifiers& held,
                                                               std::uint32_t holdKey) {
    if (auto wait = awaitPointer(PointerKind::key)) return wait;
    const X11Keyboard::Resolution resolution = keyboard_->resolve(keysym);
    if (const auto* wait = std::get_if<X11Keyboard::Wait>(&resolution)) return wait->delay;
    const auto* stroke = std::get_if<X11Keyboard::Stroke>(&resolution);
    if (!stroke) return std::nullopt;  // no key types it: dropped

    if (held_.count(holdKey)) releaseHeld(holdKey, true);
    HeldKey key{stroke->keycode, {}};
    auto hold = [&](X11Keyboard::ModifierKey modifier) {
        const std::optional<unsigned> keycode = keyboard_->modifierKeycode(modifier);
        if (!keycode || std::find(key.modifiers.begin(), key.modifiers.end(), *keycode) != key.modifiers.end()) return;
        fakeKey(*keycode, true);
        key.modifiers.push_back(*keycode);
    };
    if (held.control) hold(X11Keyboard::ModifierKey::control);
    if (held.alt) hold(X11Keyboard::ModifierKey::alt);
    if (held.shift || stroke->shift) hold(X11Keyboard::ModifierKey::shift);
    if (stroke->level3) hold(X11Keyboard::ModifierKey::level3);
    fakeKey(stroke->keycode, true);
    keyboard_->touched();
    // A window manager starts cycling on the Tab and grabs the keyboard to see the modifier go
    // up; if the modifier is up before it has grabbed, the cycle never ends.
    key.lingerModifiers = keysym == XK_Tab && !key.modifiers.empty();
    held_[holdKey] = std::move(key);
    return std::nullopt;
}

std::optional<MainQueue::Duration> X11EventPoster::releaseHeld(std::uint32_t holdKey, bool atOnce) {
    auto found = held_.find(holdKey);
    if (found == held_.end()) return std::nullopt;
    HeldKey& key = found->second;
    if (!key.keyReleasedAt) {
        fakeKey(key.keycode, false);
        key.keyReleasedAt = queue_.now();
        keyboard_->touched();
    }
    if (key.lingerModifiers && !atOnce) {
        const MainQueue::Duration since = queue_.now() - *key.keyReleasedAt;
        if (since < modifierLinger) return modifierLinger - since;
    }
    for (auto modifier = key.modifiers.rbegin(); modifier != key.modifiers.rend(); ++modifier) fakeKey(*modifier, false);
    held_.erase(found);
    keyboard_->touched();
    return std::nullopt;
}

std::optional<MainQueue::Duration> X11EventPoster::typeCharacter(char32_t character) {
    const std::vector<std::uint32_t> keysyms = X11Translation::keysymsForCharacter(character);
    if (keysyms.empty()) return std::nullopt;  // a control character: no key types it
    if (auto wait = awaitPointer(PointerKind::key)) return wait;
    const X11Keyboard::Resolution resolution = keyboard_->resolve(keysyms);
    if (const auto* wait = std::get_if<X11Keyboard::Wait>(&resolution)) return wait->delay;
    const auto* stroke = std::get_if<X11Keyboard::Stroke>(&resolution);
    if (!stroke) return std::nullopt;
    // 0: not needed, or the keymap has no such key.
    const unsigned shift = stroke->shift ? keyboard_->modifierKeycode(X11Keyboard::ModifierKey::shift).value_or(0) : 0;
    const unsigned level3 =
        stroke->level3 ? keyboard_->modifierKeycode(X11Keyboard::ModifierKey::level3).value_or(0) : 0;
    if (shift) fakeKey(shift, true);
    if (level3) fakeKey(level3, true);
    fakeKey(stroke->keycode, true);
    fakeKey(stroke->keycode, false);
    if (level3) fakeKey(level3, false);
    if (shift) fakeKey(shift, false);
    keyboard_->touched();
    return std::nullopt;
}

void X11EventPoster::fakeKey(unsigned keycode, bool down) {
    XTestFakeKeyEvent(display_, keycode, down ? True : False, CurrentTime);
}

std::optional<MainQueue::Duration> X11EventPoster::awaitPointer(PointerKind next) {
    // Motions may follow one another unseen; buttons and keys wait for the pointer event before
    // (a click may move the focus).
    if (!unconfirmed_ || (unconfirmed_->kind == PointerKind::motion && next == PointerKind::motion)) return std::nullopt;
    if (queue_.now() - unconfirmed_->since > pointerCatchUp) {
        unconfirmed_.reset();  // constrained or taken over: go on regardless
        return std::nullopt;
    }
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, windowX = 0, windowY = 0;
    unsigned mask = 0;
    XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &rootX, &rootY, &windowX, &windowY, &mask);
    const bool arrived = unconfirmed_->kind == PointerKind::motion
                             ? std::pair{rootX, rootY} == unconfirmed_->position
                             : (mask & (Button1Mask | Button3Mask)) == unconfirmed_->buttons;
    if (!arrived) return pointerPoll;
    unconfirmed_.reset();
    return std::nullopt;
}

void X11EventPoster::fakeButton(unsigned button, bool down) {
    XTestFakeButtonEvent(display_, button, down ? True : False, CurrentTime);
    const unsigned bit = button == 1 ? Button1Mask : button == 3 ? Button3Mask : 0;
    buttonsDown_ = down ? buttonsDown_ | bit : buttonsDown_ & ~bit;
    unconfirmed_ = Unconfirmed{PointerKind::button, {}, buttonsDown_, queue_.now()};
}

}  // namespace Kovra
