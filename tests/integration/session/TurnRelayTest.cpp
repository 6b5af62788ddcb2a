// A real TURN server (coturn on 127.0.0.1) and credentials made the rendezvous server's way:
// webrtcbin, restricted to relays and given the URLs the sessions make, gathers a relay
// candidate; with credentials from another secret, or past their expiry, it gathers none.
#include "RemoteAgentCore/IceServer.h"
#include "session/IceServerUrls.h"
#include "session/linux/GstWebRTCDecl.h"
#include "session/linux/LoopbackIce.h"
#include "tests/support/TestFolder.h"
#include "tests/support/TurnServer.h"
#include "tools/rendezvous/RendezvousIceServers.h"

#include <arpa/inet.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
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

// The same secret configures coturn and mints the credentials, so only cases that use it can
// authenticate.
constexpr const char* kSecret = "loopback-turn-secret";

// A port free for both UDP and TCP on 127.0.0.1 at this moment.
std::uint16_t freePort() {
    // Binding to port 0 lets the kernel choose a port. getsockname reads the choice back in
    // network byte order, hence ntohs.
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

// Shared between webrtcbin's callbacks on GStreamer threads and the test thread, which waits on
// changed.
struct Gathering {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> candidates;
    bool complete = false;
};

// Candidates are appended in arrival order, and each one wakes the waiter.
void onCandidate(GstElement*, guint, gchar* candidate, gpointer data) {
    auto* gathering = static_cast<Gathering*>(data);
    std::lock_guard lock(gathering->mutex);
    gathering->candidates.emplace_back(candidate);
    gathering->changed.notify_all();
}

void onGatheringState(GObject* webrtc, GParamSpec*, gpointer data) {
    auto* gathering = static_cast<Gathering*>(data);
    int state = 0;
    // The state is re-read on every notify, so complete follows the current state rather than
    // latching once set.
    g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
    std::lock_guard lock(gathering->mutex);
    gathering->complete = state == 2;  // complete
    gathering->changed.notify_all();
}

// The candidates a relay-only webrtcbin gathers with these servers, until gathering completes.
std::vector<std::string> gatherRelayOnly(const std::vector<IceServer>& servers) {
    const auto urls = IceServerUrls::from(servers);
    // Every handed-out server must turn into a URL; otherwise gathering would run with fewer
    // relays than were handed out.
    EXPECT_TRUE(urls.skipped.empty());
    GstElement* pipeline = gst_pipeline_new(nullptr);
    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!webrtc) {
        ADD_FAILURE() << "webrtcbin missing";
        gst_object_unref(pipeline);
        return {};
    }
    gst_bin_add(GST_BIN(pipeline), webrtc);
    // Under the relay policy no host or server-reflexive candidates are gathered, so any candidate
    // must come through TURN.
    gst_util_set_object_arg(G_OBJECT(webrtc), "ice-transport-policy", "relay");
    for (const auto& turn : urls.turnServers) {
        gboolean added = FALSE;
        // add-turn-server reports whether webrtcbin accepted the URL.
        g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
        EXPECT_TRUE(added) << turn;
    }
    Gathering gathering;
    // Both handlers point at the stack-local Gathering, which stays valid because the pipeline is
    // set to NULL before the function returns.
    g_signal_connect(webrtc, "on-ice-candidate", G_CALLBACK(&onCandidate), &gathering);
    g_signal_connect(webrtc, "notify::ice-gathering-state", G_CALLBACK(&onGatheringState), &gathering);
    gst_element_set_state(pipeline, GST_STATE_READY);
    restrictIceToLoopback(webrtc);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);

    // A data channel is enough to negotiate, and so to gather.
    GstWebRTCDataChannel* channel = nullptr;
    // The channel is created before the offer, so the offer has a section to gather for.
    g_signal_emit_by_name(webrtc, "create-data-channel", "probe", nullptr, &channel);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc, "create-offer", nullptr, promise);
    // The offer is awaited synchronously. A missing reply or field leaves offer null.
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
        // Waits up to 30 s for gathering to complete. On timeout the failure is recorded and the
        // candidates seen so far are still returned.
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
    // The test fails early, naming the package, when the TURN server binary is not executable.
    ASSERT_EQ(::access(Testing::TurnServer::binary, X_OK), 0)
        << Testing::TurnServer::binary << " missing (Debian package coturn)";
    gst_init(nullptr, nullptr);
    Testing::TestFolder folder("kovra-turn");
    Testing::TurnServer turn("127.0.0.1", freePort(), kSecret, folder.path());
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The probe socket checks, for up to 10 s, that the server answers before any case runs.
    const bool up = turn.waitAnswering(probe, 10s);
    ::close(probe);
    ASSERT_TRUE(up) << "coturn did not answer on 127.0.0.1:" << turn.port << "\n" << turn.process.transcript();

    // One reference time is used for all cases. Each case backdates issue by its age, so with a 1
    // h lifetime, 61 min is a minute past expiry and 59 min is a minute before it.
    const auto now = std::chrono::system_clock::now();
    struct Case {
        const char* name;
        std::string secret;
        const char* transport;
        // When the credentials were handed out; they last an hour.
        std::chrono::system_clock::duration age;
        bool relay;
    };
    // UDP and TCP with the right secret must relay. A wrong secret or expired credentials must
    // yield no relay, while credentials a minute from expiry still work.
    for (const Case& c : {Case{"UDP", kSecret, "udp", 0s, true}, Case{"TCP", kSecret, "tcp", 0s, true},
                          Case{"another secret", "not-the-secret", "udp", 0s, false},
                          Case{"expired a minute ago", kSecret, "udp", 61min, false},
                          Case{"a minute left", kSecret, "udp", 59min, true}}) {
        SCOPED_TRACE(c.name);
        // Credentials are minted the way the rendezvous server does it, for this case's transport
        // URL and secret, with a one-hour lifetime.
        RendezvousIceServers handedOut{.turnUrls = {turn.url(c.transport)}, .turnSecret = c.secret,
                                       .turnLifetime = 1h};
        const auto servers =
            IceServer::parseList(handedOut.json(now - c.age, "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY"));
        ASSERT_TRUE(servers);
        const auto candidates = gatherRelayOnly(*servers);
        std::string all;
        // Every gathered candidate goes into the failure message.
        for (const auto& candidate : candidates) all += candidate + "\n";
        EXPECT_EQ(hasRelay(candidates), c.relay) << all;
    }
}

}  // namespace
