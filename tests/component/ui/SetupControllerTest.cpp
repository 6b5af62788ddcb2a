/*
 * Tests SetupController against a fake platform and a manually advanced queue. The controller
 * reads both permissions and the login item when shown. While shown it polls only the permissions
 * every refreshPeriod and tells onChange only of states that changed; hiding or dropping it
 * removes its timer. Pair and done run their callbacks only when both permissions are granted,
 * permission requests always reach the platform, and a login-item change is read back so the
 * switch shows the real state.
 */
#include "platform/ManualMainQueue.h"
#include "ui/SetupController.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace Kovra {
namespace {

using namespace std::chrono_literals;

// The operating system as the setup window sees it: two permissions, a login item whose
// registration can fail or wait for approval, and a record of requests.
struct FakeSetupPlatform final : SetupPlatform {
    bool screen = false;
    bool accessibility = false;
    bool loginItem = false;
    // What a registration leaves behind: the switch's value, or this when set.
    std::optional<bool> loginItemAfterChange;
    int screenRequests = 0;
    int accessibilityRequests = 0;
    std::vector<bool> loginChanges;
    // Counts permission reads only; loginItemEnabled does not add to it, so it shows whether the
    // controller polled.
    int reads = 0;

    bool screenGranted() override { ++reads; return screen; }
    bool accessibilityGranted() override { ++reads; return accessibility; }
    void requestScreen() override { ++screenRequests; }
    void requestAccessibility() override { ++accessibilityRequests; }
    bool loginItemEnabled() override { return loginItem; }
    void setLoginItem(bool on) override {
        loginChanges.push_back(on);
        // Without loginItemAfterChange the login item takes the requested value. With it, the
        // outcome is forced: false after asking for true models a registration that failed or
        // awaits approval.
        loginItem = loginItemAfterChange.value_or(on);
    }
};

struct SetupControllerTest : ::testing::Test {
    ManualMainQueue queue;
    std::shared_ptr<FakeSetupPlatform> platform = std::make_shared<FakeSetupPlatform>();
    int pairs = 0;
    int dones = 0;
    std::vector<SetupState> changes;
    std::shared_ptr<SetupController> controller;

