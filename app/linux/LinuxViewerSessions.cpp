#include "app/linux/LinuxViewerSessions.h"

#include "apps/AppPlatform.h"
#include "clipboard/ClipboardPlatform.h"
#include "dictation/DictationPlatform.h"
#include "input/InputPlatform.h"
#include "input/linux/X11EventPoster.h"
#include "platform/linux/GlibMainQueue.h"
#include "session/PeerSession.h"
#include "session/linux/GstPeerConnection.h"
#include "session/OpusSessionAudioEncoder.h"
#include "session/SessionPlatform.h"

#include <utility>

namespace Kovra {

namespace {

// A peer session as the agent and the slot see it.
class LinuxViewerSession final : public ViewerSession, public std::enable_shared_from_this<LinuxViewerSession> {
public:
    explicit LinuxViewerSession(std::shared_ptr<PeerSession> session) : session_(std::move(session)) {}

    void start() override {
        std::weak_ptr<LinuxViewerSession> weak = weak_from_this();
        session_->onEnded = [weak](const std::string& reason) {
            // The slot may drop this session from inside the callback: keep both alive and call
            // a copy until the report is done.
            auto self = weak.lock();
            if (!self) return;
            auto report = self->onEnded;
            if (report) report(reason);
        };
        session_->start();
    }
    void close() override { session_->close(); }
    void handle(const SignalMessage& message) override { session_->handle(message); }

private:
    std::shared_ptr<PeerSession> session_;
};

// What every session of the process shares: opened with the first session.
struct SharedParts {
    bool opened = false;
    std::shared_ptr<Pasteboard> pasteboard;
    std::shared_ptr<DictationServiceInterface> dictation;
};

SessionControlParts controlParts(GlibMainQueue& queue, const SharedParts& shared) {
    // The access question goes to the injector's own connection: cheap enough for every command.
    auto poster = std::make_shared<X11EventPoster*>(nullptr);
    return SessionControlParts{
        .makeEventPoster =
            [&queue, poster]() -> std::unique_ptr<EventPoster> {
                auto made = std::make_unique<X11EventPoster>(queue);
                *poster = made.get();
                return made;
            },
        .makeDockSwipe = [] { return InputPlatform::makeDockSwipe(); },
        .desktopSwitchModifiers = InputPlatform::desktopSwitchModifiers(),
        // Lives in the session's control side next to the injector that owns the poster.
        .inputTrusted = [poster](bool) { return *poster && (*poster)->access().granted; },
        .makeAppPlatform = [&queue]() -> std::shared_ptr<AppPlatform> { return makeSystemAppPlatform(queue); },
        .pasteboard = shared.pasteboard,
        .dictation = shared.dictation,
    };
}

}  // namespace

ViewerSessionFactory makeLinuxViewerSessionFactory(GlibMainQueue& queue, LinuxSessionOptions options) {
    // The DTLS certificate is made now, so the first offer does not wait for it.
    GstPeerConnection::warmUp();
    auto shared = std::make_shared<SharedParts>();
    return [&queue, options = std::move(options), shared](ViewerSessionCallbacks callbacks) -> std::shared_ptr<ViewerSession> {
        if (!shared->opened) {
            shared->opened = true;
            shared->pasteboard = openGeneralPasteboard(queue);
            shared->dictation = DictationPlatform::makeDictationService(queue, options.dictation);
        }
        GstPeerConnection::Options peerOptions;
        peerOptions.loopbackOnly = options.loopbackOnly;
        auto session = PeerSession::create(
            PeerSession::Environment{
                .queue = queue,
                .makePeer =
                    [&queue, peerOptions](const PeerConnectionConfig& config) {
                        return std::make_shared<GstPeerConnection>(queue, config, peerOptions);
                    },
                .makeCapturer =
                    [&queue](std::shared_ptr<VideoSink> sink) { return makeDesktopSessionCapturer(queue, std::move(sink)); },
                .makeAudio = [] { return std::make_shared<OpusSessionAudioEncoder>(); },
                .stunHost = options.stunHost,
                .iceServers = std::move(callbacks.iceServers),
                .control = controlParts(queue, *shared),
                .adaptVideoRate = options.adaptVideoRate,
            },
            std::move(callbacks.send), std::move(callbacks.encodeOffer));
        return std::make_shared<LinuxViewerSession>(std::move(session));
    };
}

}  // namespace Kovra
