#pragma once

#include <string>
#include <vector>

// Installed applications on a freedesktop system: the .desktop files of the XDG application
// folders, read with GIO.
namespace Kovra::DesktopEntries {

struct Entry {
    std::string id;        // desktop-file id: the file name, "org.example.App.desktop"
    std::string name;      // localized Name
    std::string location;  // the file's path
    std::string startupWMClass;
    bool listable = true;  // false when marked Hidden or NoDisplay

    bool operator==(const Entry&) const = default;
};

// "applications" inside each folder of $XDG_DATA_DIRS (default /usr/local/share:/usr/share),
// in that order, then inside the user's data folder ($XDG_DATA_HOME, default
// ~/.local/share). Relative entries are ignored, as the XDG rules require.
std::vector<std::string> applicationFolders();

// The application entries directly in `folder` (sub-folders are not searched), by file name.
// Files that are hidden, not regular, not ".desktop", not of type Application or not
// loadable (a TryExec program that is missing included) are left out. Nothing when the folder
// cannot be read.
std::vector<Entry> scanFolder(const std::string& folder);

// The desktop-file id of a file directly inside an applications folder: its name, when that
// is a visible ".desktop" file name; "" otherwise.
std::string idOfFileName(const std::string& fileName);

}  // namespace Kovra::DesktopEntries
