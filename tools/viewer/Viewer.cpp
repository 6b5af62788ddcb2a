/*
 * Runs the viewer's two commands, pairing and joining, each as one pass of a GlibMainQueue that
 * stops once a status is recorded. PairRun reads the pairing link and sends a signed pair-request
 * after authentication. It stores the computer only when the computer's signature on the
 * acceptance verifies. JoinRun picks a paired computer, joins it, verifies the signed offer,
 * builds a ViewerPeer, signs the answer and relays ICE candidates. It then reports frames, stats,
 * audio and control messages, and can stream a dictation file. Callbacks capture run()'s locals by
 * reference, and the first end or finish fixes the exit status.
 */
#include "tools/viewer/Viewer.h"

#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/KovraKeyPair.h"
#include "platform/linux/GlibMainQueue.h"
#include "session/IceServerUrls.h"
#include "signaling/linux/SoupWebSocketTransport.h"
#include "tools/viewer/AudioReceiver.h"
#include "tools/viewer/DictationWav.h"
#include "tools/viewer/LineReader.h"
#include "tools/viewer/PairingLink.h"
#include "tools/viewer/SignalWatch.h"
#include "tools/viewer/ViewerPeer.h"
#include "tools/viewer/ViewerSignaling.h"
#include "tools/viewer/ViewerStore.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <vector>

namespace Kovra::Viewer {

namespace {

using namespace std::chrono_literals;

// Long enough for any run; every run ends on its own events or time limits.
constexpr auto runLimit = std::chrono::hours(24 * 365);
// A bye or a last message gets this long to leave before the connection is dropped.
constexpr auto drainLimit = 2s;

// An absent key and a non-string value both give an empty string; isText tells those cases apart
// from a real empty string.
std::string text(const nlohmann::json& message, const char* key) {
    const auto it = message.find(key);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isText(const nlohmann::json& message, const char* key) {
    const auto it = message.find(key);
    return it != message.end() && it->is_string();
}

// "a=mid:" values of the SDP's media sections, in order.
std::vector<std::string> mediaIds(const std::string& sdp) {
    // Each "m=" line opens a new entry that stays empty until its "a=mid:"; a mid before the first
    // section is ignored. For "m=audio…", "a=mid:0", "m=video…" the result is {"0", ""}, indexed
    // like sdpMLineIndex.
    std::vector<std::string> mids;
    std::size_t at = 0;
    bool inMedia = false;
    while (at < sdp.size()) {
        std::size_t end = sdp.find('\n', at);
        if (end == std::string::npos) end = sdp.size();
        std::string line = sdp.substr(at, end - at);
        // Strips the CR of CRLF line ends so that the mid value carries none.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with("m=")) {
            mids.emplace_back();
            inMedia = true;
        } else if (inMedia && line.starts_with("a=mid:")) {
            mids.back() = line.substr(6);
        }
        at = end + 1;
    }
    return mids;
}

std::string hexOf(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        // The high nibble comes first, so byte 165 gives "a5".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string formatNumber(double value) {
    char buffer[32];
    // One decimal place: 12.345 prints as "12.3".
    std::snprintf(buffer, sizeof buffer, "%.1f", value);
    return buffer;
}

// ---- pairing ---------------------------------------------------------------------------------

class PairRun {
public:
    // Holds references to the options and the output, so it must not outlive them.
    PairRun(const PairOptions& options, const Output& output);

    int run();

private:
    int fail(const std::string& message);
    void finish(int status);

