/*
 * Component tests that drive one PeerSession through fake peer connection, capturer and audio
 * encoder objects on a manually pumped main queue and virtual clock. The PeerSessionTest fixture
 * builds the session through factory lambdas that keep each fake in a field. Tests then finish the
 * fakes' pending operations by hand and call queue.runPending() or queue.advance() so the
 * session's queued continuations run. Every log line, outgoing message and end reason is recorded
 * into one ordered `events` list, so tests can check both content and order. VideoRateTest adds a
 * once-a-second stats poll to exercise the video rate controller.
 */
#include "RemoteAgentCore/Log.h"
#include "RemoteAgentCore/SignalMessage.h"
#include "platform/ManualMainQueue.h"
#include "session/PeerSession.h"
#include "session/fake/FakePeerConnection.h"
#include "session/fake/FakeSessionAudioEncoder.h"
#include "session/fake/FakeSessionCapturer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

using namespace Kovra;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Wraps an SDP string as an answer signal, as the viewer side would deliver it through handle().
SignalMessage answer(std::string sdp) {
    return SignalMessage{SignalMessage::Answer{std::move(sdp)}};
}

// Builds a remote ICE candidate signal; `mid` may be absent, which the session must carry through
// as nullopt rather than an empty string.
SignalMessage ice(std::string candidate, std::optional<std::string> mid, int index) {
    return SignalMessage{SignalMessage::Ice{std::move(candidate), std::move(mid), index}};
}

// One session on fakes and the virtual clock. `events` interleaves log lines ("log: …"),
// messages to the server ("send: …") and end reasons ("ended: …") in the order they happened.
struct PeerSessionTest : ::testing::Test {
    // Nothing runs on its own: queued continuations and timers fire only inside runPending() or
    // advance(), which is what lets tests observe states in between.
    ManualMainQueue queue;
    std::vector<std::string> events;
    // Raw outgoing messages in send order, kept apart from `events` so byes() and size checks need
    // no prefix stripping.
    std::vector<std::string> sent;
    // The SDP strings handed to the signing callback, which shows what the session asked to be
    // signed before it sent anything.
    std::vector<std::string> offersEncoded;
    std::vector<std::string> ended;
    // Replaced on every create(), so a test that calls create() again sees only the newest fakes.
    std::shared_ptr<FakePeerConnection> peer;
    std::shared_ptr<FakeSessionCapturer> capturer;
    std::shared_ptr<FakeSessionAudioEncoder> audio;
    std::shared_ptr<PeerSession> session;
    // Copied into each new fake peer before the session uses it; nullopt stands for a connection
    // with no video transceiver.
    std::optional<std::vector<RtpCodec>> senderCodecs = std::vector<RtpCodec>{{"H264", "h264"}};
    // Read only when create() builds the Environment, so it must be set before create(), offered()
    // or answered().
    bool adaptVideoRate = true;
    // Holds whatever sink was installed before the fixture, so the destructor can put it back.
    LogSink previousSink;

    PeerSessionTest() {
        // Drops everything up to and including the first space, then one trailing newline. A line
        // with no space is kept whole, because npos + 1 wraps to 0.
        previousSink = setLogSink([this](const std::string& line) {
            std::string message = line.substr(line.find(' ') + 1);
            if (!message.empty() && message.back() == '\n') message.pop_back();
            events.push_back("log: " + message);
        });
    }
    ~PeerSessionTest() override { setLogSink(previousSink); }

    // Passing iceServers replaces the default built from `stunHost`; nullopt keeps the default.
    void create(std::optional<std::vector<IceServer>> iceServers = std::nullopt) {
        session = PeerSession::create(
            PeerSession::Environment{
                .queue = queue,
                .makePeer =
                    [this](const PeerConnectionConfig& config) {
                        // makePeer must run before makeCapturer, because the capturer lambda
                        // dereferences `peer` to share its journal.
                        peer = std::make_shared<FakePeerConnection>(config);
                        peer->senderCodecs = senderCodecs;
                        return peer;
                    },
                .makeCapturer =
                    [this](std::shared_ptr<VideoSink> sink) {
                        capturer = std::make_shared<FakeSessionCapturer>(std::move(sink));
                        // Capture start and stop then land in the same journal as the peer calls,
                        // so tests can compare their order.
                        capturer->journal = &peer->journal;
                        return capturer;
                    },
                .makeAudio =
                    [this] {
                        audio = std::make_shared<FakeSessionAudioEncoder>();
                        return audio;
                    },
                .stunHost = "stun.example.net",
                .iceServers = std::move(iceServers),
                .adaptVideoRate = adaptVideoRate,
            },
            [this](const std::string& message) {
                // The sender callback stands for the signalling server; each message is kept both
                // raw and as an ordered event.
                sent.push_back(message);
                events.push_back("send: " + message);
            },
            [this](const std::string& sdp) {
                offersEncoded.push_back(sdp);
                // Standing in for signing: the prefix makes it visible in `sent` that only encoded
                // offers go out.
                return "signed " + sdp;
            });
        session->onEnded = [this](const std::string& reason) {
            ended.push_back(reason);
            events.push_back("ended: " + reason);
        };
    }

    // Created, started, capture running, offer created, set and sent.
    void offered(const std::string& sdp = "offer-sdp") {
        // A fatal ASSERT inside this helper returns only from the helper, not from the calling
        // test.
        create();
        session->start();
        capturer->completeStart();
        queue.runPending();
        ASSERT_EQ(peer->offerRequests.size(), 1u);
        // The offer and the local description are each finished with a queue run after them,
        // because the session acts on their completions only from the main queue.
        peer->completeOffer(sdp, std::nullopt);
        queue.runPending();
        ASSERT_EQ(peer->localDescriptions.size(), 1u);
        peer->completeLocalDescription(std::nullopt);
        queue.runPending();
    }

