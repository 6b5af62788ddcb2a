#pragma once

#include <string>
#include <vector>

#include "RemoteAgentCore/IceServer.h"

namespace Kovra {

// ICE servers in the URL forms the WebRTC stack here takes: one "stun://host:port" and any
// number of "turn://user:password@host:port?transport=udp|tcp", the user and password
// percent-escaped. What it cannot use is left out, with a line for the log each: "turns:"
// (no TLS relay here), TURN without credentials, other schemes, and STUN servers after the
// first.
struct IceServerUrls {
    std::string stunServer;  // empty: none
    std::vector<std::string> turnServers;
    std::vector<std::string> skipped;

    static IceServerUrls from(const std::vector<IceServer>& servers);
};

}  // namespace Kovra
