#pragma once

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kovra {

// One installed application the phone can launch.
struct InstalledAppInfo {
    std::string name;  // display name, without any file extension
    std::string bundleID;

    // The list for the phone: records whose bundle identifier is excluded or was already
    // seen are dropped (the first occurrence wins), the rest sorted by name in Turkish order,
    // ignoring case and accents ("Ü" sorts among "U"; "ı"/"I" stay apart from "i"/"İ").
    // Names that compare equal keep their input order.
    static std::vector<InstalledAppInfo> normalized(const std::vector<InstalledAppInfo>& apps,
                                                    const std::set<std::string>& excluding);

    // {"name": ..., "bundle": ...}
    nlohmann::json json() const;

    bool operator==(const InstalledAppInfo&) const = default;
};

}  // namespace Kovra
