/*
 * Unit tests for running and installed app records: how a running app's state is chosen, its raw
 * names, both sort orders, the dropping of excluded and repeated bundles, and the JSON shapes. The
 * helpers build records from lists of names with distinct pids or bundles, so only the names and
 * states affect the order. Order tests first set a locale through UserLocale, to show whether that
 * locale changes the result.
 */
#include "RemoteAgentCore/InstalledAppInfo.h"
#include "RemoteAgentCore/RunningAppInfo.h"
#include "tests/support/UserLocale.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/locid.h>

using namespace Kovra;
using State = RunningAppInfo::State;

namespace {

using Testing::UserLocale;

std::vector<std::string> runningNames(const std::vector<RunningAppInfo>& apps) {
    std::vector<std::string> names;
    for (const auto& app : apps) names.push_back(app.name);
    return names;
}

// Pids count up from 100 and bundles are "id." plus the name, so {"a", "b"} gives pids 100 and
// 101.
std::vector<RunningAppInfo> running(State state, const std::vector<std::string>& names) {
    std::vector<RunningAppInfo> apps;
    std::int32_t pid = 100;
    for (const auto& name : names) apps.push_back({pid++, name, "id." + name, state});
    return apps;
}

std::vector<std::string> installedNames(const std::vector<InstalledAppInfo>& apps) {
    std::vector<std::string> names;
    for (const auto& app : apps) names.push_back(app.name);
    return names;
}

// Bundles are app.0, app.1 and so on, so none repeat and none match an excluded bundle.
std::vector<InstalledAppInfo> installed(const std::vector<std::string>& names) {
    std::vector<InstalledAppInfo> apps;
    int n = 0;
    for (const auto& name : names) apps.push_back({name, "app." + std::to_string(n++)});
    return apps;
}

}  // namespace

// Active wins over everything, then hidden. With neither, zero windows means noWindows even when
// five are counted as minimized. All windows minimized means minimized; otherwise the state is
// open.
TEST(RunningAppInfo, StateRules) {
    struct Case { bool active, hidden; int windows, minimized; State state; };
    for (const Case& c : {Case{true, true, 0, 0, State::frontmost}, Case{true, false, 2, 2, State::frontmost},
                          Case{false, true, 3, 1, State::hidden}, Case{false, false, 0, 0, State::noWindows},
                          Case{false, false, 0, 5, State::noWindows}, Case{false, false, 3, 3, State::minimized},
                          Case{false, false, 3, 2, State::open}, Case{false, false, 1, 0, State::open}}) {
        EXPECT_EQ(RunningAppInfo::stateFor(c.active, c.hidden, c.windows, c.minimized), c.state)
            << c.active << c.hidden << c.windows << c.minimized;
    }
}

// Each state converts to its raw name and back; the parse is case-sensitive, so "nowindows" is
// rejected.
TEST(RunningAppInfo, StateRawValues) {
    for (auto [state, raw] : {std::pair{State::frontmost, "frontmost"}, {State::open, "open"},
                              {State::minimized, "minimized"}, {State::hidden, "hidden"},
                              {State::noWindows, "noWindows"}}) {
        EXPECT_EQ(RunningAppInfo::rawValue(state), raw);
        EXPECT_EQ(RunningAppInfo::stateFromRaw(raw), state);
    }
    EXPECT_EQ(RunningAppInfo::stateFromRaw("nowindows"), std::nullopt);
}

// States order as frontmost, open, minimized, hidden, noWindows. Within one state case is ignored
// but accents are not, so "e" comes before "é" although it came later in the input.
TEST(RunningAppInfo, SortedByStateThenNameIgnoringCaseOnly) {
    UserLocale english("en_US");
    std::vector<RunningAppInfo> apps;
    const auto add = [&](State state, const std::vector<std::string>& names) {
        const auto more = running(state, names);
        apps.insert(apps.end(), more.begin(), more.end());
    };
    add(State::noWindows, {"Daemon"});
    add(State::open, {"Banana", "apple", "b", "B", "é", "e", "Uzun", "Ünal", "Ulus"});
    add(State::hidden, {"Hidden"});
    add(State::frontmost, {"Zed"});
    add(State::minimized, {"Mini"});
    EXPECT_EQ(runningNames(RunningAppInfo::sorted(apps)),
              (std::vector<std::string>{"Zed", "apple", "b", "B", "Banana", "e", "é", "Ulus", "Ünal", "Uzun", "Mini",
                                        "Hidden", "Daemon"}));
    // Case alone does not order: equal names keep their input order.
    EXPECT_EQ(runningNames(RunningAppInfo::sorted(running(State::open, {"B", "b"}))),
              (std::vector<std::string>{"B", "b"}));
    // An empty list sorts to an empty list.
    EXPECT_TRUE(RunningAppInfo::sorted({}).empty());
}

