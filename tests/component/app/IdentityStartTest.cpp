/*
 * Tests start-up of AgentApplication through IdentityGuard and a KeychainKeyStore over a
 * FakeSecretStore. launch builds the environment from the fixture members, creates the app, starts
 * it against base and runs the pending queue once. Each test arranges the identity record and the
 * store's items before launch. It then checks whether an agent exists, the Mac ID in the signaling
 * URL, the tray menu and the alerts. ManualMainQueue::advance drives the identity retry timer.
 */
#include "AppFakes.h"

#include "app/AgentApplication.h"
#include "keystore/FakeSecretStore.h"
#include "platform/ManualMainQueue.h"
#include "signaling/FakeWebSocketTransport.h"

#include <gtest/gtest.h>

namespace Kovra::Testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* base = "wss://signal.example.net";
// The item name under which the key store keeps the private key; unlock and the checks reach the
// key through it.
constexpr const char* service = "dev.kovra.test.kovra.mac-key";

// Start-up through the identity guard over a real key store on the fake secret store; the
// keyring's state is what the test puts in the fake.
struct IdentityStartTest : ::testing::Test {
    TestFolder home{"kovra-identity"};
    KeychainKeyStore::Paths paths = KeychainKeyStore::Paths::under(home.path());
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    std::shared_ptr<FakeSetupPlatform> platform = std::make_shared<FakeSetupPlatform>();
    KovraKeyPair mine = KovraKeyPair::generate();
    LogCapture logs;

    ManualMainQueue queue;
    std::shared_ptr<FakeWebSocketTransport> transport = std::make_shared<FakeWebSocketTransport>();
    std::shared_ptr<FakeShellUi> ui = std::make_shared<FakeShellUi>();
    std::shared_ptr<AgentApplication> app;
    bool started = false;

    // By default the fake presents itself as a secret service, so a missing item counts as a
    // locked or dismissed keyring rather than an unreachable store.
    void SetUp() override { secrets->secretService = true; }

    // Records mine's ID as the identity in use, flagged as kept in a secret service. The assertion
    // expects writeRecord to return no error.
    void recordMine() { ASSERT_FALSE(IdentityGuard::writeRecord(paths.identityRecordFile, {mine.id(), true})); }
    // Puts mine's raw private key under the service name, as an unlocked keyring holding the right
    // key would.
    void unlock() { secrets->items[service] = {"Kovra Mac anahtarı", mine.rawPrivateKey()}; }
    std::optional<IdentityRecord> record() {
        std::string error;
        return IdentityGuard::readRecord(paths.identityRecordFile, error);
    }
    std::string macInUrl() const {
        const std::string url = app->agent()->signaling().url();
        // Everything after "mac=", so the result equals the ID only while mac is the URL's last
        // parameter.
        return url.substr(url.find("mac=") + 4);
    }
    bool keyAdded() const {
        // A store call starting with "add " means a new key was written.
        return std::any_of(secrets->calls.begin(), secrets->calls.end(),
                           [](const std::string& call) { return call.starts_with("add "); });
    }
    std::vector<std::string> menuTitles() const {
        std::vector<std::string> titles;
        // The titles of the most recently built tray menu, separators included as empty strings.
        for (const auto& item : ui->agent.menus.back().items) titles.push_back(item.title);
        return titles;
    }

    void launch() {
        AgentApplication::Environment environment;
        environment.agent.queue = &queue;
        environment.agent.transport = transport;
        environment.agent.makeSession = [](ViewerSessionCallbacks callbacks) {
            return std::make_shared<FakeViewerSession>(std::move(callbacks));
        };
        environment.agent.computerName = [] { return std::string("Ev"); };
        environment.ui = ui;
        environment.setupPlatform = platform;
        environment.defaults = std::make_shared<UserDefaults>(home.path() / "defaults.json");
        environment.identity = std::make_shared<IdentityGuard>(std::make_shared<KeychainKeyStore>(
            secrets, service, paths, [] { return std::chrono::system_clock::time_point{}; }));
        app = AgentApplication::create(std::move(environment));
        // start reports whether start-up went on; runPending then runs work it queued, such as the
        // connection.
        started = app->start(base);
        queue.runPending();
    }
};

