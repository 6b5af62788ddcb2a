// The URLs IceServerUrls makes, given to a real webrtcbin: it must take every one of them.
#include "session/IceServerUrls.h"

#include <gst/gst.h>
#include <gtest/gtest.h>

using namespace Kovra;

TEST(GstIceServerUrls, WebrtcbinTakesTheStunAndTurnUrls) {
    gst_init(nullptr, nullptr);
    const auto urls = IceServerUrls::from({
        {{"stun:127.0.0.1:3478"}, std::nullopt, std::nullopt},
        {{"turn:127.0.0.1:3478?transport=udp", "turn:[::1]:443?transport=tcp", "turn:turn.example.net"},
         "1800086400:QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY",
         "+9sdGxiqbAgyS31ktx/3Y3BpDh0="},
    });
    ASSERT_TRUE(urls.skipped.empty());
    ASSERT_EQ(urls.turnServers.size(), 3u);

    GstElement* webrtc = gst_element_factory_make("webrtcbin", nullptr);
    ASSERT_NE(webrtc, nullptr) << "webrtcbin missing (gstreamer1.0-plugins-bad)";
    g_object_set(webrtc, "stun-server", urls.stunServer.c_str(), nullptr);
    gchar* stun = nullptr;
    g_object_get(webrtc, "stun-server", &stun, nullptr);
    EXPECT_STREQ(stun, "stun://127.0.0.1:3478");
    g_free(stun);
    for (const auto& turn : urls.turnServers) {
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
        EXPECT_TRUE(added) << turn;
    }
    // A URL it cannot read is refused, so the check above can fail.
    gboolean added = TRUE;
    g_signal_emit_by_name(webrtc, "add-turn-server", "turn://127.0.0.1:3478", &added);
    EXPECT_FALSE(added);
    gst_object_unref(webrtc);
}
