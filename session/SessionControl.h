#pragma once

#include "RemoteAgentCore/Bytes.h"
#include "RemoteAgentCore/ControlCommand.h"
#include "RemoteAgentCore/Modifier.h"
#include "apps/AppPlatform.h"
#include "clipboard/Pasteboard.h"
#include "dictation/DictationServiceInterface.h"
#include "input/DockSwipe.h"
#include "input/EventPoster.h"
#include "platform/MainQueue.h"
#include "session/PeerConnection.h"

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace Kovra {

class AppSwitcher;
class ClipboardBridge;
class DictationFlow;
class InputInjector;
class PeerSession;
class SwipeHandler;

// Where a session's control side gets its platform parts; each is asked for once, when the
// session is built. A part left empty is left out and the commands that need it do nothing
// (sessions that only carry media).
struct SessionControlParts {
    // Posts the input, and answers the main display's bounds and the pointer's position.
    std::function<std::unique_ptr<EventPoster>()> makeEventPoster;
    std::function<std::shared_ptr<DockSwipe>()> makeDockSwipe;
    // Held with the arrow key when a finished swipe cannot be posted as a gesture.
    std::set<Modifier> desktopSwitchModifiers{Modifier::ctrl};
    // The accessibility permission: whether synthetic input may be posted. `prompt` asks the
    // user where the platform has a prompt. Left empty: never granted.
    std::function<bool(bool prompt)> inputTrusted;
    std::function<std::shared_ptr<AppPlatform>()> makeAppPlatform;
    // The general pasteboard, shared by all sessions of the process.
    std::shared_ptr<Pasteboard> pasteboard;
    // The speech services, shared by all sessions of the process.
    std::shared_ptr<DictationServiceInterface> dictation;
};

// The control channel's side of one PeerSession: command dispatch and replies, the app list
// and its icons, clipboard exchange, dictation, the cursor reports and swipes. It is part of
// the session (built and torn down with it) and runs on the main queue only.
class SessionControl {
public:
    static constexpr std::chrono::milliseconds cursorReportInterval{33};
    static constexpr std::chrono::milliseconds appsRefreshDelay{400};
    static constexpr std::chrono::milliseconds appsRefreshDelayAfterQuit{1000};
    static constexpr std::chrono::milliseconds appsRefreshDelayAfterLaunch{1000};

    SessionControl(PeerSession& session, MainQueue& queue, SessionControlParts parts);
    ~SessionControl();
    SessionControl(const SessionControl&) = delete;
    SessionControl& operator=(const SessionControl&) = delete;

    void channelStateChanged(DataChannelState state);
    void handleCommand(const ControlCommand& command);
    // One binary message of the control channel: dictation audio.
    void appendAudio(const Bytes& data);

    // Compact JSON as one text message on the control channel; dropped when there is no
    // channel or the message cannot be serialized.
    void sendControl(const nlohmann::json& message);
    void sendApps();
    void reportCursor();

    // Teardown steps of the session.
    void stopClipboard();
    void releaseButtons();

    bool audioWanted() const { return audioWanted_; }
    const std::set<std::string>& sentIcons() const { return sentIcons_; }
    bool cursorReportPending() const { return cursorReportPending_; }
    const DictationFlow* dictationFlow() const { return dictationFlow_.get(); }

private:
    bool trusted(bool prompt) const;
    void sendText(const std::string& text);
    void handleClipboard(const ControlCommand::Clipboard& command);
    void setClipboardSync(bool on);
    void refreshAppsAfter(MainQueue::Duration delay);
    std::weak_ptr<PeerSession> weakSession() const;

    PeerSession& session_;
    MainQueue& queue_;
    std::function<bool(bool)> inputTrusted_;

    bool audioWanted_ = false;
    std::unique_ptr<InputInjector> injector_;
    std::unique_ptr<AppSwitcher> apps_;
    std::set<std::string> sentIcons_;
    std::shared_ptr<ClipboardBridge> clipboard_;
    std::shared_ptr<DictationServiceInterface> dictation_;
    std::shared_ptr<DictationFlow> dictationFlow_;  // holds the dictation buffer
    MainQueue::MonoTime lastCursorReport_{};
    bool cursorReportPending_ = false;
    std::unique_ptr<SwipeHandler> swipe_;  // holds swipeLastProgress and swipeEndRetries
};

}  // namespace Kovra
