#include "app/AgentApplication.h"

namespace Kovra {

std::shared_ptr<AgentApplication> AgentApplication::create(Environment environment) {
    return std::make_shared<AgentApplication>(Private{}, std::move(environment));
}

AgentApplication::AgentApplication(Private, Environment environment)
    : environment_(std::move(environment)), slot_(SessionSlot::create()) {
    environment_.agent.ui = environment_.ui;
}

bool AgentApplication::start(std::string_view signalBase) {
    // No activation policy to set here: the agent never had a window of its own or a dock
    // entry on this desktop.
    auto agent = KovraAgent::create(signalBase, slot_, environment_.agent);
    if (!agent) {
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
    const bool permitted = platform.screenGranted() && platform.accessibilityGranted();
    if (!permitted || !environment_.defaults->setupDone()) showSetupWindow();
    return true;
}

void AgentApplication::reopen() { showSetupWindow(); }

void AgentApplication::showSetupWindow() {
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
        if (auto self = weak.lock()) self->setupWindow_.reset();
    });
    setupWindow_ = std::move(window);
}

void AgentApplication::setupDone() {
    environment_.defaults->setSetupDone(true);
    // The window reports its own closing (which clears setupWindow_): keep it alive meanwhile.
    if (auto window = setupWindow_) window->close();
}

}  // namespace Kovra
