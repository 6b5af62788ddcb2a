#pragma once

#include <string>

typedef struct _GtkWindow GtkWindow;

// Small helpers shared by the GTK renderer's parts.
namespace Kovra::GtkSupport {

// The icon names of the status item, normal and signed out.
inline constexpr const char* statusIconName = "kovra-status";
inline constexpr const char* dimmedStatusIconName = "kovra-status-dimmed";

// A private folder holding the status icons as SVG files, written on first use under the
// user's cache folder and added to the default icon theme's search path. Empty when it cannot
// be written (the icons then fall back to the theme's generic ones).
const std::string& iconDirectory();

// Raises the window above the others and gives it the focus. With an X server timestamp the
// window manager's focus-stealing prevention lets a background application do this.
void bringToFront(GtkWindow* window);

// The text with invalid UTF-8 sequences replaced, so GTK and D-Bus accept it.
std::string validUtf8(const std::string& text);

}  // namespace Kovra::GtkSupport
