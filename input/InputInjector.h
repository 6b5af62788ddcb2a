#pragma once

#include "RemoteAgentCore/ControlCommand.h"
#include "input/EventPoster.h"

#include <memory>
#include <string_view>

namespace Kovra {

// Turns the phone's input commands into synthetic mouse, scroll, keyboard and media-key events.
// One per session. It keeps which buttons the phone holds down, so that moves while a button is
// held become drags. Main thread only; never fails: events the platform cannot make are dropped.
class InputInjector {
public:
    explicit InputInjector(std::unique_ptr<EventPoster> poster);

    // move, moveBy, down, up, click, scroll, text, key and media; every other case is ignored.
    void handle(const ControlCommand& command);

    // Types the text one user-perceived character at a time: a lone line feed, carriage return
    // or CR LF presses Return, a tab presses Tab, anything else goes out as Unicode text.
    void typeText(std::string_view utf8);

    // Releases the buttons the phone left pressed, where the pointer is now.
    void releaseButtons();

    bool leftDown() const { return leftDown_; }
    bool rightDown() const { return rightDown_; }

    EventPoster& poster() { return *poster_; }

private:
    Point map(double x, double y) const;
    Point currentPointer() const;
    Point pointFor(std::optional<double> x, std::optional<double> y) const;
    void moveTo(Point point);
    void press(ControlCommand::Button button, bool down, std::optional<double> x, std::optional<double> y);
    void click(const ControlCommand::Click& click);
    void scroll(double dx, double dy);
    void key(Key key, const std::set<Modifier>& modifiers);
    void media(MediaKey key);
    void pressCode(std::uint16_t code);

    std::unique_ptr<EventPoster> poster_;
    bool leftDown_ = false;
    bool rightDown_ = false;
};

}  // namespace Kovra
