#include "agent/KovraAgent.h"

#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/KovraAgentMessage.h"
#include "RemoteAgentCore/Log.h"
#include "RemoteAgentCore/Url.h"
#include "agent/ComputerName.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdio>
#include <type_traits>
#include <utility>
#include <variant>

namespace Kovra {

namespace {

using Json = nlohmann::json;

// The first `count` user-perceived characters of a text (all of it when shorter).
std::string firstCharacters(std::string_view text, int count) {
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    std::unique_ptr<icu::BreakIterator> breaks(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    std::string result(text);
    if (U_SUCCESS(status)) {
        breaks->setText(utext, status);
        if (U_SUCCESS(status)) {
            int32_t end = breaks->first();
            for (int i = 0; i < count && end != icu::BreakIterator::DONE; ++i) end = breaks->next();
            // On UTF-8 text the boundaries are byte offsets.
            if (end != icu::BreakIterator::DONE) result = std::string(text.substr(0, static_cast<std::size_t>(end)));
        }
    }
    breaks.reset();
    utext_close(utext);
    return result;
}

std::string quoted(const std::string& name) { return "\u201C" + name + "\u201D"; }

// Names the phone a signalling text is about, so that the server delivers it to that phone only.
std::string addressedTo(const std::string& text, const std::string& device) {
    auto message = Json::parse(text, nullptr, false);
    if (!message.is_object()) return text;
    message["device"] = device;
    return KovraAgentMessage::encode(message);
}

}  // namespace

std::optional<std::string> KovraAgent::endpoint(std::string_view signalBase, std::string_view macID) {
    const auto base = Url::parse(signalBase);
    if (!base || base->host.empty()) return std::nullopt;
    Url url;
    url.scheme = base->scheme;
    url.host = base->host;
    url.port = base->port;
    url.path = "/v2/agent";
    url.query = "mac=" + percentEncodeQueryValue(macID);
    return url.toString();
}

std::shared_ptr<KovraAgent> KovraAgent::create(std::string_view signalBase, std::shared_ptr<SessionSlot> slot,
                                               Environment environment) {
    if (!environment.queue || !environment.transport || !environment.store || !environment.makeSession ||
        !environment.ui || !slot) {
        return nullptr;
    }
    const auto base = Url::parse(signalBase);
    if (!base || base->host.empty()) return nullptr;
    auto key = environment.store->loadOrCreateKey();
    if (!key) return nullptr;

    auto agent = std::make_shared<KovraAgent>(Private{}, key.key(), base->host, std::move(slot), std::move(environment));
    agent->signaling_ = SignalingClient::create(*endpoint(signalBase, agent->keys_.id()), std::nullopt, agent->queue_,
                                                agent->environment_.transport);
    agent->devices_ = agent->environment_.store->loadDevices();

    std::weak_ptr<KovraAgent> weak = agent;
    agent->signaling_->onText = [weak](const std::string& text) {
        if (auto self = weak.lock()) self->handleSignal(text);
    };
    agent->signaling_->onDisconnected = [weak] {
        if (auto self = weak.lock()) self->disconnected();
    };
    // A session that ends by itself must not stay on the menu as connected.
    agent->slot_->onSessionEnded = [weak] {
        if (auto self = weak.lock()) self->rebuildMenu();
    };

    log("kovra: Mac ID " + agent->keys_.id() + ", " + std::to_string(agent->devices_.size()) + " paired device(s)");
    return agent;
}

KovraAgent::KovraAgent(Private, KovraKeyPair keys, std::string host, std::shared_ptr<SessionSlot> slot,
                       Environment environment)
    : queue_(*environment.queue),
      environment_(std::move(environment)),
      keys_(std::move(keys)),
      host_(std::move(host)),
      slot_(std::move(slot)) {
    notifier = [ui = std::weak_ptr<AgentUi>(environment_.ui)](const std::string& text) {
        if (auto strong = ui.lock()) strong->notify(text);
    };
}

KovraAgent::~KovraAgent() { pairingTimer_.cancel(); }

void KovraAgent::send(const Json& message) { signaling_->send(KovraAgentMessage::encode(message)); }

void KovraAgent::sendBye(const std::string& reason) {
    Json bye = {{"type", "bye"}, {"reason", reason}};
    if (currentDevice_) bye["device"] = currentDevice_->id;
    send(bye);
}

std::string KovraAgent::computerName() const {
    auto name = environment_.computerName ? environment_.computerName() : ComputerName::current();
    return name.empty() ? "Mac" : name;
}

// MARK: Sign-in, viewers, sessions

void KovraAgent::installStatusItem() {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    statusItem_ = environment_.ui->createStatusItem([weak = weak_from_this()](const MenuItem& item) {
        if (auto self = weak.lock()) self->perform(item);
    });
    rebuildMenu();
}

void KovraAgent::disconnected() {
    authed_ = false;
    slot_->end(shared_from_this());
    rebuildMenu();
}

void KovraAgent::handleSignal(const std::string& text) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    const auto message = KovraAgentMessage::parse(text);
    if (!message) return;
    std::visit(
        [this](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, KovraAgentMessage::Challenge>) {
                send({{"type", "auth"},
                      {"key", keys_.publicKey()},
                      {"sig", keys_.sign(authMessage("agent", keys_.id(), value.nonce))}});
            } else if constexpr (std::is_same_v<T, KovraAgentMessage::Authed>) {
                authed_ = true;
                log("kovra: signed in");
                iceServers_ = value.iceServers;
                if (value.iceServersMalformed) log("kovra: the server's ICE servers are malformed; using the built-in ones");
                rebuildMenu();
                if (pairingOpen()) {
                    send({{"type", "pairing-open"},
                          {"seconds", std::max(minimumReannouncedSeconds, pairingSecondsLeft())}});
                }
            } else if constexpr (std::is_same_v<T, KovraAgentMessage::ViewerJoined>) {
                const auto found = std::find_if(devices_.begin(), devices_.end(),
                                                [&](const PairedDevice& device) { return device.id == value.device; });
                if (found != devices_.end()) {
                    const PairedDevice device = *found;
                    startSession(device);
                } else {
                    log("kovra: unknown device " + firstCharacters(value.device, 8) + " tried to join");
                    send({{"type", "bye"}, {"reason", "not_paired"}, {"device", value.device}});
                }
            } else if constexpr (std::is_same_v<T, KovraAgentMessage::Answer>) {
                answerReceived(value.sdp, value.sig, value.session);
            } else if constexpr (std::is_same_v<T, KovraAgentMessage::Ice>) {
                if (auto session = liveSession()) {
                    session->handle(SignalMessage{SignalMessage::Ice{value.candidate, value.mid, value.index}});
                }
            } else if constexpr (std::is_same_v<T, KovraAgentMessage::Bye>) {
                log("kovra: viewer left: " + value.reason.value_or("-"));
                slot_->end(shared_from_this());
                rebuildMenu();
            } else if constexpr (std::is_same_v<T, KovraAgentMessage::PairRequest>) {
                handlePairRequest(value.request, value.key, value.name, value.proof);
            }
        },
        message->value);
}

