/*
 * Drives AgentApplication across simulated launches for one user account. The fixture keeps the
 * key store, setup platform and config folder for every launch, so the key and the defaults file
 * carry over, while each Launch builds a new main queue, transport, interface and application.
 * launch() wires the fakes into an Environment, starts the application against a signaling base
 * URL and runs the queue once. signIn() then completes the challenge and authed exchange on the
 * newest connection. The tests cover the first-launch setup window, its remembered completion,
 * reopening, pairing from setup, failed starts, and forwarding notifications.
 */
#include "AppFakes.h"

#include "app/AgentApplication.h"
#include "platform/ManualMainQueue.h"
#include "signaling/FakeWebSocketTransport.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace Kovra::Testing {
namespace {

constexpr const char* base = "wss://signal.example.net";

// One user account: its stored preference and key survive from launch to launch; each launch
// gets a new process (application, interface, transport).
struct AgentApplicationTest : ::testing::Test {
    // The defaults file lives under this folder, so a later launch reads what an earlier one
    // wrote.
    TestFolder config{"kovra-app"};
    std::shared_ptr<FakeKeyStore> store = std::make_shared<FakeKeyStore>();
    std::shared_ptr<FakeSetupPlatform> platform = std::make_shared<FakeSetupPlatform>();
    LogCapture logs;

    struct Launch {
        ManualMainQueue queue;
        std::shared_ptr<FakeWebSocketTransport> transport = std::make_shared<FakeWebSocketTransport>();
        std::shared_ptr<FakeShellUi> ui = std::make_shared<FakeShellUi>();
        std::shared_ptr<AgentApplication> app;
        // Holds what start() returned; false means the application stopped before showing its
        // menu.
        bool started = false;

        std::vector<std::shared_ptr<FakeSetupWindow>>& windows() { return ui->setupWindows; }
    };

    std::filesystem::path defaultsFile() const { return config.path() / "Kovra" / "defaults.json"; }

    std::unique_ptr<Launch> launch(const std::string& signalBase = base) {
        auto launch = std::make_unique<Launch>();
        AgentApplication::Environment environment;
        environment.agent.queue = &launch->queue;
        environment.agent.transport = launch->transport;
        environment.agent.store = store;
        // Each new viewer session is a fake that keeps the callbacks it was given.
        environment.agent.makeSession = [](ViewerSessionCallbacks callbacks) {
            return std::make_shared<FakeViewerSession>(std::move(callbacks));
        };
        environment.agent.computerName = [] { return std::string("Ev"); };
        environment.ui = launch->ui;
        environment.setupPlatform = platform;
        environment.defaults = std::make_shared<UserDefaults>(defaultsFile());
        launch->app = AgentApplication::create(std::move(environment));
        launch->started = launch->app->start(signalBase);
        // Runs the work start() queued, such as connecting, before the test checks the result.
        launch->queue.runPending();
        return launch;
    }

