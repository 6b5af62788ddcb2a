#pragma once

#include "agent/AgentUi.h"
#include "platform/MainQueue.h"

#include <memory>

typedef struct _AppIndicator AppIndicator;

namespace Kovra {

// The tray item: a StatusNotifier item (libayatana-appindicator3) whose menu is exported over
// D-Bus. While no StatusNotifierWatcher owns its name the library shows a GtkStatusIcon
// instead, with the same menu on a click. Choices are posted to the main queue, so a menu
// rebuilt by the agent never replaces the menu from inside its own activation.
class GtkStatusItem final : public StatusItem {
public:
    GtkStatusItem(MainQueue& queue, MenuSelection onSelect);
    ~GtkStatusItem() override;
    GtkStatusItem(const GtkStatusItem&) = delete;
    GtkStatusItem& operator=(const GtkStatusItem&) = delete;

    void showMenu(const StatusMenu& menu) override;

    struct Target;

private:
    MainQueue& queue_;
    std::shared_ptr<Target> target_;
    AppIndicator* indicator_ = nullptr;
};

}  // namespace Kovra
