/*
 * Tests the viewer's parts: parsing the pairing link a computer produces, deriving the viewer
 * endpoint, counting and decoding received audio packets into a WAV file, checking dictation WAV
 * input, and storing the device key and paired computers on disk. Round trips pair each producer
 * with its consumer, such as pairingURL with PairingLink::parse and AudioStreamer with
 * AudioReceiver, so both sides are held to one format.
 */
#include "RemoteAgentCore/DictationAudio.h"
#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/AudioPacket.h"
#include "media/AudioStreamer.h"
#include "tools/viewer/AudioReceiver.h"
#include "tools/viewer/DictationWav.h"
#include "tools/viewer/PairingLink.h"
#include "tools/viewer/ViewerStore.h"
#include "tests/support/TestFolder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

using namespace Kovra;

namespace {

// The name mixes non-ASCII letters with apostrophes, ampersand, equals, percent and plus, all of
// which a query string treats specially; it must survive escaping and come back unchanged.
TEST(PairingLink, ReadsWhatTheComputerWritesWhateverTheNameHolds) {
    const auto key = KovraKeyPair::generate();
    const Bytes secret = randomBytes(32);
    const std::string name = "Ayşe'nin Mac'i & co = 100%+";
    const auto url = pairingURL(key.publicKey(), secret, name, "relay.example.org");
    ASSERT_TRUE(url);
    const auto link = PairingLink::parse(*url);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->macKey, key.publicKey());
    // The parsed id matches key.id(), the id derived from the same public key.
    EXPECT_EQ(link->macID, key.id());
    EXPECT_EQ(link->secret, secret);
    EXPECT_EQ(link->name, name);
    EXPECT_EQ(link->host, "relay.example.org");

    // Any order, unknown items ignored.
    const std::string k = key.publicKey(), s = base64URL(secret);
    // Items may come in any order and unknown items such as x are skipped; this link has v=1 last.
    const auto reordered = PairingLink::parse("kovra://pair?h=h.example&x=1&n=Mac&s=" + s + "&k=" + k + "&v=1");
    ASSERT_TRUE(reordered);
    EXPECT_EQ(reordered->host, "h.example");
}

// Each URL changes one thing from a valid link, as its trailing comment names. k.substr(1) drops
// the key's first character so it no longer reads as a key, 31 random bytes fall short of the 32 a
// secret needs, and "%2" is an incomplete escape.
TEST(PairingLink, RefusesLinksItCannotTrust) {
    const std::string k = KovraKeyPair::generate().publicKey();
    const std::string s = base64URL(randomBytes(32));
    const std::string rest = "&n=Mac&h=h.example";
    for (const std::string& url : {
             "https://pair?v=1&k=" + k + "&s=" + s + rest,         // scheme
             "kovra://pairing?v=1&k=" + k + "&s=" + s + rest,      // host
             "kovra://pair?v=2&k=" + k + "&s=" + s + rest,         // version
             "kovra://pair?k=" + k + "&s=" + s + rest,             // no version
             "kovra://pair?v=1&k=" + k.substr(1) + "&s=" + s + rest,  // not a key
             "kovra://pair?v=1&k=" + k + "&s=" + base64URL(randomBytes(31)) + rest,  // short secret
             "kovra://pair?v=1&k=" + k + "&s=" + s + "&n=Mac",     // no host
             "kovra://pair?v=1&k=" + k + "&s=" + s + "&n=M%2&h=h.example",  // broken escape
         }) {
        EXPECT_FALSE(PairingLink::parse(url)) << url;
    }
}

TEST(PairingLink, ViewerEndpointTakesOnlySchemeHostAndPort) {
    // With no override, the host gets wss and the /v2/viewer path. An override keeps only its
    // scheme, host and port, dropping path and query. An http scheme, or a host carrying a path or
    // query, gives no endpoint.
    EXPECT_EQ(viewerEndpoint(std::nullopt, "relay.example.org"), "wss://relay.example.org/v2/viewer");
    EXPECT_EQ(viewerEndpoint(std::string("ws://127.0.0.1:4000/x?y=1"), "ignored"), "ws://127.0.0.1:4000/v2/viewer");
    EXPECT_FALSE(viewerEndpoint(std::string("http://127.0.0.1:4000"), "h"));
    EXPECT_FALSE(viewerEndpoint(std::nullopt, "h.example/evil?x"));
}

