#include "clipboard/ClipboardBridge.h"
#include "clipboard/FakePasteboard.h"
#include "platform/ManualMainQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kovra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ClipboardBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        board->copyText("on the clipboard before the session");
        bridge = ClipboardBridge::create(board, queue);
    }

    // What the dispatcher does for clipboardSync: the callback first, then the switch.
    void mirror(bool on) {
        bridge->onMacCopy = [this](const std::string& text) { sent.push_back(text); };
        bridge->setEnabled(on);
    }

    void tick(int times = 1) {
        for (int i = 0; i < times; ++i) queue.advance(ClipboardBridge::pollInterval);
    }

    ManualMainQueue queue;
    std::shared_ptr<FakePasteboard> board = std::make_shared<FakePasteboard>();
    std::shared_ptr<ClipboardBridge> bridge;
    std::vector<std::string> sent;
};

TEST_F(ClipboardBridgeTest, MirroringSendsOnlyCopiesMadeAfterItWasTurnedOn) {
    board->copyText("copied before mirroring");
    mirror(true);
    EXPECT_EQ(queue.timerCount(), 1u);
    tick(3);
    EXPECT_THAT(sent, IsEmpty());
    // Unchanged content costs only the change count: nothing else was read.
    EXPECT_EQ(board->typeReads, 0u);
    EXPECT_EQ(board->textReads, 0u);

    board->copyText("Çağrı: şimdi 👍");
    queue.advance(ClipboardBridge::pollInterval - std::chrono::milliseconds(1));
    EXPECT_THAT(sent, IsEmpty());
    queue.advance(std::chrono::milliseconds(1));
    EXPECT_THAT(sent, ElementsAre("Çağrı: şimdi 👍"));
    tick(2);
    EXPECT_THAT(sent, ElementsAre("Çağrı: şimdi 👍"));
}

TEST_F(ClipboardBridgeTest, SkippedContentIsNeverReconsidered) {
    struct Case {
        const char* name;
        std::vector<std::string> types;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases{
        {"concealed password", {FakePasteboard::stringType, "org.nspasteboard.ConcealedType"}, "hunter2"},
        {"password manager marker", {"com.agilebits.onepassword", FakePasteboard::stringType}, "s3cret"},
        {"image only", {"public.png", "public.tiff"}, std::nullopt},
        {"empty text", {FakePasteboard::stringType}, ""},
        {"50,001 characters", {FakePasteboard::stringType}, std::string(50001, 'x')},
    };
    mirror(true);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sent.clear();
        board->copy(c.types, c.text);
        tick();
        EXPECT_THAT(sent, IsEmpty());
        const auto reads = board->textReads;
        tick(2);
        EXPECT_EQ(board->textReads, reads) << "the same change was read again";
        // Copying the same content again is a new change, and is skipped again.
        board->copy(c.types, c.text);
        tick();
        EXPECT_THAT(sent, IsEmpty());
        // The bridge is not stuck: the next plain copy goes out.
        board->copyText("after");
        tick();
        EXPECT_THAT(sent, ElementsAre("after"));
    }
}

TEST_F(ClipboardBridgeTest, LongestTextIsSentCountedInCharactersNotBytes) {
    mirror(true);
    const std::string plain(50000, 'a');
    std::string combining;  // 50,000 characters, each "e" with a combining acute accent: 150,000 bytes
    for (int i = 0; i < 50000; ++i) combining += "e\u0301";
    board->copyText(plain);
    tick();
    board->copyText(combining);
    tick();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], plain);
    EXPECT_EQ(sent[1], combining);
}

TEST_F(ClipboardBridgeTest, EachCopyIsOneMessageAndCopiesWithinOneIntervalAreReportedOnce) {
    mirror(true);
    board->copyText("same");
    tick();
    board->copyText("same");
    tick();
    EXPECT_THAT(sent, ElementsAre("same", "same"));

    board->copyText("first");
    board->copyText("second");
    board->copyText("latest");
    tick();
    EXPECT_THAT(sent, ElementsAre("same", "same", "latest"));
}

