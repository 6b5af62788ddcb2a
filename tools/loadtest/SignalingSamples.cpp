/*
 * Builds random but well-formed WebRTC signalling text from one seeded Mersenne Twister, so the
 * same seed always gives the same series of texts. hex, token and address draw small pieces;
 * candidate joins them into a host or server-reflexive ICE line. offerSdp and answerSdp both go
 * through sdp, which writes a fixed video and data-channel skeleton and then appends candidates
 * until the text nears the requested size. Every draw advances random_, so the order of the calls
 * decides what each later text holds.
 */
#include "tools/loadtest/SignalingSamples.h"

#include <array>

namespace Kovra::LoadTest {

std::string SignalingSamples::hex(std::size_t digits) {
    static constexpr char alphabet[] = "0123456789ABCDEF";
    std::string text;
    for (std::size_t i = 0; i < digits; ++i) text += alphabet[random_() % 16];
    return text;
}

std::string SignalingSamples::token(std::size_t characters) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // The 64-character alphabet is base64's, so the ufrag and password look like the ones a
    // browser generates.
    for (std::size_t i = 0; i < characters; ++i) text += alphabet[random_() % 64];
    return text;
}

std::string SignalingSamples::address() {
    // The last octet is 1 through 254, which keeps out .0 and .255.
    return "192.168." + std::to_string(random_() % 256) + "." + std::to_string(1 + random_() % 254);
}

std::string SignalingSamples::candidate(const std::string& foundation) {
    // Ports run from 1024 to 61023; the srflx form reuses the same port as rport.
    const auto port = std::to_string(1024 + random_() % 60000);
    if (random_() % 2 == 0) {
        return "candidate:" + foundation + " 1 udp 2122260223 " + address() + " " + port +
               " typ host generation 0 ufrag " + token(4) + " network-id 1 network-cost 10";
    }
    return "candidate:" + foundation + " 1 udp 1686052607 203.0.113." + std::to_string(1 + random_() % 254) + " " +
           port + " typ srflx raddr " + address() + " rport " + port + " generation 0 ufrag " + token(4) +
           " network-id 1 network-cost 10";
}

std::string SignalingSamples::offerSdp(std::size_t targetBytes) {
    return sdp(true, targetBytes);
}

std::string SignalingSamples::answerSdp(std::size_t targetBytes) {
    return sdp(false, targetBytes);
}

std::string SignalingSamples::sdp(bool offer, std::size_t targetBytes) {
    std::string fingerprint;
    // Writes 32 colon-joined hex pairs, 95 characters in all, which is the shape of a SHA-256
    // fingerprint.
    for (int i = 0; i < 32; ++i) fingerprint += (i ? ":" : "") + hex(2);
    const std::string ufrag = token(4);
    const std::string password = token(24);
    // The offset keeps the session id at ten digits, since random_() yields at most 2^32 - 1.
    const std::string session = std::to_string(1000000000ull + random_());
    const std::string ssrc = std::to_string(random_());
    const std::string rtxSsrc = std::to_string(random_());

    // H.264 profiles, each with its rtx payload: the offer lists several, the answer keeps one.
    static constexpr std::array profiles = {"42e01f", "42001f", "4d001f", "640032", "42e034", "640c34"};
    std::string video;
    std::string payloads;
    int payload = 96;
    // Each profile takes an even payload type and the odd one after it for rtx. The offer's six
    // profiles use 96 through 107; the answer uses only 96 and 97.
    for (std::size_t i = 0; i < (offer ? profiles.size() : 1); ++i, payload += 2) {
        const auto pt = std::to_string(payload);
        const auto rtx = std::to_string(payload + 1);
        payloads += " " + pt + " " + rtx;
        video += "a=rtpmap:" + pt + " H264/90000\r\n";
        video += "a=rtcp-fb:" + pt + " nack\r\na=rtcp-fb:" + pt + " nack pli\r\na=rtcp-fb:" + pt +
                 " ccm fir\r\na=rtcp-fb:" + pt + " goog-remb\r\na=rtcp-fb:" + pt + " transport-cc\r\n";
        video += "a=fmtp:" + pt + " level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=" +
                 profiles[i] + "\r\n";
        video += "a=rtpmap:" + rtx + " rtx/90000\r\na=fmtp:" + rtx + " apt=" + pt + "\r\n";
    }

    std::string text = "v=0\r\no=- " + session + " 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    text += "a=group:BUNDLE video0 application1\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS screen\r\n";
    text += "m=video 9 UDP/TLS/RTP/SAVPF" + payloads + "\r\nc=IN IP4 0.0.0.0\r\na=rtcp:9 IN IP4 0.0.0.0\r\n";
    text += "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + password + "\r\na=ice-options:trickle\r\n";
    // The offer leaves the DTLS role open with actpass, and the answer takes the active role.
    text += "a=fingerprint:sha-256 " + fingerprint + "\r\na=setup:" + (offer ? "actpass" : "active") + "\r\n";
    text += "a=mid:video0\r\n";
    text += "a=extmap:1 urn:ietf:params:rtp-hdrext:toffset\r\n"
            "a=extmap:2 http://www.webrtc.org/experiments/rtp-hdrext/abs-send-time\r\n"
            "a=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n";
    text += offer ? "a=sendonly\r\na=msid:screen screen\r\n" : "a=recvonly\r\n";
    text += "a=rtcp-mux\r\na=rtcp-rsize\r\n" + video;
    if (offer) {
        // Only the offer declares sending SSRCs: it pairs the media and rtx streams and gives each
        // a random cname.
        text += "a=ssrc-group:FID " + ssrc + " " + rtxSsrc + "\r\n";
        for (const auto& s : {ssrc, rtxSsrc}) {
            text += "a=ssrc:" + s + " cname:" + token(16) + "\r\na=ssrc:" + s + " msid:screen screen\r\n";
        }
    }
    text += "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n";
    text += "a=ice-ufrag:" + ufrag + "\r\na=ice-pwd:" + password + "\r\na=ice-options:trickle\r\n";
    text += "a=fingerprint:sha-256 " + fingerprint + "\r\na=setup:" + (offer ? "actpass" : "active") + "\r\n";
    text += "a=mid:application1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n";
    // The first gathered candidates ride in the SDP; they make up the rest of the size.
    for (int i = 1; text.size() + 160 < targetBytes; ++i) {
        text += "a=" + candidate(std::to_string(random_())) + "\r\n";
    }
    return text;
}

}  // namespace Kovra::LoadTest
