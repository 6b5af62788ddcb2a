#include "session/SessionControl.h"

#include "RemoteAgentCore/CursorMath.h"
#include "RemoteAgentCore/Key.h"
#include "RemoteAgentCore/Log.h"
#include "apps/AppSwitcher.h"
#include "clipboard/ClipboardBridge.h"
#include "dictation/DictationFlow.h"
#include "input/InputInjector.h"
#include "input/SwipeHandler.h"
#include "session/PeerSession.h"

#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

namespace Kovra {

namespace {

// Input for a session without a desktop: nothing is posted and there is no display.
class NullEventPoster final : public EventPoster {
public:
    DisplayRect mainDisplayBounds() override;
    std::optional<Point> pointerLocation() override;
    void post(const MouseEvent&) override;
    void post(const ScrollEvent&) override;
    void post(const KeyEvent&) override;
    void post(const SystemDefinedEvent&) override;
};

DisplayRect NullEventPoster::mainDisplayBounds() {
    return {};
}

std::optional<Point> NullEventPoster::pointerLocation() {
    return std::nullopt;
}

void NullEventPoster::post(const MouseEvent&) {}
void NullEventPoster::post(const ScrollEvent&) {}
void NullEventPoster::post(const KeyEvent&) {}
void NullEventPoster::post(const SystemDefinedEvent&) {}

// Whole sizes go out as JSON integers (1920, not 1920.0).
nlohmann::json jsonNumber(double value) {
    if (std::isfinite(value) && value == std::trunc(value) && std::abs(value) < 9.0e15) {
        return static_cast<std::int64_t>(value);
    }
    return value;
}

}  // namespace

SessionControl::SessionControl(PeerSession& session, MainQueue& queue, SessionControlParts parts)
    : session_(session), queue_(queue), inputTrusted_(std::move(parts.inputTrusted)) {
    std::unique_ptr<EventPoster> poster = parts.makeEventPoster ? parts.makeEventPoster() : nullptr;
    if (!poster) poster = std::make_unique<NullEventPoster>();
    injector_ = std::make_unique<InputInjector>(std::move(poster));

    if (parts.makeAppPlatform) {
        if (auto platform = parts.makeAppPlatform()) apps_ = std::make_unique<AppSwitcher>(queue_, std::move(platform));
    }
    if (parts.pasteboard) clipboard_ = ClipboardBridge::create(parts.pasteboard, queue_);

    dictation_ = std::move(parts.dictation);
    if (dictation_) {
        std::weak_ptr<PeerSession> weak = weakSession();
        dictationFlow_ = DictationFlow::create(
            queue_, dictation_,
            [weak](const std::string& text) {
                if (auto self = weak.lock()) self->controlSide().injector_->typeText(text);
            },
            [weak](const nlohmann::json& event) {
                if (auto self = weak.lock()) self->controlSide().sendControl(event);
            },
            [weak] {
                auto self = weak.lock();
                return !self || self->ended();
            });
    }

    std::shared_ptr<DockSwipe> dockSwipe = parts.makeDockSwipe ? parts.makeDockSwipe() : nullptr;
    swipe_ = std::make_unique<SwipeHandler>(queue_, std::move(dockSwipe), *injector_,
                                            std::move(parts.desktopSwitchModifiers));
}

SessionControl::~SessionControl() = default;

std::weak_ptr<PeerSession> SessionControl::weakSession() const { return session_.weak_from_this(); }

bool SessionControl::trusted(bool prompt) const { return inputTrusted_ && inputTrusted_(prompt); }

void SessionControl::channelStateChanged(DataChannelState state) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    log("control channel state: " + std::to_string(static_cast<int>(state)));
    switch (state) {
    case DataChannelState::open: {
        const bool granted = trusted(true);
        if (!granted) log("accessibility permission missing; input disabled");
        const DisplayRect bounds = injector_->poster().mainDisplayBounds();
        nlohmann::json status{{"t", "status"}, {"input", granted}};
        status["screen"] = nlohmann::json::array({jsonNumber(bounds.width), jsonNumber(bounds.height)});
        sendControl(status);
        if (dictation_) dictation_->warmUp();
        reportCursor();
        break;
    }
    case DataChannelState::closed:
        // Buttons held by a phone that can no longer lift them; the session itself goes on.
        injector_->releaseButtons();
        break;
    case DataChannelState::connecting:
    case DataChannelState::closing:
        break;
    }
}

