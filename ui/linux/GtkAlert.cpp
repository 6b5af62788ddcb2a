/*
 * Shows an Alert as a modal GTK dialog whose response ids are the button indexes, with "Tamam" as
 * the only button when the alert has none. The answer callback waits in a heap PendingAlert
 * attached to the "response" handler. The handler's destroy notifier frees it once the dialog is
 * destroyed and the handler goes with it.
 */
#include "ui/linux/GtkAlert.h"

#include "ui/linux/GtkSupport.h"

#include <gtk/gtk.h>

namespace Kovra {
namespace {

// The button of an alert given none.
constexpr const char* acknowledgement = "Tamam";

struct PendingAlert {
    AlertAnswer onAnswer;
    std::size_t buttonCount;
    bool answered = false;
};

void responded(GtkDialog* dialog, gint response, gpointer data) {
    auto* pending = static_cast<PendingAlert*>(data);
    // The callback runs at most once, even if another response arrives.
    if (pending->answered) return;
    pending->answered = true;
    // Ids outside the buttons, such as GTK's negative ids for closing, answer the last button:
    // with three buttons, Escape gives 2.
    std::size_t button = pending->buttonCount - 1;
    if (response >= 0 && static_cast<std::size_t>(response) < pending->buttonCount) {
        button = static_cast<std::size_t>(response);
    }
    // The callback is taken out before the dialog is destroyed, since destroying the dialog can
    // free pending.
    AlertAnswer onAnswer = std::move(pending->onAnswer);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (onAnswer) onAnswer(button);
}

}  // namespace

void showGtkAlert(const Alert& alert, AlertAnswer onAnswer) {
    std::vector<std::string> buttons = alert.buttons;
    if (buttons.empty()) buttons.push_back(acknowledgement);

    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s",
                                               GtkSupport::validUtf8(alert.message).c_str());
    if (!alert.informativeText.empty()) {
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s",
                                                 GtkSupport::validUtf8(alert.informativeText).c_str());
    }
    gtk_window_set_title(GTK_WINDOW(dialog), "Kovra");
    // Buttons are added from last to first, each with its index as response id, so responded()
    // maps the id straight back.
    for (std::size_t i = buttons.size(); i-- > 0;) {
        GtkWidget* button =
            gtk_dialog_add_button(GTK_DIALOG(dialog), GtkSupport::validUtf8(buttons[i]).c_str(), static_cast<gint>(i));
        // Labels are the alert's own texts, never mnemonics.
        gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
    }
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0));

    auto* pending = new PendingAlert{std::move(onAnswer), buttons.size()};
    g_signal_connect_data(dialog, "response", G_CALLBACK(responded), pending,
                          [](gpointer data, GClosure*) { delete static_cast<PendingAlert*>(data); }, GConnectFlags(0));
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(dialog), FALSE);
    gtk_widget_show_all(dialog);
    GtkSupport::bringToFront(GTK_WINDOW(dialog));
}

}  // namespace Kovra