// Under a Turkish locale the same names order differently than under English, so sorted uses the
// current locale.
TEST(RunningAppInfo, SortedFollowsTheUserLocale) {
    UserLocale turkish("tr_TR");
    EXPECT_EQ(runningNames(RunningAppInfo::sorted(running(State::open, {"Ünal", "Uzun", "Vim"}))),
              (std::vector<std::string>{"Uzun", "Ünal", "Vim"}));  // Ü is a letter after U in Turkish
}

TEST(RunningAppInfo, JSONHasFourMembers) {
    const nlohmann::json json = RunningAppInfo{4242, "Metin Düzenleyici", "org.gnome.TextEditor", State::noWindows}.json();
    EXPECT_EQ(json, nlohmann::json::parse(
                        R"({"pid":4242,"name":"Metin Düzenleyici","bundle":"org.gnome.TextEditor","state":"noWindows"})"));
    EXPECT_TRUE(json["pid"].is_number_integer());
}

// Excluded bundles are dropped. Of the two records sharing a bundle, the first one, "Files", is
// kept. The survivors are then sorted by name.
TEST(InstalledAppInfo, NormalizedDropsExcludedAndRepeatedBundles) {
    const std::vector<InstalledAppInfo> apps{
        {"Files", "org.gnome.Nautilus"}, {"Kovra", "com.kovra.agent"}, {"Nautilus", "org.gnome.Nautilus"},
        {"Calculator", "org.gnome.Calculator"}, {"Only Excluded", "org.example.hidden"}};
    EXPECT_EQ(InstalledAppInfo::normalized(apps, {"com.kovra.agent", "org.example.hidden"}),
              (std::vector<InstalledAppInfo>{{"Calculator", "org.gnome.Calculator"}, {"Files", "org.gnome.Nautilus"}}));
    EXPECT_TRUE(InstalledAppInfo::normalized({}, {}).empty());
}

TEST(InstalledAppInfo, TurkishOrderWithoutCaseOrAccents) {
    UserLocale english("en_US");  // the order does not depend on the user's locale
    EXPECT_EQ(installedNames(InstalledAppInfo::normalized(
                  installed({"Zeta", "Uzun", "Ünal", "Ulus", "inek", "İnce", "Irmak", "ılık", "iz", "Ceviz", "Çay",
                             "Cam", "apple", "Banana", "Éclair", "Ebru"}),
                  {})),
              (std::vector<std::string>{"apple", "Banana", "Cam", "Çay", "Ceviz", "Ebru", "Éclair", "ılık", "Irmak",
                                        "İnce", "inek", "iz", "Ulus", "Ünal", "Uzun", "Zeta"}));
    // Names equal but for case and accents keep their input order.
    EXPECT_EQ(installedNames(InstalledAppInfo::normalized(installed({"Öz", "oz", "OZ"}), {})),
              (std::vector<std::string>{"Öz", "oz", "OZ"}));
    // With the input reversed, the equal names again keep their input order, so the sort is
    // stable.
    EXPECT_EQ(installedNames(InstalledAppInfo::normalized(installed({"OZ", "Öz", "oz"}), {})),
              (std::vector<std::string>{"OZ", "Öz", "oz"}));
}

// Only name and bundle appear in the JSON.
TEST(InstalledAppInfo, JSONHasTwoMembers) {
    EXPECT_EQ(InstalledAppInfo({"Hesap Makinesi", "org.gnome.Calculator"}).json(),
              nlohmann::json::parse(R"({"name":"Hesap Makinesi","bundle":"org.gnome.Calculator"})"));
}
