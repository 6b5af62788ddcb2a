/*
 * Checks that setVideoMsid rewrites the msid values only inside the video media section of an SDP
 * text. This covers both a=msid lines and the msid part of a=ssrc lines. Other attributes, other
 * media sections and the original line endings stay as they were.
 */
#include "session/SdpMsid.h"

#include <gtest/gtest.h>

using namespace Kovra;

namespace {

TEST(SdpMsidTest, NamesTheVideoTrackAndLeavesEverythingElse) {
    const std::string offer =
        "v=0\r\n"
        "a=group:BUNDLE video0 application1\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
        "a=msid:- webrtctransceiver0\r\n"
        "a=ssrc:3394381078 msid:screen webrtctransceiver0\r\n"
        "a=ssrc:3394381078 cname:user@host\r\n"
        "a=mid:video0\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
        "a=ssrc:42 msid:other track\r\n"
        "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "a=msid:x y\r\n"
        "a=mid:application1";
    const std::string expected =
        "v=0\r\n"
        "a=group:BUNDLE video0 application1\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
        "a=msid:screen screen\r\n"
        "a=ssrc:3394381078 msid:screen screen\r\n"
        "a=ssrc:3394381078 cname:user@host\r\n"
        "a=mid:video0\r\n"
        "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
        "a=ssrc:42 msid:other track\r\n"
        "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n"
        "a=msid:x y\r\n"
        "a=mid:application1";
    // The audio and application sections have msid values of their own and stay unchanged, so the
    // rewrite must stop at the next m= line.
    EXPECT_EQ(setVideoMsid(offer, "screen", "screen"), expected);
}

TEST(SdpMsidTest, KeepsBareLineFeedsAndTextWithoutVideo) {
    // Bare line feeds survive, and the final one adds no empty line.
    EXPECT_EQ(setVideoMsid("m=video 9 RTP 96\na=ssrc:1 msid:a b\n", "s", "t"), "m=video 9 RTP 96\na=ssrc:1 msid:s t\n");
    const std::string noVideo = "v=0\r\nm=application 0 x\r\na=ssrc:1 msid:a b\r\n";
    EXPECT_EQ(setVideoMsid(noVideo, "s", "t"), noVideo);
    EXPECT_EQ(setVideoMsid("", "s", "t"), "");
}

}  // namespace
