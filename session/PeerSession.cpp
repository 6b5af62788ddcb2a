#include "session/PeerSession.h"

#include "RemoteAgentCore/H264Levels.h"
#include "RemoteAgentCore/Log.h"

#include <algorithm>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace Kovra {

namespace {

constexpr const char* kTrackId = "screen";
constexpr const char* kStreamId = "screen";
constexpr const char* kControlLabel = "control";
constexpr const char* kAudioLabel = "audio";

PeerConnectionConfig connectionConfig(const PeerSession::Environment& environment) {
    PeerConnectionConfig config;
    if (environment.iceServers) {
        config.iceServers = *environment.iceServers;
    } else if (!environment.stunHost.empty()) {
        config.iceServers = {IceServer{{"stun:" + environment.stunHost + ":3478"}, std::nullopt, std::nullopt}};
    }
    config.gatherContinually = true;
    config.videoTrackId = kTrackId;
    config.videoStreamIds = {kStreamId};
    config.maxBitrate = PeerSession::maxVideoBitrate;
    config.maxFramerate = PeerSession::maxVideoFramerate;
    config.maintainResolution = true;
    config.screencast = true;
    return config;
}

}  // namespace

std::shared_ptr<PeerSession> PeerSession::create(Environment environment, Send send, EncodeOffer encodeOffer) {
    std::shared_ptr<PeerSession> session(new PeerSession(environment.queue, std::move(send), std::move(encodeOffer)));
    session->build(environment);
    return session;
}

PeerSession::PeerSession(MainQueue& queue, Send send, EncodeOffer encodeOffer)
    : queue_(queue), send_(std::move(send)), encodeOffer_(std::move(encodeOffer)) {}

PeerSession::~PeerSession() = default;

void PeerSession::build(Environment& environment) {
    peer_ = environment.makePeer(connectionConfig(environment));
    if (!peer_) throw std::logic_error("peer connection refused");

    std::weak_ptr<PeerSession> weak = weak_from_this();
    MainQueue* queue = &queue_;
    peer_->setEvents({
        .onIceCandidate =
            [weak, queue](const IceCandidate& candidate) {
                // Built on the delivering thread; only the send waits for the main queue.
                std::string message =
                    SignalMessage::iceCandidate(candidate.candidate, candidate.sdpMid, candidate.sdpMLineIndex);
                queue->post([weak, message = std::move(message)] {
                    if (auto self = weak.lock()) self->send_(message);
                });
            },
        .onIceConnectionState =
            [weak, queue](IceConnectionState state) {
                queue->post([weak, state] {
                    if (auto self = weak.lock()) self->iceStateChanged(state);
                });
            },
        .onVideoStats =
            [weak, queue](const VideoSenderStats& stats) {
                queue->post([weak, stats] {
                    if (auto self = weak.lock()) self->videoStatsArrived(stats);
                });
            },
    });

    capturer_ = environment.makeCapturer(peer_->videoSink());
    adaptVideoRate_ = environment.adaptVideoRate;
    // Without adaptation the maxima stand; with it, the controller's starting point.
    applyVideoRate(adaptVideoRate_ ? rateController_.output()
                                   : RateController::Output{maxVideoBitrate, maxVideoFramerate});
    loggedRate_ = appliedRate_;
    applyCodecPreference();

    control_ = peer_->createDataChannel(kControlLabel, {.ordered = true});
    audioChannel_ = peer_->createDataChannel(kAudioLabel, {.ordered = false, .maxRetransmits = 0});
    wireControl();

    audio_ = environment.makeAudio();
    controlSide_ = std::make_unique<SessionControl>(*this, queue_, std::move(environment.control));
    // The audio path runs on the audio thread and reads only the channel; it never holds the
    // session, whose last reference must not be dropped there.
    std::weak_ptr<const bool> alive = alive_;
    std::weak_ptr<DataChannel> audioChannel = audioChannel_;
    audio_->setOnPacket([alive, audioChannel](const Bytes& packet) {
        if (alive.expired()) return;
        if (auto channel = audioChannel.lock()) sendAudioPacket(channel.get(), packet);
    });
    std::weak_ptr<SessionAudioEncoder> audio = audio_;
    capturer_->setOnAudio([audio](const PcmChunk& chunk) {
        if (auto encoder = audio.lock()) encoder->encode(chunk);
    });
}

std::vector<RtpCodec> PeerSession::preferH264(const std::vector<RtpCodec>& codecs) {
    std::vector<RtpCodec> ordered = codecs;
    std::stable_partition(ordered.begin(), ordered.end(), [](const RtpCodec& codec) { return codec.name == "H264"; });
    return ordered;
}

void PeerSession::applyCodecPreference() {
    const auto codecs = peer_->videoSenderCodecs();
    if (!codecs) return;
    const auto preferences = preferH264(*codecs);
    peer_->setVideoCodecPreferences(preferences);
    std::string names;
    for (std::size_t i = 0; i < preferences.size() && i < 3; ++i) {
        if (i > 0) names += ", ";
        names += preferences[i].name;
    }
    log("codec preference: " + names);
}

