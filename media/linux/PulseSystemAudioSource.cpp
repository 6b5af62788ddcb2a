/*
 * Records the monitor of the default PulseAudio sink and hands whole stereo s16 frames to a
 * handler. Each start() builds a Recording holding a threaded main loop, a context and, once the
 * context is ready, a record stream. stop() destroys that Recording, which unhooks the callbacks,
 * disconnects and joins the loop thread. Control runs start, then contextChanged on READY, then
 * record, then readable on the loop thread for every batch of data. Connection and stream failures
 * go through fail(), which logs at most once per Recording. Bytes that do not fill a whole frame
 * wait in carry for the next read.
 */
#include "media/linux/PulseSystemAudioSource.h"

#include "RemoteAgentCore/Log.h"

#include <pulse/pulseaudio.h>

#include <cstring>
#include <string>
#include <vector>

namespace Kovra {

namespace {

// PulseAudio resolves this special source name to the monitor of whatever sink is the default at
// connect time.
constexpr const char* monitorOfDefaultSink = "@DEFAULT_MONITOR@";
// Four bytes, two channels of 16-bit samples; readable() only passes on multiples of this.
constexpr std::size_t bytesPerFrame = sizeof(std::int16_t) * PulseSystemAudioSource::channels;

}  // namespace

// Everything of one start(). The pulse objects are touched by the loop thread (inside its
// callbacks) and by start()/stop() only while holding the loop's lock or before it runs.
struct PulseSystemAudioSource::Recording {
    // Called on the loop thread from readable(); an empty handler is skipped.
    ChunkHandler onChunk;
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    // Set on the first READY, so a later FAILED reads as a lost server rather than a failed
    // connect.
    bool connected = false;
    // Keeps repeated failures of one start down to a single log line.
    bool failureLogged = false;
    std::vector<std::uint8_t> carry;  // bytes of a frame split across two reads

    ~Recording();

    void dropStream();
    void fail(const std::string& what, int error);
    static void contextChanged(pa_context* c, void* userdata);
    void record();
    static void streamChanged(pa_stream* s, void* userdata);
    static void readable(pa_stream* s, std::size_t, void* userdata);
};

// Tears down under the loop lock so no callback runs halfway through. Callbacks are cleared before
// disconnecting, so none fires with a dangling userdata. The loop is stopped only after unlocking,
// because stopping joins the loop thread, which may be waiting for that lock. A Recording left
// half built by an early return in start() comes through here too: without a loop nothing happens,
// and without a context only the loop is freed.
PulseSystemAudioSource::Recording::~Recording() {
    if (loop) {
        pa_threaded_mainloop_lock(loop);
        dropStream();
        if (context) {
            pa_context_set_state_callback(context, nullptr, nullptr);
            pa_context_disconnect(context);
            pa_context_unref(context);
            context = nullptr;
        }
        pa_threaded_mainloop_unlock(loop);
        pa_threaded_mainloop_stop(loop);  // joins the loop thread (no-op if it never ran)
        pa_threaded_mainloop_free(loop);
    }
}

// Clears both callbacks before disconnecting so the stream's own move to terminated is never seen.
// Each caller is on the loop thread or holds the loop lock. Leaves stream null, which makes a
// second call do nothing.
void PulseSystemAudioSource::Recording::dropStream() {
    if (!stream) return;
    pa_stream_set_read_callback(stream, nullptr, nullptr);
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
}

// pa_strerror turns the server's error code into text; any later failure of the same Recording is
// dropped silently.
void PulseSystemAudioSource::Recording::fail(const std::string& what, int error) {
    if (failureLogged) return;
    failureLogged = true;
    log("audio: " + what + ": " + pa_strerror(error));
}

// Runs on the loop thread. Only READY and FAILED are acted on; the connecting and authorizing
// states in between pass through.
void PulseSystemAudioSource::Recording::contextChanged(pa_context* c, void* userdata) {
    auto* self = static_cast<Recording*>(userdata);
    switch (pa_context_get_state(c)) {
    case PA_CONTEXT_READY:
        self->connected = true;
        self->record();
        break;
    case PA_CONTEXT_FAILED:
        self->dropStream();
        self->fail(self->connected ? "lost the sound server" : "cannot connect to the sound server",
                   pa_context_errno(c));
        break;
    default:
        break;
    }
}

// Asks for native-endian 16-bit samples at 48000 Hz stereo. Every buffer field but fragsize is
// left to the server (-1); fragsize is 10 ms, which at 48000 Hz and 4 bytes a frame is 480 frames,
// 1920 bytes.
void PulseSystemAudioSource::Recording::record() {
    const pa_sample_spec spec{PA_SAMPLE_S16NE, static_cast<std::uint32_t>(sampleRate),
                              static_cast<std::uint8_t>(channels)};
    stream = pa_stream_new(context, "system audio", &spec, nullptr);
    if (!stream) {
        fail("cannot record the default output", pa_context_errno(context));
        return;
    }
    pa_stream_set_state_callback(stream, &Recording::streamChanged, this);
    pa_stream_set_read_callback(stream, &Recording::readable, this);
    // A small fragsize with ADJUST_LATENCY asks the server for a low source latency too.
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<std::uint32_t>(-1);
    attributes.tlength = static_cast<std::uint32_t>(-1);
    attributes.prebuf = static_cast<std::uint32_t>(-1);
    attributes.minreq = static_cast<std::uint32_t>(-1);
    attributes.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(fragmentMilliseconds * PA_USEC_PER_MSEC, &spec));
    // A failed connect leaves no stream behind, so no callback of it can run afterwards.
    if (pa_stream_connect_record(stream, monitorOfDefaultSink, &attributes, PA_STREAM_ADJUST_LATENCY) < 0) {
        const int error = pa_context_errno(context);
        dropStream();
        fail("cannot record the default output", error);
    }
}

