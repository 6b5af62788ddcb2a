#pragma once

#include "platform/MainQueue.h"
#include "ui/ShellUi.h"

#include <memory>

namespace Kovra {

// The desktop renderer: a tray item (StatusNotifier through libayatana-appindicator3, else a
// GtkStatusIcon), notifications (libnotify, else notify-send), GTK 3 alerts and windows.
// Nothing when GTK cannot open the display. Call on the main thread after the GLib main loop's
// context is the default one; quit() ends that loop.
std::shared_ptr<ShellUi> makeGtkUi(MainQueue& queue);

}  // namespace Kovra
