#include "input/RecordingEventPoster.h"

#include <cstdio>

#include <unicode/unistr.h>

namespace Kovra {

namespace {

std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string hex(std::uint64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

std::string describeOne(const RecordingEventPoster::Event& event) {
    if (const auto* m = std::get_if<MouseEvent>(&event)) {
        std::string line = "mouse " + std::to_string(static_cast<int>(m->type)) + " b" + std::to_string(m->button) +
                           " (" + number(m->position.x) + "," + number(m->position.y) + ")";
        if (m->clickState) line += " n" + std::to_string(*m->clickState);
        return line;
    }
    if (const auto* s = std::get_if<ScrollEvent>(&event)) {
        return "scroll v" + std::to_string(s->vertical) + " h" + std::to_string(s->horizontal);
    }
    if (const auto* k = std::get_if<KeyEvent>(&event)) {
        std::string line = "key " + std::to_string(k->code) + (k->down ? " down " : " up ") + hex(k->flags);
        if (!k->text.empty()) {
            std::string utf8;
            icu::UnicodeString(reinterpret_cast<const UChar*>(k->text.data()), static_cast<int32_t>(k->text.size()))
                .toUTF8String(utf8);
            line += " '" + utf8 + "'";
        }
        return line;
    }
    const auto& d = std::get<SystemDefinedEvent>(event);
    return "system " + hex(d.modifierFlags) + " " + std::to_string(d.subtype) + " " +
           hex(static_cast<std::uint64_t>(d.data1)) + " " + std::to_string(d.data2);
}

}  // namespace

DisplayRect RecordingEventPoster::mainDisplayBounds() {
    ++boundsReads;
    return bounds;
}

std::optional<Point> RecordingEventPoster::pointerLocation() {
    ++pointerReads;
    return pointer;
}

void RecordingEventPoster::post(const MouseEvent& event) {
    if (record(event) && pointerFollowsMouse && pointer) pointer = event.position;
}

void RecordingEventPoster::post(const ScrollEvent& event) { record(event); }
void RecordingEventPoster::post(const KeyEvent& event) { record(event); }
void RecordingEventPoster::post(const SystemDefinedEvent& event) { record(event); }

bool RecordingEventPoster::record(Event event) {
    if (canMake && !canMake(event)) return false;
    events.push_back(std::move(event));
    return true;
}

std::vector<std::string> RecordingEventPoster::describe() const {
    std::vector<std::string> lines;
    lines.reserve(events.size());
    for (const Event& event : events) lines.push_back(describeOne(event));
    return lines;
}

}  // namespace Kovra
