/*
 * Checks how SessionSlot holds at most one viewer session together with a token for the object
 * that installed it. Every fake session writes its start and close into one shared journal, which
 * shows the order of steps between sessions. The owner token is compared by the address it points
 * to without keeping it alive. onSessionEnded counts only the cases where the session in the slot
 * ends by itself, not ends that the slot or its owner cause.
 */
#include "agent/SessionSlot.h"

#include "tests/support/agent/AgentFakes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Kovra;
using namespace Kovra::Testing;
using ::testing::ElementsAre;

namespace {

struct SessionSlotTest : ::testing::Test {
    std::shared_ptr<SessionSlot> slot = SessionSlot::create();
    std::shared_ptr<std::vector<std::string>> journal = std::make_shared<std::vector<std::string>>();
    // The int is used only as an owner token; its value plays no part.
    std::shared_ptr<int> installer = std::make_shared<int>(1);
    int sessionEndedNotices = 0;
    LogCapture logs;

    void SetUp() override {
        slot->onSessionEnded = [this] { ++sessionEndedNotices; };
    }

    std::shared_ptr<FakeViewerSession> make(const std::string& label) {
        return std::make_shared<FakeViewerSession>(ViewerSessionCallbacks{}, label, journal);
    }
};

TEST_F(SessionSlotTest, InstallClosesTheOldSessionBeforeTheNewOneStartsAndIgnoresItsLateEndNotice) {
    auto first = make("A");
    auto second = make("B");
    slot->install(first, installer);
    slot->install(second, installer);
    // The old session is closed before the new one starts, never after.
    EXPECT_THAT(*journal, ElementsAre("A.start", "A.close", "B.start"));

    // A replaced session's late end notice is logged but changes neither the slot nor its owner,
    // and sends no notice.
    first->end("closed");  // the replaced connection reports its close later
    EXPECT_EQ(slot->session(), second);
    EXPECT_TRUE(slot->isHeldBy(installer));
    EXPECT_EQ(second->closes, 0);
    EXPECT_EQ(sessionEndedNotices, 0);
    EXPECT_THAT(logs.lines, ElementsAre("session ended: closed"));
}

TEST_F(SessionSlotTest, EndHonoursTheOwner) {
    struct Case {
        const char* name;
        bool otherOwner;  // passes an owner that did not install the session
        bool withOwner;
        bool ends;
    };
    for (const auto& c : {Case{"another owner", true, true, false}, Case{"the installer", false, true, true},
                          Case{"no owner", false, false, true}}) {
        SCOPED_TRACE(c.name);
        auto session = make("S");
        slot->install(session, installer);
        const std::shared_ptr<const void> other = std::make_shared<int>(2);
        // Ending with another owner does nothing, while ending with the installer or with no owner
        // closes the session and clears the slot.
        slot->end(c.withOwner ? (c.otherOwner ? other : installer) : nullptr);
        EXPECT_EQ(session->closes, c.ends ? 1 : 0);
        EXPECT_EQ(slot->session() == nullptr, c.ends);
        EXPECT_EQ(slot->isHeldBy(installer), !c.ends);
        // Clears the slot so that the next case starts empty; explicit ends like this one never
        // count as a notice.
        slot->end();
    }
    EXPECT_EQ(sessionEndedNotices, 0);
}

TEST_F(SessionSlotTest, ASessionThatEndsItselfIsForgottenWithoutBeingClosedAgain) {
    auto session = make("S");
    slot->install(session, installer);
    std::weak_ptr<FakeViewerSession> weak = session;
    // A session that ends itself is cleared from the slot without close() and raises
    // onSessionEnded once.
    session->end("ice_failed");
    EXPECT_EQ(slot->session(), nullptr);
    EXPECT_FALSE(slot->isHeldBy(installer));
    EXPECT_EQ(session->closes, 0);
    EXPECT_EQ(sessionEndedNotices, 1);
    session.reset();
    // Expired after the local reset, which shows the slot kept no reference of its own.
    EXPECT_TRUE(weak.expired());  // nothing else keeps it
    EXPECT_THAT(logs.lines, ElementsAre("session ended: ice_failed"));
}

TEST_F(SessionSlotTest, AnEndNoticeAfterTheSlotWasEmptiedOnlyLogs) {
    auto session = make("S");
    slot->install(session, installer);
    slot->end(installer);
    // The session was already removed by end(installer), so its own end notice only logs.
    session->end("closed");
    EXPECT_EQ(session->closes, 1);
    EXPECT_EQ(sessionEndedNotices, 0);
    EXPECT_THAT(logs.lines, ElementsAre("session ended: closed"));

    // Also once the slot itself is gone.
    auto orphan = make("O");
    slot->install(orphan, installer);
    // With the slot destroyed, the end notice must still only log.
    slot.reset();
    orphan->end("closed");
    EXPECT_THAT(logs.lines, ElementsAre("session ended: closed", "session ended: closed"));
}

TEST_F(SessionSlotTest, TheOwnerIsNotKeptAliveButStillKnownByIdentity) {
    std::weak_ptr<int> weakOwner = installer;
    auto session = make("S");
    slot->install(session, installer);
    // A count of 1 shows the slot holds no shared_ptr to the owner.
    EXPECT_EQ(installer.use_count(), 1);
    // Another object at any address is not the installer.
    EXPECT_FALSE(slot->isHeldBy(std::make_shared<int>(1)));
    EXPECT_FALSE(slot->isHeldBy(nullptr));
    // The aliasing constructor makes a different control block point at the same address, and the
    // slot accepts it as the installer, so identity is decided by the pointer value.
    slot->end(std::shared_ptr<const void>(installer, installer.get()));  // an aliasing copy is the same owner
    EXPECT_EQ(session->closes, 1);
}

}  // namespace
