#pragma once

#include "agent/AgentUi.h"

namespace Kovra {

// A modal GTK message dialog above every other window. The buttons run from right to left in
// the alert's order, so the first (the default, taken by Return) sits at the trailing edge.
// Closing the dialog (window manager, Escape) answers the last button.
void showGtkAlert(const Alert& alert, AlertAnswer onAnswer);

}  // namespace Kovra