// Frames a fixed three-byte payload under the given sequence number; only the number matters for
// counting.
Bytes packet(std::uint16_t sequence) {
    return AudioPacket::frame(sequence, Bytes{0xF8, 0xFF, 0xFE});
}

// Gaps are numbers skipped going forward, modulo 65536. For example, 1, 2, 5 misses 3 and 4,
// giving 2, and 65535 then 2 misses 0 and 1, also 2. A late or repeated number adds nothing. A
// message too short to be a packet is neither counted nor breaks the run, so 5, -1, 6 gives 2
// packets and 0 gaps.
TEST(AudioReceiver, CountsMissingSequenceNumbersAcrossWrapAndReorder) {
    struct Case {
        std::vector<int> sequence;  // -1: a message too short to be a packet
        std::uint64_t packets, gaps;
    };
    for (const auto& [sequence, packets, gaps] : std::vector<Case>{
             {{1, 2, 3}, 3, 0},
             {{1, 2, 5}, 3, 2},
             {{1, 3, 2}, 3, 0},              // late, not lost
             {{65534, 65535, 0, 1}, 4, 0},   // wraps
             {{65535, 2}, 2, 2},             // lost across the wrap
             {{7, 7, 8}, 3, 0},              // a repeat is no gap
             {{5, -1, 6}, 2, 0},
         }) {
        AudioReceiver receiver;
        for (int n : sequence) receiver.receive(n < 0 ? Bytes{0x00, 0x01} : packet(std::uint16_t(n)));
        EXPECT_EQ(receiver.packets(), packets) << ::testing::PrintToString(sequence);
        EXPECT_EQ(receiver.gaps(), gaps) << ::testing::PrintToString(sequence);
    }
}