// Only FAILED is acted on; the reason is read from the context, which holds the last error.
void PulseSystemAudioSource::Recording::streamChanged(pa_stream* s, void* userdata) {
    auto* self = static_cast<Recording*>(userdata);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED) {
        const int error = pa_context_errno(self->context);
        self->dropStream();
        self->fail("cannot record the default output", error);
    }
}

// Drains everything readable in one call, appending to carry, then sends the largest whole-frame
// prefix as a single chunk. Example: 1922 bytes in carry give 480 frames (1920 bytes) sent and 2
// bytes kept for next time. A peek with null data but a size is a hole in the stream;
// pa_stream_drop is still needed to move past it.
void PulseSystemAudioSource::Recording::readable(pa_stream* s, std::size_t, void* userdata) {
    auto* self = static_cast<Recording*>(userdata);
    PcmChunk chunk;
    chunk.format = PcmFormat{sampleRate, channels};
    std::vector<std::uint8_t>& bytes = self->carry;
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        std::size_t size = 0;
        // A peek error or an empty buffer ends the loop with nothing dropped.
        if (pa_stream_peek(s, &data, &size) < 0 || size == 0) break;
        if (data) {
            const auto* begin = static_cast<const std::uint8_t*>(data);
            bytes.insert(bytes.end(), begin, begin + size);
        } else {
            bytes.clear();  // a hole: what was carried no longer lines up with what follows
        }
        pa_stream_drop(s);
    }
    const std::size_t whole = bytes.size() / bytesPerFrame * bytesPerFrame;
    // Fewer than four bytes: nothing to send yet, and the bytes stay in carry.
    if (whole == 0) return;
    chunk.samples.resize(whole / sizeof(std::int16_t));
    // Copying raw bytes into samples works because the stream format is native-endian s16.
    std::memcpy(chunk.samples.data(), bytes.data(), whole);
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(whole));
    if (self->onChunk) self->onChunk(chunk);
}

PulseSystemAudioSource::PulseSystemAudioSource() = default;

// Stopping here joins the audio thread before the members are destroyed.
PulseSystemAudioSource::~PulseSystemAudioSource() { stop(); }

// Any earlier Recording is torn down first, joining its thread, so two loops never run at once. On
// each early return the partly built Recording is destroyed on the way out and recording_ stays
// empty, so nothing is delivered until the next start.
void PulseSystemAudioSource::start(ChunkHandler onChunk) {
    stop();
    auto recording = std::make_unique<Recording>();
    recording->onChunk = std::move(onChunk);
    recording->loop = pa_threaded_mainloop_new();
    if (!recording->loop) {
        log("audio: cannot create the sound server loop");
        return;
    }
    pa_threaded_mainloop_set_name(recording->loop, threadName);
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Kovra");
    recording->context = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(recording->loop), "Kovra", properties);
    pa_proplist_free(properties);
    if (!recording->context) {
        log("audio: cannot create a sound server context");
        return;
    }
    // Set before connecting so READY cannot be missed. The raw pointer stays valid after the move
    // into recording_, because only the unique_ptr moves, not the object.
    pa_context_set_state_callback(recording->context, &Recording::contextChanged, recording.get());
    // The server comes from PULSE_SERVER or the usual client configuration; never spawn one.
    if (pa_context_connect(recording->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        recording->fail("cannot connect to the sound server", pa_context_errno(recording->context));
        return;
    }
    // The loop thread starts only after the connect is queued; from here on callbacks run on that
    // thread.
    if (pa_threaded_mainloop_start(recording->loop) < 0) {
        log("audio: cannot start the sound server loop");
        return;
    }
    // Only a fully started Recording is kept.
    recording_ = std::move(recording);
}

// Resetting runs ~Recording, which joins the loop thread, so no chunk arrives once this returns.
void PulseSystemAudioSource::stop() { recording_.reset(); }

}  // namespace Kovra