    const PairOptions& options_;
    const Output& out_;
    // Set once by finish; run's loop stops as soon as it has a value.
    std::optional<int> status_;
};

PairRun::PairRun(const PairOptions& options, const Output& output) : options_(options), out_(output) {}

int PairRun::run() {
    // The link, key and endpoint are checked before any queue or connection exists, so these
    // failures return at once.
    const auto link = PairingLink::parse(options_.url);
    if (!link) return fail("not a Kovra pairing link (kovra://pair?v=1&k=…&s=…&n=…&h=…)");
    ViewerStore store(options_.keyFile);
    std::string error;
    const auto key = store.loadOrCreateKey(error);
    if (!key) return fail(error);
    const auto endpoint = viewerEndpoint(options_.server, link->host);
    if (!endpoint) return fail("not a ws:// or wss:// server address");

    GlibMainQueue queue;
    SoupWebSocketTransport transport(queue);
    ViewerSignaling signaling(transport, *endpoint, *key);
    // A random 16-byte id. Replies whose request field differs belong to other requests and are
    // ignored.
    const std::string request = base64URL(randomBytes(16));
    signaling.onAuthed = [&] {
        // Sent only after authentication. The proof ties the link's secret to the computer id,
        // this device's public key and the chosen name.
        signaling.send({{"type", "pair-request"},
                        {"mac", link->macID},
                        {"request", request},
                        {"key", key->publicKey()},
                        {"name", options_.name},
                        {"proof", pairProof(link->secret, link->macID, key->publicKey(), options_.name)}});
    };
    signaling.onFailure = [&](const std::string& message) { finish(fail(message)); };
    signaling.onMessage = [&](const nlohmann::json& message) {
        const std::string type = text(message, "type");
        // An error without a request field is taken as meant for this request; one that names
        // another request is ignored.
        if (type == "error" && (!isText(message, "request") || text(message, "request") == request)) {
            finish(fail("the server refused the pairing request: " + text(message, "error") +
                        (isText(message, "message") ? " (" + text(message, "message") + ")" : "")));
        } else if (type == "pair-result" && text(message, "request") == request) {
            const auto ok = message.find("ok");
            // ok must be present, a boolean and true.
            if (ok == message.end() || !ok->is_boolean() || !ok->get<bool>())
                return finish(fail("the computer refused the pairing"));
            // Only the computer named in the link can sign this acceptance.
            if (!isText(message, "sig") ||
                !verify(link->macKey, allowMessage(link->macID, key->publicKey()), text(message, "sig")))
                return finish(fail("the acceptance is not signed by the computer of the pairing link; nothing stored"));
            // The name the server reports wins over the link's name.
            PairedComputer computer{link->macID, link->macKey,
                                    isText(message, "name") ? text(message, "name") : link->name, link->host};
            std::string storeError;
            if (!store.saveComputer(computer, storeError)) return finish(fail(storeError));
            out_.line("paired " + computer.id + " " + computer.name);
            finish(0);
        }
    };
    std::optional<SignalWatch> signals;
    if (options_.watchSignals) signals.emplace([&] { finish(fail("interrupted")); });
    // Fires after options_.timeout. finish keeps the first status, so a timeout after a result
    // changes nothing.
    TaskHandle timeout = queue.postAfter(options_.timeout, [&] {
        finish(fail("no pairing result within " + std::to_string(options_.timeout.count()) + " s"));
    });
    signaling.connect();
    queue.runUntil([&] { return status_.has_value(); }, runLimit);
    // The connection is closed once a status exists, whatever ended the run.
    signaling.close();
    return *status_;
}

// Prints the message and returns 1, so callers can write finish(fail(…)).
int PairRun::fail(const std::string& message) {
    out_.error("error: " + message);
    return 1;
}

void PairRun::finish(int status) {
    if (!status_) status_ = status;
}

// ---- joining ---------------------------------------------------------------------------------

class JoinRun {
public:
    // Owns one join session for one run. Like PairRun, it holds references to the options and the
    // output.
    JoinRun(const JoinOptions& options, const Output& output);

    int run();

private:
    int fail(const std::string& message);
    // Ends the run once; a bye with `byeReason` goes to the computer first when given.
    void end(const std::string& reason, int status, std::optional<std::string> byeReason);
    void message(const nlohmann::json& message);
    void offer(const nlohmann::json& message);
    void answerMade(const std::string& sdp);
    void frame(int width, int height, std::optional<double> latencyMs);
    void channelOpen(const std::string& label);
    void command(std::string line);
    void sendControl(const std::string& text);
    void stats();
    void sendDictationChunk();
    void chooseIceServers();
    std::string relayServerNames() const;
    void reportIceFailure(bool onTheComputer);

    const JoinOptions& options_;
    const Output& out_;
    // Points at run()'s local queue, so it is valid only inside run().
    GlibMainQueue* queue_ = nullptr;
    std::optional<KovraKeyPair> key_;
    PairedComputer computer_;
    std::unique_ptr<ViewerSignaling> signaling_;
    std::unique_ptr<ViewerPeer> peer_;
    AudioReceiver audio_;
    // PCM read from sendPcmPath, streamed over the control channel once that channel opens.
    std::optional<Bytes> dictation_;