    // Builds on offered() and applies a successful answer, leaving the session answered with its
    // answer timer no longer able to end it.
    void answered() {
        offered();
        session->handle(answer("answer-sdp"));
        peer->completeRemoteDescription(std::nullopt);
        queue.runPending();
        ASSERT_TRUE(session->answered());
    }

    // Goodbyes are recognised by their JSON type field, whatever reason they carry.
    std::vector<std::string> byes() const {
        std::vector<std::string> out;
        for (const auto& message : sent)
            if (message.find("\"type\":\"bye\"") != std::string::npos) out.push_back(message);
        return out;
    }

    // Strips the "log: " prefix (5 characters) so tests can compare bare log text.
    std::vector<std::string> logs() const {
        std::vector<std::string> out;
        for (const auto& event : events)
            if (event.starts_with("log: ")) out.push_back(event.substr(5));
        return out;
    }

    std::vector<std::string> addedCandidateLines() const {
        std::vector<std::string> out;
        // Only the candidate lines, in the order the session added them to the peer.
        for (const auto& call : peer->addedCandidates) out.push_back(call.candidate.candidate);
        return out;
    }

    std::ptrdiff_t indexOf(const std::string& event) const {
        auto it = std::find(events.begin(), events.end(), event);
        // Returns -1 when the event never happened, so order checks compare positions in `events`.
        return it == events.end() ? -1 : it - events.begin();
    }
};

TEST_F(PeerSessionTest, IceServersFromTheServerReplaceTheStunHost) {
    const std::vector<IceServer> servers = {
        {{"stun:s.example.net:3478"}, std::nullopt, std::nullopt},
        {{"turn:t.example.net:3478?transport=udp"}, "1800086400:abc", "secret"},
    };
    // The non-empty list and the empty list both replace the STUN default, so an empty list from
    // the server leaves the connection with no ICE servers at all.
    for (const auto& given : {servers, std::vector<IceServer>{}}) {
        // Each create() builds a fresh session and peer, so each pass checks only its own
        // configuration.
        create(given);
        EXPECT_EQ(peer->config.iceServers, given);
    }
}

TEST_F(PeerSessionTest, CreationBuildsTheConnectionInOrderAndStartsNothing) {
    create();
    // The bare `stunHost` becomes a stun: URL with port 3478 and no credentials.
    EXPECT_EQ(peer->config.iceServers, (std::vector<IceServer>{{{"stun:stun.example.net:3478"}, std::nullopt, std::nullopt}}));
    EXPECT_TRUE(peer->config.gatherContinually);
    EXPECT_EQ(peer->config.videoTrackId, "screen");
    EXPECT_EQ(peer->config.videoStreamIds, std::vector<std::string>{"screen"});
    EXPECT_EQ(peer->config.maxBitrate, 6'000'000);
    EXPECT_EQ(peer->config.maxFramerate, 60);
    EXPECT_TRUE(peer->config.maintainResolution);
    EXPECT_TRUE(peer->config.screencast);

    // Video sender and its codecs first, then "control", then "audio"; sound wired last.
    EXPECT_THAT(peer->journal, ElementsAre("videoSenderCodecs", "setVideoCodecPreferences", "dataChannel control",
                                           "dataChannel audio", "set onAudio"));
    // The control channel is ordered with unlimited retransmits; the audio channel is unordered
    // with no retransmits, so late sound is dropped rather than resent.
    auto control = peer->channel("control");
    auto audioChannel = peer->channel("audio");
    ASSERT_TRUE(control && audioChannel);
    EXPECT_TRUE(control->init().ordered);
    EXPECT_FALSE(control->init().maxRetransmits);
    EXPECT_FALSE(audioChannel->init().ordered);
    EXPECT_EQ(audioChannel->init().maxRetransmits, 0);
    EXPECT_EQ(session->control(), control);
    EXPECT_EQ(session->audioChannel(), audioChannel);
    // The capturer feeds the very sink the peer connection exposes, so frames reach the video
    // sender directly.
    EXPECT_EQ(capturer->sink, peer->sink);

    // Creation alone starts no capture, queues no work and sends nothing; start() is what begins
    // the session.
    EXPECT_THAT(capturer->startRequests, IsEmpty());
    EXPECT_EQ(queue.pendingCount(), 0u);
    EXPECT_THAT(sent, IsEmpty());
    EXPECT_FALSE(session->answered());
    EXPECT_FALSE(session->ended());

    // Captured sound goes to the encoder.
    capturer->onAudio(PcmChunk{{48000, 2}, {1, 2, 3, 4}});
    EXPECT_EQ(audio->encoded.size(), 1u);
}

// One codec-ordering scenario: the sender's capability names, the expected preference order, and
// the single log line it must produce.
struct CodecCase {
    std::vector<std::string> capabilities;
    std::vector<std::string> preferred;
    std::string logLine;
};

