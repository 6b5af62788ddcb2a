/*
 * Drives a PeerSession through its control data channel with every platform part faked, on a
 * manual queue whose runPending and advance decide when deferred work runs. Harness builds the
 * session and keeps the fake peer, capturer and event poster as the session's factories create
 * them. It also swaps in a log sink that collects messages. Each test opens the channel and sends
 * JSON commands as the phone would. It then checks what the fakes recorded and which JSON texts
 * went back.
 */
#include "RemoteAgentCore/Log.h"
#include "RemoteAgentCore/Modifier.h"
#include "apps/FakeAppPlatform.h"
#include "clipboard/ClipboardBridge.h"
#include "clipboard/FakePasteboard.h"
#include "dictation/DictationFlow.h"
#include "dictation/FakeDictationService.h"
#include "input/FakeDockSwipe.h"
#include "input/RecordingEventPoster.h"
#include "platform/ManualMainQueue.h"
#include "session/PeerSession.h"
#include "session/fake/FakePeerConnection.h"
#include "session/fake/FakeSessionAudioEncoder.h"
#include "session/fake/FakeSessionCapturer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Kovra;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Builds an application record whose one window has the pid as its id, with the same flag values
// for every app in these tests.
AppPlatform::Application app(std::int32_t pid, std::string name, std::string bundle) {
    return {pid, std::move(name), std::move(bundle), true, false, {{static_cast<AppPlatform::WindowID>(pid), true, false}}};
}

// One session with every control part faked, answered, with its control channel at hand.
// `texts()` are the messages the session sent the phone on "control".
struct Harness {
    ManualMainQueue queue;
    std::shared_ptr<FakePeerConnection> peer;
    std::shared_ptr<FakeSessionCapturer> capturer;
    std::shared_ptr<PeerSession> session;
    RecordingEventPoster* poster = nullptr;  // owned by the session's injector
    std::shared_ptr<FakeDockSwipe> dockSwipe = std::make_shared<FakeDockSwipe>();
    std::shared_ptr<FakeAppPlatform> apps = std::make_shared<FakeAppPlatform>();
    std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
    std::shared_ptr<FakeDictationService> dictation = std::make_shared<FakeDictationService>();
    // Returned by every inputTrusted call; accessPrompts records whether each call asked for a
    // prompt.
    bool trusted = true;
    std::vector<bool> accessPrompts;
    std::shared_ptr<FakeDataChannel> control;
    std::vector<std::string> logLines;
    LogSink previousSink;

    Harness() {
        // Drops the text up to the first space and one trailing newline, so logsWith can match a
        // message by its start; a line with no space stays whole, since npos + 1 wraps to 0.
        previousSink = setLogSink([this](const std::string& line) {
            std::string message = line.substr(line.find(' ') + 1);
            if (!message.empty() && message.back() == '\n') message.pop_back();
            logLines.push_back(message);
        });
        // peer and capturer are assigned inside the factories, so fetching the control channel
        // right after create only works because create builds the peer connection before it
        // returns.
        session = PeerSession::create(
            PeerSession::Environment{
                .queue = queue,
                .makePeer =
                    [this](const PeerConnectionConfig& config) {
                        peer = std::make_shared<FakePeerConnection>(config);
                        return peer;
                    },
                .makeCapturer =
                    [this](std::shared_ptr<VideoSink> sink) {
                        capturer = std::make_shared<FakeSessionCapturer>(std::move(sink));
                        return capturer;
                    },
                .makeAudio = [] { return std::make_shared<FakeSessionAudioEncoder>(); },
                .stunHost = "",
                .control =
                    {
                        .makeEventPoster =
                            [this] {
                                auto recording = std::make_unique<RecordingEventPoster>();
                                // The raw pointer is taken before ownership moves into the session
                                // so tests can read posted events; it is only usable while the
                                // session still holds the poster.
                                poster = recording.get();
                                return recording;
                            },
                        .makeDockSwipe = [this] { return dockSwipe; },
                        .desktopSwitchModifiers = {Modifier::ctrl, Modifier::alt},
                        .inputTrusted =
                            [this](bool prompt) {
                                accessPrompts.push_back(prompt);
                                return trusted;
                            },
                        .makeAppPlatform = [this] { return apps; },
                        .pasteboard = pasteboard,
                        .dictation = dictation,
                    },
            },
            [](const std::string&) {}, [](const std::string& sdp) { return sdp; });
        session->onEnded = [](const std::string&) {};
        control = peer->channel("control");
    }
    // Restores the previous sink so later code does not log into a lambda that captures this
    // destroyed Harness.
    ~Harness() { setLogSink(previousSink); }

