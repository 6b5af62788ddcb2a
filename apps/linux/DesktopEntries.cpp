/*
 * Lists installed freedesktop applications. applicationFolders derives the applications folders
 * from the XDG environment, and scanFolder reads one folder's desktop files through GIO in
 * file-name order. idOfFileName decides which file names qualify.
 */
#include "apps/linux/DesktopEntries.h"

#include "RemoteAgentCore/UserDirectories.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <dirent.h>
#include <sys/stat.h>

#include <gio/gdesktopappinfo.h>

namespace Kovra::DesktopEntries {

namespace {

// Keeps only absolute items, in their order: "/usr/share::rel:/opt/share" gives "/usr/share" and
// "/opt/share".
std::vector<std::string> absoluteFolders(std::string_view list) {
    std::vector<std::string> folders;
    while (!list.empty()) {
        const std::size_t colon = list.find(':');
        const std::string_view item = list.substr(0, colon);
        if (!item.empty() && item.front() == '/') folders.emplace_back(item);
        if (colon == std::string_view::npos) break;
        list.remove_prefix(colon + 1);
    }
    return folders;
}

// Trailing slashes are dropped, so "/usr/share//" and "applications" give
// "/usr/share/applications".
std::string joined(std::string folder, std::string_view name) {
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder + "/" + std::string(name);
}

}  // namespace

std::vector<std::string> applicationFolders() {
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    // An unset or empty XDG_DATA_DIRS takes the standard default, and so does a value with no
    // absolute item at all.
    std::vector<std::string> folders = absoluteFolders(dataDirs != nullptr && dataDirs[0] != '\0' ? dataDirs
                                                                                                  : "/usr/local/share:/usr/share");
    if (folders.empty()) folders = {"/usr/local/share", "/usr/share"};
    const std::filesystem::path dataHome = UserDirectories::dataHome();
    // The user's data folder comes last and is left out when it could not be determined.
    if (!dataHome.empty()) folders.push_back(dataHome.string());
    for (std::string& folder : folders) folder = joined(std::move(folder), "applications");
    return folders;
}

std::string idOfFileName(const std::string& fileName) {
    constexpr std::string_view suffix = ".desktop";
    // At least one character must come before ".desktop" and dot-files are refused, so ".desktop"
    // and ".x.desktop" both give an empty id.
    if (fileName.size() <= suffix.size() || fileName.front() == '.') return {};
    if (fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0) return {};
    if (fileName.find('/') != std::string::npos) return {};
    return fileName;
}

std::vector<Entry> scanFolder(const std::string& folder) {
    std::vector<std::string> names;
    {
        // The directory is closed when this block ends, before any file is examined.
        std::unique_ptr<DIR, int (*)(DIR*)> directory(opendir(folder.c_str()), closedir);
        if (!directory) return {};
        while (const dirent* item = readdir(directory.get())) {
            std::string name = item->d_name;
            if (!idOfFileName(name).empty()) names.push_back(std::move(name));
        }
    }
    // readdir gives no fixed order; sorting makes every scan of the same folder list its entries
    // alike.
    std::sort(names.begin(), names.end());

    std::vector<Entry> entries;
    for (const std::string& name : names) {
        const std::string path = joined(folder, name);
        struct stat status {};
        // stat follows symlinks, so a link to a regular file is kept, while directories and
        // dangling links are skipped.
        if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(path.c_str());
        if (info == nullptr) continue;
        Entry entry;
        entry.id = name;
        const char* displayName = g_app_info_get_name(G_APP_INFO(info));
        entry.name = displayName != nullptr ? displayName : "";
        entry.location = path;
        if (const char* wmClass = g_desktop_app_info_get_startup_wm_class(info)) entry.startupWMClass = wmClass;
        // Hidden and NoDisplay entries are still returned, marked not listable, so callers can
        // filter them.
        entry.listable = !g_desktop_app_info_get_is_hidden(info) && !g_desktop_app_info_get_nodisplay(info);
        g_object_unref(info);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace Kovra::DesktopEntries
