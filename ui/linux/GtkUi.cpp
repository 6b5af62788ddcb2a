/*
 * Implements the shell UI by handing each request to the GTK status item, notification, alert and
 * window helpers. It quits either through the supplied loop callback or through GTK's own main
 * loop.
 */
#include "ui/linux/GtkUi.h"

#include "ui/linux/GtkAlert.h"
#include "ui/linux/GtkNotifier.h"
#include "ui/linux/GtkPairingWindow.h"
#include "ui/linux/GtkSetupWindow.h"
#include "ui/linux/GtkStatusItem.h"
#include "ui/linux/GtkSupport.h"

#include <gtk/gtk.h>

namespace Kovra {
namespace {

class GtkShellUi final : public ShellUi {
public:
    GtkShellUi(MainQueue& queue, std::function<void()> quitLoop) : queue_(queue), quitLoop_(std::move(quitLoop)) {}

    std::unique_ptr<StatusItem> createStatusItem(MenuSelection onSelect) override {
        return std::make_unique<GtkStatusItem>(queue_, std::move(onSelect));
    }

    void notify(const std::string& text) override { postGtkNotification(text); }

    void showAlert(const Alert& alert, AlertAnswer onAnswer) override { showGtkAlert(alert, std::move(onAnswer)); }

    std::shared_ptr<PairingView> showPairingView(const PairingViewContent& content,
                                                 PairingViewClosed onClosedByUser) override {
        return GtkPairingWindow::show(content, std::move(onClosedByUser));
    }

    std::shared_ptr<SetupWindow> showSetupWindow(std::shared_ptr<SetupController> controller,
                                                 std::function<void()> onClosed) override {
        return GtkSetupWindow::show(std::move(controller), std::move(onClosed));
    }

    void quit() override {
        if (quitLoop_) {
            quitLoop_();
        } else if (gtk_main_level() > 0) {
            gtk_main_quit();
        }
    }

private:
    MainQueue& queue_;
    std::function<void()> quitLoop_;
};

}  // namespace

std::shared_ptr<ShellUi> makeGtkUi(MainQueue& queue, std::function<void()> quitLoop) {
    // No command-line options are parsed; this returns false when the display cannot be opened,
    // and then no UI is created.
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    // Called for its side effect, so that the icon files and the theme search path exist before
    // the first status item asks for them.
    GtkSupport::iconDirectory();
    return std::make_shared<GtkShellUi>(queue, std::move(quitLoop));
}

}  // namespace Kovra