    void open() {
        control->changeState(DataChannelState::open);
        // runPending lets the session's queued reaction to the state change run before the test
        // reads the output.
        queue.runPending();
    }
    void receive(const std::string& text) {
        control->receiveText(text);
        queue.runPending();
    }
    // What went to the phone since the last call.
    std::vector<std::string> texts() {
        auto all = control->sentTexts();
        // seen_ marks how many sent texts earlier calls returned, so each call returns only the
        // newer ones; for example, with 5 sent and seen_ at 2, it returns the last 3.
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }
    std::vector<std::string> logsWith(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& line : logLines)
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        return out;
    }

private:
    std::size_t seen_ = 0;
};

struct SessionControlTest : ::testing::Test, Harness {};

TEST_F(SessionControlTest, OpeningReportsInputAccessAndScreenAndWithoutAccessEveryCommandGetsOnlyAStatus) {
    // Each pass builds its own Harness so the two access answers share no state; the fixture's own
    // session takes no part.
    for (const bool granted : {true, false}) {
        SCOPED_TRACE(granted);
        Harness fixture;
        fixture.trusted = granted;
        // On the 1440 by 900 screen a coordinate is divided by the size minus one, so 719.5 / 1439
        // and 449.5 / 899 both give 0.5.
        fixture.poster->pointer = Point{719.5, 449.5};
        fixture.open();
        const std::string input = granted ? "true" : "false";
        EXPECT_THAT(fixture.texts(), ElementsAre(R"({"input":)" + input + R"(,"screen":[1440,900],"t":"status"})",
                                                 R"({"t":"cursor","x":0.5,"y":0.5})"));
        EXPECT_EQ(fixture.dictation->warmUps, 1);
        EXPECT_THAT(fixture.accessPrompts, ElementsAre(true));
        // The accessibility message is logged only when access is refused.
        EXPECT_EQ(fixture.logsWith("accessibility").size(), granted ? 0u : 1u);

        // Access is asked again, without a prompt, for every command, including those that
        // post no input.
        for (const char* command : {R"({"t":"click","x":0.5,"y":0.5})", R"({"t":"apps"})", R"({"t":"audio","on":true})"}) {
            fixture.receive(command);
        }
        // Opening asks once with a prompt; each of the three commands asks again without one.
        EXPECT_THAT(fixture.accessPrompts, ElementsAre(true, false, false, false));
        if (granted) {
            EXPECT_EQ(fixture.poster->only<MouseEvent>().size(), 3u);  // move, down, up
            EXPECT_EQ(fixture.texts(), (std::vector<std::string>{R"({"items":[],"t":"apps"})"}));
            EXPECT_THAT(fixture.capturer->capturesAudio, ElementsAre(true));
        } else {
            EXPECT_THAT(fixture.poster->events, IsEmpty());
            // One status per command, since all three are refused.
            EXPECT_THAT(fixture.texts(), ElementsAre(R"({"input":false,"t":"status"})", R"({"input":false,"t":"status"})",
                                                     R"({"input":false,"t":"status"})"));
            EXPECT_THAT(fixture.capturer->capturesAudio, IsEmpty());
        }
    }
}

