#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace Kovra::LoadTest {

// Texts shaped like the ones a real session sends, so that the server parses, copies and relays
// as many bytes as it would for real phones: the computer's offer (one H.264 video track with
// rtx, the data channels' SCTP section, its first candidates) is about 5 KB, the phone's answer
// about 2.5 KB, a trickled candidate 150-250 bytes as a message.
class SignalingSamples {
public:
    explicit SignalingSamples(std::uint32_t seed) : random_(seed) {}

    std::string offerSdp(std::size_t targetBytes = 5000);
    std::string answerSdp(std::size_t targetBytes = 2500);

    // A host or server-reflexive candidate line ("candidate:FOUNDATION 1 udp …"), without the
    // "a=" of the SDP form. The foundation names the candidate; the steady phase puts its stamp there.
    std::string candidate(const std::string& foundation);

private:
    std::string hex(std::size_t digits);
    std::string token(std::size_t characters);
    std::string address();
    std::string sdp(bool offer, std::size_t targetBytes);

    std::mt19937 random_;
};

}  // namespace Kovra::LoadTest
