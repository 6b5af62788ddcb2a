// raiseH264Levels on the answer a browser sends back for our video offer: every codec it
// would receive, with rtx, rtcp-fb and fmtp lines, about 5 KB. Prints figures only.
#include "RemoteAgentCore/H264Levels.h"

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace {

// Builds a two-section answer: a recvonly video section listing VP8, twelve payload types each
// with an rtx partner, AV1, VP9 and red, then a data channel section. withH264 decides whether
// those twelve are H264 with profile-level-id fmtp lines or VP9 with profile-id lines, so the
// second variant has nearly the same shape and size but nothing for raiseH264Levels to rewrite.
std::string browserAnswer(bool withH264) {
    std::string sdp =
        "v=0\r\n"
        "o=- 3587713316392135213 2 IN IP4 127.0.0.1\r\n"
        "s=-\r\n"
        "t=0 0\r\n"
        "a=group:BUNDLE 0 1\r\n"
        "a=extmap-allow-mixed\r\n"
        "a=msid-semantic: WMS\r\n"
        "m=video 9 UDP/TLS/RTP/SAVPF 96 97 102 103 104 105 106 107 108 109 127 125 39 40 45 46 98 99 112 113 116 117 119 120 121 122 123 124 114 115 118\r\n"
        "c=IN IP4 0.0.0.0\r\n"
        "a=rtcp:9 IN IP4 0.0.0.0\r\n"
        "a=ice-ufrag:Vq3E\r\n"
        "a=ice-pwd:0x5mFkP7wXr1hG9pT4nLsQ2aZ\r\n"
        "a=ice-options:trickle\r\n"
        "a=fingerprint:sha-256 6B:8B:5D:EA:59:04:20:23:29:C8:87:1C:CC:87:32:BE:DD:8C:66:A5:8E:50:55:EA:8C:D3:B6:5C:09:5E:D6:BC\r\n"
        "a=setup:active\r\n"
        "a=mid:0\r\n"
        "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
        "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
        "a=extmap:3 urn:3gpp:video-orientation\r\n"
        "a=extmap:4 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
        "a=extmap:5 http://www.webrtc.org/experiments/rtp-hdrext/playout-delay\r\n"
        "a=extmap:6 http://www.webrtc.org/experiments/rtp-hdrext/video-content-type\r\n"
        "a=extmap:7 http://www.webrtc.org/experiments/rtp-hdrext/video-timing\r\n"
        "a=extmap:8 http://www.webrtc.org/experiments/rtp-hdrext/color-space\r\n"
        "a=extmap:9 urn:ietf:params:rtp-hdrext:sdes:mid\r\n"
        "a=recvonly\r\n"
        "a=rtcp-mux\r\n"
        "a=rtcp-rsize\r\n";
    // Payload type and profile-level-id for each of the twelve entries; the loop below reads
    // exactly twelve, and h264Rtx supplies the matching rtx payload type at the same index.
    const char* h264[][2] = {{"102", "42001f"}, {"104", "42001f"}, {"106", "42e01f"}, {"108", "42e01f"},
                             {"127", "4d001f"}, {"39", "4d001f"},  {"112", "64001f"}, {"116", "640c1f"},
                             {"119", "42e02a"}, {"121", "4d0032"}, {"123", "640032"}, {"114", "f4001f"}};
    const char* h264Rtx[] = {"103", "105", "107", "109", "125", "40", "113", "117", "120", "122", "124", "115"};
    sdp += "a=rtpmap:96 VP8/90000\r\n"
           "a=rtcp-fb:96 goog-remb\r\na=rtcp-fb:96 transport-cc\r\na=rtcp-fb:96 ccm fir\r\n"
           "a=rtcp-fb:96 nack\r\na=rtcp-fb:96 nack pli\r\n"
           "a=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n";
    // Each entry yields an rtpmap, five rtcp-fb lines, one fmtp and an rtx pair whose apt points
    // back at it, e.g. index 0 gives payload 102 with rtx 103 carrying apt=102.
    for (int i = 0; i < 12; ++i) {
        const std::string pt = h264[i][0];
        sdp += "a=rtpmap:" + pt + (withH264 ? " H264/90000\r\n" : " VP9/90000\r\n");
        for (const char* fb : {"goog-remb", "transport-cc", "ccm fir", "nack", "nack pli"}) {
            sdp += "a=rtcp-fb:" + pt + " " + fb + "\r\n";
        }
        if (withH264) {
            // packetization-mode follows i % 2, so entries alternate between 0 and 1 and both
            // values appear in the answer.
            sdp += "a=fmtp:" + pt + " level-asymmetry-allowed=1;packetization-mode=" + std::to_string(i % 2) +
                   ";profile-level-id=" + h264[i][1] + "\r\n";
        } else {
            // profile-id follows i % 3, cycling 0, 1, 2 across the twelve entries.
            sdp += "a=fmtp:" + pt + " profile-id=" + std::to_string(i % 3) + "\r\n";
        }
        sdp += std::string("a=rtpmap:") + h264Rtx[i] + " rtx/90000\r\na=fmtp:" + h264Rtx[i] + " apt=" + pt + "\r\n";
    }
    // The closing codecs and the whole data channel section are the same in both variants.
    sdp += "a=rtpmap:45 AV1/90000\r\n"
           "a=rtcp-fb:45 goog-remb\r\na=rtcp-fb:45 transport-cc\r\na=rtcp-fb:45 ccm fir\r\n"
           "a=rtcp-fb:45 nack\r\na=rtcp-fb:45 nack pli\r\n"
           "a=fmtp:45 level-idx=5;profile=0;tier=0\r\n"
           "a=rtpmap:46 rtx/90000\r\na=fmtp:46 apt=45\r\n"
           "a=rtpmap:98 VP9/90000\r\n"
           "a=rtcp-fb:98 goog-remb\r\na=rtcp-fb:98 transport-cc\r\na=rtcp-fb:98 ccm fir\r\n"
           "a=rtcp-fb:98 nack\r\na=rtcp-fb:98 nack pli\r\n"
           "a=fmtp:98 profile-id=0\r\n"
           "a=rtpmap:99 rtx/90000\r\na=fmtp:99 apt=98\r\n"
           "a=rtpmap:118 red/90000\r\n"
           "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
           "c=IN IP4 0.0.0.0\r\n"
           "a=ice-ufrag:Vq3E\r\n"
           "a=ice-pwd:0x5mFkP7wXr1hG9pT4nLsQ2aZ\r\n"
           "a=ice-options:trickle\r\n"
           "a=fingerprint:sha-256 6B:8B:5D:EA:59:04:20:23:29:C8:87:1C:CC:87:32:BE:DD:8C:66:A5:8E:50:55:EA:8C:D3:B6:5C:09:5E:D6:BC\r\n"
           "a=setup:active\r\n"
           "a=mid:1\r\n"
           "a=sctp-port:5000\r\n"
           "a=max-message-size:262144\r\n";
    return sdp;
}

// The answer is built once outside the timed loop, so only raiseH264Levels is measured; sdp_bytes
// records the input size beside the throughput.
void BM_raiseH264Levels_browserAnswer(benchmark::State& state) {
    const std::string sdp = browserAnswer(true);
    for (auto _ : state) benchmark::DoNotOptimize(Kovra::raiseH264Levels(sdp));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sdp.size()));
    state.counters["sdp_bytes"] = static_cast<double>(sdp.size());
}
BENCHMARK(BM_raiseH264Levels_browserAnswer);