TEST_F(SessionControlTest, EachIconIsSentOncePerSessionAndOneMissingIsTriedAgain) {
    apps->apps = {app(10, "Editor", "org.editor"), app(20, "Files", "org.files")};
    apps->appIcons[10] = Bytes{1, 2, 3};
    open();
    // Discards the status and cursor messages from the opening.
    texts();
    receive(R"({"t":"apps"})");
    auto first = texts();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_THAT(first[0], ::testing::StartsWith(R"({"items":[{)"));
    // The icon bytes go out base64-encoded: 1, 2, 3 becomes AQID.
    EXPECT_EQ(first[1], R"({"bundle":"org.editor","png":"AQID","t":"icon"})");

    // The list again: no icon twice; the one that has an icon by now comes along.
    apps->appIcons[20] = Bytes{9};
    receive(R"({"t":"apps"})");
    auto second = texts();
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0], first[0]);
    EXPECT_EQ(second[1], R"({"bundle":"org.files","png":"CQ==","t":"icon"})");
    receive(R"({"t":"apps"})");
    // Both icons are already sent, so only the list comes back.
    EXPECT_EQ(texts().size(), 1u);

    // Asking for an icon already sent gets no reply.
    receive(R"({"t":"geticon","bundle":"org.editor"})");
    EXPECT_THAT(texts(), IsEmpty());
    // The session records each bundle once, in the order its icon went out.
    EXPECT_THAT(session->controlSide().sentIcons(), ElementsAre("org.editor", "org.files"));
}

TEST_F(SessionControlTest, AppActionsRefreshTheListLaterEvenWhenTheSessionHasEnded) {
    struct Case {
        const char* command;
        MainQueue::Duration delay;
    };
    for (const Case& c : {Case{R"({"t":"app","a":"hide","pid":10})", 400ms}, Case{R"({"t":"app","a":"quit","pid":10})", 1000ms},
                          Case{R"({"t":"app","a":"forcequit","pid":10})", 1000ms},
                          Case{R"({"t":"launch","bundle":"org.editor"})", 1000ms}}) {
        SCOPED_TRACE(c.command);
        Harness fixture;
        fixture.apps->apps = {app(10, "Editor", "org.editor")};
        fixture.apps->actionsTakeEffect = false;
        fixture.open();
        fixture.texts();
        fixture.receive(c.command);
        // Nothing is sent one millisecond before the delay; the refreshed list arrives exactly at
        // it.
        fixture.queue.advance(c.delay - 1ms);
        EXPECT_THAT(fixture.texts(), IsEmpty());
        fixture.queue.advance(1ms);
        EXPECT_EQ(fixture.texts().size(), 1u);
        // The refresh runs for an ended session, and does nothing for one that is gone.
        fixture.receive(c.command);
        fixture.session->close();
        fixture.queue.advance(c.delay);
        // Four texts: the two from the opening, the first refresh, and the refresh that ran after
        // close.
        EXPECT_EQ(fixture.control->sentTexts().size(), 4u);
        fixture.receive(c.command);  // ignored: the session has ended
        fixture.session.reset();
        fixture.queue.advance(2s);
        // Once the session is released, nothing more reaches the channel.
        EXPECT_EQ(fixture.control->sentTexts().size(), 4u);
    }
}

TEST_F(SessionControlTest, ClipboardTextIsSetPastedOnRequestAndNeverEchoed) {
    open();
    texts();
    receive(R"({"t":"clipsync","on":true})");
    receive(R"({"t":"clip","s":"from the phone"})");
    EXPECT_THAT(pasteboard->writes, ElementsAre("from the phone"));
    // A plain clip only sets the pasteboard; no key is posted.
    EXPECT_THAT(poster->events, IsEmpty());

    receive(R"({"t":"clip","s":"paste me","paste":true})");
    EXPECT_THAT(pasteboard->writes, ElementsAre("from the phone", "paste me"));
    const auto keys = poster->only<KeyEvent>();
    ASSERT_EQ(keys.size(), 2u);
    const std::uint16_t vCode = 9;
    EXPECT_EQ(keys[0].code, vCode);
    EXPECT_TRUE(keys[0].down);
    // The key goes down with Command held, then comes up.
    EXPECT_NE(keys[0].flags & flagBit(Modifier::cmd), 0u);
    EXPECT_FALSE(keys[1].down);

    // Polls after the phone's writes find nothing new; a copy on the computer goes out.
    queue.advance(ClipboardBridge::pollInterval * 2);
    // Two poll intervals after the phone's writes nothing comes back, so the bridge does not count
    // its own writes as new copies.
    EXPECT_THAT(texts(), IsEmpty());
    pasteboard->copyText("from the computer");
    queue.advance(ClipboardBridge::pollInterval);
    EXPECT_THAT(texts(), ElementsAre(R"({"s":"from the computer","t":"clip"})"));

    // The end of the session stops mirroring.
    session->close();
    pasteboard->copyText("later");
    queue.advance(ClipboardBridge::pollInterval * 2);
    // After close, a later copy is no longer sent to the phone.
    EXPECT_THAT(texts(), IsEmpty());
}

