#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace Kovra::Testing {

// A frame counter stamped into the picture: 16 square blocks along the top edge, white for 1 and
// black for 0 (a 15-bit counter and an even-parity bit), large enough to survive capture,
// conversion and compression.
inline constexpr int kMarkBits = 16;
inline constexpr int kMarkSize = 32;

std::uint16_t markOf(int counter);
// The counter in a picture's luma plane, if one is there and reads true.
std::optional<int> readMark(const std::uint8_t* luma, int stride, int width, int height);

// A busy desktop that keeps changing: scrolls a picture of panels and lines of "text" across a
// screen-sized window on top of everything, 60 times a second, each frame stamped with its
// counter. Server-side copies keep the painter itself cheap. Paints on the display of $DISPLAY.
class BusyScreen {
public:
    BusyScreen();
    ~BusyScreen();
    BusyScreen(const BusyScreen&) = delete;
    BusyScreen& operator=(const BusyScreen&) = delete;

    void setPainting(bool on) { painting_ = on; }

    // Paint times (steady clock, nanoseconds) of the counters painted since `since`.
    std::vector<std::pair<int, std::int64_t>> paintedSince(std::int64_t since);

private:
    void run();

    std::atomic<bool> quit_{false};
    std::atomic<bool> painting_{false};
    std::mutex mutex_;
    std::map<int, std::int64_t> painted_;
    std::thread thread_;
};

}  // namespace Kovra::Testing
