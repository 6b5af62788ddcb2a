#pragma once

#include "RemoteAgentCore/Log.h"
#include "media/VideoFrame.h"
#include "tests/support/LogCapture.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace Kovra::Testing {

// Keeps every delivered frame; frames come from the capture thread.
class RecordingSink : public VideoSink {
public:
    void deliver(const VideoFrame& frame) override {
        std::lock_guard lock(mutex_);
        frames_.push_back(frame);
        arrived_.notify_all();
    }

    std::vector<VideoFrame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }

    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }

    // Waits for the count to reach n; false after the guard time (a hung capture, not a timing
    // expectation).
    bool waitForCount(std::size_t n, std::chrono::seconds guard = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, guard, [&] { return frames_.size() >= n; });
    }

    // Waits until the frames so far satisfy the condition; false after the guard time.
    template <typename Condition>
    bool waitUntil(Condition condition, std::chrono::seconds guard = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, guard, [&] { return condition(frames_); });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<VideoFrame> frames_;
};

// Collects log messages (without the time prefix) while alive.
class LogLines {
public:
    LogLines() {
        previous_ = setLogSink([this](const std::string& line) {
            std::string message = logMessageOf(line);
            std::lock_guard lock(mutex_);
            lines_.push_back(std::move(message));
            logged_.notify_all();
        });
    }
    ~LogLines() { setLogSink(previous_); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    bool waitFor(const std::string& line, std::chrono::seconds guard = std::chrono::seconds(20)) const {
        std::unique_lock lock(mutex_);
        return logged_.wait_for(lock, guard, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable logged_;
    std::vector<std::string> lines_;
    LogSink previous_;
};

// The BT.601 video-range values libyuv produces for an 8-bit RGB colour.
struct Yuv {
    int y, u, v;
};
inline Yuv expectedYuv(int r, int g, int b) {
    return {(66 * r + 129 * g + 25 * b + 0x1080) >> 8, (112 * b - 74 * g - 38 * r + 0x8080) >> 8,
            (112 * r - 94 * g - 18 * b + 0x8080) >> 8};
}

inline Yuv sampleYuv(const I420Buffer& frame, int x, int y) {
    return {frame.y()[y * frame.strideY() + x], frame.u()[(y / 2) * frame.strideUV() + x / 2],
            frame.v()[(y / 2) * frame.strideUV() + x / 2]};
}

}  // namespace Kovra::Testing