void PeerSession::wireControl() {
    if (!control_) return;
    std::weak_ptr<PeerSession> weak = weak_from_this();
    MainQueue* queue = &queue_;
    // Text and binary messages take the same road to the main queue, so they keep their order
    // (dictation audio and the dictation commands around it). Texts are decoded right here.
    control_->setEvents({
        .onStateChange =
            [weak, queue](DataChannelState state) {
                queue->post([weak, state] {
                    if (auto self = weak.lock()) self->controlSide_->channelStateChanged(state);
                });
            },
        .onText =
            [weak, queue](std::string text) {
                std::optional<ControlCommand> command = ControlCommand::parse(text);
                if (!command) return;
                queue->post([weak, text = std::move(text), command = std::move(*command)] {
                    auto self = weak.lock();
                    if (!self) return;
                    if (self->onControlText) self->onControlText(text);
                    self->controlSide_->handleCommand(command);
                });
            },
        .onBinary =
            [weak, queue](Bytes data) {
                queue->post([weak, data = std::move(data)] {
                    auto self = weak.lock();
                    if (!self) return;
                    if (self->onControlBinary) self->onControlBinary(data);
                    // Also after the end: the audio belongs to an utterance that may still finish.
                    self->controlSide_->appendAudio(data);
                });
            },
    });
}

void PeerSession::start() {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    auto self = shared_from_this();
    // The start task keeps the session alive until capture has started or failed.
    capturer_->start([self](std::optional<std::string> error) {
        self->queue_.post([self, error = std::move(error)] {
            if (error) {
                log("capture failed: " + *error);
                if (!self->ended_) self->fail("capture_failed");
                return;
            }
            if (!self->ended_) self->createOffer();
        });
    });
    std::weak_ptr<PeerSession> weak = self;
    queue_.postAfter(answerTimeout, [weak] {
        auto session = weak.lock();
        if (session && !session->answered_ && !session->ended_) session->fail("answer_timeout");
    });
}

void PeerSession::createOffer() {
    std::weak_ptr<PeerSession> weak = weak_from_this();
    MainQueue* queue = &queue_;
    peer_->createOffer([weak, queue](std::optional<std::string> sdp, std::optional<std::string> error) {
        queue->post([weak, sdp = std::move(sdp), error = std::move(error)] {
            auto self = weak.lock();
            if (!self || self->ended_) return;
            if (sdp) return self->setLocalOffer(*sdp);
            log("offer failed: " + error.value_or("?"));
            self->fail("offer_failed");
        });
    });
}

void PeerSession::setLocalOffer(const std::string& sdp) {
    auto self = shared_from_this();
    // The completion keeps the session alive; what was set is exactly what gets signed.
    peer_->setLocalDescription(SdpType::offer, sdp, [self, sdp](std::optional<std::string> error) {
        self->queue_.post([self, sdp, error = std::move(error)] {
            if (!error) return self->send_(self->encodeOffer_(sdp));
            log("set offer failed: " + *error);
            if (!self->ended_) self->fail("offer_failed");
        });
    });
}

void PeerSession::handle(const SignalMessage& message) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    std::visit(
        [this](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, SignalMessage::Answer>) {
                applyAnswer(value.sdp);
            } else if constexpr (std::is_same_v<T, SignalMessage::Ice>) {
                addRemoteCandidate({value.candidate, value.mid, value.index});
            }
        },
        message.value);
}

void PeerSession::applyAnswer(const std::string& sdp) {
    std::weak_ptr<PeerSession> weak = weak_from_this();
    MainQueue* queue = &queue_;
    peer_->setRemoteDescription(SdpType::answer, raiseH264Levels(sdp), [weak, queue](std::optional<std::string> error) {
        queue->post([weak, error = std::move(error)] {
            auto self = weak.lock();
            if (!self) return;
            if (error) {
                log("set answer failed: " + *error);
                if (!self->ended_) self->fail("bad_answer");
                return;
            }
            self->answered_ = true;
            for (const IceCandidate& candidate : self->pendingCandidates_) self->addToPeer(candidate);
            self->pendingCandidates_.clear();
        });
    });
}

void PeerSession::addRemoteCandidate(const IceCandidate& candidate) {
    if (answered_) {
        addToPeer(candidate);
    } else {
        pendingCandidates_.push_back(candidate);
    }
}

void PeerSession::addToPeer(const IceCandidate& candidate) {
    MainQueue* queue = &queue_;
    peer_->addIceCandidate(candidate, [queue](std::optional<std::string> error) {
        if (!error) return;
        queue->post([error = std::move(*error)] { log("add ice failed: " + error); });
    });
}

void PeerSession::iceStateChanged(IceConnectionState state) {
    auto self = shared_from_this();  // onEnded may let go of the session
    log("ice state: " + std::to_string(static_cast<int>(state)));
    switch (state) {
    case IceConnectionState::connected:
        log("peer-to-peer connection established");
        break;
    case IceConnectionState::failed:
        if (!ended_) fail("ice_failed");
        break;
    case IceConnectionState::closed:
        // Also after an end of the session's own: the slot learns the connection is gone.
        if (onEnded) onEnded("closed");
        break;
    default:
        break;
    }
}

