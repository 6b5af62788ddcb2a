#pragma once

typedef struct _XDisplay Display;

// Xlib's error handlers are process-wide, and its defaults end the process. Errors on the
// connections registered here are counted and otherwise ignored (a requestor's window may vanish
// at any time, another client may offer garbage atoms); connection loss is left to the
// connection's own exit handler. Errors on any other connection go to whoever handled them before.
namespace Kovra::X11ErrorRouting {

void add(Display* display);
void remove(Display* display);
// Errors seen on the connection so far.
int errorCount(Display* display);

}  // namespace Kovra::X11ErrorRouting