TEST(AudioReceiver, DecodesOpusIntoAWavAndConcealsALostPacket) {
    AudioStreamer streamer;
    std::vector<Bytes> packets;
    streamer.onPacket = [&](const Bytes& p) { packets.push_back(p); };
    // Ten 20 ms frames (9600 stereo frames) of a 440 Hz sine at amplitude 8000, identical in both
    // channels.
    PcmChunk chunk{{48000, 2}, std::vector<std::int16_t>(960 * 2 * 10)};
    for (std::size_t i = 0; i < 960 * 10; ++i)
        chunk.samples[2 * i] = chunk.samples[2 * i + 1] = std::int16_t(8000 * std::sin(double(i) * 2 * M_PI * 440 / 48000));
    streamer.encode(chunk);
    // One packet per 20 ms of input.
    ASSERT_EQ(packets.size(), 10u);

    const auto path = std::filesystem::temp_directory_path() / ("kovra-viewer-audio-" + base64URL(randomBytes(6)) + ".wav");
    AudioReceiver receiver;
    // The output file is opened before any packet arrives; nullopt means no error.
    ASSERT_EQ(receiver.writeWav(path.string()), std::nullopt);
    for (std::size_t i = 0; i < packets.size(); ++i)
        if (i != 4) receiver.receive(packets[i]);
    EXPECT_EQ(receiver.finish(), std::nullopt);
    EXPECT_EQ(receiver.gaps(), 1u);
    EXPECT_EQ(receiver.decodeErrors(), 0u);
    // The lost 20 ms is filled in, so the file keeps the stream's length.
    EXPECT_EQ(receiver.samplesWritten(), 960u * 10);
    std::ifstream in(path, std::ios::binary);
    const Bytes wav((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    // A 44-byte header plus 9600 frames × 2 channels × 2 bytes = 38400 bytes of samples.
    ASSERT_EQ(wav.size(), 44u + 960 * 10 * 4);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // In the standard WAV header, byte 22 holds the channel count and bytes 24 onward the
    // little-endian sample rate; three bytes suffice because 48000 fits in 24 bits.
    EXPECT_EQ(wav[22], 2);
    EXPECT_EQ(wav[24] | wav[25] << 8 | wav[26] << 16, 48000);
}

// Only 16 kHz mono is accepted. 8 kHz is refused, stereo is refused after patching the channel
// byte, and 40 bytes are too short for a header. A data length past the end of the file reads to
// the end.
TEST(DictationWav, TakesOnlyThePhonesFormat) {
    // 3200 bytes of 16-bit mono at 16 kHz are 100 ms (3200 / 2 / 16000 = 0.1 s).
    Bytes pcm(3200);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = std::uint8_t(i);
    const auto good = DictationWav::parse(DictationAudio::wav(pcm, 16000));
    ASSERT_TRUE(good.pcm) << good.error;
    EXPECT_EQ(*good.pcm, pcm);

    EXPECT_FALSE(DictationWav::parse(DictationAudio::wav(pcm, 8000)).pcm);
    Bytes stereo = DictationAudio::wav(pcm, 16000);
    stereo[22] = 2;
    EXPECT_FALSE(DictationWav::parse(stereo).pcm);
    EXPECT_FALSE(DictationWav::parse(Bytes(pcm.begin(), pcm.begin() + 40)).pcm);
    // A data length past the end of the file reads to the end.
    Bytes truncated = DictationAudio::wav(pcm, 16000);
    // Cuts 100 bytes off the end while the header still claims the full data length.
    truncated.resize(truncated.size() - 100);
    const auto cut = DictationWav::parse(truncated);
    ASSERT_TRUE(cut.pcm);
    EXPECT_EQ(cut.pcm->size(), pcm.size() - 100);
}

struct ViewerStoreTest : ::testing::Test {
    Testing::TestFolder folder{"kovra-viewer-store"};
    const std::filesystem::path directory = folder.path();
};

// The key file is created readable and writable by its owner only, and a second call loads the
// same key. A file with other content is refused with a message, and a path whose folder does not
// exist fails instead of being created.
TEST_F(ViewerStoreTest, KeepsOneKeyReadableOnlyByItsOwner) {
    ViewerStore store(directory / "key");
    std::string error;
    const auto first = store.loadOrCreateKey(error);
    ASSERT_TRUE(first) << error;
    struct stat info {};
    ASSERT_EQ(stat((directory / "key").c_str(), &info), 0);
    // Masking with 0777 keeps only the permission bits of the mode.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const auto again = store.loadOrCreateKey(error);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->publicKey(), first->publicKey());

    std::ofstream(directory / "bad") << "not a key\n";
    EXPECT_FALSE(ViewerStore(directory / "bad").loadOrCreateKey(error));
    EXPECT_THAT(error, ::testing::HasSubstr("does not hold a device key"));
    EXPECT_FALSE(ViewerStore(directory / "missing" / "key").loadOrCreateKey(error));
}

// Saving an id that is already stored replaces its record and moves it to the end, so the list
// reads B, then A2. When records are read back, one whose key does not yield its id is dropped.
TEST_F(ViewerStoreTest, RePairingReplacesTheComputerAndForeignRecordsAreDropped) {
    ViewerStore store(directory / "key");
    const auto a = KovraKeyPair::generate(), b = KovraKeyPair::generate();
    std::string error;
    ASSERT_TRUE(store.saveComputer({a.id(), a.publicKey(), "A", "h"}, error)) << error;
    ASSERT_TRUE(store.saveComputer({b.id(), b.publicKey(), "B", "h"}, error));
    ASSERT_TRUE(store.saveComputer({a.id(), a.publicKey(), "A2", "h2"}, error));
    EXPECT_THAT(store.computers(), ::testing::ElementsAre(PairedComputer{b.id(), b.publicKey(), "B", "h"},
                                                          PairedComputer{a.id(), a.publicKey(), "A2", "h2"}));

    // A record whose key does not give its id is not trusted.
    std::ofstream(store.computersFile()) << R"([{"id":")" << a.id() << R"(","key":")" << b.publicKey()
                                          << R"(","name":"x","host":"h"}])";
    EXPECT_THAT(store.computers(), ::testing::IsEmpty());
}

}  // namespace
