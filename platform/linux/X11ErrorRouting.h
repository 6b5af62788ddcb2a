#pragma once

typedef struct _XDisplay Display;

// Xlib's error handlers are process-wide and its defaults end the process. Errors on the
// connections registered here are recorded and otherwise ignored (a window may vanish at any
// time, another client may offer garbage); connection loss is left to the connection's own exit
// handler. Errors on any other connection go to whichever handler was installed before, so other
// parts of the process keep the behaviour they chose. One copy for the whole process: capture,
// input and clipboard each register their own connections here.
namespace Kovra::X11ErrorRouting {

// Registers a connection (installing the handlers on first use).
void add(Display* display);
void remove(Display* display);
// The last error code seen on the connection since the previous call (0: none).
int takeLastError(Display* display);
// Errors seen on the connection since it was added.
int errorCount(Display* display);

}  // namespace Kovra::X11ErrorRouting