// The same measurement on the VP9-only answer, showing the cost of scanning a similar SDP when no
// line matches.
void BM_raiseH264Levels_noH264(benchmark::State& state) {
    const std::string sdp = browserAnswer(false);
    for (auto _ : state) benchmark::DoNotOptimize(Kovra::raiseH264Levels(sdp));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sdp.size()));
    state.counters["sdp_bytes"] = static_cast<double>(sdp.size());
}
BENCHMARK(BM_raiseH264Levels_noH264);

// For comparison: the same rewrite through ICU's regex engine, pattern compiled once.
void BM_icuRegexReplace_browserAnswer(benchmark::State& state) {
    const std::string sdp = browserAnswer(true);
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    // Compiled once before the loop; the pattern captures the first four hex digits of each
    // profile-level-id value and also matches the two digits after them, which the replacement
    // overwrites.
    std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8("profile-level-id=([0-9a-fA-F]{4})[0-9a-fA-F]{2}"), where, status));
    // The replacement reinserts the captured group and appends fixed digits in place of the two
    // matched after it.
    const icu::UnicodeString replacement = icu::UnicodeString::fromUTF8("profile-level-id=$134");
    for (auto _ : state) {
        // Each iteration converts the SDP to a UnicodeString and the result back to UTF-8, so the
        // comparison includes the conversions the regex engine needs.
        const icu::UnicodeString input = icu::UnicodeString::fromUTF8(sdp);
        std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
        std::string out;
        matcher->replaceAll(replacement, status).toUTF8String(out);
        benchmark::DoNotOptimize(out);
    }
    // Throughput is counted on the UTF-8 input size, as in the two benchmarks above, so the
    // figures compare directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * sdp.size()));
}
BENCHMARK(BM_icuRegexReplace_browserAnswer);

}  // namespace
