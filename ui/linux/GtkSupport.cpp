/*
 * Writes the two status icons as SVG files into a private cache folder once and registers that
 * folder with GTK's default icon theme. Also offers helpers that raise a window and turn text into
 * valid UTF-8.
 */
#include "ui/linux/GtkSupport.h"

#include <gdk/gdkx.h>
#include <glib/gstdio.h>
#include <gtk/gtk.h>

namespace Kovra::GtkSupport {
namespace {

// Two overlapping rounded screens; the dimmed one is grey and faded.
std::string statusIconSvg(const char* colour, const char* opacity) {
    return std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"22\" height=\"22\" viewBox=\"0 0 22 22\">"
                       "<g fill=\"none\" stroke=\"") +
           colour + "\" stroke-width=\"1.6\" opacity=\"" + opacity +
           "\"><rect x=\"2.5\" y=\"6.5\" width=\"12\" height=\"9\" rx=\"1.8\"/>"
           "<path d=\"M7.5 3.5h10.2a1.8 1.8 0 0 1 1.8 1.8v7.4a1.8 1.8 0 0 1-1.8 1.8\"/></g></svg>\n";
}

std::string writeIcons() {
    gchar* dir = g_build_filename(g_get_user_cache_dir(), "kovra", "icons", nullptr);
    std::string path = dir;
    g_free(dir);
    // Mode 0700 keeps the folder private. Any failure here or in a file write yields an empty path
    // and adds no theme search path.
    if (g_mkdir_with_parents(path.c_str(), 0700) != 0) return {};
    struct Icon {
        const char* name;
        std::string svg;
    };
    const Icon icons[] = {{statusIconName, statusIconSvg("#4a90d9", "1")},
                          {dimmedStatusIconName, statusIconSvg("#8c8c8c", "0.55")}};
    for (const Icon& icon : icons) {
        gchar* file = g_strdup_printf("%s/%s.svg", path.c_str(), icon.name);
        gboolean written = g_file_set_contents(file, icon.svg.data(), static_cast<gssize>(icon.svg.size()), nullptr);
        g_free(file);
        if (!written) return {};
    }
    if (GtkIconTheme* theme = gtk_icon_theme_get_default()) gtk_icon_theme_append_search_path(theme, path.c_str());
    return path;
}

}  // namespace

const std::string& iconDirectory() {
    // A function-local static, so the files are written at most once per process, and a failed
    // attempt is never retried.
    static const std::string directory = writeIcons();
    return directory;
}

void bringToFront(GtkWindow* window) {
    gtk_window_set_urgency_hint(window, FALSE);
    GdkWindow* gdkWindow = gtk_widget_get_window(GTK_WIDGET(window));
    // A server timestamp is only available for a realized X11 window; on other backends, or before
    // the window is realized, the plain call is used.
    if (gdkWindow && GDK_IS_X11_WINDOW(gdkWindow)) {
        gtk_window_present_with_time(window, gdk_x11_get_server_time(gdkWindow));
    } else {
        gtk_window_present(window);
    }
}

std::string validUtf8(const std::string& text) {
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    // Copying from the C string stops at the first NUL byte, so any text after an embedded NUL is
    // dropped.
    std::string result = valid;
    g_free(valid);
    return result;
}

}  // namespace Kovra::GtkSupport
