/*
 * Registers a GLib source for each of SIGINT and SIGTERM that runs onSignal_ on the main loop
 * every time the signal arrives, and removes both sources on destruction.
 */
#include "tools/viewer/SignalWatch.h"

#include <glib-unix.h>

#include <csignal>
#include <utility>

namespace Kovra::Viewer {

SignalWatch::SignalWatch(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
    for (int number : {SIGINT, SIGTERM}) sources_.push_back(g_unix_signal_add(number, &SignalWatch::fired, this));
}

SignalWatch::~SignalWatch() {
    for (guint source : sources_) g_source_remove(source);
}

gboolean SignalWatch::fired(gpointer data) {
    static_cast<SignalWatch*>(data)->onSignal_();
    return G_SOURCE_CONTINUE;
}

}  // namespace Kovra::Viewer
