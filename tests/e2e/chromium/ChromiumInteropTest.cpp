// Headless Chromium as the viewer of a real session: our PeerSession on webrtcbin sends a
// screen of one known colour as H.264 and Opus packets on the "audio" channel; Chromium
// answers, decodes the video and collects the packets. Signaling runs over the stdin and
// stdout of a Node script (viewer.mjs) that drives the browser; media over 127.0.0.1. Both
// peers take their ICE servers from a real kovra-rendezvous, as the agent and the web viewer
// do: a STUN server of the test's own, which sees their binding requests.

#include "RemoteAgentCore/KovraAgentMessage.h"
#include "RemoteAgentCore/KovraKeyPair.h"
#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/Log.h"
#include "RemoteAgentCore/SignalMessage.h"
#include "media/AudioStreamer.h"
#include "media/VideoFrame.h"
#include "platform/linux/GlibMainQueue.h"
#include "session/PeerSession.h"
#include "session/linux/GstPeerConnection.h"
#include "session/OpusSessionAudioEncoder.h"
#include "tests/e2e/chromium/BrowserTools.h"
#include "tests/support/JsonLinesProcess.h"
#include "tests/support/RendezvousProcess.h"
#include "tests/support/session/SyntheticCapturer.h"
#include "tests/support/session/TappedConnection.h"

#include <arpa/inet.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <libsoup/soup.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <variant>

extern char** environ;

using namespace Kovra;
using namespace std::chrono_literals;
using nlohmann::json;
using Kovra::Testing::JsonLinesProcess;
using Kovra::Testing::SyntheticCapturer;

namespace {

// The synthetic screen's size; the report must show the same video width and height.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
// Pure red in BT.601 video range; a decoder that reads it as BT.709 lands within the tolerance.
constexpr std::uint8_t kY = 81, kU = 90, kV = 240;
// The RGB the browser should read at the picture's centre for the YUV values above.
constexpr int kRed = 255, kGreen = 0, kBlue = 0;
// Per channel, compared as an absolute difference.
constexpr int kColourTolerance = 40;

// A STUN server on 127.0.0.1 that answers binding requests with the sender's address and
// counts them. Runs on its own thread until destroyed.
class LoopbackStunServer {
public:
    // Binds an ephemeral UDP port on the loopback address and reads back the number the kernel
    // chose. On any failure the test fails, no thread starts and the port stays 0.
    LoopbackStunServer() {
        socket_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot open a UDP socket on 127.0.0.1";
            return;
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // The serving loop sees stop_ within one 100 ms poll, so the join returns shortly; the socket
    // is closed only after the thread is gone.
    ~LoopbackStunServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (socket_ >= 0) ::close(socket_);
    }