// Only names spelled exactly "H264" move to the front, in their original order, and everything
// else keeps its relative order. The log line names just the first three entries: for VP8, H264,
// rtx, H264, VP9, red it reads "H264, H264, VP8".
TEST_F(PeerSessionTest, CodecPreferencePutsEveryH264FirstAndKeepsTheRest) {
    const std::vector<CodecCase> cases = {
        {{"VP8", "H264", "rtx", "H264", "VP9", "red"}, {"H264", "H264", "VP8", "rtx", "VP9", "red"},
         "codec preference: H264, H264, VP8"},
        {{"VP8", "VP9", "rtx", "AV1"}, {"VP8", "VP9", "rtx", "AV1"}, "codec preference: VP8, VP9, rtx"},
        {{"h264", "H264"}, {"H264", "h264"}, "codec preference: H264, h264"},
        {{"H264"}, {"H264"}, "codec preference: H264"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logLine);
        // The fixture is reused across cases, so the log and the codec list are reset before each
        // new session is created.
        events.clear();
        senderCodecs = std::vector<RtpCodec>{};
        for (std::size_t i = 0; i < c.capabilities.size(); ++i)
            senderCodecs->push_back({c.capabilities[i], std::to_string(i)});
        create();
        ASSERT_TRUE(peer->codecPreferences);
        std::vector<std::string> names;
        for (const auto& codec : *peer->codecPreferences) names.push_back(codec.name);
        EXPECT_EQ(names, c.preferred);
        // Entries travel whole: the backend's details stay with their codec.
        for (const auto& codec : *peer->codecPreferences)
            EXPECT_EQ(c.capabilities[std::stoul(codec.details)], codec.name);
        EXPECT_THAT(logs(), ElementsAre(c.logLine));
    }
}

TEST_F(PeerSessionTest, WithoutAVideoTransceiverTheCodecStepDoesNothing) {
    // nullopt stands for a connection with no video transceiver: no preferences are set and
    // nothing is logged.
    senderCodecs = std::nullopt;
    create();
    EXPECT_FALSE(peer->codecPreferences);
    EXPECT_THAT(logs(), IsEmpty());
}

TEST_F(PeerSessionTest, CaptureStartsFirstThenTheOfferIsSignedAndSentOnce) {
    create();
    session->start();
    // With capture not yet started, the queue run must not produce an offer; the offer waits for
    // the capturer to report a successful start.
    queue.runPending();
    EXPECT_EQ(capturer->startRequests.size(), 1u);
    EXPECT_THAT(peer->offerRequests, IsEmpty());

    capturer->completeStart();
    queue.runPending();
    ASSERT_EQ(peer->offerRequests.size(), 1u);
    peer->completeOffer("v=0 offer", std::nullopt);
    queue.runPending();
    ASSERT_EQ(peer->localDescriptions.size(), 1u);
    EXPECT_EQ(peer->localDescriptions[0].type, SdpType::offer);
    EXPECT_EQ(peer->localDescriptions[0].sdp, "v=0 offer");
    // The offer has been created but not yet applied as the local description, so nothing may be
    // signed or sent yet.
    EXPECT_THAT(sent, IsEmpty());  // only what was set goes out

    peer->completeLocalDescription(std::nullopt);
    queue.runPending();
    EXPECT_THAT(offersEncoded, ElementsAre("v=0 offer"));
    EXPECT_THAT(sent, ElementsAre("signed v=0 offer"));

    auto start = std::find(peer->journal.begin(), peer->journal.end(), "start capture");
    auto offer = std::find(peer->journal.begin(), peer->journal.end(), "createOffer");
    // Journal iterators compare by position, so this checks that capture started before the offer
    // was requested.
    EXPECT_LT(start, offer);
    EXPECT_THAT(ended, IsEmpty());
}

TEST_F(PeerSessionTest, LocalCandidatesGoOutAsTheyComeWithOrWithoutMid) {
    offered();
    peer->emitCandidate({"candidate:1 1 UDP 1 10.0.0.1 5000 typ host", "video0", 0});
    peer->emitCandidate({"candidate:2 1 UDP 1 10.0.0.1 5001 typ host", std::nullopt, 1});
    queue.runPending();
    // The answer arrives after the first two candidates, showing that local candidates are sent
    // without waiting for it.
    session->handle(answer("answer"));
    peer->completeRemoteDescription(std::nullopt);
    queue.runPending();
    // close() does not stop local candidate relay while the session object still exists: candidate
    // 3 is still sent.
    session->close();
    peer->emitCandidate({"candidate:3 1 UDP 1 10.0.0.1 5002 typ host", "video0", 0});
    queue.runPending();
    EXPECT_THAT(sent, ElementsAre("signed offer-sdp",
                                  SignalMessage::iceCandidate("candidate:1 1 UDP 1 10.0.0.1 5000 typ host", "video0", 0),
                                  SignalMessage::iceCandidate("candidate:2 1 UDP 1 10.0.0.1 5001 typ host", std::nullopt, 1),
                                  SignalMessage::iceCandidate("candidate:3 1 UDP 1 10.0.0.1 5002 typ host", "video0", 0)));

    // A session that is gone sends nothing more.
    peer->emitCandidate({"candidate:4 1 UDP 1 10.0.0.1 5003 typ host", "video0", 0});
    // Candidate 4's delivery is still queued when the session is destroyed, and running it
    // afterwards sends nothing.
    session.reset();
    queue.runPending();
    EXPECT_EQ(sent.size(), 4u);
}