TEST_F(SessionControlTest, AudioAndLocalCursorSwitchTheCapture) {
    open();
    texts();
    receive(R"({"t":"audio","on":true})");
    receive(R"({"t":"audio","on":false})");
    EXPECT_THAT(capturer->capturesAudio, ElementsAre(true, false));
    // The flag follows the last audio command.
    EXPECT_FALSE(session->controlSide().audioWanted());
    EXPECT_THAT(logsWith("system audio"), ElementsAre("system audio on", "system audio off"));

    // A report even though the pointer did not move.
    queue.advance(1s);
    receive(R"({"t":"localcursor","on":true})");
    // Turning the local cursor on hides the cursor in the capture and sends a cursor report;
    // turning it off shows the cursor again and sends another report.
    EXPECT_THAT(capturer->showsCursor, ElementsAre(false));
    EXPECT_THAT(texts(), ElementsAre(R"({"t":"cursor","x":0.0,"y":0.0})"));
    queue.advance(1s);
    receive(R"({"t":"localcursor","on":false})");
    EXPECT_THAT(capturer->showsCursor, ElementsAre(false, true));
    EXPECT_EQ(texts().size(), 1u);
}

TEST_F(SessionControlTest, RelativeMovesReportTheCursorAtMostEvery33Milliseconds) {
    open();
    texts();
    queue.advance(1s);
    // The first report goes out at once because the last one was sent over 33 ms ago, at the
    // opening.
    receive(R"({"t":"rmove","dx":144,"dy":0})");  // sent at once
    queue.advance(5ms);
    receive(R"({"t":"rmove","dx":144,"dy":0})");  // deferred
    queue.advance(5ms);
    receive(R"({"t":"rmove","dx":144,"dy":0})");  // folded into the deferred one
    EXPECT_EQ(texts().size(), 1u);
    // A report is held back until 33 ms have passed since the last one.
    EXPECT_TRUE(session->controlSide().cursorReportPending());
    queue.advance(22ms);
    EXPECT_THAT(texts(), IsEmpty());
    queue.advance(1ms);  // 33 ms after the first report, with the position of then
    // Three moves of 144 pixels from 0 give 432, divided by the width minus one, 1439, just as
    // 719.5 gave 0.5 at the opening.
    const double x = 432.0 / 1439.0;
    EXPECT_THAT(texts(), ElementsAre(nlohmann::json{{"t", "cursor"}, {"x", x}, {"y", 0.0}}.dump()));
    EXPECT_FALSE(session->controlSide().cursorReportPending());
    queue.advance(1s);
    // With no new moves, no further report follows.
    EXPECT_THAT(texts(), IsEmpty());
}

TEST_F(SessionControlTest, SwipeEndsRepeatUntilTheNextBeginAndFallBackToDesktopKeys) {
    open();
    receive(R"({"t":"swipe","phase":"end","axis":"h","p":0.6,"v":-0.5})");
    EXPECT_EQ(dockSwipe->steps.size(), 1u);
    // An end that has no begin before it reaches the dock swipe as a single cancelled step.
    EXPECT_EQ(dockSwipe->steps[0].phase, DockSwipe::Phase::cancelled);
    queue.advance(100ms);
    receive(R"({"t":"swipe","phase":"begin","axis":"h","p":0})");
    queue.advance(1s);
    EXPECT_EQ(dockSwipe->steps.size(), 2u);  // the end and the begin; no repeats

    // Without gestures: Control-Alt-Left for a sideways swipe on this desktop.
    dockSwipe->available = false;
    receive(R"({"t":"swipe","phase":"end","axis":"h","p":0.4,"v":0})");
    const auto keys = poster->only<KeyEvent>();
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0].code, 123);
    // Both modifiers come from desktopSwitchModifiers set in the harness.
    EXPECT_EQ(keys[0].flags & (flagBit(Modifier::ctrl) | flagBit(Modifier::alt)),
              flagBit(Modifier::ctrl) | flagBit(Modifier::alt));
}

