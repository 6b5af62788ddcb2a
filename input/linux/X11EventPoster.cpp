#include "input/linux/X11EventPoster.h"

#include "input/linux/X11ErrorRouting.h"
#include "input/linux/X11Keyboard.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace Kovra {

namespace {

constexpr std::uint32_t mediaHoldKey = 0x10000;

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
    X11ErrorRouting::install();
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

X11EventPoster::X11EventPoster(MainQueue& queue, std::optional<std::string> displayName) : queue_(queue) {
    display_ = openDisplay(displayName, problem_);
    if (!display_) return;
    X11ErrorRouting::add(display_);
    XSetIOErrorExitHandler(display_, &X11EventPoster::onConnectionLost, this);
    hasXTest_ = queryXTest(display_);
    if (!hasXTest_) problem_ = noXTestReason;
    int randrEvent = 0, randrError = 0;
    hasRandr_ = XRRQueryExtension(display_, &randrEvent, &randrError) == True;
    keyboard_ = std::make_unique<X11Keyboard>(display_, queue_, lost_);
}

X11EventPoster::~X11EventPoster() {
    retry_.cancel();
    steps_.clear();
    if (usable()) {
        // Nothing stays pressed after us.
        while (!held_.empty()) releaseHeld(held_.begin()->first);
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
    return Point{static_cast<double>(rootX), static_cast<double>(rootY)};
}

void X11EventPoster::post(const MouseEvent& event) {
    enqueue([this, event]() -> std::optional<MainQueue::Duration> {
        moveTo(event.position);
        switch (event.type) {
            case MouseEventType::leftDown:
            case MouseEventType::rightDown: {
                const unsigned button = event.type == MouseEventType::leftDown ? 1 : 3;
                const std::int64_t count = std::clamp<std::int64_t>(event.clickState.value_or(1), 1, 3);
                for (std::int64_t i = 1; i < count; ++i) {
                    fakeButton(button, true);
                    fakeButton(button, false);
                }
                fakeButton(button, true);
                break;
            }
            case MouseEventType::leftUp:
            case MouseEventType::rightUp:
                fakeButton(event.type == MouseEventType::leftUp ? 1 : 3, false);
                break;
            case MouseEventType::moved:
            case MouseEventType::leftDragged:
            case MouseEventType::rightDragged:
                break;  // X adds the held buttons to the motion itself
        }
        return std::nullopt;
    });
}

void X11EventPoster::post(const ScrollEvent& event) {
    enqueue([this, event]() -> std::optional<MainQueue::Duration> {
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
        for (char32_t character : X11Translation::codePoints(event.text)) {
            enqueue([this, character] { return typeCharacter(character); });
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
        enqueue([this, holdKey]() -> std::optional<MainQueue::Duration> {
            releaseHeld(holdKey);
            return std::nullopt;
        });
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
        enqueue([this, holdKey]() -> std::optional<MainQueue::Duration> {
            releaseHeld(holdKey);
            return std::nullopt;
        });
    }
}

void X11EventPoster::sync() {
    if (display_ && !lost_) XSync(display_, False);
}

void X11EventPoster::enqueue(Step step) {
    if (!usable()) return;
    steps_.push_back(std::move(step));
    pump();
}

void X11EventPoster::pump() {
    while (!steps_.empty() && usable()) {
        if (const std::optional<MainQueue::Duration> wait = steps_.front()()) {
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
    if (display_ && !lost_) XFlush(display_);
}

std::optional<MainQueue::Duration> X11EventPoster::pressKeysym(std::uint32_t keysym,
                                                               const X11Translation::HeldModifiers& held,
                                                               std::uint32_t holdKey) {
    const X11Keyboard::Resolution resolution = keyboard_->resolve(keysym);
    if (const auto* wait = std::get_if<X11Keyboard::Wait>(&resolution)) return wait->delay;
    const auto* stroke = std::get_if<X11Keyboard::Stroke>(&resolution);
    if (!stroke) return std::nullopt;  // no key types it: dropped

    if (held_.count(holdKey)) releaseHeld(holdKey);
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
    fakeKey(stroke->keycode, true);
    keyboard_->touched();
    held_[holdKey] = std::move(key);
    return std::nullopt;
}

void X11EventPoster::releaseHeld(std::uint32_t holdKey) {
    auto found = held_.find(holdKey);
    if (found == held_.end()) return;
    const HeldKey key = std::move(found->second);
    held_.erase(found);
    fakeKey(key.keycode, false);
    for (auto modifier = key.modifiers.rbegin(); modifier != key.modifiers.rend(); ++modifier) fakeKey(*modifier, false);
    keyboard_->touched();
}

std::optional<MainQueue::Duration> X11EventPoster::typeCharacter(char32_t character) {
    const std::vector<std::uint32_t> keysyms = X11Translation::keysymsForCharacter(character);
    if (keysyms.empty()) return std::nullopt;  // a control character: no key types it
    const X11Keyboard::Resolution resolution = keyboard_->resolve(keysyms);
    if (const auto* wait = std::get_if<X11Keyboard::Wait>(&resolution)) return wait->delay;
    const auto* stroke = std::get_if<X11Keyboard::Stroke>(&resolution);
    if (!stroke) return std::nullopt;
    const std::optional<unsigned> shift =
        stroke->shift ? keyboard_->modifierKeycode(X11Keyboard::ModifierKey::shift) : std::nullopt;
    if (shift) fakeKey(*shift, true);
    fakeKey(stroke->keycode, true);
    fakeKey(stroke->keycode, false);
    if (shift) fakeKey(*shift, false);
    keyboard_->touched();
    return std::nullopt;
}

void X11EventPoster::fakeKey(unsigned keycode, bool down) {
    XTestFakeKeyEvent(display_, keycode, down ? True : False, CurrentTime);
}

void X11EventPoster::fakeButton(unsigned button, bool down) {
    XTestFakeButtonEvent(display_, button, down ? True : False, CurrentTime);
}

void X11EventPoster::moveTo(Point position) {
    XTestFakeMotionEvent(display_, DefaultScreen(display_), pixel(position.x), pixel(position.y), CurrentTime);
}

}  // namespace Kovra
