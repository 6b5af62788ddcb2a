/*
 * Journals each call of the peer connection and parks each asynchronous request with its
 * completion until the test finishes it through a complete method, oldest first. A closed
 * connection fails a request at once with closedError and parks nothing, though the call is still
 * journaled. Data channels it creates share the connection's journal, so their closes land in the
 * same ordered record as the connection's own calls.
 */
#include "session/fake/FakePeerConnection.h"

#include <stdexcept>
#include <utility>

namespace Kovra {

std::optional<std::vector<RtpCodec>> FakePeerConnection::videoSenderCodecs() {
    journal.push_back("videoSenderCodecs");
    return senderCodecs;
}

void FakePeerConnection::setVideoCodecPreferences(const std::vector<RtpCodec>& codecs) {
    journal.push_back("setVideoCodecPreferences");
    codecPreferences = codecs;
}

std::shared_ptr<DataChannel> FakePeerConnection::createDataChannel(const std::string& label,
                                                                   const DataChannelInit& init) {
    journal.push_back("dataChannel " + label);
    auto channel = std::make_shared<FakeDataChannel>(label, init);
    channel->journal = &journal;
    channels.push_back(channel);
    return channel;
}

void FakePeerConnection::createOffer(OfferCompletion completion) {
    journal.push_back("createOffer");
    // The completion runs before createOffer returns and is not stored, so completeOffer cannot
    // reach it.
    if (closed) return completion(std::nullopt, std::string(closedError));
    offerRequests.push_back(std::move(completion));
}

void FakePeerConnection::setLocalDescription(SdpType type, const std::string& sdp, PeerCompletion completion) {
    journal.push_back("setLocalDescription");
    if (closed) return completion(std::string(closedError));
    localDescriptions.push_back({type, sdp, std::move(completion)});
}

void FakePeerConnection::setRemoteDescription(SdpType type, const std::string& sdp, PeerCompletion completion) {
    journal.push_back("setRemoteDescription");
    if (closed) return completion(std::string(closedError));
    remoteDescriptions.push_back({type, sdp, std::move(completion)});
}

void FakePeerConnection::addIceCandidate(const IceCandidate& candidate, PeerCompletion completion) {
    journal.push_back("addIceCandidate");
    if (closed) return completion(std::string(closedError));
    addedCandidates.push_back({candidate, std::move(completion)});
}

void FakePeerConnection::close() {
    journal.push_back("close");
    // Counted on every call, so a test can see a repeated close; the closed ICE state is reported
    // only on the first.
    ++closeCount;
    if (closed) return;
    closed = true;
    emitIceState(IceConnectionState::closed);
}

namespace {

// Returns a reference to the first entry whose completion is still set, so completed ones are
// skipped: after two offers and one completeOffer, the next call finds the second. With none left
// it throws, failing the test rather than calling an empty function.
template <class List, class Get>
auto& oldestWaiting(List& list, Get get) {
    for (auto& entry : list)
        if (get(entry)) return get(entry);
    throw std::logic_error("no operation is waiting");
}

}  // namespace

void FakePeerConnection::completeOffer(std::optional<std::string> sdp, std::optional<std::string> error) {
    // Exchanging with nullptr empties the entry before the completion runs, so a completion that
    // starts a new request of the same kind is not found again.
    auto completion = std::exchange(oldestWaiting(offerRequests, [](auto& c) -> auto& { return c; }), nullptr);
    completion(std::move(sdp), std::move(error));
}

void FakePeerConnection::completeLocalDescription(std::optional<std::string> error) {
    auto completion =
        std::exchange(oldestWaiting(localDescriptions, [](auto& c) -> auto& { return c.completion; }), nullptr);
    completion(std::move(error));
}

void FakePeerConnection::completeRemoteDescription(std::optional<std::string> error) {
    auto completion =
        std::exchange(oldestWaiting(remoteDescriptions, [](auto& c) -> auto& { return c.completion; }), nullptr);
    completion(std::move(error));
}

void FakePeerConnection::completeCandidate(std::size_t index, std::optional<std::string> error) {
    // at() throws on an index never added; a candidate already completed is skipped.
    auto completion = std::exchange(addedCandidates.at(index).completion, nullptr);
    if (completion) completion(std::move(error));
}

void FakePeerConnection::emitCandidate(const IceCandidate& candidate) {
    if (events_.onIceCandidate) events_.onIceCandidate(candidate);
}

void FakePeerConnection::emitIceState(IceConnectionState state) {
    if (events_.onIceConnectionState) events_.onIceConnectionState(state);
}

void FakePeerConnection::emitVideoStats(const VideoSenderStats& stats) {
    if (events_.onVideoStats) events_.onVideoStats(stats);
}

std::shared_ptr<FakeDataChannel> FakePeerConnection::channel(const std::string& label) const {
    for (const auto& channel : channels)
        if (channel->label() == label) return channel;
    return nullptr;
}

}  // namespace Kovra
