#pragma once

#include "agent/AgentUi.h"
#include "ui/SetupController.h"

namespace Kovra {

// Everything the application shell shows: the agent's menu, notifications, alerts and pairing
// window, and the setup window.
class ShellUi : public AgentUi, public SetupWindowUi {};

}  // namespace Kovra
