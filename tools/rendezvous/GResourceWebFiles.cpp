/*
 * Loads every file below a GResource folder into a map when constructed, keyed by its path
 * relative to the prefix, and hands out views of the resource's own bytes. The map holds one
 * GBytes reference per file, released in the destructor, so a view from file stays valid as long
 * as this object.
 */
#include "tools/rendezvous/GResourceWebFiles.h"

#include <gio/gio.h>

namespace Kovra {

GResourceWebFiles::GResourceWebFiles(GResource* resource, std::string prefix) : prefix_(std::move(prefix)) {
    // "/web" becomes "/web/", so folder paths join cleanly and the prefix strips off whole.
    if (!prefix_.ends_with('/')) prefix_ += '/';
    add(resource, prefix_);
}

GResourceWebFiles::~GResourceWebFiles() {
    for (auto& [name, bytes] : files_) g_bytes_unref(bytes);
}

void GResourceWebFiles::add(GResource* resource, const std::string& folder) {
    char** children =
        g_resource_enumerate_children(resource, folder.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!children) return;
    for (char** child = children; *child; ++child) {
        const std::string path = folder + *child;
        // GResource lists subfolders with a trailing slash, so such entries are walked recursively
        // instead of being looked up as files.
        if (path.ends_with('/')) {
            add(resource, path);
            continue;
        }
        if (GBytes* bytes = g_resource_lookup_data(resource, path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr)) {
            // A file found as "/web/js/app.js" is stored under "js/app.js".
            files_.emplace(path.substr(prefix_.size()), bytes);
        }
    }
    g_strfreev(children);
}

std::optional<std::string_view> GResourceWebFiles::file(std::string_view name) const {
    const auto found = files_.find(name);
    if (found == files_.end()) return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(found->second, &size));
    // An empty file may come back with null data; it is then served as an empty view.
    return std::string_view(data ? data : "", size);
}

}  // namespace Kovra
