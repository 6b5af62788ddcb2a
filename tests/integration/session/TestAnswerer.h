#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

typedef struct _GstElement GstElement;
typedef struct _GObject GObject;

namespace Kovra {

// The viewer side for the loopback tests: a plain webrtcbin answerer on 127.0.0.1 that
// decodes the H.264 video it receives and talks on the data channels the offerer opened.
// Callbacks arrive on GStreamer's threads; the accessors may be read from any thread.
class TestAnswerer {
public:
    struct Events {
        std::function<void(std::string sdp)> onAnswer;
        std::function<void(std::uint32_t mline, std::string candidate)> onCandidate;
        // Every decoded picture's luma plane, on the decoding thread (only with `decode`).
        std::function<void(const std::uint8_t* luma, int stride, int width, int height)> onPicture;
    };

    // Without `decode`, received video is depayloaded and counted per picture, not decoded.
    explicit TestAnswerer(Events events, bool decode = true);
    ~TestAnswerer();
    TestAnswerer(const TestAnswerer&) = delete;
    TestAnswerer& operator=(const TestAnswerer&) = delete;

    // Applies the offer, answers it and reports the answer text through onAnswer.
    void takeOffer(const std::string& sdp);
    void addCandidate(std::uint32_t mline, const std::string& candidate);
    // Sends on the data channel with that label once the offerer's channel has arrived.
    bool sendText(const std::string& label, const std::string& text);
    bool sendBinary(const std::string& label, const std::vector<std::uint8_t>& data);

    struct Seen {
        int decodedFrames = 0;
        int width = 0;
        int height = 0;
        double firstFrameSeconds = -1;  // since construction
        std::map<std::string, bool> openChannels;
        std::map<std::string, std::vector<std::string>> texts;
        std::map<std::string, std::vector<std::vector<std::uint8_t>>> binaries;
        std::string decoder;
    };
    Seen seen() const;

    // For the signal handlers.
    void padAdded(GObject* pad);
    void dataChannel(GObject* channel);
    void decodedFrame(int width, int height);
    bool wantsPictures() const { return bool(events_.onPicture); }
    void decodedPicture(const std::uint8_t* luma, int stride, int width, int height);
    void channelOpened(GObject* channel);
    void text(GObject* channel, const char* text);
    void binary(GObject* channel, const void* data, std::size_t size);
    void answerCreated(const std::string& sdp);
    void candidate(std::uint32_t mline, const char* candidate);

private:
    Events events_;
    const bool decode_;
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    std::int64_t startNs_ = 0;
    mutable std::mutex mutex_;
    Seen seen_;
    std::map<std::string, GObject*> channels_;
};

}  // namespace Kovra
