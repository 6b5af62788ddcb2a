// A real TURN server (coturn on 127.0.0.1) and credentials made the rendezvous server's way:
// webrtcbin, restricted to relays and given the URLs the sessions make, gathers a relay
// candidate; with credentials from another secret it gathers none.
#include "RemoteAgentCore/IceServer.h"
#include "session/IceServerUrls.h"
#include "session/linux/GstWebRTCDecl.h"
#include "session/linux/LoopbackIce.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestFolder.h"
#include "tools/rendezvous/RendezvousIceServers.h"

#include <arpa/inet.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

using namespace Kovra;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTurnServer = "/usr/bin/turnserver";
constexpr const char* kSecret = "loopback-turn-secret";

// A port free for both UDP and TCP on 127.0.0.1 at this moment.
std::uint16_t freePort() {
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(udp, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(udp, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(udp);
    return ntohs(address.sin_port);
}

// Whether a STUN binding request to the port is answered within `limit` (the server is up).
bool answersBinding(std::uint16_t port, std::chrono::milliseconds limit) {
    const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    const std::uint8_t request[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    ::sendto(udp, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    pollfd poller{udp, POLLIN, 0};
    const bool answered = ::poll(&poller, 1, int(limit.count())) > 0;
    ::close(udp);
    return answered;
}

struct Gathering {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> candidates;
    bool complete = false;
};

void onCandidate(GstElement*, guint, gchar* candidate, gpointer data) {
    auto* gathering = static_cast<Gathering*>(data);
    std::lock_guard lock(gathering->mutex);
    gathering->candidates.emplace_back(candidate);
    gathering->changed.notify_all();
}

void onGatheringState(GObject* webrtc, GParamSpec*, gpointer data) {
    auto* gathering = static_cast<Gathering*>(data);
    int state = 0;
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    std::lock_guard lock(gathering->mutex);
    gathering->complete = state == 2;  // complete
    gathering->changed.notify_all();
}

// The candidates a relay-only webrtcbin gathers with these servers, until gathering completes.
std::vector<std::string> gatherRelayOnly(const std::vector<IceServer>& servers) {
    const auto urls = IceServerUrls::from(servers);
    EXPECT_TRUE(urls.skipped.empty());
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc) {
        ADD_FAILURE() << "webrtcbin missing";
        gst_object_unref(pipeline);
        return {};
    }
    gst_bin_add(GST_BIN(pipeline), webrtc);
    gst_util_set_object_arg(G_OBJECT(webrtc), "ice-transport-policy", "relay");
    for (const auto& turn : urls.turnServers) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
        EXPECT_TRUE(added) << turn;
    }
    Gathering gathering;
    g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(&onCandidate), &gathering);
    g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(&onGatheringState), &gathering);
    gst_element_set_state(pipeline, GST_STATE_READY);
    restrictIceToLoopback(webrtc);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    // A data channel is enough to negotiate, and so to gather.
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc, "create-data-channel", "probe", nullptr, &channel);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
    gst_promise_wait(promise);
    GstWebRTCSessionDescription* offer = nullptr;
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (reply) gst_structure_get(reply, "offer", gst_webrtc_session_description_get_type(), &offer, nullptr);
    gst_promise_unref(promise);
    std::vector<std::string> candidates;
    if (offer) {
        g_signal_emit_by_name(webrtc, "set-local-description", offer, nullptr);
        gst_webrtc_session_description_free(offer);
        std::unique_lock lock(gathering.mutex);
        EXPECT_TRUE(gathering.changed.wait_for(lock, 30s, [&] { return gathering.complete; }))
            << "gathering did not complete";
        candidates = gathering.candidates;
    } else {
        ADD_FAILURE() << "no offer";
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    if (channel) g_object_unref(channel);
    gst_object_unref(pipeline);
    return candidates;
}

bool hasRelay(const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates)
        if (candidate.find(" typ relay") != std::string::npos) return true;
    return false;
}

TEST(TurnRelay, CredentialsFromTheSharedSecretGetARelayCandidate) {
    ASSERT_EQ(::access(kTurnServer, X_OK), 0) << kTurnServer << " missing (Debian package coturn)";
    gst_init(nullptr, nullptr);
    Testing::TestFolder folder("kovra-turn");
    const std::uint16_t port = freePort();
    const std::string dir = folder.path().string();
    Testing::ChildProcess turn({kTurnServer, "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
                                "--listening-port=" + std::to_string(port), "--use-auth-secret",
                                std::string("--static-auth-secret=") + kSecret, "--realm=kovra.test", "--fingerprint",
                                "--no-tls", "--no-dtls", "--no-cli", "--allow-loopback-peers",
                                "--userdb=" + dir + "/turndb", "--pidfile=" + dir + "/turn.pid",
                                "--log-file=" + dir + "/turn.log", "--simple-log", "--min-port=50000",
                                "--max-port=50100"});
    bool up = false;
    for (int attempt = 0; attempt < 50 && !up && turn.running(); ++attempt) up = answersBinding(port, 200ms);
    ASSERT_TRUE(up) << "coturn did not answer on 127.0.0.1:" << port << "\n" << turn.transcript();

    const auto now = std::chrono::system_clock::now();
    struct Case {
        const char* name;
        std::string secret;
        const char* transport;
        bool relay;
    };
    for (const Case& c : {Case{"UDP", kSecret, "udp", true}, Case{"TCP", kSecret, "tcp", true},
                          Case{"another secret", "not-the-secret", "udp", false}}) {
        SCOPED_TRACE(c.name);
        RendezvousIceServers handedOut{
            .turnUrls = {"turn:127.0.0.1:" + std::to_string(port) + "?transport=" + c.transport},
            .turnSecret = c.secret};
        const auto servers = IceServer::parseList(handedOut.json(now, "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY"));
        ASSERT_TRUE(servers);
        const auto candidates = gatherRelayOnly(*servers);
        std::string all;
        for (const auto& candidate : candidates) all += candidate + "\n";
        EXPECT_EQ(hasRelay(candidates), c.relay) << all;
    }
}

}  // namespace
