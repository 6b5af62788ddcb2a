#pragma once

#include "RemoteAgentCore/PairedDevice.h"
#include "agent/AgentUi.h"

#include <optional>
#include <vector>

namespace Kovra {

// What the status menu shows, read from the agent when it rebuilds the menu.
struct StatusMenuState {
    bool authed = false;
    // The device of this agent's live session; nothing when no session of this agent is live.
    std::optional<PairedDevice> liveDevice;
    std::vector<PairedDevice> devices;
    // The setup and quit items appear once the application has installed its setup callback.
    bool setupAvailable = false;
};

// The status menu for a state: status line, disconnect (only with a live device), pairing, the
// paired devices oldest first, then setup and quit.
StatusMenu buildStatusMenu(const StatusMenuState& state);

}  // namespace Kovra