    void make() {
        // The controller keeps the platform pointer it is given, so a test that replaces platform
        // must call make afterwards; the pair and done callbacks only count calls.
        controller = SetupController::create(queue, platform, [this] { ++pairs; }, [this] { ++dones; });
        controller->onChange = [this](const SetupState& state) { changes.push_back(state); };
    }
};

// Creating the controller reads nothing. Showing it reads all three states, starts refreshing and
// reports exactly once.
TEST_F(SetupControllerTest, StatesAreReadWhenShownNotWhenCreated) {
    make();
    platform->screen = true;
    platform->loginItem = true;
    EXPECT_EQ(platform->reads, 0);
    controller->shown();
    EXPECT_EQ(controller->state(), (SetupState{.screen = true, .accessibility = false, .atLogin = true}));
    EXPECT_TRUE(controller->refreshing());
    ASSERT_EQ(changes.size(), 1u);
}

// A platform change shows within one refreshPeriod with no action from the user, whether a
// permission is granted or revoked.
TEST_F(SetupControllerTest, AGrantInSettingsShowsWithinOnePeriodWithoutAnyAction) {
    platform->screen = true;
    make();
    controller->shown();
    changes.clear();
    platform->accessibility = true;
    queue.advance(SetupController::refreshPeriod);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(changes.back().accessibility);
    // The buttons enable only once screen and accessibility are both granted.
    EXPECT_TRUE(changes.back().buttonsEnabled());
    // Revoked again: the next tick turns it back.
    platform->screen = false;
    queue.advance(SetupController::refreshPeriod);
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_FALSE(changes.back().buttonsEnabled());
}

// Five periods of polling read the permissions but report nothing while no state differs.
TEST_F(SetupControllerTest, RefreshesThatChangeNothingAreNotTold) {
    make();
    controller->shown();
    changes.clear();
    int readsBefore = platform->reads;
    queue.advance(5 * SetupController::refreshPeriod);
    EXPECT_GT(platform->reads, readsBefore);
    EXPECT_TRUE(changes.empty());
}

// Polling ignores the login item, so a change made outside stays unseen while shown. Hiding leaves
// no timer and reports nothing. Showing again reads every state afresh, the login item included,
// and runs one timer.
TEST_F(SetupControllerTest, TheTimerReadsNoLoginItemAndStopsWhenHidden) {
    make();
    controller->shown();
    changes.clear();
    platform->loginItem = true;  // changed behind the window's back
    queue.advance(3 * SetupController::refreshPeriod);
    EXPECT_TRUE(changes.empty());
    EXPECT_FALSE(controller->state().atLogin);

    controller->hidden();
    EXPECT_FALSE(controller->refreshing());
    EXPECT_EQ(queue.timerCount(), 0u);
    platform->screen = true;
    queue.advance(3 * SetupController::refreshPeriod);
    EXPECT_TRUE(changes.empty());
    // Shown again: fresh states and a running timer.
    controller->shown();
    EXPECT_TRUE(controller->state().screen);
    EXPECT_TRUE(controller->state().atLogin);
    EXPECT_EQ(queue.timerCount(), 1u);
}

// Showing a controller that is already shown starts no second timer.
TEST_F(SetupControllerTest, ShowingTwiceKeepsOneTimer) {
    make();
    controller->shown();
    controller->shown();
    EXPECT_EQ(queue.timerCount(), 1u);
}

// Each case flips the switch once, and the platform receives exactly that one request. The
// controller's atLogin then follows what the platform reports afterwards, not the requested value;
// the shown field is that expected value.
TEST_F(SetupControllerTest, TheSwitchSnapsToTheRealState) {
    struct Case {
        const char* name;
        bool before;
        bool flippedTo;
        std::optional<bool> after;
        bool shown;
    };
    const Case cases[] = {
        {"registered", false, true, std::nullopt, true},
        {"registration failed or awaits approval", false, true, false, false},
        {"unregistered", true, false, std::nullopt, false},
        {"unregistering failed", true, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new platform per case makes loginChanges start empty and clears forced outcomes from
        // earlier cases.
        platform = std::make_shared<FakeSetupPlatform>();
        platform->loginItem = c.before;
        platform->loginItemAfterChange = c.after;
        changes.clear();
        make();
        controller->shown();
        changes.clear();
        controller->setLoginItem(c.flippedTo);
        EXPECT_EQ(platform->loginChanges, std::vector<bool>{c.flippedTo});
        EXPECT_EQ(controller->state().atLogin, c.shown);
        // Told even when the real state did not move, so the switch a user flipped goes back.
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes.back().atLogin, c.shown);
    }
}

// Pair and done do nothing unless both permissions are granted; with both granted, each runs its
// callback once.
TEST_F(SetupControllerTest, ButtonsAreInertUntilBothPermissionsAreGiven) {
    struct Case {
        bool screen;
        bool accessibility;
        int calls;
    };
    for (Case c : {Case{false, false, 0}, Case{true, false, 0}, Case{false, true, 0}, Case{true, true, 1}}) {
        SCOPED_TRACE(testing::Message() << "screen " << c.screen << " accessibility " << c.accessibility);
        platform = std::make_shared<FakeSetupPlatform>();
        platform->screen = c.screen;
        platform->accessibility = c.accessibility;
        // Counters are reset per case, since calls from a previous case would otherwise add up.
        pairs = dones = 0;
        make();
        controller->shown();
        EXPECT_EQ(controller->state().buttonsEnabled(), c.calls == 1);
        controller->pair();
        controller->done();
        EXPECT_EQ(pairs, c.calls);
        EXPECT_EQ(dones, c.calls);
    }
}

// Permission requests reach the platform even with no permission granted and the buttons inert;
// repeated requests are not merged.
TEST_F(SetupControllerTest, RequestsGoToThePlatformWhateverTheButtons) {
    make();
    controller->shown();
    controller->requestScreen();
    controller->requestAccessibility();
    controller->requestAccessibility();
    EXPECT_EQ(platform->screenRequests, 1);
    EXPECT_EQ(platform->accessibilityRequests, 2);
}

// Dropping a shown controller removes its timer, so the later advance runs no refresh for it.
TEST_F(SetupControllerTest, AControllerDroppedWhileShownLeavesNoTimerBehind) {
    make();
    controller->shown();
    controller.reset();
    EXPECT_EQ(queue.timerCount(), 0u);
    queue.advance(3 * SetupController::refreshPeriod);
}

}  // namespace
}  // namespace Kovra
