/*
 * Drives start-up. With an identity guard, it asks the guard for the key: while waiting, it shows
 * a status item and retries on a timer; on failure, it shows an alert offering a new identity or
 * quit. Once the key is ready, it builds the agent, wires its setup and notification callbacks,
 * installs its status item and connects signaling. Every callback holds the application weakly, so
 * it does nothing once the application is gone. At most one setup window exists, and it is
 * forgotten when it reports its own closing.
 */
#include "app/AgentApplication.h"

namespace Kovra {

std::shared_ptr<AgentApplication> AgentApplication::create(Environment environment) {
    return std::make_shared<AgentApplication>(Private{}, std::move(environment));
}

AgentApplication::AgentApplication(Private, Environment environment)
    : environment_(std::move(environment)), slot_(SessionSlot::create()) {
    // Set before any agent is built, so the agent and the application share one ui.
    environment_.agent.ui = environment_.ui;
}

// Cancels the pending identity retry, so no queued check outlives the application.
AgentApplication::~AgentApplication() { retry_.cancel(); }

bool AgentApplication::start(std::string_view signalBase) {
    signalBase_ = std::string(signalBase);
    // When a guard is given, it becomes the agent's store before any agent is built.
    if (environment_.identity) environment_.agent.store = environment_.identity;
    return environment_.identity ? checkIdentity() : startAgent();
}

bool AgentApplication::checkIdentity() {
    const IdentityGuard::Check check = environment_.identity->check();
    // Ready clears any waiting state and builds the agent. Waiting counts as started and returns
    // true. Failed removes the waiting state, shows the alert and returns false.
    switch (check.state) {
    case IdentityGuard::Check::State::ready: stopWaiting(); return startAgent();
    case IdentityGuard::Check::State::waiting: waitForIdentity(check.reason); return true;
    case IdentityGuard::Check::State::failed: stopWaiting(); identityFailed(check.reason); return false;
    }
    // Reached only for a state value outside the three listed.
    return false;
}

void AgentApplication::waitForIdentity(const std::string& reason) {
    // The status item is created only once; later retries just refresh its menu with the new
    // reason.
    if (!waitingItem_) {
        waitingItem_ = environment_.ui->createStatusItem([weak = weak_from_this()](const MenuItem& item) {
            auto self = weak.lock();
            if (!self || !item.action) return;
            if (*item.action == MenuAction::quit) self->environment_.ui->quit();
            // An empty cancel action, because the waiting menu stays up and the retry keeps
            // running.
            if (*item.action == MenuAction::newIdentity) self->confirmNewIdentity([] {});
        });
    }
    StatusMenu menu;
    menu.dimmed = true;
    menu.items = {MenuItem{.title = waitingTitle, .enabled = false}, MenuItem{.title = reason, .enabled = false},
                  MenuItem::makeSeparator(), MenuItem{.title = newIdentityTitle, .action = MenuAction::newIdentity},
                  MenuItem::makeSeparator(), MenuItem{.title = quitTitle, .action = MenuAction::quit}};
    waitingItem_->showMenu(menu);
    // Cancels before posting so only one retry is pending, even when checkIdentity is called again
    // from elsewhere while a retry is queued.
    retry_.cancel();
    retry_ = environment_.agent.queue->postAfter(identityRetry, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->checkIdentity();
    });
}

void AgentApplication::stopWaiting() {
    retry_.cancel();
    waitingItem_.reset();
}

void AgentApplication::identityFailed(const std::string& reason) {
    failed(reason, {newIdentityTitle, quitButton}, [weak = weak_from_this(), reason](std::size_t button) {
        auto self = weak.lock();
        if (!self) return;
        // Button 0 is the new-identity button; any other answer quits.
        if (button != 0) {
            self->environment_.ui->quit();
            return;
        }
        // Cancelling the confirmation shows this same failure alert again, so the user returns to
        // the choice between a new identity and quit.
        self->confirmNewIdentity([weak, reason] {
            if (auto again = weak.lock()) again->identityFailed(reason);
        });
    });
}

