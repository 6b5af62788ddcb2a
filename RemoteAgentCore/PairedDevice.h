#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kovra {

// A phone the user allowed to control this computer.
struct PairedDevice {
    std::string id;    // idOfKey(key), or empty when the key was no public key
    std::string key;   // the phone's public key exactly as received when pairing
    std::string name;  // the name the phone gave
    std::chrono::system_clock::time_point added;

    // The id is derived from the key; the date is cut to whole seconds, as the file keeps it.
    static PairedDevice make(std::string key, std::string name, std::chrono::system_clock::time_point added);

    bool operator==(const PairedDevice&) const = default;

    // {"added": "2025-01-31T08:15:00Z", "id": …, "key": …, "name": …}
    nlohmann::json toJSON() const;

    // All four members must be strings; "added" must be whole seconds in UTC; the id is taken as
    // stored, not recomputed.
    static std::optional<PairedDevice> fromJSON(const nlohmann::json& json);
};

// The devices file: a pretty-printed JSON array in list order, members of each entry sorted
// (added, id, key, name). The same list always gives the same bytes.
std::string encodeDevicesFile(const std::vector<PairedDevice>& devices);

// Any JSON white space is accepted; a single bad entry makes the whole file unreadable.
std::optional<std::vector<PairedDevice>> decodeDevicesFile(std::string_view text);

}  // namespace Kovra
