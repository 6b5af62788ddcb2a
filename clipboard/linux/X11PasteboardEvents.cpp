// The event pump: a GSource on the X connection, dispatched by the main loop, and the one wait.
#include "clipboard/linux/X11PasteboardImpl.h"

#include "platform/linux/GlibMainQueue.h"

#include <poll.h>

#include <X11/extensions/Xfixes.h>

#include <chrono>

namespace Kovra {

void X11Pasteboard::attachSource() {
    static GSourceFuncs funcs = {
        // prepare: events Xlib already read (during some round trip) never wake the fd.
        [](GSource* source, gint* timeout) -> gboolean {
            *timeout = -1;
            auto* self = reinterpret_cast<Source*>(source)->self;
            return !self->usable() || XEventsQueued(self->display_, QueuedAlready) > 0;
        },
        [](GSource* source) -> gboolean {
            auto* s = reinterpret_cast<Source*>(source);
            if (!s->self->usable()) return TRUE;
            return (g_source_query_unix_fd(source, s->fd) & (G_IO_IN | G_IO_HUP | G_IO_ERR)) != 0 ||
                   XEventsQueued(s->self->display_, QueuedAlready) > 0;
        },
        [](GSource* source, GSourceFunc, gpointer) -> gboolean {
            auto* self = reinterpret_cast<Source*>(source)->self;
            self->drainEvents();
            return self->usable() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        nullptr,
        nullptr,
        nullptr,
    };
    source_ = g_source_new(&funcs, sizeof(Source));
    auto* source = reinterpret_cast<Source*>(source_);
    source->self = this;
    source->fd = g_source_add_unix_fd(source_, ConnectionNumber(display_),
                                      static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    g_source_set_name(source_, "kovra-x11-clipboard");
    g_source_attach(source_, queue_.context());
}

void X11Pasteboard::drainEvents() {
    if (!usable()) return noteLost();
    while (usable() && XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        handle(event);
    }
    if (usable()) XFlush(display_);
    noteLost();
}

bool X11Pasteboard::waitUntil(MainQueue::MonoTime deadline, const std::function<bool()>& done) {
    while (!done()) {
        if (!usable()) return false;
        if (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            handle(event);
            continue;
        }
        const auto left = deadline - queue_.now();
        if (left <= MainQueue::Duration::zero()) return false;
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    if (usable()) XFlush(display_);
    return true;
}

void X11Pasteboard::handle(XEvent& event) {
    if (event.type == fixesEventBase_ + XFixesSelectionNotify) {
        const auto& notify = reinterpret_cast<XFixesSelectionNotifyEvent&>(event);
        if (notify.selection != clipboard_) return;
        // Each notification is one change: a new owner (ourselves included), or the owner's
        // window or client going away.
        ++changeCount_;
        // Events arrive in the order the server made them, so the notification of our own
        // ownership comes after any older one: from here on we serve the latest write.
        if (notify.owner == window_ && written_) {
            ownedText_ = written_;
            ownedSince_ = writtenAt_;
        } else {
            ownedText_.reset();
        }
        return;
    }
    switch (event.type) {
    case SelectionRequest:
        serve(event.xselectionrequest);
        break;
    case SelectionClear:
        if (event.xselectionclear.window == window_ && event.xselectionclear.selection == clipboard_)
            ownedText_.reset();
        break;
    case SelectionNotify:
        received(event.xselection);
        break;
    case PropertyNotify:
        propertyChanged(event.xproperty);
        break;
    case DestroyNotify:
        dropTransfers(event.xdestroywindow.window);
        break;
    default:
        break;
    }
}

}  // namespace Kovra
