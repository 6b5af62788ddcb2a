#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Kovra {

// A position in the global display space, in points: origin at the top-left corner of the main
// display, y growing downward.
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

// A display's rectangle in the global display space.
struct DisplayRect {
    double minX = 0;
    double minY = 0;
    double width = 0;
    double height = 0;
    bool operator==(const DisplayRect&) const = default;
};

// Mouse event types as the event system numbers them.
enum class MouseEventType : int {
    leftDown = 1,
    leftUp = 2,
    rightDown = 3,
    rightUp = 4,
    moved = 5,
    leftDragged = 6,
    rightDragged = 7,
};

struct MouseEvent {
    MouseEventType type = MouseEventType::moved;
    Point position;
    int button = 0;                         // 0 left, 1 right
    std::optional<std::int64_t> clickState;  // the click-state field, when set
    bool operator==(const MouseEvent&) const = default;
};

// A scroll in pixel units over two wheels.
struct ScrollEvent {
    std::int32_t vertical = 0;    // positive scrolls toward the top
    std::int32_t horizontal = 0;  // positive scrolls toward the left
    bool operator==(const ScrollEvent&) const = default;
};

// One key going down or up: a virtual key code of the US ANSI layout, the event flag bits
// (modifier bits and the implicit fn/numeric-pad bits), and optionally the Unicode text the
// event stands for (UTF-16 code units, all units of one user-perceived character).
struct KeyEvent {
    std::uint16_t code = 0;
    bool down = true;
    std::uint64_t flags = 0;
    std::u16string text;
    bool operator==(const KeyEvent&) const = default;
};

// A system-defined event (type 14) at location (0, 0), timestamp 0, window 0; media keys use
// subtype 8 with data1 = key type << 16 | 0xa00 (down) or 0xb00 (up).
struct SystemDefinedEvent {
    std::uint64_t modifierFlags = 0;
    std::int16_t subtype = 0;
    std::int64_t data1 = 0;
    std::int64_t data2 = 0;
    bool operator==(const SystemDefinedEvent&) const = default;
};

// Where synthetic input meets the platform. The injector decides every event and its fields;
// a poster only delivers them, one at a time, in the order given, as if from real hardware. An
// event the platform cannot make is dropped silently. Main thread only.
class EventPoster {
public:
    virtual ~EventPoster() = default;

    // The main display's rectangle, read afresh on every call.
    virtual DisplayRect mainDisplayBounds() = 0;
    // The pointer's current position; nothing when it cannot be read.
    virtual std::optional<Point> pointerLocation() = 0;

    virtual void post(const MouseEvent& event) = 0;
    virtual void post(const ScrollEvent& event) = 0;
    virtual void post(const KeyEvent& event) = 0;
    virtual void post(const SystemDefinedEvent& event) = 0;
};

}  // namespace Kovra