void KovraAgent::answerReceived(const std::string& sdp, const std::string& sig, const std::string& session) {
    const bool verified =
        currentDevice_ && currentSession_ && *currentSession_ == session &&
        verify(currentDevice_->key, answerMessage(keys_.id(), currentDevice_->id, session, sdp), sig);
    if (verified) {
        if (auto live = liveSession()) live->handle(SignalMessage{SignalMessage::Answer{sdp}});
        return;
    }
    log("kovra: answer signature invalid; ending session");
    sendBye("bad_signature");
    endLiveSession();
}

void KovraAgent::startSession(const PairedDevice& device) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    const auto sessionID = base64URL(randomBytes(sessionIdLength));
    currentDevice_ = device;
    currentSession_ = sessionID;
    log("kovra: " + device.name + " joined; starting session");
    if (notifier) notifier(device.name + " bu Mac'e bağlandı");

    const auto macID = keys_.id();
    ViewerSessionCallbacks callbacks;
    // Everything the session sends (offer, ice, bye) is about this phone.
    callbacks.send = [weak = weak_from_this(), deviceID = device.id](const std::string& text) {
        if (auto self = weak.lock()) self->signaling_->send(addressedTo(text, deviceID));
    };
    // Fixed at this moment: a later viewer must not change what this session signs.
    callbacks.encodeOffer = [keys = keys_, macID, sessionID, device](const std::string& sdp) {
        return KovraAgentMessage::encode({{"type", "offer"},
                                          {"sdp", sdp},
                                          {"session", sessionID},
                                          {"sig", keys.sign(offerMessage(macID, device.id, sessionID, sdp))}});
    };
    callbacks.iceServers = iceServers_;
    if (auto session = environment_.makeSession(std::move(callbacks))) slot_->install(std::move(session), shared_from_this());
    rebuildMenu();
}

