#include "clipboard/ClipboardBridge.h"

#include "RemoteAgentCore/ClipboardPolicy.h"

#include <utility>

namespace Kovra {

std::shared_ptr<ClipboardBridge> ClipboardBridge::create(std::shared_ptr<Pasteboard> pasteboard, MainQueue& queue) {
    return std::make_shared<ClipboardBridge>(Private{}, std::move(pasteboard), queue);
}

ClipboardBridge::ClipboardBridge(Private, std::shared_ptr<Pasteboard> pasteboard, MainQueue& queue)
    : pasteboard_(std::move(pasteboard)), queue_(queue), lastChangeCount_(pasteboard_->changeCount()) {}

ClipboardBridge::~ClipboardBridge() {
    cancelTimer();
}

void ClipboardBridge::setEnabled(bool on) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    cancelTimer();
    // Re-reading here means a copy made while mirroring was off is never sent later.
    lastChangeCount_ = pasteboard_->changeCount();
    if (!on) return;
    std::weak_ptr<ClipboardBridge> weak = weak_from_this();
    timer_ = queue_.repeating(pollInterval, [weak] {
        if (auto self = weak.lock()) self->poll();
    });
}

void ClipboardBridge::poll() {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    const std::int64_t count = pasteboard_->changeCount();
    if (count == lastChangeCount_) return;
    // From here on this content counts as seen, sent or not.
    lastChangeCount_ = count;
    const auto types = pasteboard_->types();
    const auto text = pasteboard_->plainText();
    if (!isShareableClipboard(types, text)) return;
    // A copy: the callback may replace itself or end the session.
    if (auto callback = onMacCopy) callback(*text);
}

void ClipboardBridge::stop() {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    cancelTimer();
    lastChangeCount_ = pasteboard_->changeCount();
}

void ClipboardBridge::write(const std::string& text) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    pasteboard_->clearAndSetPlainText(text);
    lastChangeCount_ = pasteboard_->changeCount();
}

void ClipboardBridge::cancelTimer() {
    if (timer_) timer_->cancel();
    timer_.reset();
}

}  // namespace Kovra
