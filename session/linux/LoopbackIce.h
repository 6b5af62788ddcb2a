#pragma once

#include <glib-object.h>

namespace Kovra {

// Makes a webrtcbin (in the READY state, before it gathers) offer candidates on 127.0.0.1 only:
// for single-machine setups and tests.
inline void restrictIceToLoopback(gpointer webrtc) {
    GObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return;
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &added);
    g_object_unref(ice);
}

}  // namespace Kovra
