/*
 * Records what the test doubles are asked to do: sendText parks its completion, fails it with a
 * preset error, or records and completes at once; finishHeldSends settles parked sends with one
 * outcome.
 */
#include "signaling/FakeWebSocketTransport.h"

#include <utility>

namespace Kovra {

void FakeWebSocketConnection::sendText(std::string text, SendCompletion completion) {
    // Holding is checked first, so a held send is recorded even while sendError is set.
    if (holdCompletions) {
        sent.push_back(std::move(text));
        heldCompletions.push_back(std::move(completion));
        return;
    }
    if (sendError) {
        if (completion) completion(sendError);
        return;
    }
    sent.push_back(std::move(text));
    if (completion) completion(std::nullopt);
}

void FakeWebSocketConnection::finishHeldSends(const std::optional<std::string>& error) {
    for (auto& completion : std::exchange(heldCompletions, {})) {
        if (completion) completion(error);
    }
}

void FakeWebSocketConnection::cancel(std::uint16_t closeCode) {
    // Only the first cancel's code is kept, so later cancels cannot hide it.
    if (!cancelCode) cancelCode = closeCode;
}

std::shared_ptr<WebSocketConnection> FakeWebSocketTransport::open(WebSocketRequest request, WebSocketEvents events) {
    auto connection = std::make_shared<FakeWebSocketConnection>(std::move(request), std::move(events));
    connections.push_back(connection);
    return connection;
}

}  // namespace Kovra
