/*
 * Checks raiseH264Levels, which rewrites the last two hex digits of every six-digit
 * profile-level-id value in SDP text to 34 and leaves everything else unchanged. Fixed cases pin
 * the edges, and a randomized test compares it with throughRegex, an ICU regular expression of the
 * same rule, over texts built from awkward fragments.
 */
#include "RemoteAgentCore/H264Levels.h"

#include <memory>
#include <random>

#include <gtest/gtest.h>
#include <unicode/regex.h>
#include <unicode/unistr.h>

using namespace Kovra;

namespace {

// A browser's answer with two video m-sections and a data-channel section, CRLF endings.
std::string answerSdp(const char* a, const char* b, const char* c, const char* d) {
    // The four arguments are profile-level-id values placed at different positions in their fmtp
    // lines, so both value and position vary; the data-channel section has none.
    return std::string("v=0\r\n"
                       "o=- 7046198327435170181 2 IN IP4 127.0.0.1\r\n"
                       "s=-\r\n"
                       "t=0 0\r\n"
                       "a=group:BUNDLE 0 1 2\r\n"
                       "m=video 9 UDP/TLS/RTP/SAVPF 102 103 104 105 96\r\n"
                       "c=IN IP4 0.0.0.0\r\n"
                       "a=mid:0\r\n"
                       "a=recvonly\r\n"
                       "a=rtpmap:102 H264/90000\r\n"
                       "a=rtcp-fb:102 nack pli\r\n"
                       "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=") + a + "\r\n"
                       "a=rtpmap:103 rtx/90000\r\n"
                       "a=fmtp:103 apt=102\r\n"
                       "a=rtpmap:104 H264/90000\r\n"
                       "a=fmtp:104 level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=" + b + "\r\n"
                       "a=rtpmap:105 rtx/90000\r\n"
                       "a=fmtp:105 apt=104\r\n"
                       "a=rtpmap:96 VP8/90000\r\n"
                       "m=video 9 UDP/TLS/RTP/SAVPF 106 107\r\n"
                       "a=mid:1\r\n"
                       "a=rtpmap:106 H264/90000\r\n"
                       "a=fmtp:106 profile-level-id=" + c + ";level-asymmetry-allowed=1;packetization-mode=1\r\n"
                       "a=rtpmap:107 H264/90000\r\n"
                       "a=fmtp:107 packetization-mode=1;profile-level-id=" + d + "\r\n"
                       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                       "a=mid:2\r\n"
                       "a=sctp-port:5000\r\n";
}

// The expression the scanner stands in for, run through a regex engine.
std::string throughRegex(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where;
    // The name matches case-sensitively and the hex digits in either case; the first four digits
    // are captured and the last two replaced by 34.
    std::unique_ptr<icu::RegexPattern> pattern(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8("profile-level-id=([0-9a-fA-F]{4})[0-9a-fA-F]{2}"), where, status));
    const icu::UnicodeString input = icu::UnicodeString::fromUTF8(text);
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(input, status));
    icu::UnicodeString out;
    int32_t copied = 0;
    // Matches are found left to right without overlap; the text between them is copied unchanged,
    // and whatever follows the last one is appended at the end.
    while (matcher->find(status)) {
        const int32_t start = matcher->start(status);
        out.append(input, copied, start - copied);
        out.append(u"profile-level-id=").append(matcher->group(1, status)).append(u"34");
        copied = matcher->end(status);
    }
    out.append(input, copied, input.length() - copied);
    // ICU calls do nothing once status holds an error, so one check at the end covers the whole
    // run.
    EXPECT_TRUE(U_SUCCESS(status));
    std::string utf8;
    return out.toUTF8String(utf8);
}

}  // namespace

TEST(H264Levels, RewritesEveryFmtpInEveryVideoSection) {
    // The four kept digits keep their letter case, and values already raised come back unchanged.
    EXPECT_EQ(raiseH264Levels(answerSdp("42e01f", "42001f", "640C1F", "4d0032")),
              answerSdp("42e034", "420034", "640C34", "4d0034"));
    const std::string done = answerSdp("42e034", "42e034", "640c34", "4D0034");
    EXPECT_EQ(raiseH264Levels(done), done);
}

TEST(H264Levels, MatchesOnlySixHexDigitsAfterTheExactName) {
    struct Case { std::string in; std::string out; };
    // Fewer than six hex digits, a non-hex sixth character, another capitalization of the name or
    // spaces around the equals sign leave the text alone; digits after the sixth are kept; after a
    // failed match the scan resumes, so a name followed by a second name still rewrites the
    // second.
    for (const Case& c : {Case{"", ""},
                          Case{"a=fmtp:96 apt=102\r\n", "a=fmtp:96 apt=102\r\n"},
                          Case{"a=fmtp:102 profile-level-id=42e01f", "a=fmtp:102 profile-level-id=42e034"},
                          Case{"profile-level-id=42e01", "profile-level-id=42e01"},
                          Case{"profile-level-id=42e01;x=1", "profile-level-id=42e01;x=1"},
                          Case{"profile-level-id=42e01g", "profile-level-id=42e01g"},
                          Case{"profile-level-id=42e01fab\r\n", "profile-level-id=42e034ab\r\n"},
                          Case{"Profile-Level-Id=42e01f PROFILE-LEVEL-ID=42e01f", "Profile-Level-Id=42e01f PROFILE-LEVEL-ID=42e01f"},
                          Case{"profile-level-id = 42e01f", "profile-level-id = 42e01f"},
                          Case{"profile-level-id=42e01fprofile-level-id=640c2a", "profile-level-id=42e034profile-level-id=640c34"},
                          Case{"profile-level-id=42zprofile-level-id=42e01f", "profile-level-id=42zprofile-level-id=42e034"},
                          Case{"profile-level-id=profile-level-id=42e01f", "profile-level-id=profile-level-id=42e034"},
                          Case{"xprofile-level-id=ABCDEF\n", "xprofile-level-id=ABCD34\n"}}) {
        EXPECT_EQ(raiseH264Levels(c.in), c.out) << c.in;
    }
}

// Texts built from the pieces that make the scanner's decisions hard: the name, parts of it,
// hex and non-hex characters. The scanner must agree with the expression on every one.
TEST(H264Levels, AgreesWithTheExpressionOnGeneratedTexts) {
    const std::vector<std::string> pieces = {"profile-level-id=", "profile-level-id", "profile-", "p", "=", "4", "2",
                                             "e0", "1f", "A", "F", "g", "G", ";", "\r\n", " ", "34", "Profile-level-id="};
    // A fixed seed makes every run draw the same 3000 texts of 0 to 24 pieces, so a failure can be
    // reproduced from the printed text.
    std::mt19937 random(20240531);
    std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), length(0, 24);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (std::size_t n = length(random); n > 0; --n) text += pieces[pick(random)];
        // ASSERT stops at the first disagreement and prints the text that caused it.
        ASSERT_EQ(raiseH264Levels(text), throughRegex(text)) << text;
    }
}
