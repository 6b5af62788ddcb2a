#pragma once

#include <glib-object.h>

#include <memory>

namespace Kovra {

// Signal handlers and promise callbacks run on GStreamer's threads and may outlive the C++
// object they were connected for: they get a heap-held weak pointer as user data, freed by
// GLib together with the handler, and do nothing once the object is gone.
template <class T>
gpointer newWeakBox(const std::shared_ptr<T>& object) {
    return new std::weak_ptr<T>(object);
}

template <class T>
void freeWeakBox(gpointer data) {
    delete static_cast<std::weak_ptr<T>*>(data);
}

template <class T>
void freeWeakBoxClosure(gpointer data, GClosure*) {
    freeWeakBox<T>(data);
}

template <class T>
std::shared_ptr<T> lockWeakBox(gpointer data) {
    return static_cast<std::weak_ptr<T>*>(data)->lock();
}

// Connects `callback` with a weak pointer to `object` as its user data.
template <class T>
gulong connectWeak(gpointer instance, const char* signal, GCallback callback, const std::shared_ptr<T>& object) {
    return g_signal_connect_data(instance, signal, callback, newWeakBox(object), freeWeakBoxClosure<T>,
                                 GConnectFlags(0));
}

}  // namespace Kovra
