#pragma once

#include "agent/KovraAgent.h"
#include "agent/SessionSlot.h"
#include "app/UserDefaults.h"
#include "ui/SetupController.h"
#include "ui/ShellUi.h"

#include <memory>
#include <string_view>

namespace Kovra {

// The process shell: builds the agent at start-up (or reports that it cannot and quits), puts
// up the menu, connects, and decides when the setup window appears. Holds the session slot and
// the agent for the life of the process. Main thread only; callbacks hold it weakly.
class AgentApplication : public std::enable_shared_from_this<AgentApplication> {
public:
    struct Environment {
        // What the agent is built with. Its `ui` is set to `ui` below.
        KovraAgent::Environment agent;
        std::shared_ptr<ShellUi> ui;                  // required
        std::shared_ptr<SetupPlatform> setupPlatform; // required
        std::shared_ptr<UserDefaults> defaults;       // required
    };

    static constexpr const char* failureMessage = "Kovra başlatılamadı";
    static constexpr const char* failureDetail = "Bu Mac'in güvenlik anahtarı oluşturulamadı ya da okunamadı.";

    static std::shared_ptr<AgentApplication> create(Environment environment);
    AgentApplication(const AgentApplication&) = delete;
    AgentApplication& operator=(const AgentApplication&) = delete;

    // Start-up from the signaling base. Returns false when the agent could not be built: the
    // failure alert is up and its answer ends the application.
    bool start(std::string_view signalBase);

    // The application was launched again while running.
    void reopen();

    // Presents the open setup window, or opens one.
    void showSetupWindow();

    const std::shared_ptr<SessionSlot>& slot() const { return slot_; }
    const std::shared_ptr<KovraAgent>& agent() const { return agent_; }
    bool setupWindowOpen() const { return setupWindow_ != nullptr; }

    struct Private {};
    AgentApplication(Private, Environment environment);

private:
    void setupDone();

    Environment environment_;
    std::shared_ptr<SessionSlot> slot_;
    std::shared_ptr<KovraAgent> agent_;
    std::shared_ptr<SetupWindow> setupWindow_;
};

}  // namespace Kovra