    std::string url() const { return "stun:127.0.0.1:" + std::to_string(port_); }
    // Read by the test after the session ran; counts only well-formed binding requests.
    int requests() const { return requests_; }

private:
    void serve() {
        while (!stop_) {
            pollfd poller{socket_, POLLIN, 0};
            // The 100 ms timeout lets the loop notice stop_ even when no packet comes.
            if (::poll(&poller, 1, 100) <= 0) continue;
            std::uint8_t packet[1500];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            // Anything shorter than the 20-byte STUN header, or without that type and cookie, is
            // ignored and not counted.
            const auto size = ::recvfrom(socket_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&from), &length);
            // A binding request: type 0x0001 and the magic cookie 0x2112A442.
            if (size < 20 || packet[0] != 0x00 || packet[1] != 0x01 || packet[4] != 0x21 || packet[5] != 0x12 ||
                packet[6] != 0xA4 || packet[7] != 0x42)
                continue;
            ++requests_;
            // Binding success with one XOR-MAPPED-ADDRESS (IPv4), the request's transaction id.
            std::uint8_t reply[32] = {0x01, 0x01, 0x00, 12};
            // Bytes 0–3 hold the success type 0x0101 and the attribute length 12; bytes 4–19 copy
            // the request's cookie and 12-byte transaction id; the 12-byte attribute fills bytes
            // 20–31.
            std::copy(packet + 4, packet + 20, reply + 4);
            // XORed with the cookie's top 16 bits: port 50000 (0xC350) goes out as 0xE242.
            const std::uint16_t port = ntohs(from.sin_port) ^ 0x2112;
            const std::uint32_t ip = ntohl(from.sin_addr.s_addr) ^ 0x2112A442u;
            // Attribute type 0x0020, value length 8, a zero byte, family 1 (IPv4), then port and
            // address big-endian.
            const std::uint8_t attribute[12] = {0x00, 0x20, 0x00, 8, 0x00, 0x01,
                                                std::uint8_t(port >> 8), std::uint8_t(port),
                                                std::uint8_t(ip >> 24), std::uint8_t(ip >> 16),
                                                std::uint8_t(ip >> 8), std::uint8_t(ip)};
            std::copy(attribute, attribute + 12, reply + 20);
            ::sendto(socket_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

    int socket_ = -1;
    std::uint16_t port_ = 0;
    // Atomic because the serving thread and the test's thread both touch them.
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// Signs in to the rendezvous server at `url` ("/v2/agent?mac=…" or "/v2/viewer") with a fresh
// key and returns its "authed" text; empty when that failed.
std::string signIn(GlibMainQueue& queue, const std::string& base, const std::string& role) {
    // Each call makes a new key pair, so the agent and viewer sign-ins share no identity.
    const KovraKeyPair keys = KovraKeyPair::generate();
    // For "agent" the key's id goes in the mac parameter; any other role uses the viewer path.
    const std::string url = base + (role == "agent" ? "/v2/agent?mac=" + keys.id() : "/v2/viewer");
    // Lives on this stack frame and both callbacks get its address, so the message handler must be
    // disconnected before returning.
    struct State {
        SoupWebsocketConnection* socket = nullptr;
        bool failed = false;
        std::deque<std::string> inbox;
    } state;
    // Made the thread default so libsoup's async work and signals dispatch on the queue's context,
    // which runUntil drives; popped again at the end.
    g_main_context_push_thread_default(queue.context());
    SoupSession* session = soup_session_new();
    SoupMessage* message = soup_message_new("GET", url.c_str());
    soup_session_websocket_connect_async(
        session, message, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* state = static_cast<State*>(data);
            // A failed handshake leaves socket null and sets failed, which ends the wait below.
            state->socket = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, nullptr);
            state->failed = !state->socket;
        },
        &state);
    g_object_unref(message);
    // Runs the queue until the handshake finished either way or 20 s passed.
    queue.runUntil([&] { return state.socket || state.failed; }, 20s);
    std::string authed;
    if (state.socket) {
        g_signal_connect(state.socket, "message",
                         G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* bytes, gpointer data) {
                             gsize size = 0;
                             const auto* text = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                             // Each text frame is queued whole; the size is passed because the
                             // bytes carry no terminator.
                             static_cast<State*>(data)->inbox.emplace_back(text, size);
                         }),
                         &state);
        // Waits up to 20 s for one message; yields null JSON on timeout and a discarded value on
        // bad JSON, and neither passes the challenge check.
        auto next = [&] {
            queue.runUntil([&] { return !state.inbox.empty(); }, 20s);
            if (state.inbox.empty()) return json();
            const auto parsed = json::parse(state.inbox.front(), nullptr, false);
            state.inbox.pop_front();
            return parsed;
        };
        const json challenge = next();
        if (challenge.is_object() && challenge.value("type", "") == "challenge") {
            // Answers with the public key and a signature over authMessage of the role, the key id
            // and the server's nonce.
            const std::string auth = json{{"type", "auth"},
                                          {"key", keys.publicKey()},
                                          {"sig", keys.sign(authMessage(role, keys.id(), challenge.value("nonce", "")))}}
                                         .dump();
            soup_websocket_connection_send_text(state.socket, auth.c_str());
            queue.runUntil([&] { return !state.inbox.empty(); }, 20s);
            // The reply is returned as raw text without checking its type; callers parse it.
            if (!state.inbox.empty()) authed = state.inbox.front();
        }
        // Disconnected before state leaves scope, so no late message writes into it.
        g_signal_handlers_disconnect_by_data(state.socket, &state);
        soup_websocket_connection_close(state.socket, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
        g_object_unref(state.socket);
    }
    g_object_unref(session);
    g_main_context_pop_thread_default(queue.context());
    return authed;
}

TEST(ChromiumInterop, ChromiumDecodesTheScreenAndReceivesFramedOpusOnTheAudioChannel) {
    // Folder of viewer.mjs and its node_modules, fixed at build time.
    const std::string directory = KOVRA_CHROMIUM_VIEWER_DIR;
    const std::string missing = Testing::missingBrowserTools(directory);
    ASSERT_TRUE(missing.empty()) << "browser test tools missing:" << missing << " run scripts/install-deps";

    // A private main context; every wait in the test runs it through queue.
    GMainContext* context = g_main_context_new();
    auto queue = std::make_unique<GlibMainQueue>(context);
    std::vector<std::string> logLines;
    auto previousSink = setLogSink([&](const std::string& line) {
        std::fprintf(stderr, "%s", line.c_str());
        // Drops the text up to and including the first space; a line without a space is kept
        // whole, since npos + 1 wraps to 0.
        logLines.push_back(line.substr(line.find(' ') + 1));
    });

    // Declared outside the viewer's block because the viewer's callback and the signaling lambda
    // refer to them; session and capturer are reset before that block ends.
    std::shared_ptr<PeerSession> session;
    std::shared_ptr<SyntheticCapturer> capturer;
    std::vector<std::string> viewerErrors;
    std::vector<std::string> byes;
    std::optional<json> ready, report;
    std::vector<std::string> offers, answers;
    // The video statistics the session got, with when it got them.
    std::vector<std::pair<std::chrono::steady_clock::time_point, VideoSenderStats>> polls;
    bool viewerExited = false;
    // Outlives the rendezvous server below; both peers still send it binding requests during the
    // session.
    LoopbackStunServer stun;
    std::optional<std::vector<IceServer>> agentIceServers;
    json viewerIceServers;
    {
        // The ICE servers come from the rendezvous server, one sign-in per endpoint.
        const Testing::RendezvousProcess rendezvous("127.0.0.1:0", {"--stun-url", stun.url()});
        // The rendezvous server lives only in this block: once both lists are read it stops, and
        // the session and browser use the copies.
        const auto agentAuthed = KovraAgentMessage::parse(signIn(*queue, rendezvous.url, "agent"));
        ASSERT_TRUE(agentAuthed && std::holds_alternative<KovraAgentMessage::Authed>(agentAuthed->value))
            << "the agent did not sign in";
        agentIceServers = std::get<KovraAgentMessage::Authed>(agentAuthed->value).iceServers;
        const json viewerAuthed = json::parse(signIn(*queue, rendezvous.url, "viewer"), nullptr, false);
        ASSERT_TRUE(viewerAuthed.is_object() && viewerAuthed.contains("iceServers")) << viewerAuthed.dump();
        viewerIceServers = viewerAuthed["iceServers"];
        // The one expected entry: the test's STUN URL with both optional fields empty, the same
        // for agent and viewer.
        const std::vector<IceServer> expected = {{{stun.url()}, std::nullopt, std::nullopt}};
        ASSERT_EQ(agentIceServers, expected);
        ASSERT_EQ(IceServer::parseList(viewerIceServers), expected);
    }
    {
        // The Node viewer: JSON lines both ways.
        JsonLinesProcess viewer(*queue, {"node", directory + "/viewer.mjs"}, [&](json message) {
            // Every line from the Node script arrives here as JSON on the queue; answers and
            // candidates go straight into the session once it exists.
            const std::string type = message.value("type", "");
            if (type == "ready") {
                ready = message;
            } else if (type == "answer") {
                answers.push_back(message.value("sdp", ""));
                if (session) session->handle(SignalMessage{SignalMessage::Answer{message.at("sdp")}});
            } else if (type == "ice") {
                std::optional<std::string> mid;
                // A null or missing sdpMid stays unset; sdpMLineIndex defaults to 0.
                if (message.contains("sdpMid") && message["sdpMid"].is_string()) mid = message["sdpMid"];
                if (session)
                    session->handle(SignalMessage{SignalMessage::Ice{message.at("candidate"), mid,
                                                                     message.value("sdpMLineIndex", 0)}});
            } else if (type == "report") {
                report = message;
            } else if (type == "error") {
                viewerErrors.push_back(message.value("message", "?"));
            } else if (type == "exit") {
                viewerExited = true;
            }
        });
        // Stops waiting on the first of ready, exit or error, so a broken browser fails early
        // instead of after 60 s.
        ASSERT_TRUE(queue->runUntil([&] { return ready || viewerExited || !viewerErrors.empty(); }, 60s))
            << "Chromium did not start within 60 s";
        ASSERT_TRUE(ready) << "the viewer failed: " << (viewerErrors.empty() ? "exited" : viewerErrors.front());
        std::fprintf(stderr, "[ viewer ] Chromium %s\n", ready->value("browser", "?").c_str());

        // Sent before the session is created, so Chromium has its ICE servers before any offer
        // arrives.
        if (!viewer.send({{"type", "ice-servers"}, {"iceServers", viewerIceServers}}))
            ADD_FAILURE() << "cannot write to the viewer";

        GstPeerConnection::warmUp();
        session = PeerSession::create(
            PeerSession::Environment{
                .queue = *queue,
                .makePeer = [&](const PeerConnectionConfig& config) {
                    // Each peer is wrapped so every video statistics poll is recorded with its
                    // time, for the feedback check at the end.
                    return std::make_shared<Testing::TappedConnection>(
                        std::make_shared<GstPeerConnection>(*queue, config,
                                                            GstPeerConnection::Options{.loopbackOnly = true}),
                        [&](const VideoSenderStats& stats) { polls.emplace_back(std::chrono::steady_clock::now(), stats); });
                },
                .makeCapturer = [&](std::shared_ptr<VideoSink> sink) {
                    // Kept so the test can later switch audio on and start the moving picture.
                    capturer = std::make_shared<SyntheticCapturer>(
                        *queue, std::move(sink),
                        SyntheticCapturer::Options{.width = kWidth, .height = kHeight, .solid = {{kY, kU, kV}}});
                    return capturer;
                },
                .makeAudio = [] { return std::make_shared<OpusSessionAudioEncoder>(); },
                .stunHost = "",
                .iceServers = agentIceServers,
            },
            [&](const std::string& text) {
                // What the agent would send to the rendezvous server goes to the viewer as is.
                const auto message = json::parse(text);
                // Offers are recorded and also forwarded, since the else pairs only with the bye
                // test; a bye is recorded and never reaches the viewer.
                if (message.at("type") == "offer") offers.push_back(message.value("sdp", ""));
                if (message.at("type") == "bye") byes.push_back(message.value("reason", "?"));
                else if (!viewer.send(message)) ADD_FAILURE() << "cannot write to the viewer";
            },
            [](const std::string& sdp) { return SignalMessage::offer(sdp); });
        std::vector<std::string> ended;
        session->onEnded = [&](const std::string& reason) { ended.push_back(reason); };
        session->start();

        // The viewer switches sound on once the control channel is up, as a phone would.
        ASSERT_TRUE(queue->runUntil(
            [&] { return session->ended() || (session->control() && session->control()->readyState() == DataChannelState::open); },
            60s))
            << "the control channel did not open; viewer errors: " << ::testing::PrintToString(viewerErrors);
        // An ended session also stops the wait above; this tells that case apart and shows the
        // reason.
        ASSERT_FALSE(session->ended()) << (ended.empty() ? "" : ended.front());
        // Audio starts only once the control channel is open.
        capturer->setCapturesAudio(true);

        // Each of the three channels of the report's centre pixel must lie within 40 of pure red;
        // a missing or short pixel array fails.
        auto pixelMatches = [](const json& r) {
            if (!r["pixel"].is_array() || r["pixel"].size() < 3) return false;
            const int expected[3] = {kRed, kGreen, kBlue};
            for (int i = 0; i < 3; ++i)
                if (std::abs(r["pixel"][i].get<int>() - expected[i]) > kColourTolerance) return false;
            return true;
        };
        // Done when at least 30 frames at full width show red and at least 50 audio messages came,
        // plus 50 decoded ones when the browser can decode Opus.
        auto complete = [&](const json& r) {
            return r.value("framesDecoded", 0) >= 30 && r.value("videoWidth", 0) == kWidth && pixelMatches(r) &&
                   r.value("audioMessages", 0) >= 50 &&
                   (!r.value("audioDecoderAvailable", false) || r.value("audioDecoded", 0) >= 50);
        };
        // Asks for a report, waits up to 10 s for it, and when it is not yet complete runs the
        // queue 500 ms before asking again; stops at 60 s, on viewer exit or on session end, and
        // the checks below use the last report.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline && !viewerExited && !session->ended()) {
            // Cleared each round so an older report is never taken for the answer.
            report.reset();
            if (!viewer.send({{"type", "report"}})) ADD_FAILURE() << "cannot write to the viewer";
            queue->runUntil([&] { return report.has_value() || viewerExited; }, 10s);
            if (report && complete(*report)) break;
            // A predicate that never holds just runs the queue for 500 ms.
            queue->runUntil([] { return false; }, 500ms);
        }
        ASSERT_TRUE(report) << "no report from the viewer";
        const json r = *report;
        std::fprintf(stderr, "[ viewer ] %s\n", r.dump().substr(0, 600).c_str());

        EXPECT_EQ(r.value("iceConnectionState", ""), "connected");
        EXPECT_EQ(r["iceServers"], viewerIceServers) << "Chromium's configuration";
        EXPECT_GT(stun.requests(), 0) << "no binding request reached the STUN server";
        EXPECT_EQ(r.value("codec", ""), "video/H264");
        EXPECT_EQ(r.value("videoWidth", 0), kWidth);
        EXPECT_EQ(r.value("videoHeight", 0), kHeight);
        EXPECT_GE(r.value("framesDecoded", 0), 30);
        EXPECT_TRUE(pixelMatches(r)) << "centre pixel " << r["pixel"].dump() << ", expected about [" << kRed << ","
                                     << kGreen << "," << kBlue << "]";
        EXPECT_EQ(r["channels"].value("control", ""), "open");
        EXPECT_EQ(r["channels"].value("audio", ""), "open");

        // Framing: a big-endian sequence number per packet, counting up by one from the first
        // packet of the session; packets sent before the channel opened were dropped but numbered.
        std::vector<int> sequences = r["audioSequences"].get<std::vector<int>>();
        EXPECT_GE(r.value("audioMessages", 0), 50);
        ASSERT_FALSE(sequences.empty());
        // Numbers start at 1; a larger first number means packets sent before the channel opened.
        EXPECT_GE(sequences.front(), 1);
        std::vector<int> sorted = sequences;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << "a sequence number came twice";
        // With duplicates ruled out, a gap-free run has last − first + 1 equal to its size: {3, 4,
        // 5, 6} gives 6 − 3 + 1 = 4.
        EXPECT_EQ(sorted.back() - sorted.front() + 1, int(sorted.size())) << "packets were lost on loopback";
        // About 240 bytes of Opus per 20 ms at 96 kbit/s.
        const double meanPayload = r.value("audioPayloadBytes", 0.0) / double(sequences.size());
        // 96 000 bit/s × 0.02 s = 1920 bits = 240 bytes, so the range 100 to 600 leaves room for
        // Opus's variable bitrate.
        EXPECT_GT(meanPayload, 100);
        EXPECT_LT(meanPayload, 600);
        if (r.value("audioDecoderAvailable", false)) {
            EXPECT_EQ(r.value("audioDecodeErrors", -1), 0);
            EXPECT_GE(r.value("audioDecoded", 0), 50);
            EXPECT_EQ(r["audioFormat"].value("sampleRate", 0), 48000);
            EXPECT_EQ(r["audioFormat"].value("channels", 0), 2);
        } else {
            std::fprintf(stderr, "[ viewer ] no WebCodecs AudioDecoder: Opus payloads not decoded\n");
        }
        EXPECT_THAT(r["errors"].get<std::vector<std::string>>(), ::testing::IsEmpty());
        EXPECT_THAT(viewerErrors, ::testing::IsEmpty());
        EXPECT_THAT(byes, ::testing::IsEmpty());
        EXPECT_THAT(ended, ::testing::IsEmpty());

        // Transport-wide feedback: the offer carries the header extension and Chromium takes it.
        const std::string twcc = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
        ASSERT_FALSE(offers.empty());
        // The offer must carry the extension at id 1 ending in CRLF; the answer only needs the
        // same mapping.
        EXPECT_THAT(offers.back(), ::testing::HasSubstr("a=extmap:1 " + twcc + "\r\n"));
        ASSERT_FALSE(answers.empty());
        EXPECT_THAT(answers.back(), ::testing::HasSubstr("a=extmap:1 " + twcc));
        // Its feedback tells the session what arrived, which on loopback is what went out. The
        // stack's figures cover the few packets of the latest feedback; per poll they are compared
        // with the bytes sent since the poll before, and the medians of both must agree within a
        // factor of 2.5. A moving picture keeps every frame's packets going.
        capturer->startMoving();
        // Two polls for the encoder to settle on the moving picture.
        const std::size_t from = polls.size() + 2;
        struct Rates {
            std::vector<double> sent, received;
        };
        // Pairs each poll from index from + 1 on with the one before it, skipping polls with no
        // feedback or the same feedback id as before. The sent rate is the byte difference × 8
        // over the seconds between the polls: 50 000 bytes in 0.5 s gives 800 000 bit/s.
        auto rates = [&] {
            Rates out;
            for (std::size_t i = from + 1; i < polls.size(); ++i) {
                const auto& [at, stats] = polls[i];
                const auto& [previousAt, previous] = polls[i - 1];
                if (!stats.feedback || (previous.feedback && previous.feedback->id == stats.feedback->id)) continue;
                out.sent.push_back(double(stats.bytesSent - previous.bytesSent) * 8 /
                                   std::chrono::duration<double>(at - previousAt).count());
                out.received.push_back(stats.feedback->receivedBitrate);
            }
            return out;
        };
        // Waits up to 25 s for eight polls with fresh feedback after the picture started moving.
        ASSERT_TRUE(queue->runUntil([&] { return rates().received.size() >= 8; }, 25s))
            << polls.size() << " polls, " << rates().received.size() << " with new feedback since the picture moves";
        // Copies its input and takes element size/2 after a partial sort; of eight values that is
        // the fifth smallest. It is never given an empty vector, since eight entries were waited
        // for.
        auto median = [](std::vector<double> values) {
            std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
            return values[values.size() / 2];
        };
        const Rates measured = rates();
        const double sent = median(measured.sent), received = median(measured.received);
        std::fprintf(stderr, "[ viewer ] median sent %.0f kbit/s, feedback says %.0f kbit/s arrived (%zu polls)\n",
                     sent / 1000, received / 1000, measured.received.size());
        EXPECT_GT(sent, 10'000) << "the video should keep going out";
        // Each figure of the stack covers a couple of packets: the check is that the feedback
        // arrives and is read in the right unit (bytes for bits would be 8×), not its precision.
        EXPECT_GT(received, sent / 2.5) << "sent " << ::testing::PrintToString(measured.sent) << ", received "
                                        << ::testing::PrintToString(measured.received);
        // With 800 kbit/s sent, the feedback must lie between 320 and 2000 kbit/s; reading bytes
        // as bits would put it 8 times off.
        EXPECT_LT(received, 2.5 * sent) << "sent " << ::testing::PrintToString(measured.sent) << ", received "
                                        << ::testing::PrintToString(measured.received);

        // The viewer is told first, then the session closed; waiting up to 15 s for the script's
        // exit lets the browser shut down before the viewer object goes away.
        if (!viewer.send({{"type", "close"}})) ADD_FAILURE() << "cannot write to the viewer";
        session->close();
        queue->runUntil([&] { return viewerExited; }, 15s);
        // Session and capturer go before the viewer's block ends, since the session's signaling
        // callback uses the viewer.
        session.reset();
        capturer.reset();
    }
    // Restored before logLines, which the sink holds by reference, goes out of scope.
    setLogSink(previousSink);
    queue.reset();
    // The context is dropped only after the queue built on it.
    g_main_context_unref(context);
}

}  // namespace
