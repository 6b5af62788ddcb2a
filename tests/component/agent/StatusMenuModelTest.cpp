/*
 * Checks buildStatusMenu as a pure function from a StatusMenuState to the list of status menu
 * items and the dimmed flag. The helpers build the expected items in the same shape the model
 * produces: plain entries with an optional action, and one removal item per paired phone carrying
 * the device id as its represented object. The cases cover the status line, the disconnect item,
 * the icon's dimming, and the order of the paired phones.
 */
#include "agent/StatusMenuModel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace Kovra;

namespace {

std::chrono::system_clock::time_point day(int n) {
    // Day n is 20000 + n whole days after the clock's epoch, so smaller n means an earlier date
    // and equal n means an equal one.
    return std::chrono::system_clock::time_point{} + std::chrono::hours{24 * (20000 + n)};
}

PairedDevice device(const std::string& id, const std::string& name, int added) {
    return PairedDevice{id, "key-" + id, name, day(added)};
}

MenuItem entry(std::string title, std::optional<MenuAction> action, bool enabled = true) {
    return MenuItem{.title = std::move(title), .enabled = enabled, .action = action};
}

MenuItem removal(const PairedDevice& device) {
    // The device id goes into representedObject, so two phones with the same name still give
    // different items.
    auto item = entry(device.name + " — kaldır…", MenuAction::removeDevice);
    item.representedObject = device.id;
    return item;
}

TEST(StatusMenuModel, TheWholeMenuOfAConnectedPhone) {
    const auto ali = device("id-ali", "Ali'nin iPhone'u", 1);
    StatusMenuState state{.authed = true, .liveDevice = ali, .devices = {ali}, .setupAvailable = true};
    auto paired = entry("Eşleşmiş iPhone'lar", std::nullopt);
    paired.submenu = {removal(ali)};
    // Full order when setup is available: the disabled status line, disconnect, separator, add
    // phone, the paired-phones submenu, separator, setup, quit.
    const StatusMenu expected{
        .items = {entry("Kovra — Ali'nin iPhone'u bağlı", std::nullopt, false),
                  entry("Bağlantıyı kes", MenuAction::disconnect), MenuItem::makeSeparator(),
                  entry("iPhone ekle…", MenuAction::openPairing), paired, MenuItem::makeSeparator(),
                  entry("Kurulum ve izinler…", MenuAction::showSetup), entry("Kovra'dan çık", MenuAction::quit)},
        .dimmed = false};
    EXPECT_EQ(buildStatusMenu(state), expected);
}

TEST(StatusMenuModel, StatusLineDisconnectItemAndDimmedIcon) {
    const auto ali = device("id-ali", "Ali'nin iPhone'u", 1);
    struct Case {
        bool authed;
        std::optional<PairedDevice> live;
        const char* status;
        bool disconnect;
        bool dimmed;
    };
    // The status line names the live device even when signed out; dimming follows only authed, and
    // disconnect appears only with a live device.
    for (const auto& c : {Case{false, std::nullopt, "Kovra — Sunucuya bağlanıyor…", false, true},
                          Case{true, std::nullopt, "Kovra — Hazır", false, false},
                          Case{true, ali, "Kovra — Ali'nin iPhone'u bağlı", true, false},
                          Case{false, ali, "Kovra — Ali'nin iPhone'u bağlı", true, true}}) {
        SCOPED_TRACE(c.status);
        const auto menu = buildStatusMenu({.authed = c.authed, .liveDevice = c.live, .devices = {}, .setupAvailable = false});
        EXPECT_EQ(menu.items.front(), entry(c.status, std::nullopt, false));
        EXPECT_EQ(menu.items[1].title == "Bağlantıyı kes", c.disconnect);
        EXPECT_EQ(menu.dimmed, c.dimmed);
        // Without the setup callback the menu ends with the paired phones.
        EXPECT_EQ(menu.items.back().title, "Eşleşmiş iPhone'lar");
        // Without setup there is no quit either: status, separator, add and paired make 4, and
        // disconnect makes 5.
        EXPECT_EQ(menu.items.size(), c.disconnect ? 5u : 4u);
    }
}

TEST(StatusMenuModel, PairedPhonesOldestFirstEqualDatesInListOrder) {
    const auto a = device("a", "A", 3);
    const auto b = device("b", "B", 1);
    const auto c = device("c", "C", 2);
    const auto d = device("d", "", 1);  // same date as B, later in the list; no name
    const auto menu = buildStatusMenu({.authed = true, .devices = {a, b, c, d}});
    // Sorted by the date added, oldest first; B and D share day 1 and keep their list order, so
    // the order is B, D, C, A.
    EXPECT_THAT(menu.items[3].submenu, ::testing::ElementsAre(removal(b), removal(d), removal(c), removal(a)));
    // An empty name still gets the suffix, so the title starts with the separator.
    EXPECT_EQ(menu.items[3].submenu[1].title, " — kaldır…");
}

TEST(StatusMenuModel, NoPairedPhones) {
    const auto menu = buildStatusMenu({.authed = true});
    // With no paired phones the submenu holds one disabled placeholder with no action.
    EXPECT_THAT(menu.items[3].submenu, ::testing::ElementsAre(entry("Henüz yok", std::nullopt, false)));
}

}  // namespace