// No record and an empty store: a key is made, its ID recorded and used in the URL, and one
// connection opens.
TEST_F(IdentityStartTest, FirstStartMakesTheKeyRecordsItAndConnects) {
    launch();
    ASSERT_TRUE(started);
    ASSERT_NE(app->agent(), nullptr);
    ASSERT_TRUE(record());
    EXPECT_EQ(macInUrl(), record()->macId);
    EXPECT_TRUE(record()->secretService);
    EXPECT_EQ(transport->connections.size(), 1u);
    EXPECT_FALSE(app->waitingForIdentity());
}

TEST_F(IdentityStartTest, ALockedKeyringIsWaitedForWithTheTrayShowingWhyAndNoNewKey) {
    struct Case {
        const char* name;
        bool storeIsSecretService;
        std::optional<SecretStoreError> failure;
        const char* reason;
    };
    // The three ways the key can be out of reach: a secret service with no item, a store that is
    // not a secret service, and a lookup that fails with an error. Each gives a dimmed waiting
    // menu with its own reason and no alert.
    for (const Case& c : {Case{"locked or dismissed", true, std::nullopt, IdentityGuard::lockedReason},
                          Case{"unreachable", false, std::nullopt, IdentityGuard::unreachableReason},
                          Case{"store error", true, SecretStoreError{24, "Timeout was reached"},
                               IdentityGuard::storeErrorReason}}) {
        SCOPED_TRACE(c.name);
        // The old app is dropped before the members it was built from are replaced.
        app.reset();  // the next launch, same account
        secrets = std::make_shared<FakeSecretStore>();
        secrets->secretService = c.storeIsSecretService;
        secrets->lookupFailure = c.failure;
        ui = std::make_shared<FakeShellUi>();
        transport = std::make_shared<FakeWebSocketTransport>();
        recordMine();
        launch();
        ASSERT_TRUE(started);
        EXPECT_EQ(app->agent(), nullptr);
        EXPECT_TRUE(app->waitingForIdentity());
        EXPECT_TRUE(transport->connections.empty());
        EXPECT_TRUE(ui->agent.alerts.empty());
        ASSERT_EQ(ui->agent.menus.size(), 1u);
        EXPECT_TRUE(ui->agent.menus.back().dimmed);
        EXPECT_EQ(menuTitles(), (std::vector<std::string>{AgentApplication::waitingTitle, c.reason, "",
                                                          AgentApplication::newIdentityTitle, "",
                                                          AgentApplication::quitTitle}));

        // Still away at the next try: still waiting, still the same identity on record.
        queue.advance(AgentApplication::identityRetry);
        // One retry later the key is still out of reach: still no agent, and no new key is added
        // to take its place.
        EXPECT_EQ(app->agent(), nullptr);
        EXPECT_FALSE(keyAdded());

        // It comes: the agent starts under the recorded Mac ID and the waiting item goes.
        secrets->secretService = true;
        secrets->lookupFailure.reset();
        unlock();
        // With the key in place, the next retry finds it and starts the agent under the recorded
        // ID.
        queue.advance(AgentApplication::identityRetry);
        ASSERT_NE(app->agent(), nullptr);
        EXPECT_EQ(macInUrl(), mine.id());
        EXPECT_FALSE(app->waitingForIdentity());
        EXPECT_EQ(transport->connections.size(), 1u);
        EXPECT_FALSE(keyAdded());
        // The record is left as it was, because the key matched it.
        EXPECT_EQ(record(), (IdentityRecord{mine.id(), true}));
    }
}

