#pragma once

#include "RemoteAgentCore/Bytes.h"
#include "RemoteAgentCore/KovraKeyPair.h"
#include "RemoteAgentCore/PairedDevice.h"
#include "agent/AgentUi.h"
#include "agent/KovraKeyStore.h"
#include "agent/SessionSlot.h"
#include "agent/StatusMenuModel.h"
#include "agent/ViewerSession.h"
#include "platform/MainQueue.h"
#include "signaling/SignalingClient.h"
#include "signaling/WebSocketTransport.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kovra {

// The agent's controller: signs in to the rendezvous server, admits only paired phones, starts
// one viewer session per admitted phone, signs its offer and checks the phone's answer, relays
// ICE, runs pairing and device removal, and keeps the status menu in step with all of it.
// Main thread only; owned through std::shared_ptr (create()), and every callback it hands out
// holds it weakly.
class KovraAgent : public std::enable_shared_from_this<KovraAgent> {
public:
    static constexpr std::size_t pairingSecretLength = 32;
    static constexpr std::size_t sessionIdLength = 16;  // random bytes
    static constexpr std::chrono::seconds pairingLifetime{300};
    static constexpr std::chrono::seconds pairingCountdownPeriod{1};
    static constexpr std::int64_t minimumReannouncedSeconds = 30;

    // What the agent works with besides the signaling base and the slot.
    struct Environment {
        MainQueue* queue = nullptr;                      // required; outlives the agent
        std::shared_ptr<WebSocketTransport> transport;   // required
        std::shared_ptr<KovraKeyStore> store;            // required
        ViewerSessionFactory makeSession;                // required
        std::shared_ptr<AgentUi> ui;                     // required
        // The user-visible computer name; ComputerName::current when not set.
        std::function<std::string()> computerName;
    };

    // Nothing when the base has no host or the key store can give no key.
    static std::shared_ptr<KovraAgent> create(std::string_view signalBase, std::shared_ptr<SessionSlot> slot,
                                              Environment environment);
    ~KovraAgent();
    KovraAgent(const KovraAgent&) = delete;
    KovraAgent& operator=(const KovraAgent&) = delete;

    // "scheme://host[:port]/v2/agent?mac=<Mac ID>" from the base; nothing when it has no host.
    static std::optional<std::string> endpoint(std::string_view signalBase, std::string_view macID);

    // Set by the application: opens the setup window.
    std::function<void()> onShowSetup;
    // Shows a notification; starts as the interface's notifier, the application may replace it.
    std::function<void(const std::string& text)> notifier;

    SignalingClient& signaling() { return *signaling_; }

    // Creates the status item and shows its first menu.
    void installStatusItem();

    // Every text the signaling client delivers.
    void handleSignal(const std::string& text);

    // Admits one paired device: new session id, notification, a new session in the slot.
    void startSession(const PairedDevice& device);

    // Menu actions.
    void perform(const MenuItem& item);
    void openPairing();
    void removeDevice(const std::optional<std::string>& deviceID);
    void showSetup();
    void quit();
    void disconnect();

    // Pairing.
    void handlePairRequest(const std::string& request, const std::string& key, const std::string& name,
                           const std::string& proof);
    void closePairing(bool notifyServer);
    // The user closed a pairing window.
    void windowWillClose(const PairingView& view);

    // Shows the menu of the current state (nothing before installStatusItem()).
    void rebuildMenu();
    StatusMenuState menuState() const;

    const KovraKeyPair& keys() const { return keys_; }
    const std::string& host() const { return host_; }
    bool authed() const { return authed_; }
    const std::vector<PairedDevice>& devices() const { return devices_; }
    const std::optional<PairedDevice>& currentDevice() const { return currentDevice_; }
    const std::optional<std::string>& currentSession() const { return currentSession_; }
    // A pairing secret is set and its window has not run out.
    bool pairingOpen() const;

private:
    struct Private {};

public:
    KovraAgent(Private, KovraKeyPair keys, std::string host, std::shared_ptr<SessionSlot> slot, Environment environment);

private:
    void send(const nlohmann::json& message);
    // A bye about the current session's phone (named when there is one).
    void sendBye(const std::string& reason);
    void disconnected();
    void answerReceived(const std::string& sdp, const std::string& sig, const std::string& session);
    bool sessionIsLive() const;
    std::shared_ptr<ViewerSession> liveSession() const;
    void endLiveSession();
    std::string computerName() const;

    void setDevices(std::vector<PairedDevice> devices);
    void addDevice(const PairedDevice& device);
    void removeDevices(const std::string& id);
    void pairingAnswered(std::size_t button, const std::string& request, const std::string& key,
                         const std::string& name);
    void removalAnswered(std::size_t button, const std::string& id, const std::string& name);

    void showPairingWindow(const QrCode& qr, const std::string& url);
    void updatePairingCountdown();
    std::int64_t pairingSecondsLeft() const;

    MainQueue& queue_;
    Environment environment_;

    KovraKeyPair keys_;
    std::string host_;
    std::shared_ptr<SignalingClient> signaling_;
    std::shared_ptr<SessionSlot> slot_;
    std::vector<PairedDevice> devices_;
    bool authed_ = false;
    // From the last "authed"; unset: sessions use their own settings.
    std::optional<std::vector<IceServer>> iceServers_;
    std::optional<PairedDevice> currentDevice_;
    std::optional<std::string> currentSession_;

    std::optional<Bytes> pairingSecret_;
    MainQueue::MonoTime pairingExpires_ = MainQueue::MonoTime::min();
    std::shared_ptr<PairingView> pairingWindow_;
    TaskHandle pairingTimer_;

    std::unique_ptr<StatusItem> statusItem_;
};

}  // namespace Kovra
