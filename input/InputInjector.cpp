#include "input/InputInjector.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

namespace Kovra {

namespace {

constexpr std::uint16_t returnCode = 36;
constexpr std::uint16_t tabCode = 48;

// System-defined event fields of an auxiliary-control (media) key.
constexpr std::int16_t auxControlButtons = 8;
constexpr std::uint64_t auxKeyDown = 0xa00;
constexpr std::uint64_t auxKeyUp = 0xb00;

// Halves away from zero (2.5 → 3, −2.5 → −3); the decoder keeps scrolls within ±2000.
std::int32_t wheelValue(double pixels) { return static_cast<std::int32_t>(std::lround(pixels)); }

}  // namespace

InputInjector::InputInjector(std::unique_ptr<EventPoster> poster) : poster_(std::move(poster)) {}

void InputInjector::handle(const ControlCommand& command) {
    std::visit(
        [this](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, ControlCommand::Move>) {
                moveTo(map(c.x, c.y));
            } else if constexpr (std::is_same_v<C, ControlCommand::MoveBy>) {
                const DisplayRect bounds = poster_->mainDisplayBounds();
                const Point from = currentPointer();
                // Lower bound first, then upper: on a degenerate display the upper one wins.
                const double x = std::min(std::max(from.x + c.dx, bounds.minX), bounds.minX + bounds.width - 1);
                const double y = std::min(std::max(from.y + c.dy, bounds.minY), bounds.minY + bounds.height - 1);
                moveTo({x, y});
            } else if constexpr (std::is_same_v<C, ControlCommand::Down>) {
                press(c.button, true, c.x, c.y);
            } else if constexpr (std::is_same_v<C, ControlCommand::Up>) {
                press(c.button, false, c.x, c.y);
            } else if constexpr (std::is_same_v<C, ControlCommand::Click>) {
                click(c);
            } else if constexpr (std::is_same_v<C, ControlCommand::Scroll>) {
                scroll(c.dx, c.dy);
            } else if constexpr (std::is_same_v<C, ControlCommand::Text>) {
                typeText(c.text);
            } else if constexpr (std::is_same_v<C, ControlCommand::KeyPress>) {
                key(c.key, c.modifiers);
            } else if constexpr (std::is_same_v<C, ControlCommand::Media>) {
                media(c.key);
            }
        },
        command.value);
}

Point InputInjector::map(double x, double y) const {
    const DisplayRect bounds = poster_->mainDisplayBounds();
    // (1, 1) is the last point of the display, not one beyond it.
    return {bounds.minX + x * (bounds.width - 1), bounds.minY + y * (bounds.height - 1)};
}

Point InputInjector::currentPointer() const { return poster_->pointerLocation().value_or(Point{}); }

Point InputInjector::pointFor(std::optional<double> x, std::optional<double> y) const {
    if (x && y) return map(*x, *y);
    return currentPointer();
}

void InputInjector::moveTo(Point point) {
    // While a button is held the move is a drag of that button; the left one wins.
    MouseEvent event{MouseEventType::moved, point, 0, std::nullopt};
    if (leftDown_) {
        event.type = MouseEventType::leftDragged;
    } else if (rightDown_) {
        event.type = MouseEventType::rightDragged;
        event.button = 1;
    }
    poster_->post(event);
}

void InputInjector::press(ControlCommand::Button button, bool down, std::optional<double> x,
                          std::optional<double> y) {
    const Point point = pointFor(x, y);
    const bool left = button == ControlCommand::Button::left;
    // The state follows the phone even if the event cannot be made.
    (left ? leftDown_ : rightDown_) = down;
    const MouseEventType type = left ? (down ? MouseEventType::leftDown : MouseEventType::leftUp)
                                     : (down ? MouseEventType::rightDown : MouseEventType::rightUp);
    poster_->post(MouseEvent{type, point, left ? 0 : 1, 1});
}

void InputInjector::click(const ControlCommand::Click& c) {
    const Point point = pointFor(c.x, c.y);
    if (c.x && c.y) poster_->post(MouseEvent{MouseEventType::moved, point, 0, std::nullopt});
    const bool left = c.button == ControlCommand::Button::left;
    const int button = left ? 0 : 1;
    poster_->post(MouseEvent{left ? MouseEventType::leftDown : MouseEventType::rightDown, point, button, c.count});
    poster_->post(MouseEvent{left ? MouseEventType::leftUp : MouseEventType::rightUp, point, button, c.count});
}

void InputInjector::scroll(double dx, double dy) { poster_->post(ScrollEvent{wheelValue(dy), wheelValue(dx)}); }

void InputInjector::key(Key key, const std::set<Modifier>& modifiers) {
    std::uint64_t flags = 0;
    for (Modifier modifier : modifiers) flags |= flagBit(modifier);
    const Key::Flags implicit = key.implicitFlags();
    if (implicit.fn) flags |= fnFlagBit;
    if (implicit.numericPad) flags |= numericPadFlagBit;
    // Only the flags say the modifiers are held; their own keys are not pressed.
    poster_->post(KeyEvent{key.code, true, flags, {}});
    poster_->post(KeyEvent{key.code, false, flags, {}});
}

void InputInjector::media(MediaKey key) {
    const auto type = static_cast<std::uint64_t>(static_cast<std::uint32_t>(nxKeyType(key)));
    poster_->post(SystemDefinedEvent{auxKeyDown, auxControlButtons, static_cast<std::int64_t>(type << 16 | auxKeyDown), -1});
    poster_->post(SystemDefinedEvent{auxKeyUp, auxControlButtons, static_cast<std::int64_t>(type << 16 | auxKeyUp), -1});
}

void InputInjector::pressCode(std::uint16_t code) {
    poster_->post(KeyEvent{code, true, 0, {}});
    poster_->post(KeyEvent{code, false, 0, {}});
}

void InputInjector::typeText(std::string_view utf8) {
    if (utf8.empty()) return;
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return;
    characters->setText(text);
    int32_t start = characters->first();
    for (int32_t end = characters->next(); end != icu::BreakIterator::DONE; start = end, end = characters->next()) {
        const std::u16string unit(reinterpret_cast<const char16_t*>(text.getBuffer()) + start,
                                  static_cast<std::size_t>(end - start));
        if (unit == u"\n" || unit == u"\r" || unit == u"\r\n") {
            pressCode(returnCode);
        } else if (unit == u"\t") {
            pressCode(tabCode);
        } else {
            poster_->post(KeyEvent{0, true, 0, unit});
            poster_->post(KeyEvent{0, false, 0, unit});
        }
    }
}

void InputInjector::releaseButtons() {
    const bool left = std::exchange(leftDown_, false);
    const bool right = std::exchange(rightDown_, false);
    if (!left && !right) return;
    const Point point = currentPointer();
    if (left) poster_->post(MouseEvent{MouseEventType::leftUp, point, 0, 1});
    if (right) poster_->post(MouseEvent{MouseEventType::rightUp, point, 1, 1});
}

}  // namespace Kovra