bool KovraAgent::sessionIsLive() const { return slot_->isHeldBy(shared_from_this()); }

std::shared_ptr<ViewerSession> KovraAgent::liveSession() const {
    return sessionIsLive() ? slot_->session() : nullptr;
}

void KovraAgent::endLiveSession() {
    // The menu follows only when a session of ours really ended; otherwise nothing it shows changed.
    const bool wasLive = sessionIsLive();
    slot_->end(shared_from_this());
    if (wasLive) rebuildMenu();
}

// MARK: Menu

StatusMenuState KovraAgent::menuState() const {
    StatusMenuState state;
    state.authed = authed_;
    if (sessionIsLive()) state.liveDevice = currentDevice_;
    state.devices = devices_;
    state.setupAvailable = static_cast<bool>(onShowSetup);
    return state;
}

void KovraAgent::rebuildMenu() {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    if (!statusItem_) return;
    statusItem_->showMenu(buildStatusMenu(menuState()));
}

void KovraAgent::perform(const MenuItem& item) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    if (!item.action) return;
    switch (*item.action) {
    case MenuAction::disconnect: disconnect(); break;
    case MenuAction::openPairing: openPairing(); break;
    case MenuAction::removeDevice: removeDevice(item.representedObject); break;
    case MenuAction::showSetup: showSetup(); break;
    case MenuAction::quit: quit(); break;
    case MenuAction::newIdentity: break;  // never on the agent's own menu
    }
}

void KovraAgent::showSetup() {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    if (onShowSetup) onShowSetup();
}

void KovraAgent::quit() { environment_.ui->quit(); }

void KovraAgent::disconnect() {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    sendBye("mac_closed");
    slot_->end(shared_from_this());
    rebuildMenu();
}

// MARK: Paired devices

void KovraAgent::setDevices(std::vector<PairedDevice> devices) {
    devices_ = std::move(devices);
    environment_.store->saveDevices(devices_);
    rebuildMenu();
}

void KovraAgent::addDevice(const PairedDevice& device) {
    removeDevices(device.id);
    auto devices = devices_;
    devices.push_back(device);
    setDevices(std::move(devices));
}

void KovraAgent::removeDevices(const std::string& id) {
    auto devices = devices_;
    std::erase_if(devices, [&](const PairedDevice& device) { return device.id == id; });
    setDevices(std::move(devices));
}

void KovraAgent::removeDevice(const std::optional<std::string>& deviceID) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    if (!deviceID) return;
    const auto found = std::find_if(devices_.begin(), devices_.end(),
                                    [&](const PairedDevice& device) { return device.id == *deviceID; });
    if (found == devices_.end()) return;
    const auto name = found->name;
    environment_.ui->showAlert(
        Alert{quoted(name) + " kaldırılsın mı?",
              "Bu iPhone artık bu Mac'e bağlanamaz. Tekrar kullanmak için yeniden eşleştirmen gerekir.",
              {"Kaldır", "Vazgeç"}},
        [weak = weak_from_this(), id = *deviceID, name](std::size_t button) {
            if (auto self = weak.lock()) self->removalAnswered(button, id, name);
        });
}

void KovraAgent::removalAnswered(std::size_t button, const std::string& id, const std::string& name) {
    if (button != 0) return;
    removeDevices(id);
    send({{"type", "revoke"}, {"device", id}});
    if (currentDevice_ && currentDevice_->id == id) endLiveSession();
    log("kovra: removed " + name);
}

// MARK: Pairing

bool KovraAgent::pairingOpen() const { return pairingSecret_ && pairingExpires_ > queue_.now(); }

std::int64_t KovraAgent::pairingSecondsLeft() const {
    const auto now = queue_.now();
    if (pairingExpires_ <= now) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(pairingExpires_ - now).count();
}

void KovraAgent::openPairing() {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    if (!authed_) {
        environment_.ui->showAlert(
            Alert{"Sunucuya bağlı değil",
                  "Mac, Kovra sunucusuna bağlanamadı. İnternet bağlantısını kontrol edip tekrar dene.",
                  {}},
            [](std::size_t) {});
        return;
    }
    auto secret = randomBytes(pairingSecretLength);
    pairingSecret_ = secret;
    pairingExpires_ = queue_.now() + pairingLifetime;
    send({{"type", "pairing-open"}, {"seconds", pairingLifetime.count()}});

    const auto url = pairingURL(keys_.publicKey(), secret, computerName(), host_);
    if (!url) return;
    const auto qr = QrCode::encode(*url);
    if (!qr) return;
    showPairingWindow(*qr, *url);
    log("kovra: pairing open for " + std::to_string(pairingLifetime.count()) + "s");
}

