/*
 * Checks PulseSystemAudioSource against the real sound server named by PULSE_SERVER. TonePlayer
 * plays a 1 kHz tone into the default sink. The source hands captured PCM chunks to a handler on
 * its own audio thread, and the handler feeds AudioStreamer, whose packets PacketDecoder turns
 * back into samples for a tone-energy check. Received is the state the audio thread fills and the
 * test thread waits on, under one mutex with a 20 s limit. Other tests check that start works
 * again after stop, and that an unreachable server gives one log line per start and no chunks.
 */
#include "media/linux/PulseSystemAudioSource.h"

#include "RemoteAgentCore/Log.h"
#include "media/AudioStreamer.h"
#include "tests/support/ToneAnalysis.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

using namespace Kovra;
using namespace Kovra::Testing;
using namespace std::chrono_literals;

namespace {

// Every Received::waitFor gives up after 20 s and returns false, rather than hanging the test.
constexpr auto deadline = 20s;

// Plays a continuous tone into the default sink from its own thread until destroyed.
class TonePlayer {
public:
    // Opens a blocking playback stream: 48 kHz stereo, signed 16-bit native-endian. On failure it
    // records failure and starts no thread, so the destructor has nothing to join or free.
    explicit TonePlayer(double hz) {
        const pa_sample_spec spec{PA_SAMPLE_S16NE, 48000, 2};
        int error = 0;
        simple_ = pa_simple_new(nullptr, "kovra-test", PA_STREAM_PLAYBACK, nullptr, "tone", &spec, nullptr, nullptr,
                                &error);
        if (!simple_) {
            failure = std::string("playback: ") + pa_strerror(error);
            return;
        }
        // Writes 480-frame chunks (10 ms at 48 kHz) and passes the running offset at, which grows
        // by 480 per chunk. The blocking pa_simple_write paces the loop, and a failed write ends
        // the thread.
        thread_ = std::thread([this, hz] {
            std::size_t at = 0;
            while (!done_) {
                const PcmChunk chunk = tone({48000, 2}, hz, 480, at);
                at += 480;
                if (pa_simple_write(simple_, chunk.samples.data(), chunk.samples.size() * sizeof(std::int16_t),
                                    nullptr) < 0)
                    break;
            }
        });
    }
    // The thread must be joined before the stream is freed, because the thread writes to simple_
    // until it sees done_.
    ~TonePlayer() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
        if (simple_) pa_simple_free(simple_);
    }
    std::string failure;

private:
    pa_simple* simple_ = nullptr;
    // Written by the destructor and read by the player thread, hence atomic.
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// What the audio thread hands over, guarded for the test thread to wait on.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t chunks = 0;
    std::vector<PcmFormat> formats;
    std::vector<std::string> threadNames;
    std::vector<Bytes> packets;

    // The predicate runs with mutex held, so it may read fields the audio thread writes under that
    // mutex. Returns false if the deadline passes first.
    template <typename Predicate>
    bool waitFor(Predicate ready) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return ready(); });
    }
};

std::string currentThreadName() {
    // Linux thread names fit in 16 bytes. The zeroed buffer gives an empty string if the call
    // fails, since its result is ignored.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

class PulseSystemAudioSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipped rather than failed when no test sound server is configured.
        if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "needs the test desktop's sound server (PULSE_SERVER)";
    }
};