TEST_F(PeerSessionTest, RemoteCandidatesWaitForTheAnswerThenGoInArrivalOrder) {
    offered();
    session->handle(ice("candidate:a", "video0", 0));
    session->handle(ice("candidate:b", std::nullopt, 1));
    // Candidates a and b arrived before the answer and are queued rather than added to the peer.
    session->handle(answer("v=0\r\na=fmtp:96 profile-level-id=42e01f\r\n"));
    // While the answer is being applied, candidates still wait.
    session->handle(ice("candidate:c", "video0", 0));
    EXPECT_THAT(peer->addedCandidates, IsEmpty());
    // Three are pending: a, b and c, which arrived while the remote description was still being
    // applied.
    EXPECT_EQ(session->pendingCandidates().size(), 3u);

    ASSERT_EQ(peer->remoteDescriptions.size(), 1u);
    EXPECT_EQ(peer->remoteDescriptions[0].type, SdpType::answer);
    // The answer is rewritten before it is applied: profile-level-id 42e01f becomes 42e034; the
    // rest of the SDP is kept as is.
    EXPECT_EQ(peer->remoteDescriptions[0].sdp, "v=0\r\na=fmtp:96 profile-level-id=42e034\r\n");
    peer->completeRemoteDescription(std::nullopt);
    queue.runPending();
    EXPECT_TRUE(session->answered());
    EXPECT_THAT(addedCandidateLines(), ElementsAre("candidate:a", "candidate:b", "candidate:c"));
    // A missing mid stays nullopt all the way into the peer's candidate.
    EXPECT_EQ(peer->addedCandidates[1].candidate, (IceCandidate{"candidate:b", std::nullopt, 1}));
    EXPECT_THAT(session->pendingCandidates(), IsEmpty());

    // Once answered, a candidate is added straight away, with no queue run in between.
    session->handle(ice("candidate:d", "video0", 0));
    EXPECT_THAT(addedCandidateLines(), ElementsAre("candidate:a", "candidate:b", "candidate:c", "candidate:d"));

    // A refused candidate is logged and changes nothing else.
    peer->completeCandidate(3, std::string("bad candidate"));
    queue.runPending();
    EXPECT_THAT(logs(), ::testing::Contains("add ice failed: bad candidate"));
    EXPECT_FALSE(session->ended());
    EXPECT_THAT(byes(), IsEmpty());
}

TEST_F(PeerSessionTest, AFailedAnswerEndsWithBadAnswerAndQueuedCandidatesAreNeverAdded) {
    offered();
    session->handle(ice("candidate:a", "video0", 0));
    session->handle(answer("garbage"));
    // The answer is refused, so the session ends; the queued candidate is dropped rather than
    // added to a connection with no remote description.
    peer->completeRemoteDescription(std::string("malformed session description"));
    queue.runPending();
    EXPECT_THAT(peer->addedCandidates, IsEmpty());
    EXPECT_FALSE(session->answered());
    EXPECT_TRUE(session->ended());
    EXPECT_THAT(byes(), ElementsAre(SignalMessage::goodbye("bad_answer")));
    EXPECT_EQ(ended.front(), "bad_answer");
    // The failure is logged before the goodbye goes out.
    EXPECT_LT(indexOf("log: set answer failed: malformed session description"),
              indexOf("send: " + SignalMessage::goodbye("bad_answer")));
}

TEST_F(PeerSessionTest, NoAnswerWithinThirtySecondsEndsTheSession) {
    offered();
    // The limit is exactly 30 seconds, counted from start(): 29.999 s leaves the session running
    // and the next millisecond ends it.
    queue.advance(30s - 1ms);
    EXPECT_FALSE(session->ended());
    queue.advance(1ms);
    EXPECT_TRUE(session->ended());
    EXPECT_THAT(byes(), ElementsAre(SignalMessage::goodbye("answer_timeout")));
    EXPECT_EQ(ended.front(), "answer_timeout");
    // Ending tears things down: capture stops once and the peer connection is closed.
    EXPECT_EQ(capturer->stopCount, 1);
    EXPECT_TRUE(peer->closed);

    // The late answer cannot be applied any more: one log line, no second goodbye.
    events.clear();
    session->handle(answer("late"));
    queue.runPending();
    // The closed fake refuses the late answer with its own error text, and the session only logs
    // it; there is no second teardown.
    EXPECT_THAT(logs(), ElementsAre(std::string("set answer failed: ") + FakePeerConnection::closedError));
    EXPECT_EQ(byes().size(), 1u);
}

TEST_F(PeerSessionTest, TheAnswerCheckFindsNothingToDoOnceAnswered) {
    answered();
    // The timer still fires after 30 s, but an answered session makes it do nothing.
    queue.advance(31s);
    EXPECT_FALSE(session->ended());
    EXPECT_THAT(byes(), IsEmpty());
    EXPECT_THAT(ended, IsEmpty());
}

TEST_F(PeerSessionTest, TheAnswerCheckCountsFromStartEvenWhileCaptureIsStarting) {
    create();
    session->start();
    // The timer runs from start(), so a capturer that never reports back still ends the session at
    // 30 s.
    queue.advance(30s);
    EXPECT_THAT(byes(), ElementsAre(SignalMessage::goodbye("answer_timeout")));
    // Capture answering afterwards creates no offer.
    capturer->completeStart();
    queue.runPending();
    EXPECT_THAT(peer->offerRequests, IsEmpty());
}

// Each way a session ends on its own: its log line first, then exactly one goodbye (none for
// "closed"), then onEnded with the reason.
struct EndCase {
    std::string reason;
    std::string logLine;
    std::function<void(PeerSessionTest&)> cause;
};