    // The ICE servers in webrtcbin's forms: the server's, or --stun when it gave none.
    std::string stunServer_;
    std::vector<std::string> turnServers_;
    std::vector<std::string> turnUrls_;  // as the server wrote them, without credentials
    bool noRelay_ = false;

    // The session of the verified offer, echoed in the signed answer.
    std::string session_;
    // The mids of the offer's media sections, looked up by sdpMLineIndex when candidates go out.
    std::vector<std::string> offerMids_;
    // Candidates from the computer that arrive before the peer exists; they are applied right
    // after the offer is taken.
    std::vector<std::pair<std::uint32_t, std::string>> pendingCandidates_;
    bool controlOpen_ = false;
    // Commands read before the control channel opens; they are sent in order when it does.
    std::deque<std::string> pendingCommands_;
    std::string dictationID_;
    // The number of bytes of dictation_ already sent; the next chunk starts here.
    std::size_t dictationSent_ = 0;
    TaskHandle dictationTimer_;

    // Set when authentication completes; frame times and the first-frame delay are counted from
    // it.
    MainQueue::MonoTime joinedAt_{};
    int frames_ = 0;
    // Counts and latencies since the last stats line; stats() resets them.
    int intervalFrames_ = 0;
    std::vector<double> intervalLatencies_;
    MainQueue::MonoTime intervalStart_{};
    int width_ = 0, height_ = 0;
    TaskHandle statsTimer_;
    TaskHandle secondsTimer_;
    TaskHandle offerTimer_;