void SessionControl::handleCommand(const ControlCommand& command) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    if (session_.ended()) return;
    // Asked every time, so access granted during the session counts from the next command.
    if (!trusted(false)) {
        sendControl(nlohmann::json{{"t", "status"}, {"input", false}});
        return;
    }
    using C = ControlCommand;
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, C::Move> || std::is_same_v<T, C::Down> || std::is_same_v<T, C::Up> ||
                          std::is_same_v<T, C::Click> || std::is_same_v<T, C::Scroll> ||
                          std::is_same_v<T, C::Text> || std::is_same_v<T, C::KeyPress> ||
                          std::is_same_v<T, C::Media>) {
                injector_->handle(command);
            } else if constexpr (std::is_same_v<T, C::MoveBy>) {
                injector_->handle(command);
                reportCursor();
            } else if constexpr (std::is_same_v<T, C::LocalCursor>) {
                // While the phone draws its own pointer, the video leaves the system's out.
                session_.capturer()->setShowsCursor(!value.on);
                reportCursor();
            } else if constexpr (std::is_same_v<T, C::Dictation>) {
                if (dictationFlow_) dictationFlow_->handleDictation(value.phase);
            } else if constexpr (std::is_same_v<T, C::Clipboard>) {
                handleClipboard(value);
            } else if constexpr (std::is_same_v<T, C::ClipboardSync>) {
                setClipboardSync(value.on);
            } else if constexpr (std::is_same_v<T, C::Debug>) {
                log("viewer debug: " + value.text);
            } else if constexpr (std::is_same_v<T, C::Audio>) {
                audioWanted_ = value.on;
                session_.capturer()->setCapturesAudio(value.on);
                log(std::string("system audio ") + (value.on ? "on" : "off"));
            } else if constexpr (std::is_same_v<T, C::Swipe>) {
                swipe_->handleSwipe(value.phase, value.vertical, value.progress, value.velocity);
            } else if constexpr (std::is_same_v<T, C::App>) {
                if (!apps_) return;
                apps_->performAction(value.action, value.pid);
                const bool quitting = value.action == C::AppAction::quit || value.action == C::AppAction::forceQuit;
                refreshAppsAfter(quitting ? appsRefreshDelayAfterQuit : appsRefreshDelay);
            } else if constexpr (std::is_same_v<T, C::Launch>) {
                if (!apps_) return;
                apps_->launchApp(value.bundleID);
                refreshAppsAfter(appsRefreshDelayAfterLaunch);
            } else if constexpr (std::is_same_v<T, C::Icon>) {
                if (!apps_ || sentIcons_.contains(value.bundleID)) return;
                const std::optional<std::string> png = apps_->iconBase64(value.bundleID);
                if (!png) return;
                sentIcons_.insert(value.bundleID);
                sendControl(nlohmann::json{{"t", "icon"}, {"bundle", value.bundleID}, {"png", *png}});
            } else if constexpr (std::is_same_v<T, C::ListApps>) {
                sendApps();
            } else if constexpr (std::is_same_v<T, C::ListInstalled>) {
                if (!apps_) return;
                nlohmann::json items = nlohmann::json::array();
                for (const InstalledAppInfo& app : apps_->installedApps()) items.push_back(app.json());
                sendControl(nlohmann::json{{"t", "installed"}, {"items", std::move(items)}});
            }
        },
        command.value);
}

