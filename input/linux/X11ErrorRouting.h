#pragma once

typedef struct _XDisplay Display;

// Xlib's error handlers are process-wide and its defaults end the process. Errors on the
// connections registered here are recorded and otherwise ignored; errors on any other
// connection go to whichever handler was installed before, so other parts of the process keep
// the behaviour they chose.
namespace Kovra::X11ErrorRouting {

void install();
void add(Display* display);
void remove(Display* display);
// The last error code seen on the connection since the previous call (0: none).
int takeLastError(Display* display);

}  // namespace Kovra::X11ErrorRouting
