/*
 * Builds the tray item's GTK menu from a StatusMenu, hands it to an app indicator and switches the
 * icon between the normal and dimmed names. Each entry with an enabled action carries a heap
 * Activation, which the signal connection frees. Activating an entry posts the choice to the main
 * queue, and the choice reaches the Target's onSelect only if that Target is still alive and its
 * callback still set. The item owns the indicator reference and the shared Target, while menu
 * entries see the Target only weakly.
 */
#include "ui/linux/GtkStatusItem.h"

#include "RemoteAgentCore/AgentSettings.h"
#include "ui/linux/GtkSupport.h"

// The library's header still uses GtkStatusIcon, deprecated in GTK 3.14.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include <gtk/gtk.h>

#include <string>

namespace Kovra {

// Shared so that menu entries can hold it weakly; the destructor clears onSelect, so a choice that
// was already posted does nothing.
struct GtkStatusItem::Target {
    MenuSelection onSelect;
};

namespace {

struct Activation {
    MainQueue* queue;
    std::weak_ptr<GtkStatusItem::Target> target;
    MenuItem item;
};

// Copies the target and the item out first, because the Activation is freed with its menu, and a
// rebuild can replace that menu before the posted task runs.
void activated(GtkMenuItem*, gpointer data) {
    auto* activation = static_cast<Activation*>(data);
    std::weak_ptr<GtkStatusItem::Target> weak = activation->target;
    MenuItem item = activation->item;
    activation->queue->post([weak, item] {
        auto target = weak.lock();
        if (target && target->onSelect) target->onSelect(item);
    });
}

void freeActivation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

// Recursive. An entry with a submenu gets no activate handler, and neither does a disabled entry
// or one without an action, so only leaves with an enabled action ever post a choice.
GtkWidget* buildMenu(const std::vector<MenuItem>& items, MainQueue& queue,
                     const std::shared_ptr<GtkStatusItem::Target>& target) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuItem& item : items) {
        GtkWidget* widget;
        if (item.separator) {
            widget = gtk_separator_menu_item_new();
        } else {
            // Plain labels: device names may hold underscores, which are no mnemonics here.
            widget = gtk_menu_item_new_with_label(GtkSupport::validUtf8(item.title).c_str());
            gtk_widget_set_sensitive(widget, item.enabled);
            if (!item.submenu.empty()) {
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(widget), buildMenu(item.submenu, queue, target));
            } else if (item.enabled && item.action) {
                // freeActivation deletes the Activation when the handler is disconnected, which
                // happens when the widget is destroyed along with its menu.
                g_signal_connect_data(widget, "activate", G_CALLBACK(activated),
                                      new Activation{&queue, target, item}, freeActivation, GConnectFlags(0));
            }
        }
        gtk_widget_show(widget);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    }
    return menu;
}

}  // namespace

GtkStatusItem::GtkStatusItem(MainQueue& queue, MenuSelection onSelect)
    : queue_(queue), target_(std::make_shared<Target>(Target{std::move(onSelect)})) {
    const std::string& icons = GtkSupport::iconDirectory();
    std::string id(applicationIdentifier());
    indicator_ = app_indicator_new(id.c_str(), GtkSupport::dimmedStatusIconName,
                                   APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (!icons.empty()) app_indicator_set_icon_theme_path(indicator_, icons.c_str());
    app_indicator_set_title(indicator_, "Kovra");
    app_indicator_set_icon_full(indicator_, GtkSupport::dimmedStatusIconName, "Kovra");
    // An indicator without a menu is never shown; the agent sets the real one at once.
    showMenu(StatusMenu{.dimmed = true});
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
}

// Clears the callback first, because a task posted from a menu can still lock this Target after
// the item is gone; PASSIVE hides the indicator before the last reference is dropped.
GtkStatusItem::~GtkStatusItem() {
    target_->onSelect = nullptr;
    if (indicator_) {
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(indicator_);
    }
}

void GtkStatusItem::showMenu(const StatusMenu& menu) {
    GtkWidget* built = buildMenu(menu.items, queue_, target_);
    // Owned here for the call whether or not the indicator sinks it; it drops the previous menu.
    g_object_ref_sink(built);
    app_indicator_set_menu(indicator_, GTK_MENU(built));
    g_object_unref(built);
    app_indicator_set_icon_full(indicator_,
                                menu.dimmed ? GtkSupport::dimmedStatusIconName : GtkSupport::statusIconName,
                                "Kovra");
}

}  // namespace Kovra
