/*
 * Drives SwipeHandler through begin, change, end and cancel phases and checks what reaches a fake
 * dock-swipe gesture target and a recording key-event poster. Each test gets a fresh fixture: a
 * manual main queue whose clock moves only on advance(), a shared fake gesture target, and an
 * injector that owns the recorder while the fixture keeps a raw pointer to it. When gestures are
 * available, phases become gesture steps on the swipe's axis, and each final step is posted again
 * later through the queue. When they are not, only an end becomes a modifier-plus-arrow key press,
 * and nothing is queued.
 */
#include "input/FakeDockSwipe.h"
#include "input/InputInjector.h"
#include "input/RecordingEventPoster.h"
#include "input/SwipeHandler.h"
#include "platform/ManualMainQueue.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Kovra;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Phase = ControlCommand::SwipePhase;
using Step = FakeDockSwipe::Step;
// H and V shorten the axis in expected steps; passing true as handleSwipe's second argument gives
// V.
constexpr auto H = DockSwipe::Axis::horizontal;
constexpr auto V = DockSwipe::Axis::vertical;

namespace {

struct Swipes : ::testing::Test {
    Swipes() {
        auto recorder = std::make_unique<RecordingEventPoster>();
        // The raw pointer must be taken before the move, because afterwards recorder is empty.
        // From here on the injector owns the recorder, so poster stays valid only while injector
        // lives.
        poster = recorder.get();
        injector = std::make_unique<InputInjector>(std::move(recorder));
        // handler is given queue and *injector and is declared after both, so it is destroyed
        // before either of them.
        handler = std::make_unique<SwipeHandler>(queue, gestures, *injector);
    }

