#pragma once

#include "agent/KovraAgent.h"
#include "agent/SessionSlot.h"
#include "app/UserDefaults.h"
#include "keystore/IdentityGuard.h"
#include "ui/SetupController.h"
#include "ui/ShellUi.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>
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
        // Optional. When set, it is the agent's store, and start-up waits for the key it guards.
        std::shared_ptr<IdentityGuard> identity;
    };

    static constexpr const char* failureMessage = "Kovra başlatılamadı";
    static constexpr const char* failureDetail = "Bu Mac'in güvenlik anahtarı oluşturulamadı ya da okunamadı.";

    // While the keyring keeps the key away: the status line, how often it is asked again, and
    // the user's way out.
    static constexpr const char* waitingTitle = "Anahtarlık bekleniyor";
    static constexpr std::chrono::seconds identityRetry{30};
    static constexpr const char* newIdentityTitle = "Yeni kimlik oluştur…";
    static constexpr const char* quitTitle = "Kovra'dan çık";
    static constexpr const char* newIdentityMessage = "Bu Mac için yeni bir kimlik oluşturulsun mu?";
    static constexpr const char* newIdentityDetail =
        "Eşleştirilmiş her iPhone'un bu Mac ile yeniden eşleştirilmesi gerekir; eski kimlik bir daha kullanılamaz.";
    static constexpr const char* newIdentityButton = "Yeni kimlik oluştur";
    static constexpr const char* cancelButton = "Vazgeç";
    static constexpr const char* quitButton = "Çık";

    static std::shared_ptr<AgentApplication> create(Environment environment);
    AgentApplication(const AgentApplication&) = delete;
    AgentApplication& operator=(const AgentApplication&) = delete;

    // Start-up from the signaling base. Returns false when the agent could not be built: the
    // failure alert is up and its answer ends the application. Waiting for the keyring counts
    // as started: the status item says why, and the agent starts once the key comes.
    bool start(std::string_view signalBase);

    // The application was launched again while running.
    void reopen();

    // Presents the open setup window, or opens one.
    void showSetupWindow();

    const std::shared_ptr<SessionSlot>& slot() const { return slot_; }
    const std::shared_ptr<KovraAgent>& agent() const { return agent_; }
    bool setupWindowOpen() const { return setupWindow_ != nullptr; }
    bool waitingForIdentity() const { return waitingItem_ != nullptr; }

    struct Private {};
    AgentApplication(Private, Environment environment);
    ~AgentApplication();

private:
    bool startAgent();
    bool checkIdentity();
    void waitForIdentity(const std::string& reason);
    void stopWaiting();
    void identityFailed(const std::string& reason);
    void failed(const std::string& detail, std::vector<std::string> buttons, std::function<void(std::size_t)> then);
    void confirmNewIdentity(std::function<void()> onCancel);
    void setupDone();

    Environment environment_;
    std::shared_ptr<SessionSlot> slot_;
    std::shared_ptr<KovraAgent> agent_;
    std::shared_ptr<SetupWindow> setupWindow_;
    std::string signalBase_;
    std::unique_ptr<StatusItem> waitingItem_;
    TaskHandle retry_;
};

}  // namespace Kovra
