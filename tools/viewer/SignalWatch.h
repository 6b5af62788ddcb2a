#pragma once

#include <glib.h>

#include <functional>
#include <vector>

namespace Kovra::Viewer {

// Ends the run on SIGINT and SIGTERM through the main loop.
class SignalWatch {
public:
    explicit SignalWatch(std::function<void()> onSignal);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    static gboolean fired(gpointer data);
    std::function<void()> onSignal_;
    std::vector<guint> sources_;
};

}  // namespace Kovra::Viewer