void AgentApplication::confirmNewIdentity(std::function<void()> onCancel) {
    environment_.ui->showAlert(Alert{newIdentityMessage, newIdentityDetail, {newIdentityButton, cancelButton}},
                               [weak = weak_from_this(), onCancel = std::move(onCancel)](std::size_t button) {
                                   auto self = weak.lock();
                                   if (!self) return;
                                   if (button != 0) {
                                       onCancel();
                                       return;
                                   }
                                   // A failed creation leaves only one way out: the waiting item
                                   // is removed and the alert offers just quitting.
                                   const auto created = self->environment_.identity->newIdentity();
                                   if (!created) {
                                       self->stopWaiting();
                                       self->failed(IdentityGuard::writeReason, {}, [weak](std::size_t) {
                                           if (auto again = weak.lock()) again->environment_.ui->quit();
                                       });
                                       return;
                                   }
                                   // With no agent yet, re-checks the guard, which starts the
                                   // agent if the new key is now ready. If an agent already
                                   // exists, nothing more is done.
                                   if (!self->agent_) self->checkIdentity();
                               });
}

void AgentApplication::failed(const std::string& detail, std::vector<std::string> buttons,
                              std::function<void(std::size_t)> then) {
    std::string text = failureDetail;
    // An empty detail leaves only the fixed failure text.
    if (!detail.empty()) text += "\n" + detail;
    environment_.ui->showAlert(Alert{failureMessage, text, std::move(buttons)}, std::move(then));
}

bool AgentApplication::startAgent() {
    // No activation policy to set here: the agent never had a window of its own or a dock
    // entry on this desktop.
    auto agent = KovraAgent::create(signalBase_, slot_, environment_.agent);
    if (!agent) {
        // The alert has no buttons; any answer ends the application. The ui is held weakly.
        environment_.ui->showAlert(Alert{failureMessage, failureDetail, {}},
                                   [ui = std::weak_ptr<ShellUi>(environment_.ui)](std::size_t) {
                                       if (auto strong = ui.lock()) strong->quit();
                                   });
        return false;
    }

    agent->onShowSetup = [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->showSetupWindow();
    };
    agent->notifier = [ui = std::weak_ptr<ShellUi>(environment_.ui)](const std::string& text) {
        if (auto strong = ui.lock()) strong->notify(text);
    };
    agent->installStatusItem();
    agent->signaling().connect();
    agent_ = std::move(agent);

    // Desktop notifications need no permission here (the notification server shows or drops
    // them), so there is nothing to ask for before posting.

    auto& platform = *environment_.setupPlatform;
    // The setup window opens when either permission is missing or setup has never been finished.
    const bool permitted = platform.screenGranted() && platform.accessibilityGranted();
    if (!permitted || !environment_.defaults->setupDone()) showSetupWindow();
    return true;
}

void AgentApplication::reopen() { showSetupWindow(); }

void AgentApplication::showSetupWindow() {
    // A second request brings the open window forward instead of opening another.
    if (setupWindow_) {
        setupWindow_->present();
        return;
    }
    auto controller = SetupController::create(
        *environment_.agent.queue, environment_.setupPlatform,
        [weak = weak_from_this()] {
            if (auto self = weak.lock(); self && self->agent_) self->agent_->openPairing();
        },
        [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->setupDone();
        });
    auto window = environment_.ui->showSetupWindow(controller, [weak = weak_from_this()] {
        // The window's close notice clears setupWindow_, which is what setupWindowOpen() reports.
        if (auto self = weak.lock()) self->setupWindow_.reset();
    });
    setupWindow_ = std::move(window);
}

void AgentApplication::setupDone() {
    // The flag is stored before the window closes, so the next start sees setup as done.
    environment_.defaults->setSetupDone(true);
    // The window reports its own closing (which clears setupWindow_): keep it alive meanwhile.
    if (auto window = setupWindow_) window->close();
}

}  // namespace Kovra
