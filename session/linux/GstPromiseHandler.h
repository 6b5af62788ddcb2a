#pragma once

#include <gst/gst.h>

#include <functional>
#include <optional>
#include <string>

namespace Kovra {

// A promise whose reply goes to `handler` on the thread that replies.
GstPromise* newPromise(std::function<void(GstPromise*)> handler);

// nullopt for a successful reply, else the error's description.
std::optional<std::string> promiseError(GstPromise* promise);

}  // namespace Kovra
