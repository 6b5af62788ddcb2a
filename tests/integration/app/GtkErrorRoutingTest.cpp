// The agent opens GTK before anything of its own registers an X connection for error routing.
// In that order GTK's display keeps its own error handling and errors on our connections never
// reach GTK's handler (which would abort the process).

#include "platform/linux/X11ErrorRouting.h"

#include <gtest/gtest.h>

// After gtest: Xlib's macros (None, Bool, …) clash with its names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>

namespace Kovra {
namespace {

TEST(GtkErrorRouting, OurConnectionsSurviveErrorsAndGtkKeepsItsTraps) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test desktop (scripts/with-test-desktop)";
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));

    Display* ours = XOpenDisplay(nullptr);
    ASSERT_NE(ours, nullptr);
    X11ErrorRouting::add(ours);

    // A window that does not exist: BadWindow on our connection is recorded, not fatal.
    XWindowAttributes attributes;
    EXPECT_EQ(XGetWindowAttributes(ours, 0x3fffffe, &attributes), 0);
    XSync(ours, False);
    EXPECT_EQ(X11ErrorRouting::takeLastError(ours), BadWindow);
    EXPECT_EQ(X11ErrorRouting::errorCount(ours), 1);

    // GTK's display: its error trap still sees its own errors (they go to GTK's handler).
    GdkDisplay* gdk = gdk_display_get_default();
    Display* theirs = gdk_x11_display_get_xdisplay(gdk);
    gdk_x11_display_error_trap_push(gdk);
    XGetWindowAttributes(theirs, 0x3fffffe, &attributes);
    EXPECT_EQ(gdk_x11_display_error_trap_pop(gdk), BadWindow);
    EXPECT_EQ(X11ErrorRouting::errorCount(ours), 1);

    X11ErrorRouting::remove(ours);
    XCloseDisplay(ours);
}

}  // namespace
}  // namespace Kovra
