#include "media/AudioStreamer.h"

#include "RemoteAgentCore/AudioPacket.h"
#include "RemoteAgentCore/Log.h"
#include "media/FakeSystemAudioSource.h"
#include "tests/support/ToneAnalysis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <opus/opus.h>

using namespace Kovra;
using namespace Kovra::Testing;
using ::testing::ElementsAre;

namespace {

constexpr PcmFormat stereo48{48000, 2};

// A streamer wired to record its packets and the log lines it writes.
struct StreamerFixture : ::testing::Test {
    AudioStreamer streamer;
    std::vector<Bytes> packets;
    std::vector<std::string> logLines;
    LogSink previousSink;

    void SetUp() override {
        streamer.onPacket = [this](const Bytes& packet) { packets.push_back(packet); };
        previousSink = setLogSink([this](const std::string& line) { logLines.push_back(line.substr(21)); });
    }
    void TearDown() override { setLogSink(previousSink); }

    std::uint16_t sequenceOf(const Bytes& packet) const {
        const auto parsed = AudioPacket::parse(packet.data(), packet.size());
        return parsed ? parsed->first : 0xdead;
    }
};

using AudioStreamerTest = StreamerFixture;

TEST_F(AudioStreamerTest, FirstPacketCarriesSequenceOneAndOneOpusFrameOf20Ms) {
    streamer.encode(tone(stereo48, 1000, 960));
    ASSERT_EQ(packets.size(), 1u);
    const Bytes& packet = packets[0];
    ASSERT_GT(packet.size(), 2u);
    EXPECT_EQ(packet[0], 0x00);
    EXPECT_EQ(packet[1], 0x01);
    EXPECT_EQ(streamer.sequence(), 1);
    // After the two bytes comes a bare Opus packet: one 20 ms frame, stereo.
    const std::uint8_t* opus = packet.data() + 2;
    const auto size = static_cast<opus_int32>(packet.size() - 2);
    EXPECT_EQ(opus_packet_get_nb_frames(opus, size), 1);
    EXPECT_EQ(opus_packet_get_nb_samples(opus, size, 48000), 960);
    EXPECT_EQ(opus_packet_get_nb_channels(opus), 2);
}

TEST_F(AudioStreamerTest, SequenceAdvancesWithoutHandlerAndWrapsAfter65535) {
    // Silence at 8 kHz mono keeps this quick: the numbering does not depend on the sound.
    const PcmFormat narrow{8000, 1};
    streamer.onPacket = nullptr;
    const PcmChunk block{narrow, std::vector<std::int16_t>(160 * 1000, 0)};
    for (int i = 0; i < 65; ++i) streamer.encode(block);
    streamer.encode(PcmChunk{narrow, std::vector<std::int16_t>(160 * 534, 0)});
    EXPECT_EQ(streamer.sequence(), 65534);

    streamer.onPacket = [this](const Bytes& packet) { packets.push_back(packet); };
    streamer.encode(tone(narrow, 440, 160 * 3));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_THAT((Bytes{packets[0][0], packets[0][1]}), ElementsAre(0xff, 0xff));
    EXPECT_THAT((Bytes{packets[1][0], packets[1][1]}), ElementsAre(0x00, 0x00));
    EXPECT_THAT((Bytes{packets[2][0], packets[2][1]}), ElementsAre(0x00, 0x01));
}

TEST_F(AudioStreamerTest, EmptyChunkChangesNothing) {
    streamer.encode(tone(stereo48, 1000, 480));  // half a frame waiting
    // Neither an empty chunk nor one with no channel counts as a format change or a failure.
    for (const PcmChunk& empty : {PcmChunk{stereo48, {}}, PcmChunk{{16000, 1}, {}}, PcmChunk{{44100, 2}, {}},
                                  PcmChunk{{48000, 0}, {1, 2, 3}}, PcmChunk{stereo48, {7}}}) {
        streamer.encode(empty);
    }
    EXPECT_TRUE(packets.empty());
    EXPECT_TRUE(logLines.empty());
    EXPECT_EQ(streamer.sequence(), 0);
    streamer.encode(tone(stereo48, 1000, 480, 480));  // completes the waiting half
    EXPECT_EQ(packets.size(), 1u);
    EXPECT_EQ(streamer.sequence(), 1);
}

TEST_F(AudioStreamerTest, FormatChangeRebuildsTheEncoderAndKeepsNumbering) {
    streamer.encode(tone(stereo48, 1000, 960 * 2 + 480));  // two packets and half a frame
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(streamer.frameSize(), 960);

    // 16 kHz mono: 320 frames make 20 ms. Were the old half frame kept, this would make two.
    const PcmFormat wide{16000, 1};
    streamer.encode(tone(wide, 1000, 320));
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(sequenceOf(packets[2]), 3);
    EXPECT_EQ(streamer.frameSize(), 320);

    // Back to 48 kHz stereo: a fresh encoder again, the numbering runs on.
    streamer.encode(tone(stereo48, 1000, 960));
    ASSERT_EQ(packets.size(), 4u);
    EXPECT_EQ(sequenceOf(packets[3]), 4);
    EXPECT_TRUE(logLines.empty());

    PacketDecoder decoder;
    for (const Bytes& packet : packets) EXPECT_EQ(decoder.decode(packet), 960) << "every packet is 20 ms";
}

TEST_F(AudioStreamerTest, FormatsOpusCannotTakeAreLoggedForEveryChunk) {
    streamer.encode(tone(stereo48, 1000, 960 + 480));
    ASSERT_EQ(packets.size(), 1u);

    for (const PcmFormat format : {PcmFormat{44100, 2}, PcmFormat{96000, 2}, PcmFormat{48000, 3}, PcmFormat{0, 2},
                                   PcmFormat{-8000, 1}}) {
        SCOPED_TRACE(format.description());
        logLines.clear();
        const PcmChunk chunk{format, std::vector<std::int16_t>(static_cast<std::size_t>(format.channels) * 4800, 100)};
        streamer.encode(chunk);
        streamer.encode(chunk);
        const std::string expected = "audio: cannot convert " + format.description() + " to Opus\n";
        EXPECT_THAT(logLines, ElementsAre(expected, expected));
        EXPECT_EQ(packets.size(), 1u);
        EXPECT_EQ(streamer.sequence(), 1);
    }
    EXPECT_EQ(logLines.back(), "audio: cannot convert 1 ch, -8000 Hz, s16le interleaved to Opus\n");

    // A good format afterwards works again; the half frame from before the bad ones is gone.
    streamer.encode(tone(stereo48, 1000, 960));
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(sequenceOf(packets[1]), 2);
}

// Every rate and layout Opus takes comes out as the same tone at 48 kHz stereo. A mistaken
// frame size or rate would move the tone (1 kHz read at the wrong rate is 1.5 kHz, 3 kHz…).
TEST_F(AudioStreamerTest, DecodedPacketsGiveBackTheToneForEveryInputFormat) {
    for (const PcmFormat format : {PcmFormat{48000, 2}, PcmFormat{48000, 1}, PcmFormat{24000, 2},
                                   PcmFormat{16000, 1}, PcmFormat{12000, 2}, PcmFormat{8000, 1}}) {
        SCOPED_TRACE(format.description());
        AudioStreamer fresh;
        std::vector<Bytes> out;
        fresh.onPacket = [&](const Bytes& packet) { out.push_back(packet); };
        const std::size_t frames = static_cast<std::size_t>(format.sampleRate);  // one second
        fresh.encode(tone(format, 1000, frames));
        ASSERT_EQ(out.size(), 50u);

        PacketDecoder decoder;
        for (const Bytes& packet : out) ASSERT_EQ(decoder.decode(packet), 960);
        const auto window = lastSamples(decoder.left, 4800);
        EXPECT_GT(energyShareAt(window, 48000, 1000), 0.9);
        EXPECT_LT(energyShareAt(window, 48000, 1500), 0.01);
        EXPECT_LT(energyShareAt(window, 48000, 3000), 0.01);
        const auto right = lastSamples(decoder.right, 4800);
        EXPECT_GT(energyShareAt(right, 48000, 1000), 0.9) << "mono goes to both channels";
    }
}

// Chunks that do not line up with 20 ms frames (as the sound server delivers them) are joined:
// no sample is lost or repeated, so the tone stays clean across frame borders.
TEST_F(AudioStreamerTest, PartialFramesAreCarriedAcrossChunks) {
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 40; ++i) sizes.push_back(i % 3 == 0 ? 336 : 331);  // about 7 ms each
    FakeSystemAudioSource source(toneInChunks(stereo48, 1000, sizes));
    std::vector<std::size_t> packetsAfterChunk;
    source.start([&](const PcmChunk& chunk) {
        streamer.encode(chunk);
        packetsAfterChunk.push_back(packets.size());
    });
    EXPECT_EQ(source.play(), sizes.size());
    source.stop();

    std::size_t total = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        total += sizes[i];
        EXPECT_EQ(packetsAfterChunk[i], total / 960) << "after chunk " << i;
    }
    PacketDecoder decoder;
    for (const Bytes& packet : packets) ASSERT_EQ(decoder.decode(packet), 960);
    // A dropped or doubled piece at a frame border shows up as energy away from 1 kHz.
    const auto window = lastSamples(decoder.left, 9600);
    EXPECT_GT(energyShareAt(window, 48000, 1000), 0.95);
    EXPECT_EQ(streamer.sequence(), total / 960);
}

TEST(AudioSendRule, SendsOnlyOnAnOpenChannelWithRoom) {
    struct Case { bool open; std::uint64_t buffered; bool send; };
    for (const Case c : {Case{true, 0, true}, Case{true, 63999, true}, Case{true, 64000, false},
                         Case{true, UINT64_MAX, false}, Case{false, 0, false}, Case{false, 63999, false}}) {
        EXPECT_EQ(shouldSendAudio(c.open, c.buffered), c.send) << c.open << " " << c.buffered;
    }
}

}  // namespace
