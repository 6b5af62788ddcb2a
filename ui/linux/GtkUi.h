#pragma once

#include "platform/MainQueue.h"
#include "ui/ShellUi.h"

#include <functional>
#include <memory>

namespace Kovra {

// The desktop renderer: a tray item (StatusNotifier through libayatana-appindicator3, else a
// GtkStatusIcon), notifications (libnotify, else notify-send), GTK 3 alerts and windows.
// Nothing when GTK cannot open the display. Call on the main thread after the GLib main loop's
// context is the default one (GTK dispatches on the default context).
// quit() runs quitLoop, which ends the application's loop (for example g_main_loop_quit on the
// loop that runs the default context); without one, quit() leaves the innermost gtk_main().
// Menu choices are posted to `queue`; alert answers and window closes arrive from the loop.
std::shared_ptr<ShellUi> makeGtkUi(MainQueue& queue, std::function<void()> quitLoop = {});

}  // namespace Kovra
