// Server texts into both message readers; any JSON they accept must also survive the
// agent's own writer and read back unchanged. ICE servers in "authed" go on to the URLs the
// WebRTC stack is given, which must stay single tokens with the credentials escaped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "RemoteAgentCore/KovraAgentMessage.h"
#include "RemoteAgentCore/ServerJson.h"
#include "RemoteAgentCore/SignalMessage.h"
#include "session/IceServerUrls.h"

namespace {

void checkIceServerUrls(const Kovra::KovraAgentMessage& message) {
    const auto* authed = std::get_if<Kovra::KovraAgentMessage::Authed>(&message.value);
    if (!authed || !authed->iceServers) return;
    const auto urls = Kovra::IceServerUrls::from(*authed->iceServers);
    const auto token = [](const std::string& url) {
        for (const char c : url) {
            if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F || c == '#') std::abort();
        }
    };
    if (!urls.stunServer.empty()) {
        if (!urls.stunServer.starts_with("stun://")) std::abort();
        token(urls.stunServer);
    }
    for (const auto& turn : urls.turnServers) {
        if (!turn.starts_with("turn://")) std::abort();
        // One "@": the one between the escaped credentials and the host.
        if (std::count(turn.begin(), turn.end(), '@') != 1) std::abort();
        token(turn);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto agentMessage = Kovra::KovraAgentMessage::parse(text);
    const auto signalMessage = Kovra::SignalMessage::parse(text);
    if (agentMessage) {
        (void)agentMessage->caseName();
        checkIceServerUrls(*agentMessage);
    }
    if (signalMessage) (void)signalMessage->caseName();

    const auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return 0;
    const auto written = Kovra::ServerJson::write(value);
    if (!written) std::abort();  // parsed JSON is valid UTF-8 with finite numbers
    if (nlohmann::json::parse(*written, nullptr, false) != value) std::abort();
    return 0;
}