TEST_F(PeerSessionTest, EveryEndReasonLogsFirstAndSaysGoodbyeOnce) {
    const std::vector<EndCase> cases = {
        {"capture_failed", "capture failed: cannot open display :97",
         [](PeerSessionTest& t) {
             t.create();
             t.session->start();
             t.capturer->completeStart(std::string("cannot open display :97"));
         }},
        {"offer_failed", "offer failed: ?",
         [](PeerSessionTest& t) {
             t.create();
             t.session->start();
             t.capturer->completeStart();
             t.queue.runPending();
             // An offer with neither SDP nor error text is logged with "?" in place of the reason.
             t.peer->completeOffer(std::nullopt, std::nullopt);
         }},
        {"offer_failed", "offer failed: encoder missing",
         [](PeerSessionTest& t) {
             t.create();
             t.session->start();
             t.capturer->completeStart();
             t.queue.runPending();
             t.peer->completeOffer(std::nullopt, std::string("encoder missing"));
         }},
        {"offer_failed", "set offer failed: wrong state",
         [](PeerSessionTest& t) {
             t.create();
             t.session->start();
             t.capturer->completeStart();
             t.queue.runPending();
             t.peer->completeOffer("sdp", std::nullopt);
             t.queue.runPending();
             // A refused local description counts as offer_failed, the same reason as a failed
             // offer.
             t.peer->completeLocalDescription(std::string("wrong state"));
         }},
        {"answer_timeout", "",
         [](PeerSessionTest& t) {
             t.offered();
             t.queue.advance(30s);
         }},
        {"bad_answer", "set answer failed: no matching m-line",
         [](PeerSessionTest& t) {
             t.offered();
             t.session->handle(answer("x"));
             t.peer->completeRemoteDescription(std::string("no matching m-line"));
         }},
        {"ice_failed", "ice state: 4",
         [](PeerSessionTest& t) {
             t.answered();
             t.peer->emitIceState(IceConnectionState::failed);
         }},
        {"closed", "ice state: 6",
         [](PeerSessionTest& t) {
             t.answered();
             t.peer->emitIceState(IceConnectionState::closed);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason + " / " + c.logLine);
        // The fixture is reused: the recorders are cleared and each cause() builds its own session
        // through create(), offered() or answered().
        events.clear();
        sent.clear();
        ended.clear();
        c.cause(*this);
        // One last queue run delivers whatever the cause left pending, such as the capture or
        // offer completion.
        queue.runPending();
        ASSERT_FALSE(ended.empty());
        EXPECT_EQ(ended.front(), c.reason);
        const auto endedAt = indexOf("ended: " + c.reason);
        // "closed" only reports to onEnded: no goodbye is sent and the session does not tear
        // itself down.
        if (c.reason == "closed") {
            EXPECT_THAT(byes(), IsEmpty());
            EXPECT_FALSE(session->ended());  // no teardown either
        } else {
            EXPECT_THAT(byes(), ElementsAre(SignalMessage::goodbye(c.reason)));
            EXPECT_TRUE(session->ended());
            EXPECT_LT(indexOf("send: " + SignalMessage::goodbye(c.reason)), endedAt);
        }
        // An empty log line means there is no log position to check.
        if (!c.logLine.empty()) {
            const auto loggedAt = indexOf("log: " + c.logLine);
            ASSERT_GE(loggedAt, 0);
            EXPECT_LT(loggedAt, endedAt);
        }

        // Whatever fails afterwards only writes its log line.
        peer->emitIceState(IceConnectionState::failed);
        queue.advance(31s);
        EXPECT_LE(byes().size(), 1u);
    }
}

TEST_F(PeerSessionTest, CloseTearsDownInOrderOnceAndReportsClosedWithoutGoodbye) {
    answered();
    peer->journal.clear();
    session->close();
    // The second close() must change nothing: the journal, checked next, holds each teardown step
    // exactly once.
    session->close();
    // Teardown runs in this order: detach the audio callback, close the audio channel, stop
    // capture, close control, then close the connection.
    EXPECT_THAT(peer->journal, ElementsAre("clear onAudio", "close audio", "stop capture", "close control", "close"));
    EXPECT_TRUE(session->ended());
    EXPECT_THAT(byes(), IsEmpty());
    EXPECT_THAT(ended, IsEmpty());  // close itself tells nobody

    // The connection then reports "closed", which reaches onEnded while the session lives.
    queue.runPending();
    EXPECT_THAT(ended, ElementsAre("closed"));
    EXPECT_THAT(logs(), ::testing::Contains("ice state: 6"));
    EXPECT_THAT(byes(), IsEmpty());
}

TEST_F(PeerSessionTest, AClosedReportAfterAnEndStillReachesOnEndedUnlessTheSessionIsGone) {
    answered();
    // Closing the connection on ice_failed makes the fake report "closed" too, which arrives as a
    // second onEnded call.
    peer->emitIceState(IceConnectionState::failed);
    queue.runPending();
    // fail closed the connection, which reported "closed" in turn.
    EXPECT_THAT(ended, ElementsAre("ice_failed", "closed"));
    EXPECT_THAT(byes(), ElementsAre(SignalMessage::goodbye("ice_failed")));

    ended.clear();
    peer->emitIceState(IceConnectionState::closed);
    // The report is queued before the session is destroyed; delivering it afterwards must not call
    // onEnded.
    session.reset();  // the slot let go before the report arrived
    queue.runPending();
    EXPECT_THAT(ended, IsEmpty());
}

TEST_F(PeerSessionTest, IceStatesAreLoggedAndOnlyFailedAndClosedEndAnything) {
    answered();
    events.clear();
    // None of these states ends the session; connected also writes a "peer-to-peer connection
    // established" line after its state line.
    for (auto state : {IceConnectionState::new_, IceConnectionState::checking, IceConnectionState::connected,
                       IceConnectionState::completed, IceConnectionState::disconnected})
        peer->emitIceState(state);
    queue.runPending();
    EXPECT_THAT(logs(), ElementsAre("ice state: 0", "ice state: 1", "ice state: 2", "peer-to-peer connection established",
                                    "ice state: 3", "ice state: 5"));
    EXPECT_FALSE(session->ended());
    EXPECT_THAT(ended, IsEmpty());
}

TEST_F(PeerSessionTest, ByeAndViewerJoinedChangeNothing) {
    offered();
    // Snapshots of the journal and outgoing messages; both signals must leave them unchanged.
    const auto journal = peer->journal;
    const auto sentBefore = sent;
    session->handle(SignalMessage{SignalMessage::Bye{"mac_closed"}});
    session->handle(SignalMessage{SignalMessage::ViewerJoined{}});
    queue.runPending();
    EXPECT_EQ(peer->journal, journal);
    EXPECT_EQ(sent, sentBefore);
    EXPECT_FALSE(session->ended());
}

TEST_F(PeerSessionTest, CaptureAnsweringAfterTheEndOnlyLogs) {
    create();
    session->start();
    session->close();
    // Capture fails after close(): the failure is only logged, with no goodbye and no offer.
    capturer->completeStart(std::string("display went away"));
    queue.runPending();
    EXPECT_THAT(logs(), ::testing::Contains("capture failed: display went away"));
    EXPECT_THAT(byes(), IsEmpty());
    EXPECT_THAT(peer->offerRequests, IsEmpty());
}

TEST_F(PeerSessionTest, TheStartTaskKeepsTheSessionAliveUntilCaptureAnswers) {
    create();
    session->start();
    // Destroying the test's reference does not free the session while capture has yet to answer:
    // the pending start still holds the session.
    std::weak_ptr<PeerSession> weak = session;
    session.reset();
    EXPECT_FALSE(weak.expired());
    capturer->completeStart();
    queue.runPending();
    EXPECT_EQ(peer->offerRequests.size(), 1u);
    // The offer's completion holds the session only weakly.
    EXPECT_TRUE(weak.expired());
    // The offer completes for a session that no longer exists, so no local description is ever
    // set.
    peer->completeOffer("sdp");
    queue.runPending();
    EXPECT_THAT(peer->localDescriptions, IsEmpty());
}

TEST_F(PeerSessionTest, AudioPacketsGoOutOnlyWhileTheChannelIsOpenAndNotBackedUp) {
    create();
    auto channel = peer->channel("audio");
    struct Case {
        DataChannelState state;
        std::uint64_t buffered;
        bool sent;
    };
    // Packets are sent only on an open channel with less than 64,000 bytes buffered: 63,999 still
    // sends and 64,000 drops.
    const std::vector<Case> cases = {
        {DataChannelState::connecting, 0, false}, {DataChannelState::open, 0, true},
        {DataChannelState::open, 63'999, true},   {DataChannelState::open, 64'000, false},
        {DataChannelState::closing, 0, false},    {DataChannelState::closed, 0, false},
    };
    std::size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.state)) + " / " + std::to_string(c.buffered));
        channel->changeState(c.state);
        channel->setBufferedAmount(c.buffered);
        audio->emit({0x00, 0x01, 0xFC});
        // Each case emits one packet, so the count of sent packets grows only for the cases marked
        // as sent.
        if (c.sent) ++expected;
        EXPECT_EQ(channel->sentBinaries().size(), expected);
    }
    // Packets are sent byte for byte, exactly as the encoder produced them.
    EXPECT_EQ(channel->sentBinaries().front(), (Bytes{0x00, 0x01, 0xFC}));

    // Nothing was queued for later, and a session that is gone drops everything.
    channel->changeState(DataChannelState::open);
    channel->setBufferedAmount(0);
    // With the channel open and empty again, a packet emitted after the session is gone is still
    // dropped, and none of the earlier dropped packets are sent late.
    session.reset();
    audio->emit({0x00, 0x09});
    EXPECT_EQ(channel->sentBinaries().size(), expected);
}