// The store holds a key other than the recorded one. Start fails with no status item and an alert
// offering a new identity or quit.
TEST_F(IdentityStartTest, AnotherKeyIsTheFailureAlertWithItsReason) {
    recordMine();
    const KovraKeyPair other = KovraKeyPair::generate();
    secrets->items[service] = {"Kovra Mac anahtarı", other.rawPrivateKey()};
    launch();
    EXPECT_FALSE(started);
    EXPECT_EQ(app->agent(), nullptr);
    EXPECT_EQ(ui->agent.statusItems, 0);
    ASSERT_EQ(ui->agent.alerts.size(), 1u);
    const Alert& alert = ui->agent.alerts[0].alert;
    EXPECT_EQ(alert.message, AgentApplication::failureMessage);
    EXPECT_NE(alert.informativeText.find(IdentityGuard::differentKeyReason), std::string::npos);
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{AgentApplication::newIdentityTitle, AgentApplication::quitButton}));
    // Closing the alert answers its last button: quit, nothing replaced.
    ui->agent.answer(1);
    EXPECT_EQ(ui->agent.quits, 1);
    // Neither the stored key nor the record is touched by quitting.
    EXPECT_EQ(secrets->items[service].secret, other.rawPrivateKey());
    EXPECT_EQ(record(), (IdentityRecord{mine.id(), true}));
}

TEST_F(IdentityStartTest, NewIdentityOnlyAfterTheUserConfirmsThatPhonesMustPairAgain) {
    // From the tray while waiting.
    recordMine();
    launch();
    ASSERT_TRUE(app->waitingForIdentity());
    ASSERT_TRUE(ui->agent.choose(AgentApplication::newIdentityTitle));
    ASSERT_EQ(ui->agent.alerts.size(), 1u);
    EXPECT_EQ(ui->agent.alerts[0].alert,
              (Alert{AgentApplication::newIdentityMessage, AgentApplication::newIdentityDetail,
                     {AgentApplication::newIdentityButton, AgentApplication::cancelButton}}));
    ui->agent.answer(1);  // Vazgeç
    EXPECT_TRUE(app->waitingForIdentity());
    EXPECT_FALSE(keyAdded());

    ASSERT_TRUE(ui->agent.choose(AgentApplication::newIdentityTitle));
    // Confirming makes a new key and records its ID, and the agent connects under it.
    ui->agent.answer(0);
    ASSERT_NE(app->agent(), nullptr);
    EXPECT_FALSE(app->waitingForIdentity());
    EXPECT_NE(macInUrl(), mine.id());
    EXPECT_EQ(record(), (IdentityRecord{macInUrl(), true}));
    // The retry that was due no longer runs.
    queue.advance(AgentApplication::identityRetry);
    EXPECT_EQ(transport->connections.size(), 1u);

    // From the failure alert: cancelling the confirmation brings the failure back.
    app.reset();
    TestFolder otherHome{"kovra-identity"};
    paths = KeychainKeyStore::Paths::under(otherHome.path());
    secrets = std::make_shared<FakeSecretStore>();
    secrets->secretService = true;
    // The item holds bytes that are not a key, so start fails with the failure alert.
    secrets->items[service] = {"Kovra Mac anahtarı", bytesOf("not a key")};
    ui = std::make_shared<FakeShellUi>();
    transport = std::make_shared<FakeWebSocketTransport>();
    recordMine();
    launch();
    EXPECT_FALSE(started);
    ASSERT_EQ(ui->agent.alerts.size(), 1u);
    // Choosing the new identity on the failure alert opens the confirmation alert.
    ui->agent.answer(0);
    ASSERT_EQ(ui->agent.alerts.size(), 2u);
    // Cancelling the confirmation shows the failure alert again, as a third alert.
    ui->agent.answer(1);
    ASSERT_EQ(ui->agent.alerts.size(), 3u);
    EXPECT_EQ(ui->agent.alerts[2].alert.message, AgentApplication::failureMessage);
    // New identity again, then confirm on the fourth alert.
    ui->agent.answer(0);
    ui->agent.answer(0);
    ASSERT_NE(app->agent(), nullptr);
    EXPECT_EQ(record(), (IdentityRecord{macInUrl(), true}));
    // A new 32-byte private key replaced the bytes that were not a key, and the app did not quit.
    EXPECT_EQ(secrets->items[service].secret.size(), 32u);
    EXPECT_EQ(ui->agent.quits, 0);
}

}  // namespace
}  // namespace Kovra::Testing
