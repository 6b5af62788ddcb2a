/*
 * Classifies a running application's window state, orders a list of applications for display, and
 * converts states to and from their wire names. sorted ranks by State's declaration order first,
 * then by a collation key of the name in the default locale. json emits one record and uses
 * rawValue for the state, the same names stateFromRaw matches against.
 */
#include "RemoteAgentCore/RunningAppInfo.h"

#include <algorithm>
#include <array>
#include <utility>

#include "RemoteAgentCore/Collation.h"

namespace Kovra {

namespace {

// Kept in enum order so that stateFromRaw tries the states in that order; each needs a distinct
// rawValue.
constexpr std::array<RunningAppInfo::State, 5> allStates{
    RunningAppInfo::State::frontmost, RunningAppInfo::State::open, RunningAppInfo::State::minimized,
    RunningAppInfo::State::hidden, RunningAppInfo::State::noWindows};

}  // namespace

RunningAppInfo::State RunningAppInfo::stateFor(bool isActive, bool isHidden, int windowCount, int minimizedCount) {
    if (isActive) return State::frontmost;
    if (isHidden) return State::hidden;
    if (windowCount == 0) return State::noWindows;
    // With 3 windows and 3 minimized the app is minimized; 2 of 3 gives open. A hidden app with no
    // windows is hidden, because earlier checks win.
    if (minimizedCount == windowCount) return State::minimized;
    return State::open;
}

std::vector<RunningAppInfo> RunningAppInfo::sorted(std::vector<RunningAppInfo> apps) {
    // Secondary strength: base letters and accents count, case does not ("a" = "A", "e" < "é").
    const auto collator = Collation::collator(icu::Locale::getDefault(), icu::Collator::SECONDARY);
    std::vector<std::pair<std::string, RunningAppInfo>> keyed;
    keyed.reserve(apps.size());
    for (RunningAppInfo& app : apps) {
        // Each name's key is computed once here instead of on every comparison; comparing the keys
        // as byte strings gives the collator's order.
        std::string key = Collation::sortKey(collator.get(), icu::UnicodeString::fromUTF8(app.name));
        keyed.emplace_back(std::move(key), std::move(app));
    }
    // stable_sort keeps input order for records equal in both state and key.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
        if (a.second.state != b.second.state) return a.second.state < b.second.state;
        return a.first < b.first;
    });
    std::vector<RunningAppInfo> result;
    result.reserve(keyed.size());
    for (auto& entry : keyed) result.push_back(std::move(entry.second));
    return result;
}

std::optional<RunningAppInfo::State> RunningAppInfo::stateFromRaw(std::string_view raw) {
    for (State state : allStates) {
        if (rawValue(state) == raw) return state;
    }
    return std::nullopt;
}

std::string_view RunningAppInfo::rawValue(State state) {
    switch (state) {
        case State::frontmost: return "frontmost";
        case State::open: return "open";
        case State::minimized: return "minimized";
        case State::hidden: return "hidden";
        case State::noWindows: return "noWindows";
    }
    // Reached only for a value outside the enumerators; gives an empty view.
    return {};
}

nlohmann::json RunningAppInfo::json() const {
    return nlohmann::json{
        {"pid", pid},
        {"name", name},
        {"bundle", bundleID},
        {"state", std::string(rawValue(state))},
    };
}

}  // namespace Kovra