TEST_F(ClipboardBridgeTest, PhoneTextIsWrittenButNotMirroredBack) {
    mirror(true);
    bridge->write("telefondan gelen metin");
    EXPECT_THAT(board->writes, ElementsAre("telefondan gelen metin"));
    EXPECT_EQ(board->plainText(), "telefondan gelen metin");
    tick(3);
    EXPECT_THAT(sent, IsEmpty());

    // Writing works with mirroring off too, and is not sent once mirroring starts.
    mirror(false);
    bridge->write("while off");
    mirror(true);
    tick(2);
    EXPECT_THAT(sent, IsEmpty());
    EXPECT_THAT(board->writes, ElementsAre("telefondan gelen metin", "while off"));

    board->copyText("from the computer");
    tick();
    EXPECT_THAT(sent, ElementsAre("from the computer"));
}

TEST_F(ClipboardBridgeTest, CopiesMadeWhileMirroringWasOffAreNotSentLater) {
    mirror(true);
    board->copyText("a");
    tick();
    mirror(false);
    EXPECT_FALSE(bridge->polling());
    EXPECT_EQ(queue.timerCount(), 0u);
    board->copyText("b");
    tick(4);
    mirror(true);
    tick(2);
    board->copyText("c");
    tick();
    EXPECT_THAT(sent, ElementsAre("a", "c"));

    // Off and on again before the timer saw a copy: that copy is skipped too.
    board->copyText("d");
    mirror(false);
    mirror(true);
    tick(2);
    EXPECT_THAT(sent, ElementsAre("a", "c"));
}

TEST_F(ClipboardBridgeTest, TurningMirroringOnTwiceKeepsOneTimer) {
    mirror(true);
    queue.advance(std::chrono::milliseconds(300));
    mirror(true);
    EXPECT_EQ(queue.timerCount(), 1u);
    board->copyText("once");
    // The restarted timer fires a full interval after the restart, not on the old schedule.
    queue.advance(std::chrono::milliseconds(200));
    EXPECT_THAT(sent, IsEmpty());
    queue.advance(std::chrono::milliseconds(300));
    EXPECT_THAT(sent, ElementsAre("once"));
    tick(2);
    EXPECT_THAT(sent, ElementsAre("once"));
}

TEST_F(ClipboardBridgeTest, StopLeavesNoTimerAndForgetsUnpolledCopies) {
    mirror(true);
    board->copyText("copied just before the session ended");
    bridge->stop();
    EXPECT_FALSE(bridge->polling());
    EXPECT_EQ(queue.timerCount(), 0u);
    EXPECT_EQ(bridge->lastChangeCount(), board->changeCount());
    tick(4);
    EXPECT_THAT(sent, IsEmpty());
    bridge->stop();  // twice is harmless
    EXPECT_EQ(queue.timerCount(), 0u);

    mirror(true);
    tick(2);
    EXPECT_THAT(sent, IsEmpty());
}

TEST_F(ClipboardBridgeTest, TimerDoesNotKeepTheBridgeAlive) {
    mirror(true);
    std::weak_ptr<ClipboardBridge> weak = bridge;
    bridge.reset();
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(queue.timerCount(), 0u);
    board->copyText("nobody listens");
    tick(2);
    EXPECT_THAT(sent, IsEmpty());
}

TEST_F(ClipboardBridgeTest, CallbackMayEndTheSessionThatOwnsTheBridge) {
    mirror(true);
    int calls = 0;
    bridge->onMacCopy = [this, &calls](const std::string&) {
        ++calls;
        bridge->stop();
        bridge.reset();  // the session closes while the bridge is reporting
    };
    board->copyText("last words");
    tick(3);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(queue.timerCount(), 0u);
}

TEST_F(ClipboardBridgeTest, CopyWithoutCallbackIsConsumed) {
    bridge->setEnabled(true);
    board->copyText("nobody asked");
    tick();
    EXPECT_EQ(bridge->lastChangeCount(), board->changeCount());
    bridge->onMacCopy = [this](const std::string& text) { sent.push_back(text); };
    tick(2);
    EXPECT_THAT(sent, IsEmpty());
}

}  // namespace
}  // namespace Kovra
