/*
 * Converts paired-device records to and from the JSON devices file. make builds a record from raw
 * pairing data, deriving the id from the key and cutting the date to whole seconds. toJSON and
 * fromJSON map one record to one object, and the file functions wrap a list of them in an array.
 * Decoding is all or nothing, so one malformed entry rejects the whole list.
 */
#include "RemoteAgentCore/PairedDevice.h"

#include "RemoteAgentCore/Iso8601.h"
#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/Log.h"

namespace Kovra {

PairedDevice PairedDevice::make(std::string key, std::string name, std::chrono::system_clock::time_point added) {
    PairedDevice device;
    // Computed before the key is moved on the next line, which leaves key unspecified; when
    // idOfKey yields nothing, the id is empty rather than the call failing.
    device.id = idOfKey(key).value_or(std::string());
    device.key = std::move(key);
    device.name = std::move(name);
    // Flooring (08:15:00.7 becomes 08:15:00) keeps the in-memory date at the precision the file
    // stores, so operator== can match a record against its decoded copy.
    device.added = std::chrono::floor<std::chrono::seconds>(added);
    return device;
}

nlohmann::json PairedDevice::toJSON() const {
    // nlohmann's default object keeps its members sorted by key.
    return nlohmann::json{{"added", iso8601(added)}, {"id", id}, {"key", key}, {"name", name}};
}

std::optional<PairedDevice> PairedDevice::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::nullopt;
    // Returns a pointer into json instead of a copy, null when the member is missing or not a
    // string; the pointers are valid only while json lives.
    const auto text = [&](const char* member) -> const std::string* {
        const auto found = json.find(member);
        if (found == json.end() || !found->is_string()) return nullptr;
        return found->get_ptr<const std::string*>();
    };
    const std::string* added = text("added");
    const std::string* id = text("id");
    const std::string* key = text("key");
    const std::string* name = text("name");
    if (!added || !id || !key || !name) return std::nullopt;
    const auto date = parseISO8601(*added);
    if (!date) return std::nullopt;
    // The id is taken as stored, so an entry whose id disagrees with idOfKey(key) is still
    // accepted.
    return PairedDevice{*id, *key, *name, *date};
}

std::string encodeDevicesFile(const std::vector<PairedDevice>& devices) {
    nlohmann::json array = nlohmann::json::array();
    for (const PairedDevice& device : devices) array.push_back(device.toJSON());
    // A name with broken UTF-8 must not cost the whole list its save: such bytes become U+FFFD.
    return array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::vector<PairedDevice>> decodeDevicesFile(std::string_view text) {
    // With exceptions off, a parse error yields a discarded value, which is_array rejects, so
    // malformed text gives nothing instead of throwing.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_array()) return std::nullopt;
    std::vector<PairedDevice> devices;
    devices.reserve(json.size());
    for (const nlohmann::json& entry : json) {
        auto device = PairedDevice::fromJSON(entry);
        if (!device) return std::nullopt;
        devices.push_back(std::move(*device));
    }
    return devices;
}

}  // namespace Kovra
