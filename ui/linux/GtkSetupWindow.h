#pragma once

#include "ui/SetupController.h"

#include <functional>
#include <memory>

typedef struct _GtkWidget GtkWidget;

namespace Kovra {

// The setup window: header, the two permission rows and the login switch in a rounded group,
// the note and the two buttons, redrawn from the controller's state on every change. Dropping
// the last handle takes the window off screen without telling onClosed.
class GtkSetupWindow final : public SetupWindow {
public:
    static std::shared_ptr<GtkSetupWindow> show(std::shared_ptr<SetupController> controller,
                                                std::function<void()> onClosed);
    ~GtkSetupWindow() override;
    GtkSetupWindow(const GtkSetupWindow&) = delete;
    GtkSetupWindow& operator=(const GtkSetupWindow&) = delete;

    void present() override;
    void close() override;

    struct Widgets;
    struct Private {};
    GtkSetupWindow(Private, std::shared_ptr<SetupController> controller, std::function<void()> onClosed);

private:
    void takeDown(bool tellClosed);
    void ended(bool tellClosed);
    static void destroyed(GtkWidget* widget, void* self);

    std::shared_ptr<SetupController> controller_;
    std::function<void()> onClosed_;
    std::unique_ptr<Widgets> widgets_;
    GtkWidget* window_ = nullptr;
};

}  // namespace Kovra
