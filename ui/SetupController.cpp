/*
 * Holds the setup window's three states between a renderer and a SetupPlatform. shown() reads all
 * three and starts a repeating timer whose ticks re-read only the two permissions, and hidden()
 * stops it. Every change, from a tick or from the switch, goes through update(), which stores the
 * state and calls onChange only when it differs. pair() and done() reach their callbacks only
 * while both permissions are granted.
 */
#include "ui/SetupController.h"

namespace Kovra {

std::shared_ptr<SetupController> SetupController::create(MainQueue& queue, std::shared_ptr<SetupPlatform> platform,
                                                         std::function<void()> onPair, std::function<void()> onDone) {
    return std::make_shared<SetupController>(Private{}, queue, std::move(platform), std::move(onPair),
                                             std::move(onDone));
}

SetupController::SetupController(Private, MainQueue& queue, std::shared_ptr<SetupPlatform> platform,
                                 std::function<void()> onPair, std::function<void()> onDone)
    : queue_(queue), platform_(std::move(platform)), onPair_(std::move(onPair)), onDone_(std::move(onDone)) {}

SetupController::~SetupController() { timer_.cancel(); }

void SetupController::shown() {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    // The states are read when the content appears, not when it is built.
    SetupState first{platform_->screenGranted(), platform_->accessibilityGranted(), platform_->loginItemEnabled()};
    update(first);
    // A second shown() while the timer runs re-reads the states but starts no second timer.
    if (running_) return;
    running_ = true;
    // The timer holds only a weak pointer, so a tick after the controller is gone does nothing;
    // the destructor also cancels it.
    std::weak_ptr<SetupController> weak = weak_from_this();
    timer_ = queue_.repeating(refreshPeriod, [weak] {
        if (auto self = weak.lock()) self->refresh();
    });
}

void SetupController::hidden() {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    timer_.cancel();
    timer_ = TaskHandle();
    running_ = false;
}

void SetupController::refresh() {
    // The login item is not re-read here: only the switch changes it.
    SetupState next = state_;
    next.screen = platform_->screenGranted();
    next.accessibility = platform_->accessibilityGranted();
    update(next);
}

void SetupController::update(SetupState next) {
    if (next == state_) return;
    state_ = next;
    if (onChange) {
        // The call goes through a copy, so the callback may replace or clear onChange while it
        // runs, as a renderer going away does.
        auto callback = onChange;
        callback(state_);
    }
}

void SetupController::requestScreen() { platform_->requestScreen(); }

void SetupController::requestAccessibility() { platform_->requestAccessibility(); }

void SetupController::setLoginItem(bool on) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    platform_->setLoginItem(on);
    SetupState next = state_;
    next.atLogin = platform_->loginItemEnabled();
    // The switch must snap back to the real state even when the value did not change.
    state_.atLogin = !next.atLogin;
    update(next);
}

void SetupController::pair() {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    if (state_.buttonsEnabled() && onPair_) onPair_();
}

void SetupController::done() {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    if (state_.buttonsEnabled() && onDone_) onDone_();
}

}  // namespace Kovra
