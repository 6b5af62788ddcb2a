#pragma once

#include "input/EventPoster.h"

#include <functional>
#include <string>
#include <variant>
#include <vector>

namespace Kovra {

// A poster for tests: records every event it is given, in order, and answers the display and
// pointer queries from its script. By default the pointer follows the mouse events it records,
// as the real system's does.
class RecordingEventPoster final : public EventPoster {
public:
    using Event = std::variant<MouseEvent, ScrollEvent, KeyEvent, SystemDefinedEvent>;

    DisplayRect bounds{0, 0, 1440, 900};
    std::optional<Point> pointer = Point{0, 0};  // nothing: the position cannot be read
    bool pointerFollowsMouse = true;
    // Events for which this returns false are dropped, as if the platform could not make them.
    std::function<bool(const Event&)> canMake;

    std::vector<Event> events;
    int boundsReads = 0;
    int pointerReads = 0;

    DisplayRect mainDisplayBounds() override;
    std::optional<Point> pointerLocation() override;
    void post(const MouseEvent& event) override;
    void post(const ScrollEvent& event) override;
    void post(const KeyEvent& event) override;
    void post(const SystemDefinedEvent& event) override;

    // The recorded events of one kind, in order.
    template <typename T>
    std::vector<T> only() const {
        std::vector<T> out;
        for (const Event& event : events) {
            if (const T* e = std::get_if<T>(&event)) out.push_back(*e);
        }
        return out;
    }

    // One line per event, for readable expectations, e.g. "mouse 6 b0 (10,20)",
    // "mouse 1 b0 (10,20) n2", "scroll v3 h-1", "key 123 down 0xa40000", "key 0 up 0x0 'é'",
    // "system 0xa00 8 0x100a00 -1".
    std::vector<std::string> describe() const;

private:
    bool record(Event event);
};

}  // namespace Kovra