void SessionControl::handleClipboard(const ControlCommand::Clipboard& command) {
    if (clipboard_) clipboard_->write(command.text);
    if (!command.paste) return;
    // The paste shortcut as the phone names it; the injector maps it to this desktop's.
    if (const std::optional<Key> v = Key::named("v")) {
        injector_->handle(ControlCommand{ControlCommand::KeyPress{*v, {Modifier::cmd}}});
    }
}

void SessionControl::setClipboardSync(bool on) {
    if (!clipboard_) return;
    std::weak_ptr<PeerSession> weak = weakSession();
    clipboard_->onMacCopy = [weak](const std::string& text) {
        if (auto self = weak.lock()) self->controlSide().sendControl(nlohmann::json{{"t", "clip"}, {"s", text}});
    };
    clipboard_->setEnabled(on);
}

void SessionControl::refreshAppsAfter(MainQueue::Duration delay) {
    // Not cancelled with the session: a refresh whose session is gone does nothing.
    std::weak_ptr<PeerSession> weak = weakSession();
    queue_.postAfter(delay, [weak] {
        if (auto self = weak.lock()) self->controlSide().sendApps();
    });
}

void SessionControl::appendAudio(const Bytes& data) {
    if (dictationFlow_) dictationFlow_->appendAudio(data);
}

void SessionControl::sendApps() {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    if (!apps_) return;
    const std::vector<RunningAppInfo> running = apps_->runningApps();
    nlohmann::json items = nlohmann::json::array();
    for (const RunningAppInfo& app : running) items.push_back(app.json());
    sendControl(nlohmann::json{{"t", "apps"}, {"items", std::move(items)}});
    // Each icon once per session; one that cannot be had now is tried with the next list.
    for (const RunningAppInfo& app : running) {
        if (sentIcons_.contains(app.bundleID)) continue;
        const std::optional<std::string> png = apps_->runningAppIconBase64(app.pid);
        if (!png) continue;
        sentIcons_.insert(app.bundleID);
        sendControl(nlohmann::json{{"t", "icon"}, {"bundle", app.bundleID}, {"png", *png}});
    }
}

void SessionControl::reportCursor() {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    const MainQueue::MonoTime now = queue_.now();
    const auto elapsed = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastCursorReport_).count());
    const auto interval = static_cast<std::uint64_t>(std::chrono::nanoseconds(cursorReportInterval).count());
    if (elapsed < interval) {
        if (cursorReportPending_) return;
        cursorReportPending_ = true;
        // One report when the window ends, with the position at that moment.
        std::weak_ptr<PeerSession> weak = weakSession();
        queue_.postAfter(std::chrono::nanoseconds(interval - elapsed), [weak] {
            auto self = weak.lock();
            if (!self) return;
            self->controlSide().cursorReportPending_ = false;
            self->controlSide().reportCursor();
        });
        return;
    }
    lastCursorReport_ = now;
    EventPoster& poster = injector_->poster();
    const Point location = poster.pointerLocation().value_or(Point{0, 0});
    const DisplayRect bounds = poster.mainDisplayBounds();
    const auto normalized = normalizedCursor(location.x, location.y, bounds.minX, bounds.minY, bounds.width, bounds.height);
    if (!normalized) return;
    sendControl(nlohmann::json{{"t", "cursor"}, {"x", normalized->first}, {"y", normalized->second}});
}

void SessionControl::sendControl(const nlohmann::json& message) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    try {
        sendText(message.dump());
    } catch (const nlohmann::json::exception&) {
        // Not serializable (text that is not UTF-8): dropped.
    }
}

void SessionControl::sendText(const std::string& text) {
    if (const auto& channel = session_.control()) channel->sendText(text);
}

void SessionControl::stopClipboard() {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    if (clipboard_) clipboard_->stop();
}

void SessionControl::releaseButtons() {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    injector_->releaseButtons();
}

}  // namespace Kovra