TEST_F(SessionControlTest, AClosedChannelReleasesButtonsAndTheSessionGoesOn) {
    open();
    receive(R"({"t":"down","b":"left","x":0.5,"y":0.5})");
    ASSERT_TRUE(poster->events.size() >= 1);
    const auto before = poster->only<MouseEvent>().size();
    control->changeState(DataChannelState::closed);
    queue.runPending();
    const auto mouse = poster->only<MouseEvent>();
    // Closing only the control channel adds exactly one leftUp for the held button; the session,
    // the capture and the audio channel carry on.
    ASSERT_EQ(mouse.size(), before + 1);
    EXPECT_EQ(mouse.back().type, MouseEventType::leftUp);
    EXPECT_FALSE(session->ended());
    EXPECT_EQ(capturer->stopCount, 0);
    EXPECT_EQ(peer->channel("audio")->closeCount(), 0);
}

TEST_F(SessionControlTest, CloseReleasesHeldButtonsAfterTheAudioChannel) {
    open();
    receive(R"({"t":"down","b":"right"})");
    session->close();
    const auto mouse = poster->only<MouseEvent>();
    ASSERT_FALSE(mouse.empty());
    // Closing the session releases the held right button, so the last mouse event is rightUp.
    EXPECT_EQ(mouse.back().type, MouseEventType::rightUp);
}

TEST_F(SessionControlTest, DictationAudioKeepsItsPlaceAmongCommandsAndOutlivesTheSessionEnd) {
    open();
    texts();
    // Start, audio and end are all queued before runPending, so the session must handle them in
    // the order they arrived for the 9601 bytes to land in the u1 recording.
    control->receiveText(R"({"t":"dictate","phase":"start","id":"u1"})");
    control->receiveBinary(Bytes(9601, 1));
    control->receiveText(R"({"t":"dictate","phase":"end","id":"u1","cleanup":false})");
    queue.runPending();
    ASSERT_EQ(dictation->transcribes.size(), 1u);
    EXPECT_EQ(dictation->transcribes[0].pcm.size(), 9601u);
    EXPECT_EQ(dictation->warmUps, 2);  // the channel's opening and the start
    // Like the real service, the completion is let go once called (it holds the job).
    auto done = std::move(dictation->transcribes[0].done);
    dictation->transcribes.clear();
    // Calling the completion with the text produces the transcribing and done messages and types
    // the text through the injector.
    done(std::string("merhaba"));
    queue.runPending();
    EXPECT_THAT(texts(), ElementsAre(R"({"id":"u1","stage":"transcribing","t":"dictation"})",
                                     R"({"id":"u1","stage":"done","t":"dictation","text":"merhaba"})"));
    EXPECT_FALSE(poster->only<KeyEvent>().empty());  // typed through the injector

    // After the end commands are ignored, but audio still reaches the recording.
    receive(R"({"t":"dictate","phase":"start","id":"u2"})");
    // The session ends while recording u2 is still open.
    session->close();
    const auto keysBefore = poster->only<KeyEvent>().size();
    control->receiveBinary(Bytes(100, 1));
    receive(R"({"t":"text","s":"ignored"})");
    EXPECT_EQ(poster->only<KeyEvent>().size(), keysBefore);
    EXPECT_EQ(session->controlSide().dictationFlow()->buffer().activeID(), "u2");
    // After close, the text command posts no keys, yet the 100 bytes of audio still reach the u2
    // buffer and nothing is sent to the phone.
    EXPECT_EQ(session->controlSide().dictationFlow()->buffer().pcm().size(), 100u);
    EXPECT_THAT(texts(), IsEmpty());
}

}  // namespace