TEST_F(PeerSessionTest, ControlChannelStatesAreLoggedAndMessagesKeepTheirOrder) {
    create();
    std::vector<std::string> received;
    session->onControlText = [&](const std::string& text) { received.push_back("text " + text); };
    session->onControlBinary = [&](const Bytes& data) { received.push_back("binary " + std::to_string(data.size())); };
    auto control = peer->channel("control");
    control->changeState(DataChannelState::open);
    control->receiveText(R"({"t":"debug","s":"one"})");
    // Binary messages are counted by size: 320 bytes here.
    control->receiveBinary(Bytes(320, 7));
    // A text message whose command is unknown is not passed on; the surrounding messages keep
    // their order.
    control->receiveText(R"({"t":"no such command"})");  // dropped where it arrives
    control->receiveText(R"({"t":"debug","s":"two"})");
    control->changeState(DataChannelState::closing);
    control->changeState(DataChannelState::closed);
    EXPECT_THAT(received, IsEmpty());  // nothing before the main queue runs
    queue.runPending();
    EXPECT_THAT(received, ElementsAre(R"(text {"t":"debug","s":"one"})", "binary 320", R"(text {"t":"debug","s":"two"})"));
    // Without control parts input is never permitted.
    EXPECT_THAT(logs(), ElementsAre("codec preference: H264", "control channel state: 1",
                                    "accessibility permission missing; input disabled", "control channel state: 2",
                                    "control channel state: 3"));
    // A closed control channel alone does not end the session.
    EXPECT_FALSE(session->ended());
    EXPECT_THAT(ended, IsEmpty());
}

