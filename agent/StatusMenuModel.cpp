/*
 * Builds the status menu as plain data from a snapshot of the agent's state, without touching any
 * UI. Items come in a fixed order, and the whole menu is dimmed until the agent is authed.
 */
#include "agent/StatusMenuModel.h"

#include <algorithm>

namespace Kovra {

namespace {

MenuItem item(std::string title, std::optional<MenuAction> action, bool enabled = true) {
    return MenuItem{.title = std::move(title), .enabled = enabled, .action = action};
}

}  // namespace

StatusMenu buildStatusMenu(const StatusMenuState& state) {
    StatusMenu menu;
    auto& items = menu.items;

    std::string status = "Kovra — ";
    // A live device takes precedence over the authed state, so a live session shows its device
    // name even when not authed.
    if (state.liveDevice) {
        status += state.liveDevice->name + " bağlı";
    } else if (state.authed) {
        status += "Hazır";
    } else {
        status += "Sunucuya bağlanıyor…";
    }
    items.push_back(item(std::move(status), std::nullopt, false));
    if (state.liveDevice) items.push_back(item("Bağlantıyı kes", MenuAction::disconnect));
    items.push_back(MenuItem::makeSeparator());
    items.push_back(item("iPhone ekle…", MenuAction::openPairing));

    // The heading has no action. Its submenu holds one entry per device, or a single disabled
    // placeholder when there are none.
    auto paired = item("Eşleşmiş iPhone'lar", std::nullopt);
    if (state.devices.empty()) {
        paired.submenu.push_back(item("Henüz yok", std::nullopt, false));
    } else {
        // Oldest pairing first; a copy, so the agent's own order stays as it is.
        auto sorted = state.devices;
        // stable_sort keeps devices with equal `added` values in the agent's order.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const PairedDevice& a, const PairedDevice& b) { return a.added < b.added; });
        for (const auto& device : sorted) {
            auto entry = item(device.name + " — kaldır…", MenuAction::removeDevice);
            // Carries the device id, so the removeDevice handler knows which device was chosen.
            entry.representedObject = device.id;
            paired.submenu.push_back(std::move(entry));
        }
    }
    items.push_back(std::move(paired));

    if (state.setupAvailable) {
        items.push_back(MenuItem::makeSeparator());
        items.push_back(item("Kurulum ve izinler…", MenuAction::showSetup));
        items.push_back(item("Kovra'dan çık", MenuAction::quit));
    }

    // Dimming depends only on `authed`, not on whether a device is live.
    menu.dimmed = !state.authed;
    return menu;
}

}  // namespace Kovra
