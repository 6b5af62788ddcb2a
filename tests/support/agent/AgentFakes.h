/*
 * In-memory fakes for the agent's session, key store and user-interface interfaces, which tests
 * pass in and then inspect. Each fake records calls in public members such as counters, lists and
 * stored callbacks, and has helpers that act as the peer or the user. FakeAgentUi shares its menus
 * list with every status item it creates, so shown menus gather in one place that choose()
 * searches. FakeViewerSession can write into a journal shared by several sessions, which keeps the
 * order of events across them.
 */
#pragma once

#include "tests/support/LogCapture.h"
#include "agent/AgentUi.h"
#include "agent/KovraKeyStore.h"
#include "agent/ViewerSession.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Kovra::Testing {

// Records what happened to a session, in order: "start", "close", "answer:<sdp>", "ice:<candidate>".
class FakeViewerSession final : public ViewerSession, public std::enable_shared_from_this<FakeViewerSession> {
public:
    // Sessions built with the same journal pointer add to one list, each entry tagged with its
    // label, e.g. label "a" gives "a.start" and then "a.close".
    explicit FakeViewerSession(ViewerSessionCallbacks callbacks, std::string label = "",
                               std::shared_ptr<std::vector<std::string>> journal = nullptr)
        : callbacks(std::move(callbacks)), label(std::move(label)), journal(std::move(journal)) {}

    // The journal only records if one was given; the counters always count.
    void start() override { note("start"); ++starts; }
    void close() override {
        note("close");
        ++closes;
    }
    // Messages are only stored: they leave no journal entry.
    void handle(const SignalMessage& message) override { handled.push_back(message); }

    // The session ends on its own, the way a peer session reports it.
    void end(const std::string& reason) {
        // Holds a reference so the session outlives a callback that drops the last outside owner.
        // This needs the session to be owned by a std::shared_ptr.
        auto self = shared_from_this();
        // Calls a copy, so a callback that resets onEnded does not destroy the function while it
        // is running.
        if (auto callback = onEnded) callback(reason);
    }

    ViewerSessionCallbacks callbacks;
    std::string label;
    std::shared_ptr<std::vector<std::string>> journal;
    int starts = 0;
    int closes = 0;
    std::vector<SignalMessage> handled;

private:
    void note(const std::string& what) {
        if (journal) journal->push_back(label + "." + what);
    }
};

class FakeKeyStore final : public KovraKeyStore {
public:
    // Generated when the fake is built; reset it to std::nullopt so that loadOrCreateKey returns
    // an error.
    std::optional<KovraKeyPair> key = KovraKeyPair::generate();
    std::vector<PairedDevice> devices;
    // Each saveDevices call adds a full snapshot, so tests can see every save in order.
    std::vector<std::vector<PairedDevice>> saved;

    KeyStoreResult loadOrCreateKey() override {
        if (key) return *key;
        return KeyStoreError{-25300, "no secret store"};
    }
    std::vector<PairedDevice> loadDevices() override { return devices; }
    void saveDevices(const std::vector<PairedDevice>& list) override { saved.push_back(list); }
};

class FakePairingView final : public PairingView {
public:
    FakePairingView(PairingViewContent content, PairingViewClosed onClosedByUser)
        : content(std::move(content)), onClosedByUser(std::move(onClosedByUser)) {}

    void setCountdown(const std::string& text) override { countdowns.push_back(text); }
    void close() override { ++closes; }

    // The user clicks the close button.
    void closeByUser() { onClosedByUser(*this); }

    PairingViewContent content;
    PairingViewClosed onClosedByUser;
    std::vector<std::string> countdowns;
    int closes = 0;
};

class FakeStatusItem final : public StatusItem {
public:
    // Holds a reference to FakeAgentUi::menus, so that list must outlive the item.
    explicit FakeStatusItem(std::vector<StatusMenu>& shown) : shown(shown) {}
    void showMenu(const StatusMenu& menu) override { shown.push_back(menu); }
    std::vector<StatusMenu>& shown;
};

class FakeAgentUi final : public AgentUi {
public:
    struct ShownAlert {
        Alert alert;
        AlertAnswer answer;
    };

    // Each call replaces the stored selection callback; items from earlier calls still add to the
    // same menus list.
    std::unique_ptr<StatusItem> createStatusItem(MenuSelection onSelect) override {
        select = std::move(onSelect);
        ++statusItems;
        return std::make_unique<FakeStatusItem>(menus);
    }
    void notify(const std::string& text) override { notifications.push_back(text); }
    void showAlert(const Alert& alert, AlertAnswer answer) override { alerts.push_back({alert, std::move(answer)}); }
    std::shared_ptr<PairingView> showPairingView(const PairingViewContent& content,
                                                 PairingViewClosed onClosedByUser) override {
        // The fake keeps its own owner of the view, so tests can reach it even after the agent
        // drops its pointer.
        views.push_back(std::make_shared<FakePairingView>(content, std::move(onClosedByUser)));
        return views.back();
    }
    void quit() override { ++quits; }

    // Answers the newest alert (each alert is answered once).
    void answer(std::size_t button) {
        // Moves the callback out and clears it before calling it, so the alert cannot be answered
        // twice. A callback that shows a new alert, and so grows alerts, does not invalidate the
        // function being run. Needs at least one alert.
        auto callback = std::move(alerts.back().answer);
        alerts.back().answer = nullptr;
        callback(button);
    }

    // The user chooses the first menu item (in the newest menu, submenus included) with this title.
    bool choose(const std::string& title) {
        // Depth first: an item is matched before its submenu, and a submenu before the item's
        // later siblings.
        const std::function<const MenuItem*(const std::vector<MenuItem>&)> find =
            [&](const std::vector<MenuItem>& items) -> const MenuItem* {
            for (const auto& item : items) {
                if (item.title == title) return &item;
                if (auto inner = find(item.submenu)) return inner;
            }
            return nullptr;
        };
        // With no menu shown yet, nothing matches.
        const auto item = menus.empty() ? nullptr : find(menus.back().items);
        if (!item || !item->enabled || !item->action) return false;
        // Copied before select runs, because select may show a new menu, and growing menus would
        // leave the pointer dangling.
        const MenuItem chosen = *item;
        select(chosen);
        return true;
    }

    MenuSelection select;
    int statusItems = 0;
    std::vector<StatusMenu> menus;
    std::vector<std::string> notifications;
    std::vector<ShownAlert> alerts;
    std::vector<std::shared_ptr<FakePairingView>> views;
    int quits = 0;
};

}  // namespace Kovra::Testing