void PeerSession::videoStatsArrived(const VideoSenderStats& stats) {
    if (ended_ || !adaptVideoRate_) return;
    const MainQueue::MonoTime now = queue_.now();
    RateController::Input input;
    std::optional<double> resentShare;
    if (lastStats_ && now > lastStats_->at && stats.bytesSent >= lastStats_->bytesSent) {
        const double seconds = std::chrono::duration<double>(now - lastStats_->at).count();
        input.sentBitrate = static_cast<double>(stats.bytesSent - lastStats_->bytesSent) * 8 / seconds;
        if (stats.resentPackets > lastStats_->resentPackets && stats.mediaPacketsSent >= lastStats_->mediaPackets) {
            const auto resent = static_cast<double>(stats.resentPackets - lastStats_->resentPackets);
            const auto media = static_cast<double>(stats.mediaPacketsSent - lastStats_->mediaPackets);
            resentShare = std::min(1.0, resent / std::max(1.0, media));
        }
    }
    lastStats_ = StatsPoll{now, stats.bytesSent, stats.mediaPacketsSent, stats.resentPackets};
    // Once the viewer asks for lost packets again, what had to be sent again during the poll is
    // the loss: it covers every packet of the second, where a receiver report covers whatever
    // stretch the receiver chose (a few packets, when it reports with every NACK) or none at all
    // (receivers that spend their RTCP budget on NACKs may put their reports off for long).
    nackSeen_ = nackSeen_ || resentShare.has_value();
    // The stack keeps showing the last report until the next one comes: only a new one counts.
    if (stats.report && stats.report->id != lastReportId_) {
        lastReportId_ = stats.report->id;
        input.report = RateController::Report{.fractionLost = stats.report->fractionLost};
        if (stats.report->roundTripSeconds) {
            input.report->roundTrip = std::chrono::duration_cast<MainQueue::Duration>(
                std::chrono::duration<double>(*stats.report->roundTripSeconds));
        }
    }
    if (nackSeen_ && (input.report || resentShare)) {
        if (!input.report) input.report = RateController::Report{};
        input.report->fractionLost = resentShare.value_or(0.0);
    }
    // Likewise for transport-wide feedback: a rate the stack still shows from before is no news.
    if (stats.feedback && stats.feedback->id != lastFeedbackId_) {
        lastFeedbackId_ = stats.feedback->id;
        // The stack's figure covers only the packets of the latest feedback (a few): the median
        // of the last few figures is what the controller gets.
        recentReceived_.push_back(stats.feedback->receivedBitrate);
        if (recentReceived_.size() > receivedFiguresKept) recentReceived_.pop_front();
        std::vector<double> sorted(recentReceived_.begin(), recentReceived_.end());
        std::sort(sorted.begin(), sorted.end());
        input.receivedBitrate = sorted[sorted.size() / 2];
    }
    // Until the viewer first speaks the connection is still being made: nothing to judge.
    heardFromViewer_ = heardFromViewer_ || input.report.has_value();
    if (!heardFromViewer_) return;
    applyVideoRate(rateController_.update(now, input));
    logVideoRate();
}

void PeerSession::applyVideoRate(const RateController::Output& rate) {
    if (rate == appliedRate_) return;
    peer_->setVideoRate(rate.bitrate, rate.maxFramerate);
    if (rate.maxFramerate != appliedRate_.maxFramerate) capturer_->setMaxFramerate(rate.maxFramerate);
    appliedRate_ = rate;
}

void PeerSession::logVideoRate() {
    const MainQueue::MonoTime now = queue_.now();
    if (appliedRate_ == loggedRate_ || (rateLoggedAt_ && now - *rateLoggedAt_ < rateLogInterval)) return;
    log("video rate: " + std::to_string(appliedRate_.bitrate / 1000) + " kbit/s, up to " +
        std::to_string(appliedRate_.maxFramerate) + " frames/s");
    loggedRate_ = appliedRate_;
    rateLoggedAt_ = now;
}

void PeerSession::fail(const std::string& reason) {
    auto self = shared_from_this();  // onEnded may let go of the session
    send_(SignalMessage::goodbye(reason));
    close();
    if (onEnded) onEnded(reason);
}

void PeerSession::close() {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    if (ended_) return;
    ended_ = true;
    controlSide_->stopClipboard();
    capturer_->setOnAudio(nullptr);
    if (audioChannel_) audioChannel_->close();
    controlSide_->releaseButtons();
    capturer_->stop();
    if (control_) control_->close();
    peer_->close();
}

void PeerSession::sendAudioPacket(DataChannel* channel, const Bytes& packet) {
    if (!channel) return;
    if (channel->readyState() != DataChannelState::open) return;
    if (channel->bufferedAmount() > maxAudioBufferedAmount) return;
    channel->sendBinary(packet);
}

}  // namespace Kovra
