/*
 * Wraps a std::function as a GStreamer promise's change callback, and turns a promise's outcome
 * into an optional error text after waiting for it. The handler lives in a heap copy that the
 * promise's destroy notify frees, so the promise owns it.
 */
#include "session/linux/GstPromiseHandler.h"

#include <utility>

namespace Kovra {

GstPromise* newPromise(std::function<void(GstPromise*)> handler) {
    using Handler = std::function<void(GstPromise*)>;
    return gst_promise_new_with_change_func(
        [](GstPromise* promise, gpointer data) {
            auto& fn = *static_cast<Handler*>(data);
            // std::exchange empties the stored function before calling it, so any later change
            // notification finds it empty and runs nothing.
            if (fn) std::exchange(fn, nullptr)(promise);
        },
        new Handler(std::move(handler)), [](gpointer data) { delete static_cast<Handler*>(data); });
}

std::optional<std::string> promiseError(GstPromise* promise) {
    // Every outcome other than a reply counts as a failure.
    if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return std::string("operation interrupted");
    const GstStructure* reply = gst_promise_get_reply(promise);
    if (!reply || !gst_structure_has_field(reply, "error")) return std::nullopt;
    GError* error = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    std::string text = error && error->message ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

}  // namespace Kovra
