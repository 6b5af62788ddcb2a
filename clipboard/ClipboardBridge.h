#pragma once

#include "clipboard/Pasteboard.h"
#include "platform/MainQueue.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Kovra {

// Carries clipboard text between the computer and the phone. Computer → phone: while mirroring
// is on, the pasteboard is polled and every newly copied shareable text goes to onMacCopy.
// Phone → computer: write() puts text on the pasteboard without it being mirrored back.
// Whatever was on the pasteboard when mirroring (re)starts or stops is never sent. Main thread
// only; one bridge per session, all of them over the one general pasteboard.
class ClipboardBridge : public std::enable_shared_from_this<ClipboardBridge> {
public:
    static constexpr std::chrono::milliseconds pollInterval{500};

    // Mirroring starts off; the current content counts as seen.
    static std::shared_ptr<ClipboardBridge> create(std::shared_ptr<Pasteboard> pasteboard, MainQueue& queue);
    ~ClipboardBridge();
    ClipboardBridge(const ClipboardBridge&) = delete;
    ClipboardBridge& operator=(const ClipboardBridge&) = delete;

    // Receives each shareable text copied on the computer.
    std::function<void(const std::string&)> onMacCopy;

    // Turns mirroring on (restarting the poll timer) or off.
    void setEnabled(bool on);
    // One look at the pasteboard; the timer runs it.
    void poll();
    // Ends mirroring; for session teardown. Idempotent.
    void stop();
    // Puts the phone's text on the pasteboard.
    void write(const std::string& text);

    std::int64_t lastChangeCount() const { return lastChangeCount_; }
    bool polling() const { return timer_.has_value(); }
    const std::shared_ptr<Pasteboard>& pasteboard() const { return pasteboard_; }

private:
    struct Private {};

public:
    ClipboardBridge(Private, std::shared_ptr<Pasteboard> pasteboard, MainQueue& queue);

private:
    void cancelTimer();

    std::shared_ptr<Pasteboard> pasteboard_;
    MainQueue& queue_;
    std::int64_t lastChangeCount_;
    std::optional<TaskHandle> timer_;
};

}  // namespace Kovra
