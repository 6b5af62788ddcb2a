/*
 * Tests framing of audio packets: frame puts a 16-bit sequence number before the payload, high
 * byte first, and parse splits it back, rejecting input with no payload byte.
 */
#include "RemoteAgentCore/AudioPacket.h"

#include <gtest/gtest.h>

using namespace Kovra;

// 258 is 0x0102, so the frame begins 0x01, 0x02; an empty payload gives just the two sequence
// bytes.
TEST(AudioPacket, FrameIsBigEndianSequenceThenPayload) {
    EXPECT_EQ(AudioPacket::frame(258, Bytes{'A', 'B', 'C'}), (Bytes{0x01, 0x02, 'A', 'B', 'C'}));
    EXPECT_EQ(AudioPacket::frame(1, Bytes{0xFC}), (Bytes{0x00, 0x01, 0xFC}));
    EXPECT_EQ(AudioPacket::frame(65535, Bytes{0x08}), (Bytes{0xFF, 0xFF, 0x08}));
    EXPECT_EQ(AudioPacket::frame(0, nullptr, 0), (Bytes{0x00, 0x00}));
}

// Two bytes hold only a sequence number and are rejected; a full 1275-byte payload must survive a
// round trip.
TEST(AudioPacket, ParseNeedsMoreThanTwoBytes) {
    const Bytes three{0x01, 0x02, 0x7F};
    EXPECT_EQ(AudioPacket::parse(three.data(), 3), (std::pair<std::uint16_t, Bytes>{258, Bytes{0x7F}}));
    EXPECT_EQ(AudioPacket::parse(three.data(), 2), std::nullopt);
    EXPECT_EQ(AudioPacket::parse(nullptr, 0), std::nullopt);

    Bytes opus(1275);  // the largest Opus packet
    for (std::size_t i = 0; i < opus.size(); ++i) opus[i] = static_cast<std::uint8_t>(i * 7);
    const Bytes framed = AudioPacket::frame(0xBEEF, opus);
    EXPECT_EQ(AudioPacket::parse(framed.data(), framed.size()), (std::pair<std::uint16_t, Bytes>{0xBEEF, opus}));
}