// The viewer's statistics on the virtual clock, once a second, as the connection polls them.
struct VideoRateTest : PeerSessionTest {
    // Running totals that only grow; poll() adds to them and emits the same struct, so an
    // unchanged `report` shows a receiver report the stack is still displaying.
    VideoSenderStats stats;
    // Counter for report ids, so every poll that sets a loss gives a report with a new id.
    int reports = 0;

    // One poll: `sentBitrate` more bits per second went out (the whole budget when unset), and a
    // new receiver report came when `loss` is set.
    void poll(std::optional<double> loss, std::optional<double> sentBitrate = std::nullopt,
              std::optional<double> roundTripSeconds = 0.04, std::uint64_t resent = 0) {
        // Time moves first, so each stats emission lands one virtual second after the previous
        // one.
        queue.advance(1s);
        // Bits per second become bytes for one second: 1,000,000 bit/s adds 125,000 bytes. When no
        // rate is given, the last rate applied to the sender is used, so the whole budget counts
        // as sent.
        stats.bytesSent += static_cast<std::uint64_t>(sentBitrate.value_or(peer->videoRates.back().bitrate) / 8);
        // A fixed 100 packets per poll, so `resent` reads as a share: 30 means 30 of every 100.
        stats.mediaPacketsSent += 100;
        stats.resentPackets += resent;
        // Without a new loss value the previous report stays in the stats, seen again like a
        // repeat.
        if (loss) {
            stats.report = VideoSenderStats::ReceiverReport{
                .id = "rb " + std::to_string(++reports), .fractionLost = *loss, .roundTripSeconds = roundTripSeconds};
        }
        peer->emitVideoStats(stats);
        // Runs the session's reaction to the stats, including any new rate applied to the sender.
        queue.runPending();
    }

    // Only the controller's rate lines, without the other log traffic.
    std::vector<std::string> rateLogs() const {
        std::vector<std::string> out;
        for (const auto& line : logs())
            if (line.starts_with("video rate: ")) out.push_back(line);
        return out;
    }
};

TEST_F(VideoRateTest, TheSenderAndCaptureStartAtTheControllersStartingPoint) {
    create();
    // The first rate is 2,500,000 bit/s at 60 frames/s, below the configured 6,000,000 maximum,
    // and it is applied at creation without a log line.
    EXPECT_THAT(peer->videoRates, ElementsAre(FakePeerConnection::VideoRate{2'500'000, 60}));
    EXPECT_THAT(capturer->maxFramerates, ElementsAre(60));
    EXPECT_THAT(rateLogs(), IsEmpty());
}

