#pragma once

#include "RemoteAgentCore/ControlCommand.h"
#include "RemoteAgentCore/Modifier.h"
#include "input/DockSwipe.h"
#include "platform/MainQueue.h"

#include <memory>
#include <set>
#include <vector>

namespace Kovra {

class InputInjector;

// Turns the phone's swipe phases into desktop-switching gesture steps. The final step of a
// swipe is posted again 0.2 s and 0.5 s later, because a single end can be lost; the next
// begin cancels those repeats. When gestures cannot be posted, a finished swipe becomes an
// arrow key pressed with the desktop-switch modifiers instead. Main thread only.
class SwipeHandler {
public:
    // The delays of the two repeats of a swipe's final step.
    static constexpr MainQueue::Duration firstRepeat = std::chrono::milliseconds(200);
    static constexpr MainQueue::Duration secondRepeat = std::chrono::milliseconds(500);

    // fallbackModifiers: held with the arrow key of the fallback ({ctrl} where Control-arrow
    // switches desktops). The injector must outlive the handler; the repeats hold only the
    // gesture poster and the values, so they still run after the handler is gone.
    SwipeHandler(MainQueue& queue, std::shared_ptr<DockSwipe> dockSwipe, InputInjector& injector,
                 std::set<Modifier> fallbackModifiers = {Modifier::ctrl});
    SwipeHandler(const SwipeHandler&) = delete;
    SwipeHandler& operator=(const SwipeHandler&) = delete;

    void handleSwipe(ControlCommand::SwipePhase phase, bool vertical, double progress, double velocity);

    // Progress of the latest change of the current swipe; 0 at creation and after a begin.
    double lastProgress() const { return swipeLastProgress_; }

private:
    void fallback(ControlCommand::SwipePhase phase, bool vertical, double progress, double velocity);

    MainQueue& queue_;
    std::shared_ptr<DockSwipe> dockSwipe_;
    InputInjector& injector_;
    std::set<Modifier> fallbackModifiers_;
    double swipeLastProgress_ = 0;
    std::vector<TaskHandle> swipeEndRetries_;
};

}  // namespace Kovra
