#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kovra {

// One running application as the phone lists it.
struct RunningAppInfo {
    // Window state; the declaration order is the list order.
    enum class State { frontmost, open, minimized, hidden, noWindows };

    std::int32_t pid;
    std::string name;
    std::string bundleID;
    State state;

    // First rule that applies: active → frontmost (even when hidden), hidden, no windows,
    // all windows minimized, otherwise open.
    static State stateFor(bool isActive, bool isHidden, int windowCount, int minimizedCount);

    // By state, then by name in the user's locale ignoring case but not diacritics.
    // Records equal in both keep their input order.
    static std::vector<RunningAppInfo> sorted(std::vector<RunningAppInfo> apps);

    static std::optional<State> stateFromRaw(std::string_view raw);
    static std::string_view rawValue(State state);

    // {"pid": integer, "name": ..., "bundle": ..., "state": raw value}
    nlohmann::json json() const;

    bool operator==(const RunningAppInfo&) const = default;
};

}  // namespace Kovra
