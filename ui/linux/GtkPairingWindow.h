#pragma once

#include "agent/AgentUi.h"

#include <memory>

typedef struct _GtkWidget GtkWidget;

namespace Kovra {

// The pairing window: heading, QR code, explanation and countdown in a fixed 360 × 460 window.
// Dropping the last handle takes the window off screen like close().
class GtkPairingWindow final : public PairingView {
public:
    static std::shared_ptr<GtkPairingWindow> show(const PairingViewContent& content, PairingViewClosed onClosedByUser);
    ~GtkPairingWindow() override;
    GtkPairingWindow(const GtkPairingWindow&) = delete;
    GtkPairingWindow& operator=(const GtkPairingWindow&) = delete;

    void setCountdown(const std::string& text) override;
    void close() override;

    struct Private {};
    GtkPairingWindow(Private, const PairingViewContent& content, PairingViewClosed onClosedByUser);

private:
    static void destroyed(GtkWidget* widget, void* self);

    PairingViewClosed onClosedByUser_;
    QrCode qr_;
    GtkWidget* window_ = nullptr;
    GtkWidget* countdown_ = nullptr;
};

}  // namespace Kovra
