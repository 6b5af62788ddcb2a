#include "input/SwipeHandler.h"

#include "RemoteAgentCore/CursorMath.h"
#include "RemoteAgentCore/Key.h"
#include "input/InputInjector.h"

#include <cmath>

namespace Kovra {

SwipeHandler::SwipeHandler(MainQueue& queue, std::shared_ptr<DockSwipe> dockSwipe, InputInjector& injector,
                           std::set<Modifier> fallbackModifiers)
    : queue_(queue),
      dockSwipe_(std::move(dockSwipe)),
      injector_(injector),
      fallbackModifiers_(std::move(fallbackModifiers)) {}

void SwipeHandler::handleSwipe(ControlCommand::SwipePhase phase, bool vertical, double progress, double velocity) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    using Phase = ControlCommand::SwipePhase;
    if (!dockSwipe_ || !dockSwipe_->isAvailable()) {
        fallback(phase, vertical, progress, velocity);
        return;
    }
    const DockSwipe::Axis axis = vertical ? DockSwipe::Axis::vertical : DockSwipe::Axis::horizontal;
    switch (phase) {
        case Phase::begin:
            for (const TaskHandle& retry : swipeEndRetries_) retry.cancel();
            swipeEndRetries_.clear();
            swipeLastProgress_ = 0;
            dockSwipe_->post(axis, DockSwipe::Phase::began, 0, 0);
            break;
        case Phase::change:
            swipeLastProgress_ = progress;
            dockSwipe_->post(axis, DockSwipe::Phase::changed, progress, 0);
            break;
        case Phase::end:
        case Phase::cancel: {
            // A fling against the direction of the swipe takes it back.
            const bool reversed = (velocity < 0) != (progress < 0) && std::abs(velocity) > 0.3;
            const DockSwipe::Phase final =
                phase == Phase::cancel || reversed ? DockSwipe::Phase::cancelled : DockSwipe::Phase::ended;
            dockSwipe_->post(axis, final, progress, velocity);
            // The repeats carry only the poster and the values; repeats of an earlier end that
            // still wait are dropped from the list but not cancelled.
            auto repeat = [poster = dockSwipe_, axis, final, progress, velocity] {
                poster->post(axis, final, progress, velocity);
            };
            swipeEndRetries_ = {queue_.postAfter(firstRepeat, repeat), queue_.postAfter(secondRepeat, repeat)};
            break;
        }
    }
}

void SwipeHandler::fallback(ControlCommand::SwipePhase phase, bool vertical, double progress, double velocity) {
    if (phase != ControlCommand::SwipePhase::end) return;
    const std::optional<std::string> arrow = swipeFallbackArrow(vertical, progress, velocity);
    if (!arrow) return;
    const std::optional<Key> key = Key::named(*arrow);
    if (!key) return;
    injector_.handle(ControlCommand{ControlCommand::KeyPress{*key, fallbackModifiers_}});
}

}  // namespace Kovra