void KovraAgent::showPairingWindow(const QrCode& qr, const std::string& url) {
    if (auto old = std::exchange(pairingWindow_, nullptr)) old->close();
    PairingViewContent content{
        .title = "iPhone ekle",
        .heading = "iPhone'daki Kovra ile okut",
        .explanation = "Kod 5 dakika ve tek bir iPhone için geçerli. Okuttuktan sonra bu Mac'te onay isteyeceğim.",
        .url = url,
        .qr = qr,
    };
    pairingWindow_ = environment_.ui->showPairingView(content, [weak = weak_from_this()](PairingView& view) {
        if (auto self = weak.lock()) self->windowWillClose(view);
    });
    updatePairingCountdown();
    pairingTimer_.cancel();
    pairingTimer_ = {};
    if (!pairingSecret_) return;  // the countdown has already closed it
    pairingTimer_ = queue_.repeating(pairingCountdownPeriod, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->updatePairingCountdown();
    });
}

void KovraAgent::updatePairingCountdown() {
    const auto remaining = pairingSecondsLeft();
    if (remaining < 1) {
        closePairing(true);
        return;
    }
    if (!pairingWindow_) return;
    char text[32];
    std::snprintf(text, sizeof text, "%d:%02d", static_cast<int>(remaining / 60), static_cast<int>(remaining % 60));
    pairingWindow_->setCountdown(text);
}

void KovraAgent::closePairing(bool notifyServer) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    pairingSecret_.reset();
    pairingExpires_ = MainQueue::MonoTime::min();
    pairingTimer_.cancel();
    pairingTimer_ = {};
    // Cleared before it is closed, so a close reported back from the renderer finds no window.
    if (auto window = std::exchange(pairingWindow_, nullptr)) window->close();
    if (notifyServer && authed_) send({{"type", "pairing-close"}});
}

void KovraAgent::windowWillClose(const PairingView& view) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    if (pairingWindow_ && &view == pairingWindow_.get()) closePairing(true);
}

void KovraAgent::handlePairRequest(const std::string& request, const std::string& key, const std::string& name,
                                   const std::string& proof) {
    KOVRA_ASSERT_ON_QUEUE(queue_);
    const bool accepted = pairingSecret_ && pairingExpires_ > queue_.now() && idOfKey(key).has_value() &&
                          constantTimeEquals(proof, pairProof(*pairingSecret_, keys_.id(), key, name));
    if (!accepted) {
        log("kovra: pairing request rejected (bad proof or window closed)");
        send({{"type", "pair-result"}, {"request", request}, {"ok", false}});
        return;
    }
    // The secret is spent: a second request is rejected from here on.
    closePairing(false);
    environment_.ui->showAlert(
        Alert{quoted(name) + " bu Mac'i kontrol edebilsin mi?",
              "İzin verirsen bu iPhone, Kovra ile ekranını görebilir, sesini duyabilir, fare ve klavyeyi "
              "kullanabilir. İstediğin zaman menü çubuğundaki Kovra simgesinden kaldırabilirsin.",
              {"İzin ver", "Reddet"}},
        [weak = weak_from_this(), request, key, name](std::size_t button) {
            if (auto self = weak.lock()) self->pairingAnswered(button, request, key, name);
        });
}

void KovraAgent::pairingAnswered(std::size_t button, const std::string& request, const std::string& key,
                                 const std::string& name) {
    if (button != 0) {
        log("kovra: pairing declined for " + name);
        send({{"type", "pair-result"}, {"request", request}, {"ok", false}});
        send({{"type", "pairing-close"}});
        return;
    }
    const auto device = PairedDevice::make(key, name, queue_.wallNow());
    addDevice(device);
    send({{"type", "pair-result"},
          {"request", request},
          {"ok", true},
          {"name", computerName()},
          {"sig", keys_.sign(allowMessage(keys_.id(), key))}});
    log("kovra: paired " + name + " (" + firstCharacters(device.id, 8) + ")");
}

}  // namespace Kovra