    static void signIn(Launch& launch) {
        launch.transport->last()->open();
        launch.queue.runPending();
        // Any nonce passes here; authed is queued right after the challenge and both are handled
        // by the runPending below.
        launch.transport->last()->receiveText(R"({"type":"challenge","nonce":"n"})");
        launch.transport->last()->receiveText(R"({"type":"authed"})");
        launch.queue.runPending();
    }
};

TEST_F(AgentApplicationTest, StartsTheAgentShowsTheMenuConnectsAndOpensSetupOnFirstLaunch) {
    auto first = launch();
    ASSERT_TRUE(first->started);
    ASSERT_NE(first->app->agent(), nullptr);
    // The agent URL is the base followed by /v2/agent?mac=.
    EXPECT_EQ(first->app->agent()->signaling().url().find("wss://signal.example.net/v2/agent?mac="), 0u);
    // The menu is up before the connection, and already offers the setup window and quitting.
    ASSERT_EQ(first->ui->agent.menus.size(), 1u);
    EXPECT_EQ(first->ui->agent.menus[0].items.back().title, "Kovra'dan çık");
    EXPECT_EQ(first->transport->connections.size(), 1u);
    ASSERT_EQ(first->windows().size(), 1u);
    EXPECT_TRUE(first->app->setupWindowOpen());
    // An open setup window keeps refreshing the permission state until it is done.
    EXPECT_TRUE(first->windows()[0]->controller->refreshing());
}

TEST_F(AgentApplicationTest, FinishedSetupIsRememberedUntilAPermissionIsRevoked) {
    auto first = launch();
    ASSERT_EQ(first->windows().size(), 1u);
    // done() closes the window, stops the refreshing, and writes the flag to the defaults file.
    first->windows()[0]->controller->done();
    EXPECT_TRUE(first->windows()[0]->closed);
    EXPECT_FALSE(first->windows()[0]->controller->refreshing());
    EXPECT_FALSE(first->app->setupWindowOpen());
    // A fresh UserDefaults reads the file from disk, which shows the flag was saved there and not
    // only kept in memory.
    EXPECT_TRUE(UserDefaults(defaultsFile()).setupDone());
    first.reset();

    auto second = launch();
    EXPECT_TRUE(second->windows().empty());
    second.reset();

    struct Case {
        bool screen;
        bool accessibility;
    };
    // Losing either permission, or both, brings the window back on the next launch even though the
    // flag stays set.
    for (const Case revoked : {Case{false, true}, Case{true, false}, Case{false, false}}) {
        platform->screen = revoked.screen;
        platform->accessibility = revoked.accessibility;
        auto later = launch();
        EXPECT_EQ(later->windows().size(), 1u) << revoked.screen << revoked.accessibility;
        // Done is not possible without both permissions: the flag stays as it was.
        later->windows()[0]->controller->done();
        EXPECT_FALSE(later->windows()[0]->closed);
    }
    EXPECT_TRUE(UserDefaults(defaultsFile()).setupDone());
}

TEST_F(AgentApplicationTest, ReopeningPresentsTheOpenWindowAndOpensANewOneAfterItClosed) {
    auto running = launch();
    ASSERT_EQ(running->windows().size(), 1u);
    // While a window is open, reopen presents it again instead of creating another, so two calls
    // give two presents on one window.
    running->app->reopen();
    running->app->reopen();
    ASSERT_EQ(running->windows().size(), 1u);
    EXPECT_EQ(running->windows()[0]->presents, 2);

    // The user closes it (not through "Bitti"): nothing is stored.
    running->windows()[0]->close();
    EXPECT_FALSE(running->app->setupWindowOpen());
    EXPECT_FALSE(UserDefaults(defaultsFile()).setupDone());

    // The status menu's setup item opens a fresh one.
    ASSERT_TRUE(running->ui->agent.choose("Kurulum ve izinler…"));
    ASSERT_EQ(running->windows().size(), 2u);
    EXPECT_TRUE(running->app->setupWindowOpen());
    // reopen presents the newest window, which counts one present, and the earlier closed window
    // is left as it was.
    running->app->reopen();
    EXPECT_EQ(running->windows().size(), 2u);
    EXPECT_EQ(running->windows()[1]->presents, 1);
}

TEST_F(AgentApplicationTest, PairButtonOpensPairingOnTheAgent) {
    auto running = launch();
    auto& controller = *running->windows()[0]->controller;
    // Signed out: the agent explains instead of pairing.
    controller.pair();
    ASSERT_EQ(running->ui->agent.alerts.size(), 1u);
    EXPECT_EQ(running->ui->agent.alerts[0].alert.message, "Sunucuya bağlı değil");

    signIn(*running);
    // After sign-in the same call opens the agent's pairing view.
    controller.pair();
    EXPECT_EQ(running->ui->agent.views.size(), 1u);
    EXPECT_TRUE(running->app->agent()->pairingOpen());
    // The setup window stays open behind the pairing window.
    EXPECT_TRUE(running->app->setupWindowOpen());
}

TEST_F(AgentApplicationTest, WithoutAKeyOrAHostTheFailureAlertEndsTheApplication) {
    struct Case {
        const char* name;
        bool key;
        const char* signalBase;
    };
    // The store is shared across launches, so the second case must put a key back before it tests
    // an empty host.
    for (const auto& c : {Case{"no key", false, base}, Case{"no host", true, "wss://"}}) {
        SCOPED_TRACE(c.name);
        if (!c.key) store->key.reset();
        else store->key = KovraKeyPair::generate();
        auto failed = launch(c.signalBase);
        EXPECT_FALSE(failed->started);
        EXPECT_EQ(failed->app->agent(), nullptr);
        ASSERT_EQ(failed->ui->agent.alerts.size(), 1u);
        const auto& alert = failed->ui->agent.alerts[0].alert;
        EXPECT_EQ(alert.message, "Kovra başlatılamadı");
        EXPECT_EQ(alert.informativeText, "Bu Mac'in güvenlik anahtarı oluşturulamadı ya da okunamadı.");
        // An empty button list means the interface's single standard button.
        EXPECT_TRUE(alert.buttons.empty());  // the one standard button
        // Nothing else started.
        EXPECT_EQ(failed->ui->agent.statusItems, 0);
        // A failed start opens no connection, creates no status item and shows no setup window.
        EXPECT_TRUE(failed->transport->connections.empty());
        EXPECT_TRUE(failed->windows().empty());
        EXPECT_EQ(failed->ui->agent.quits, 0);
        // Only answering the alert quits the application.
        failed->ui->agent.answer(0);
        EXPECT_EQ(failed->ui->agent.quits, 1);
    }
}

TEST_F(AgentApplicationTest, NotificationsGoToTheInterface) {
    auto running = launch();
    // The agent's notifier reaches the interface's notification list unchanged.
    running->app->agent()->notifier("Ali bu Mac'e bağlandı");
    EXPECT_EQ(running->ui->agent.notifications, std::vector<std::string>{"Ali bu Mac'e bağlandı"});
}

}  // namespace
}  // namespace Kovra::Testing