    ManualMainQueue queue;
    // Tests read steps to see every posted gesture step, and set available and postResult to steer
    // the handler.
    std::shared_ptr<FakeDockSwipe> gestures = std::make_shared<FakeDockSwipe>();
    RecordingEventPoster* poster;
    std::unique_ptr<InputInjector> injector;
    std::unique_ptr<SwipeHandler> handler;
};

TEST_F(Swipes, PhasesBecomeGestureStepsOnTheirAxis) {
    handler->handleSwipe(Phase::begin, false, 0.7, 9);
    handler->handleSwipe(Phase::change, false, 0.3, 4);
    // lastProgress follows the latest change: 0.3 here, before the -0.45 change.
    EXPECT_EQ(handler->lastProgress(), 0.3);
    handler->handleSwipe(Phase::change, false, -0.45, 4);
    // Progress -0.6 and velocity -2 share a sign, so the end stays ended and carries both values.
    handler->handleSwipe(Phase::end, false, -0.6, -2);
    handler->handleSwipe(Phase::begin, true, 1, 1);
    // A begin resets lastProgress to 0, even though 1 was passed.
    EXPECT_EQ(handler->lastProgress(), 0);
    handler->handleSwipe(Phase::change, true, 0.2, 1);
    // Begin and change never carry a velocity; the begin not even a progress.
    EXPECT_THAT(gestures->steps, ElementsAre(Step{H, DockSwipe::Phase::began, 0, 0}, Step{H, DockSwipe::Phase::changed, 0.3, 0},
                                             Step{H, DockSwipe::Phase::changed, -0.45, 0},
                                             Step{H, DockSwipe::Phase::ended, -0.6, -2},
                                             Step{V, DockSwipe::Phase::began, 0, 0}, Step{V, DockSwipe::Phase::changed, 0.2, 0}));
    // While gestures are available, no key events are posted at all.
    EXPECT_THAT(poster->events, IsEmpty());
}

// An end is cancelled only when its velocity points against the progress's sign by more than 0.3.
// For example, 0.6 with -0.5 is cancelled, while 0.6 with -0.2 stays ended. A cancel phase is
// always cancelled, whatever its numbers.
TEST_F(Swipes, TheFinalPhaseIsCancelledForACancelOrAFlingBack) {
    struct Case {
        Phase phase;
        double progress, velocity;
        DockSwipe::Phase expected;
    };
    const std::vector<Case> cases{
        {Phase::end, 0.6, -0.5, DockSwipe::Phase::cancelled},
        {Phase::end, 0.6, -0.2, DockSwipe::Phase::ended},
        {Phase::end, 0.6, -0.3, DockSwipe::Phase::ended},  // more than 0.3 is needed
        {Phase::end, -0.6, 0.31, DockSwipe::Phase::cancelled},
        {Phase::end, -0.6, -5, DockSwipe::Phase::ended},
        {Phase::end, 0, -1, DockSwipe::Phase::cancelled},  // zero counts as positive
        {Phase::end, 0.6, 0, DockSwipe::Phase::ended},
        {Phase::cancel, 0.9, 3, DockSwipe::Phase::cancelled},
        {Phase::cancel, 0, 0, DockSwipe::Phase::cancelled},
    };
    for (const Case& c : cases) {
        // Steps are cleared for each case, so only that case's one immediate step is checked. The
        // queue is never advanced, so queued repeats never show up.
        gestures->steps.clear();
        handler->handleSwipe(c.phase, false, c.progress, c.velocity);
        EXPECT_THAT(gestures->steps, ElementsAre(Step{H, c.expected, c.progress, c.velocity}))
            << c.progress << " " << c.velocity;
    }
}

TEST_F(Swipes, TheFinalStepIsRepeatedAfterPointTwoAndPointFiveSeconds) {
    handler->handleSwipe(Phase::begin, true, 0, 0);
    handler->handleSwipe(Phase::end, true, -0.8, -12);
    // Clearing here leaves only the repeats to count.
    gestures->steps.clear();
    // 199 ms is one short of the first repeat.
    queue.advance(199ms);
    EXPECT_THAT(gestures->steps, IsEmpty());
    queue.advance(1ms);
    EXPECT_THAT(gestures->steps, ElementsAre(Step{V, DockSwipe::Phase::ended, -0.8, -12}));
    // The second repeat falls 300 ms after the first, that is 500 ms after the end.
    queue.advance(299ms);
    EXPECT_EQ(gestures->steps.size(), 1u);
    queue.advance(1ms);
    EXPECT_THAT(gestures->steps, ElementsAre(Step{V, DockSwipe::Phase::ended, -0.8, -12}, Step{V, DockSwipe::Phase::ended, -0.8, -12}));
    queue.advance(10s);
    EXPECT_EQ(gestures->steps.size(), 2u);
    // Both repeats have run and nothing is left queued.
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST_F(Swipes, ANewBeginCancelsTheRepeatsButASecondEndDoesNot) {
    handler->handleSwipe(Phase::end, false, 0.5, 1);
    queue.advance(100ms);
    // This begin arrives 100 ms after the end, before either repeat, so both repeats are dropped.
    handler->handleSwipe(Phase::begin, false, 0, 0);
    queue.advance(1s);
    EXPECT_THAT(gestures->steps, ElementsAre(Step{H, DockSwipe::Phase::ended, 0.5, 1}, Step{H, DockSwipe::Phase::began, 0, 0}));

    gestures->steps.clear();
    handler->handleSwipe(Phase::end, false, 0.5, 1);
    queue.advance(100ms);
    // The cancel is a second final step. Its own repeats would fall at 300 ms and 600 ms after the
    // first end.
    handler->handleSwipe(Phase::cancel, false, 0.1, 0);
    // Both ends' repeats run; a begin now only cancels the second end's.
    queue.advance(150ms);  // 250 ms after the first end
    // At 250 ms the first end's 200 ms repeat has already run. This begin drops the cancel's
    // pending repeats, but the first end's 500 ms repeat still fires.
    handler->handleSwipe(Phase::begin, false, 0, 0);
    queue.advance(1s);
    EXPECT_THAT(gestures->steps,
                ElementsAre(Step{H, DockSwipe::Phase::ended, 0.5, 1}, Step{H, DockSwipe::Phase::cancelled, 0.1, 0},
                            Step{H, DockSwipe::Phase::ended, 0.5, 1},  // first end, +0.2 s
                            Step{H, DockSwipe::Phase::began, 0, 0},
                            Step{H, DockSwipe::Phase::ended, 0.5, 1}));  // first end, +0.5 s
}

// The repeats still run after the handler is gone, and a false post result does not stop them. One
// immediate step plus two repeats gives 3.
TEST_F(Swipes, RepeatsOutliveTheHandlerAndIgnoreFailedPosts) {
    gestures->postResult = false;
    handler->handleSwipe(Phase::end, false, -1, -3);
    handler.reset();
    queue.advance(1s);
    EXPECT_EQ(gestures->steps.size(), 3u);
}

// With gestures unavailable, an end picks the arrow from the sign of the progress on the swipe's
// axis. When the progress is small, it uses the velocity's sign instead. When both are small, no
// key is pressed.
TEST_F(Swipes, WithoutGesturesOnlyAnEndPressesControlAndTheFallbackArrow) {
    gestures->available = false;
    struct Case {
        bool vertical;
        double progress, velocity;
        const char* expected;  // the key-down line, or nothing
    };
    const std::vector<Case> cases{
        {false, 0.4, 0, "key 123 down 0xa40000"},     // Control-Left
        {false, -0.4, 0, "key 124 down 0xa40000"},    // Control-Right
        {true, -0.3, 0, "key 126 down 0xa40000"},     // Control-Up
        {true, 0.3, -9, "key 125 down 0xa40000"},     // progress decides over velocity
        {false, 0.02, 2.0, "key 123 down 0xa40000"},  // too little progress: velocity's sign
        {false, 0.1, 1.0, nullptr},                   // too short and too slow
    };
    for (const Case& c : cases) {
        poster->events.clear();
        handler->handleSwipe(Phase::begin, c.vertical, 0, 0);
        handler->handleSwipe(Phase::change, c.vertical, c.progress, 0);
        handler->handleSwipe(Phase::cancel, c.vertical, c.progress, c.velocity);
        EXPECT_THAT(poster->events, IsEmpty());
        handler->handleSwipe(Phase::end, c.vertical, c.progress, c.velocity);
        const std::vector<std::string> lines = poster->describe();
        if (c.expected) {
            ASSERT_EQ(lines.size(), 2u) << c.progress;
            EXPECT_EQ(lines[0], c.expected);
            // The key-up line must equal the key-down line with down replaced by up, so the same
            // key and flags are released.
            EXPECT_EQ(lines[1], std::string(c.expected).replace(lines[0].find("down"), 4, "up"));
        } else {
            EXPECT_THAT(lines, IsEmpty()) << c.progress;
        }
    }
    // Availability is false for every call here, so no gesture step is ever posted.
    EXPECT_THAT(gestures->steps, IsEmpty());
    EXPECT_EQ(queue.pendingCount(), 0u);  // no repeats for key presses
}

TEST_F(Swipes, TheFallbackUsesThePlatformsDesktopSwitchModifiers) {
    gestures->available = false;
    // The fourth argument replaces the default fallback modifiers; with ctrl and alt, the flags on
    // both key events change.
    SwipeHandler linuxStyle(queue, gestures, *injector, {Modifier::ctrl, Modifier::alt});
    linuxStyle.handleSwipe(Phase::end, false, -0.7, -4);
    EXPECT_THAT(poster->describe(), ElementsAre("key 124 down 0xac0000", "key 124 up 0xac0000"));
}

// The handler reads available on every call, not once. So a begin sent as a gesture can be
// followed by an end sent as keys, and gestures resume afterwards.
TEST_F(Swipes, AvailabilityIsAskedAtEveryStep) {
    handler->handleSwipe(Phase::begin, false, 0, 0);
    gestures->available = false;
    handler->handleSwipe(Phase::end, false, 0.9, 0);
    gestures->available = true;
    handler->handleSwipe(Phase::begin, false, 0, 0);
    EXPECT_THAT(poster->describe(), ElementsAre("key 123 down 0xa40000", "key 123 up 0xa40000"));
    EXPECT_THAT(gestures->steps, ElementsAre(Step{H, DockSwipe::Phase::began, 0, 0}, Step{H, DockSwipe::Phase::began, 0, 0}));

    // No gesture poster at all is the same as an unavailable one.
    poster->events.clear();
    // A null gesture target sends an end straight to the key fallback.
    SwipeHandler without(queue, nullptr, *injector);
    without.handleSwipe(Phase::end, true, 0.5, 0);
    EXPECT_THAT(poster->describe(), ElementsAre("key 125 down 0xa40000", "key 125 up 0xa40000"));
}

}  // namespace