    std::optional<int> status_;
    // Bye messages still leaving; the drain loop in run() waits for this count to reach zero.
    int pendingSends_ = 0;
    // Records an error that does not stop the run but turns a zero exit status into 1.
    bool problems_ = false;
};

JoinRun::JoinRun(const JoinOptions& options, const Output& output) : options_(options), out_(output) {}

int JoinRun::fail(const std::string& message) {
    out_.error("error: " + message);
    return 1;
}

int JoinRun::run() {
    ViewerStore store(options_.keyFile);
    std::string error;
    key_ = store.loadOrCreateKey(error);
    if (!key_) return fail(error);
    const auto computers = store.computers();
    if (computers.empty()) return fail("no paired computer beside " + options_.keyFile + "; pair first");
    // When an id is given, the computer must match it; without one, exactly one paired computer is
    // required.
    if (options_.mac) {
        const auto it = std::find_if(computers.begin(), computers.end(),
                                     [&](const PairedComputer& c) { return c.id == *options_.mac; });
        if (it == computers.end()) return fail("no paired computer with the id " + *options_.mac);
        computer_ = *it;
    } else if (computers.size() == 1) {
        computer_ = computers.front();
    } else {
        return fail("several computers are paired; choose one with --mac");
    }
    const auto endpoint = viewerEndpoint(options_.server, computer_.host);
    if (!endpoint) return fail("not a ws:// or wss:// server address");
    // The dictation file and the WAV output are checked before connecting, so a bad path fails
    // without touching the network.
    if (!options_.sendPcmPath.empty()) {
        auto wav = DictationWav::read(options_.sendPcmPath);
        if (!wav.pcm) return fail(options_.sendPcmPath + ": " + wav.error);
        dictation_ = std::move(wav.pcm);
    }
    if (!options_.wavPath.empty()) {
        if (auto wavError = audio_.writeWav(options_.wavPath)) return fail(*wavError);
    }

    GlibMainQueue queue;
    queue_ = &queue;
    SoupWebSocketTransport transport(queue);
    signaling_ = std::make_unique<ViewerSignaling>(transport, *endpoint, *key_);
    signaling_->onAuthed = [&] {
        // The joining time, the ICE servers and the join message are all settled at
        // authentication, before any offer can arrive.
        joinedAt_ = queue.now();
        chooseIceServers();
        signaling_->send({{"type", "join"}, {"mac", computer_.id}});
    };
    signaling_->onFailure = [&](const std::string& message) {
        out_.error("error: " + message);
        end("connection_lost", 1, std::nullopt);
    };
    signaling_->onMessage = [&](const nlohmann::json& m) { message(m); };

    // Reset explicitly below, before the peer, so that no command is handled once the peer is
    // gone.
    std::unique_ptr<LineReader> commands;
    if (options_.commandFd >= 0)
        commands = std::make_unique<LineReader>(options_.commandFd, [&](std::string line) { command(std::move(line)); });
    std::optional<SignalWatch> signals;
    if (options_.watchSignals) signals.emplace([&] { end("interrupted", 0, "viewer_closed"); });
    offerTimer_ = queue.postAfter(options_.offerTimeout, [&] {
        // Ends the run only if no offer has produced a peer in time.
        if (!peer_) {
            out_.error("error: no offer from the computer within " + std::to_string(options_.offerTimeout.count()) + " s");
            end("timeout", 1, "offer_timeout");
        }
    });
    // A negative length is clamped to zero; 2.5 becomes a 2.5 s timer.
    if (options_.seconds)
        secondsTimer_ = queue.postAfter(std::chrono::duration_cast<MainQueue::Duration>(
                                            std::chrono::duration<double>(std::max(0.0, *options_.seconds))),
                                        [&] { end("seconds", 0, "viewer_closed"); });
    signaling_->connect();
    queue.runUntil([&] { return status_.has_value(); }, runLimit);
    // Let the bye leave before the connection goes.
    queue.runUntil([&] { return pendingSends_ == 0; }, drainLimit);
    // The command reader goes first, then the peer, then the connection. Commands reach the peer,
    // and the peer's callbacks send through signaling_.
    commands.reset();
    peer_.reset();
    signaling_->close();
    // A run that ended normally but hit a problem, such as a PNG that could not be written, still
    // exits with 1.
    return problems_ && *status_ == 0 ? 1 : *status_;
}

void JoinRun::chooseIceServers() {
    const auto& servers = signaling_->iceServers();
    if (signaling_->iceServersMalformed()) out_.error("warning: the server's ICE servers are malformed; ignored");
    // As on the computer: a list from the server, even an empty one, replaces the settings.
    if (!servers) {
        if (!options_.stunServer.empty()) stunServer_ = "stun://" + options_.stunServer;
        return;
    }
    const IceServerUrls urls = IceServerUrls::from(*servers);
    for (const std::string& skipped : urls.skipped) out_.error("warning: ICE server left out: " + skipped);
    stunServer_ = urls.stunServer;
    turnServers_ = urls.turnServers;
    // Keeps each "turn:" URL that IceServerUrls did not skip. Skipped entries start with the URL
    // followed by ": ", so "turn:a" is dropped when "turn:a: …" is listed.
    for (const IceServer& server : *servers)
        for (const std::string& url : server.urls)
            if (url.starts_with("turn:") && std::none_of(urls.skipped.begin(), urls.skipped.end(), [&](const std::string& s) {
                    return s.starts_with(url + ": ");
                }))
                turnUrls_.push_back(url);
    std::string used;
    if (!stunServer_.empty()) used += " " + stunServer_;
    for (const std::string& url : turnUrls_) used += " " + url;
    out_.error("ICE servers from the server:" + (used.empty() ? std::string(" none usable") : used));
}

std::string JoinRun::relayServerNames() const {
    std::string names;
    // Comma-separated: two URLs a and b give "a, b".
    for (const std::string& url : turnUrls_) names += (names.empty() ? "" : ", ") + url;
    return names;
}

void JoinRun::reportIceFailure(bool onTheComputer) {
    std::string line = "error: the ICE connection failed";
    if (onTheComputer) line += " (the computer says so)";
    // Adds the TURN hint once gathering has ended without a relay candidate.
    if (noRelay_) line += "; no relay could be allocated on the TURN server (" + relayServerNames() + ")";
    out_.error(line);
}

void JoinRun::end(const std::string& reason, int status, std::optional<std::string> byeReason) {
    // Only the first call acts; later calls keep the first reason and status.
    if (status_) return;
    // A bye goes out only over an authenticated connection. pendingSends_ rises now and falls in
    // the send's completion callback.
    if (byeReason && signaling_ && signaling_->authed()) {
        ++pendingSends_;
        signaling_->send({{"type", "bye"}, {"reason", *byeReason}}, [this] { --pendingSends_; });
    }
    // The timers are cancelled so that none of them fires into a finished run.
    statsTimer_.cancel();
    secondsTimer_.cancel();
    offerTimer_.cancel();
    dictationTimer_.cancel();
    // An error from finishing the audio is reported and flagged but does not change the status.
    if (auto error = audio_.finish()) {
        out_.error("error: " + *error);
        problems_ = true;
    }
    out_.line("audio packets=" + std::to_string(audio_.packets()) + " gaps=" + std::to_string(audio_.gaps()));
    out_.line("ended " + reason);
    // Set last; the handlers that check status_ do nothing after this.
    status_ = status;
}

void JoinRun::message(const nlohmann::json& message) {
    // Messages that arrive after the end are ignored.
    if (status_) return;
    const std::string type = text(message, "type");
    if (type == "joined") {
        out_.line("joined " + text(message, "mac"));
    } else if (type == "offer") {
        offer(message);
    } else if (type == "ice") {
        if (!isText(message, "candidate")) return;
        const auto index = message.find("sdpMLineIndex");
        // A missing or non-unsigned sdpMLineIndex falls back to 0.
        const std::uint32_t mline =
            index != message.end() && index->is_number_unsigned() ? std::uint32_t(index->get<std::uint64_t>()) : 0;
        if (peer_)
            peer_->addCandidate(mline, text(message, "candidate"));
        else
            pendingCandidates_.emplace_back(mline, text(message, "candidate"));
    } else if (type == "bye") {
        const std::string reason = isText(message, "reason") ? text(message, "reason") : "bye";
        // The computer's ice_failed gets the same diagnosis as a local ICE failure.
        if (reason == "ice_failed") reportIceFailure(true);
        // The user closing the session on the computer is a normal end; every other reason is
        // a failure of some kind.
        end(reason, reason == "mac_closed" ? 0 : 1, std::nullopt);
    } else if (type == "error") {
        const std::string code = text(message, "error");
        out_.error("error: the server says " + code + (isText(message, "message") ? " (" + text(message, "message") + ")" : ""));
        // These codes end the run only before an offer has produced a peer; once a session runs,
        // server errors are only printed.
        if (!peer_ && (code == "mac_offline" || code == "not_allowed" || code == "not_joined" || code == "mac_busy" ||
                       code == "too_many_joins")) {
            end(code, 1, std::nullopt);
        }
    }
}

void JoinRun::offer(const nlohmann::json& message) {
    if (peer_) return;  // one session per run
    // An offer missing sdp, session or sig is dropped without a word.
    if (!isText(message, "sdp") || !isText(message, "session") || !isText(message, "sig")) return;
    const std::string sdp = text(message, "sdp");
    const std::string session = text(message, "session");
    // The offer must come from the paired computer and be meant for this device.
    if (!verify(computer_.key, offerMessage(computer_.id, key_->id(), session, sdp), text(message, "sig"))) {
        out_.error("error: the offer's signature does not verify against the paired computer's key; refusing it");
        out_.line("offer refused bad_signature");
        // The bye carries bad_signature so that the computer learns why.
        end("bad_signature", 1, "bad_signature");
        return;
    }
    out_.line("offer verified");
    session_ = session;
    offerMids_ = mediaIds(sdp);
    ViewerPeer::Options peerOptions{
        .loopbackOnly = options_.loopback,
        .stunServer = stunServer_,
        .turnServers = turnServers_,
        .jitterBufferMs = options_.jitterBufferMs,
        .pngPath = options_.pngPath,
        .pngAfterFrames = std::max(1, options_.pngAfterFrames),
    };
    ViewerPeer::Events events{
        .onAnswer = [this](std::string answer) { answerMade(answer); },
        .onCandidate =
            [this](std::uint32_t mline, std::string candidate) {
                if (status_) return;
                nlohmann::json ice{{"type", "ice"}, {"candidate", candidate}, {"sdpMLineIndex", mline}};
                // sdpMid comes from the offer's section at that index. It is null when the index
                // is out of range or the section has no mid. With mids {"0", "1"}, index 1 gives
                // "1" and index 5 gives null.
                ice["sdpMid"] = mline < offerMids_.size() && !offerMids_[mline].empty() ? nlohmann::json(offerMids_[mline])
                                                                                        : nlohmann::json(nullptr);
                signaling_->send(ice);
            },
        .onFrame = [this](int width, int height, std::optional<double> latency) { frame(width, height, latency); },
        .onChannelOpen = [this](std::string label) { channelOpen(label); },
        .onControlText =
            [this](std::string text) {
                if (!status_) out_.line("control " + text);
            },
        .onAudioMessage =
            [this](Bytes packet) {
                if (!status_) audio_.receive(packet);
            },
        .onPngSaved =
            [this](std::string path, std::optional<std::string> error) {
                if (error) {
                    out_.error("error: " + *error);
                    problems_ = true;
                } else {
                    out_.line("png " + path);
                }
            },
        .onGatheringComplete =
            [this](bool relay) {
                // Warns only when TURN servers were configured, no relay candidate appeared and
                // the run is still going. The flag also feeds reportIceFailure.
                if (relay || turnServers_.empty() || status_) return;
                noRelay_ = true;
                out_.error("warning: no relay could be allocated on the TURN server (" + relayServerNames() +
                           "): it refused the credentials (another secret, or expired) or cannot be reached");
            },
        .onSelectedPair =
            [this](std::string pair) {
                if (!status_) out_.line("ice-pair " + pair);
            },
        .onFailure =
            [this](std::string error) {
                // An ICE failure gets the relay diagnosis; any other failure ends as
                // viewer_failed.
                if (error == "ice_failed") {
                    reportIceFailure(false);
                    end("ice_failed", 1, "ice_failed");
                } else {
                    out_.error("error: " + error);
                    end("failed", 1, "viewer_failed");
                }
            },
    };
    try {
        // ViewerPeer's constructor may throw; the run then ends with viewer_failed.
        peer_ = std::make_unique<ViewerPeer>(*queue_, std::move(events), std::move(peerOptions));
    } catch (const std::exception& e) {
        out_.error(std::string("error: ") + e.what());
        end("failed", 1, "viewer_failed");
        return;
    }
    // The offer is applied before the buffered candidates, so they find a remote description in
    // place.
    peer_->takeOffer(sdp);
    for (const auto& [mline, candidate] : pendingCandidates_) peer_->addCandidate(mline, candidate);
    pendingCandidates_.clear();
}

void JoinRun::answerMade(const std::string& sdp) {
    if (status_) return;
    // For testing the computer's check: the answer signed by a key that is not this device's.
    const KovraKeyPair signer = options_.forgeAnswer ? KovraKeyPair::generate() : *key_;
    // Even a forged answer names this device's key id, so only the signature is wrong.
    signaling_->send({{"type", "answer"},
                      {"sdp", sdp},
                      {"session", session_},
                      {"sig", signer.sign(answerMessage(computer_.id, key_->id(), session_, sdp))}});
    out_.line(options_.forgeAnswer ? "answer sent forged" : "answer sent");
}

void JoinRun::frame(int width, int height, std::optional<double> latencyMs) {
    if (status_) return;
    // frames_ counts the whole run; intervalFrames_ counts only since the last stats line.
    ++frames_;
    ++intervalFrames_;
    if (latencyMs) intervalLatencies_.push_back(*latencyMs);
    if (options_.frameLines) {
        const auto sinceJoin = std::chrono::duration<double, std::milli>(queue_->now() - joinedAt_).count();
        out_.line("frame " + formatNumber(sinceJoin) + " " + (latencyMs ? formatNumber(*latencyMs) : "na"));
    }
    // The first frame reports the delay since authentication and starts the stats timer, whose
    // interval is at least 0.1 s.
    if (frames_ == 1) {
        const auto elapsed = std::chrono::duration<double, std::milli>(queue_->now() - joinedAt_).count();
        out_.line("first-frame " + std::to_string(width) + "x" + std::to_string(height) + " after " +
                  std::to_string(std::llround(elapsed)) + " ms");
        intervalStart_ = queue_->now();
        statsTimer_ = queue_->repeating(
            std::chrono::duration_cast<MainQueue::Duration>(std::chrono::duration<double>(std::max(0.1, options_.statsInterval))),
            [this] { stats(); });
    } else if (width != width_ || height != height_) {
        out_.line("resolution " + std::to_string(width) + "x" + std::to_string(height));
    }
    width_ = width;
    height_ = height;
    // With a frame limit of 300, the run ends on the 300th frame.
    if (options_.frames && frames_ >= *options_.frames) end("frames", 0, "viewer_closed");
}

void JoinRun::stats() {
    const auto now = queue_->now();
    // fps is frames divided by the interval's seconds: 30 frames in 2.0 s give 15.0, and a
    // zero-length interval gives 0.
    const double seconds = std::chrono::duration<double>(now - intervalStart_).count();
    std::string latency = "na";
    if (!intervalLatencies_.empty()) {
        // The median: one late picture does not move it.
        auto middle = intervalLatencies_.begin() + std::ptrdiff_t(intervalLatencies_.size() / 2);
        // For an even count the upper middle is taken: with 4 latencies, it is the third smallest.
        std::nth_element(intervalLatencies_.begin(), middle, intervalLatencies_.end());
        latency = formatNumber(*middle);
    }
    out_.line("stats fps=" + formatNumber(seconds > 0 ? intervalFrames_ / seconds : 0) + " latency-ms=" + latency +
              " frames=" + std::to_string(frames_) + " keyframes=" + std::to_string(peer_ ? peer_->keyframesReceived() : 0));
    intervalStart_ = now;
    intervalFrames_ = 0;
    intervalLatencies_.clear();
}

void JoinRun::channelOpen(const std::string& label) {
    if (status_) return;
    out_.line("channel-open " + label);
    // Only the first opening of the control channel starts the sends below.
    if (label != "control" || controlOpen_) return;
    controlOpen_ = true;
    // Order on the channel: the audio request first, then the queued commands in arrival order,
    // then the dictation start.
    if (options_.audio) sendControl(R"({"t":"audio","on":true})");
    while (!pendingCommands_.empty()) {
        sendControl(pendingCommands_.front());
        pendingCommands_.pop_front();
    }
    if (dictation_) {
        // 8 random bytes, written as 16 hex characters, name this dictation in its start and end
        // messages.
        dictationID_ = hexOf(randomBytes(8));
        sendControl(nlohmann::json{{"t", "dictate"}, {"id", dictationID_}, {"phase", "start"}}.dump());
        // Sent as the phone records it: 100 ms of speech every 100 ms.
        dictationTimer_ = queue_->repeating(100ms, [this] { sendDictationChunk(); });
    }
}

void JoinRun::sendDictationChunk() {
    // 3200 bytes is 100 ms of 16-bit mono audio at 16,000 Hz: 16,000 × 2 × 0.1.
    constexpr std::size_t chunkBytes = 3200;
    if (dictationSent_ < dictation_->size()) {
        const std::size_t size = std::min(chunkBytes, dictation_->size() - dictationSent_);
        const Bytes chunk(dictation_->begin() + std::ptrdiff_t(dictationSent_),
                          dictation_->begin() + std::ptrdiff_t(dictationSent_ + size));
        // A failed send leaves the offset unchanged, so the same chunk is retried on the next
        // tick.
        if (!peer_->sendControlBinary(chunk)) return;
        dictationSent_ += size;
        return;
    }
    // Once everything is sent, the timer stops and the end message follows the last chunk.
    dictationTimer_.cancel();
    sendControl(nlohmann::json{{"t", "dictate"}, {"id", dictationID_}, {"phase", "end"}}.dump());
    out_.line("dictation " + dictationID_ + " bytes=" + std::to_string(dictationSent_));
}

// Trailing CR, spaces and tabs are trimmed, so CRLF input works. The trimmed line must parse as a
// JSON object.
void JoinRun::command(std::string line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty() || status_) return;
    // Parsing without exceptions turns invalid JSON into a discarded value, which is not an
    // object.
    const auto json = nlohmann::json::parse(line, nullptr, false);
    if (!json.is_object()) {
        out_.error("error: not a JSON object, not sent: " + line);
        return;
    }
    // The trimmed line itself is sent, not a re-serialized form.
    if (controlOpen_)
        sendControl(line);
    else
        pendingCommands_.push_back(line);
}

void JoinRun::sendControl(const std::string& text) {
    // A missing peer and a refused send produce the same dropped message.
    if (!peer_ || !peer_->sendControlText(text)) out_.error("error: the control channel is not open; dropped: " + text);
}

}  // namespace

int pair(const PairOptions& options, const Output& output) {
    // Each call runs a fresh PairRun to completion and returns its exit status.
    return PairRun(options, output).run();
}

int join(const JoinOptions& options, const Output& output) {
    return JoinRun(options, output).run();
}

}  // namespace Kovra::Viewer