TEST_F(PulseSystemAudioSourceTest, PlayedToneArrivesAsOpusThatDecodesToIt) {
    TonePlayer player(1000);
    ASSERT_EQ(player.failure, "");

    Received received;
    AudioStreamer streamer;
    PacketDecoder decoder;  // touched on the audio thread while running, then here after stop()
    bool heard = false;
    // Runs on the audio thread while the source is running. decoder is used outside the lock, but
    // heard and packets are set under it, so waitFor's predicate sees them consistently.
    streamer.onPacket = [&](const Bytes& packet) {
        decoder.decode(packet);
        std::lock_guard lock(received.mutex);
        received.packets.push_back(packet);
        // Heard once the newest 100 ms are the played tone.
        heard = decoder.left.size() >= 4800 && energyShareAt(lastSamples(decoder.left, 4800), 48000, 1000) > 0.9;
        received.changed.notify_all();
    };

    PulseSystemAudioSource source;
    // Records format and thread name only for the first 8 chunks, then encodes outside the lock.
    // The thread names prove the handler runs on the source's named thread.
    source.start([&](const PcmChunk& chunk) {
        {
            std::lock_guard lock(received.mutex);
            ++received.chunks;
            if (received.formats.size() < 8) {
                received.formats.push_back(chunk.format);
                received.threadNames.push_back(currentThreadName());
            }
        }
        streamer.encode(chunk);
    });
    // stop() comes after the wait, so no handler call touches decoder or received once the
    // assertions below read them.
    const bool arrived = received.waitFor([&] { return heard; });
    source.stop();

    ASSERT_TRUE(arrived) << "packets: " << received.packets.size() << ", chunks: " << received.chunks;
    for (std::size_t i = 0; i < received.formats.size(); ++i) {
        EXPECT_EQ(received.formats[i], (PcmFormat{48000, 2}));
        EXPECT_EQ(received.threadNames[i], PulseSystemAudioSource::threadName);
    }
    for (std::size_t i = 0; i < received.packets.size(); ++i) {
        const auto parsed = AudioPacket::parse(received.packets[i].data(), received.packets[i].size());
        ASSERT_TRUE(parsed);
        // The first parsed field must run 1, 2, 3 … in the order the packets arrived at the
        // handler.
        EXPECT_EQ(parsed->first, i + 1);
    }
    // Purity check on the newest 100 ms (4800 samples at 48 kHz): less than 1 % of the energy may
    // sit at 1500 or 2000 Hz.
    const auto window = lastSamples(decoder.left, 4800);
    EXPECT_LT(energyShareAt(window, 48000, 1500), 0.01);
    EXPECT_LT(energyShareAt(window, 48000, 2000), 0.01);
}

TEST_F(PulseSystemAudioSourceTest, StartsAgainAfterStop) {
    PulseSystemAudioSource source;
    // Three rounds on the same source. Each must deliver at least 3 chunks with frames before
    // stop().
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Received received;
        source.start([&](const PcmChunk& chunk) {
            std::lock_guard lock(received.mutex);
            // Empty chunks are not counted, so only audio that actually arrived satisfies the
            // wait.
            received.chunks += chunk.frames() > 0 ? 1 : 0;
            received.changed.notify_all();
        });
        EXPECT_TRUE(received.waitFor([&] { return received.chunks >= 3; }));
        source.stop();
        // The audio thread is gone once stop() returns: the handler's captures may now die.
        std::lock_guard lock(received.mutex);
        received.chunks = 0;
    }
    source.stop();  // stopping twice is harmless
}

TEST(PulseSystemAudioSourceFailure, UnreachableServerIsLoggedOnceAndDeliversNothing) {
    // The old value is saved so the environment can be restored afterwards. The checks in between
    // are EXPECTs, so the restore lines always run.
    const char* previous = std::getenv("PULSE_SERVER");
    const std::string saved = previous ? previous : "";
    setenv("PULSE_SERVER", "unix:/nonexistent/kovra-test/native", 1);

    Received received;
    std::vector<std::string> lines;
    const LogSink previousSink = setLogSink([&](const std::string& line) {
        std::lock_guard lock(received.mutex);
        // Drops the first 21 characters of each logged line, so the comparison below sees only the
        // message.
        lines.push_back(line.substr(21));
        received.changed.notify_all();
    });

    PulseSystemAudioSource source;
    for (int round = 0; round < 2; ++round) {
        source.start([&](const PcmChunk&) {
            std::lock_guard lock(received.mutex);
            ++received.chunks;
        });
        // Round 0 waits for a first line and round 1 for a second. Together with the exact count
        // of 2 below, this means one line per start, neither repeated nor missing.
        EXPECT_TRUE(received.waitFor([&] { return lines.size() > static_cast<std::size_t>(round); }));
        source.stop();
    }
    setLogSink(previousSink);
    if (previous) setenv("PULSE_SERVER", saved.c_str(), 1); else unsetenv("PULSE_SERVER");

    ASSERT_EQ(lines.size(), 2u) << "one line per start";
    // rfind with position 0 is a starts-with test.
    for (const std::string& line : lines) EXPECT_EQ(line.rfind("audio: cannot connect to the sound server: ", 0), 0u) << line;
    EXPECT_EQ(received.chunks, 0u);
}

}  // namespace
