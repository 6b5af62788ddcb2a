/*
 * Test doubles for the app layer. FakeSetupPlatform answers permission and login-item queries from
 * public fields the test sets, and counts requests. FakeSetupWindow counts presents; on its first
 * close it tells its controller it is hidden and then runs the close callback. FakeShellUi
 * forwards the agent's interface calls to a FakeAgentUi, and makes one FakeSetupWindow per
 * showSetupWindow call, telling the controller it is shown as soon as the window exists.
 */
#pragma once

#include "tests/support/TestFolder.h"
#include "tests/support/agent/AgentFakes.h"

#include "ui/ShellUi.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Kovra::Testing {

// A setup platform whose answers the test sets; records the requests and login-item changes.
class FakeSetupPlatform final : public SetupPlatform {
public:
    bool screen = true;
    bool accessibility = true;
    bool login = false;
    int screenRequests = 0;
    int accessibilityRequests = 0;
    // Every setLoginItem argument in call order, repeats included, while login keeps only the
    // latest.
    std::vector<bool> loginChanges;

    bool screenGranted() override { return screen; }
    bool accessibilityGranted() override { return accessibility; }
    void requestScreen() override { ++screenRequests; }
    void requestAccessibility() override { ++accessibilityRequests; }
    bool loginItemEnabled() override { return login; }
    void setLoginItem(bool on) override {
        loginChanges.push_back(on);
        login = on;
    }
};

class FakeSetupWindow final : public SetupWindow {
public:
    FakeSetupWindow(std::shared_ptr<SetupController> controller, std::function<void()> onClosed)
        : controller(std::move(controller)), onClosed(std::move(onClosed)) {}

    void present() override { ++presents; }
    void close() override {
        // The flag makes every close after the first a no-op, so hidden() and onClosed each run at
        // most once. The callback is moved into a local before it runs.
        if (closed) return;
        closed = true;
        controller->hidden();
        if (auto callback = std::move(onClosed)) callback();
    }

    std::shared_ptr<SetupController> controller;
    std::function<void()> onClosed;
    int presents = 0;
    bool closed = false;
};

// The agent's fake interface plus setup windows.
class FakeShellUi final : public ShellUi {
public:
    std::unique_ptr<StatusItem> createStatusItem(MenuSelection onSelect) override {
        return agent.createStatusItem(std::move(onSelect));
    }
    void notify(const std::string& text) override { agent.notify(text); }
    void showAlert(const Alert& alert, AlertAnswer answer) override { agent.showAlert(alert, std::move(answer)); }
    std::shared_ptr<PairingView> showPairingView(const PairingViewContent& content,
                                                 PairingViewClosed onClosedByUser) override {
        return agent.showPairingView(content, std::move(onClosedByUser));
    }
    void quit() override { agent.quit(); }
    std::shared_ptr<SetupWindow> showSetupWindow(std::shared_ptr<SetupController> controller,
                                                 std::function<void()> onClosed) override {
        auto window = std::make_shared<FakeSetupWindow>(controller, std::move(onClosed));
        // The controller learns it is shown when the window is created; present() is counted on
        // its own and is not needed for this.
        controller->shown();
        setupWindows.push_back(window);
        return window;
    }

    FakeAgentUi agent;
    // Every window made so far, kept alive so that tests can inspect or close them later.
    std::vector<std::shared_ptr<FakeSetupWindow>> setupWindows;
};

}  // namespace Kovra::Testing