TEST_F(VideoRateTest, OnlyNewReportsCountAndTheRateFollowsThem) {
    answered();
    // Heavy loss in a report the stack keeps showing: one cut, however often it is polled (a
    // quiet screen: the cut is by half the loss).
    poll(0.3, 100'000);
    for (int i = 0; i < 5; ++i) poll(std::nullopt, 100'000);
    ASSERT_EQ(peer->videoRates.size(), 2u);
    // 30 % loss on a quiet screen cuts by 15 %: 2,500,000 × 0.85 = 2,125,000, and the frame-rate
    // cap halves to 30.
    EXPECT_EQ(peer->videoRates.back(), (FakePeerConnection::VideoRate{2'125'000, 30}));
    // The capture follows the frame-rate cap, and only when it changes.
    EXPECT_THAT(capturer->maxFramerates, ElementsAre(60, 30));
    // Each new report counts (the second waits out the cut before it).
    poll(0.3, 100'000);
    poll(0.3, 100'000);
    // Of the two new reports, only one makes a further cut: 2,125,000 × 0.85 = 1,806,250, and the
    // frame cap stays at 30.
    EXPECT_EQ(peer->videoRates.back().bitrate, 1'806'250);
    EXPECT_THAT(capturer->maxFramerates, ElementsAre(60, 30));
}

TEST_F(VideoRateTest, TheRateSentIsMeasuredFromTheBytesBetweenPolls) {
    answered();
    // A still screen sends far below its budget: the rate holds on a clean link.
    for (int i = 0; i < 5; ++i) poll(0.0, 200'000);
    EXPECT_THAT(peer->videoRates, ElementsAre(FakePeerConnection::VideoRate{2'500'000, 60}));
    // Most of the budget counts as used: the rate grows.
    poll(0.0, 1'900'000);
    ASSERT_EQ(peer->videoRates.size(), 2u);
    // 1,900,000 of 2,500,000 is 76 % used, and the rate grows by 200,000 to 2,700,000.
    EXPECT_EQ(peer->videoRates.back().bitrate, 2'700'000);
    // The delay rule cuts to 85 % of what went out.
    for (int i = 0; i < 3; ++i) poll(0.0, 1'000'000, 0.04);
    // The round trip jumps from 0.04 s to 0.2 s, cutting to 85 % of the 1,000,000 sent: 850,000 at
    // 20 frames/s.
    poll(0.0, 1'000'000, 0.2);
    EXPECT_EQ(peer->videoRates.back(), (FakePeerConnection::VideoRate{850'000, 20}));
}

TEST_F(VideoRateTest, WhatHadToBeSentAgainIsTheLossOnceTheViewerAsksForIt) {
    answered();
    // No report yet, but the viewer asked for 30 of every 100 packets again: it is there, and
    // the link overflows (the first poll only sets the counts off).
    poll(std::nullopt);
    // The first poll only set the starting counts. This one shows 30 of 100 packets resent, and
    // the rate falls to 1,487,500, which is 2,500,000 × 0.7 × 0.85, with the frame cap at 30.
    poll(std::nullopt, std::nullopt, 0.04, 30);
    ASSERT_EQ(peer->videoRates.size(), 2u);
    EXPECT_EQ(peer->videoRates.back(), (FakePeerConnection::VideoRate{1'487'500, 30}));
    // From then on the retransmissions are the loss, whatever stretch a report covers: reports
    // that say 50 % in seconds when nothing had to be sent again let the rate grow (once the
    // lossy second has left the controller's window).
    for (int i = 0; i < 3; ++i) poll(0.5);
    const int grown = peer->videoRates.back().bitrate;
    EXPECT_GT(grown, 1'487'500);
    // Neither reports nor retransmissions: nothing to go by.
    for (int i = 0; i < 5; ++i) poll(std::nullopt);
    EXPECT_EQ(peer->videoRates.back().bitrate, grown);
}

TEST_F(VideoRateTest, TransportWideFeedbackGivesTheRateThatGotThroughWhileItIsNew) {
    // 1 Mbit/s goes out; the viewer's feedback says how much of it arrived. When the round trip
    // jumps, the delay rule cuts to 85 % of what got through.
    using Feedback = VideoSenderStats::Feedback;
    struct Case {
        const char* name;
        std::vector<std::optional<Feedback>> feedbacks;  // one per poll
        FakePeerConnection::VideoRate cut;
    };
    const Feedback first{.id = "fb 1", .receivedBitrate = 600'000};
    const Feedback second{.id = "fb 2", .receivedBitrate = 600'000};
    // Each case has four polls at 1,000,000 bit/s; only the last one has the 0.2 s round trip that
    // triggers the cut.
    const Case cases[] = {
        {"new feedback with the report", {first, first, first, second}, {510'000, 15}},
        // The stack's figure covers a couple of packets: one stray figure does not decide.
        {"a stray low figure among steady ones",
         {first, second, Feedback{.id = "fb 3", .receivedBitrate = 600'000},
          Feedback{.id = "fb 4", .receivedBitrate = 50'000}},
         {510'000, 15}},
        {"the last feedback shown again: what went out counts", {first, first, first, first}, {850'000, 20}},
        {"no feedback", {std::nullopt, std::nullopt, std::nullopt, std::nullopt}, {850'000, 20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh session; the end of the loop closes and frees the previous one
        // and resets the fixture's counters.
        answered();
        for (std::size_t i = 0; i < c.feedbacks.size(); ++i) {
            stats.feedback = c.feedbacks[i];
            // Poll i gets feedback i, and only the last poll gets the 0.2 s round trip.
            poll(0.0, 1'000'000, i + 1 < c.feedbacks.size() ? 0.04 : 0.2);
        }
        // A rate below half the budget did not let it grow before the cut.
        EXPECT_THAT(peer->videoRates, ElementsAre(FakePeerConnection::VideoRate{2'500'000, 60}, c.cut));
        session->close();
        queue.runPending();
        session.reset();
        // Clearing the totals and the report count keeps the next case from inheriting bytes or
        // report ids.
        stats = {};
        reports = 0;
    }
}

TEST_F(VideoRateTest, NothingIsJudgedBeforeTheFirstReport) {
    answered();
    // Connecting takes a while: silence before the first report is no reason to decay.
    for (int i = 0; i < 20; ++i) poll(std::nullopt);
    EXPECT_THAT(peer->videoRates, ElementsAre(FakePeerConnection::VideoRate{2'500'000, 60}));
}

TEST_F(VideoRateTest, ChangesAreLoggedOnceEveryFewSecondsAtMost) {
    answered();
    // A clean link and a busy screen: the rate grows with every report.
    std::vector<int> loggedAt;
    for (int second = 1; second <= 20; ++second) {
        const auto before = rateLogs().size();
        // Each poll carries a new loss-free report and sends the whole budget.
        poll(0.0);
        if (rateLogs().size() > before) loggedAt.push_back(second);
    }
    EXPECT_GE(peer->videoRates.size(), 12u);
    // The first report starts the controller (no growth yet), every later one grows the rate.
    EXPECT_THAT(loggedAt, ElementsAre(2, 7, 12, 17));
    // The first logged change is the +200,000 growth to 2,700 kbit/s.
    EXPECT_THAT(rateLogs().front(), ::testing::StartsWith("video rate: 2700 kbit/s, up to 60 frames/s"));
    // A change after a quiet spell is logged at once.
    for (int i = 0; i < 20; ++i) poll(0.0, 0);  // at the ceiling, a still screen: nothing changes
    const auto before = rateLogs().size();
    // 50 % loss forces a change, which is logged immediately after the quiet spell.
    poll(0.5);
    EXPECT_EQ(rateLogs().size(), before + 1);
}

TEST_F(VideoRateTest, WithoutAdaptationTheMaximaStand) {
    // Must be set before answered(), because create() reads it into the Environment.
    adaptVideoRate = false;
    answered();
    for (int i = 0; i < 10; ++i) poll(0.5);
    // Without adaptation the sender starts at and keeps the configured 6,000,000 bit/s and 60
    // frames/s, whatever the loss.
    EXPECT_THAT(peer->videoRates, ElementsAre(FakePeerConnection::VideoRate{6'000'000, 60}));
    EXPECT_THAT(capturer->maxFramerates, ElementsAre(60));
    EXPECT_THAT(rateLogs(), IsEmpty());
}

}  // namespace
