#pragma once

#include "agent/QrCode.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The agent's side of the local user interface. The agent builds plain models (the status menu,
// alerts, the pairing view's content) and hands them to these interfaces; a renderer (tray
// menu, GTK windows, terminal) only shows them and reports what the user chose. Everything here
// is called and answers on the main thread.
namespace Kovra {

// What choosing a status-menu item asks the agent to do.
// newIdentity is offered by the application shell while the identity key is unavailable.
enum class MenuAction { disconnect, openPairing, removeDevice, showSetup, quit, newIdentity };

struct MenuItem {
    // A separator carries nothing else and is never chosen.
    bool separator = false;
    std::string title;
    // A disabled item is shown greyed out and cannot be chosen.
    bool enabled = true;
    // Items without an action are never reported (the status line, the submenu holder).
    std::optional<MenuAction> action;
    // removeDevice: the id of the device the item stands for.
    std::optional<std::string> representedObject;
    // Not empty: the item opens this submenu.
    std::vector<MenuItem> submenu;

    static MenuItem makeSeparator() { return MenuItem{.separator = true}; }

    bool operator==(const MenuItem&) const = default;
};

// The whole menu of the status item, rebuilt from scratch on every change.
struct StatusMenu {
    std::vector<MenuItem> items;
    // The icon appears disabled (the agent is not signed in).
    bool dimmed = false;

    bool operator==(const StatusMenu&) const = default;
};

// The chosen item, exactly as it was given in the model (action and represented object).
using MenuSelection = std::function<void(const MenuItem& item)>;

// The status-bar (tray) item with the "Kovra" icon.
class StatusItem {
public:
    virtual ~StatusItem() = default;
    // Replaces the previous menu with this one and dims the icon as the model says.
    virtual void showMenu(const StatusMenu& menu) = 0;
};

// A question or notice the user must answer. The renderer brings it to the front of every other
// application.
struct Alert {
    std::string message;
    std::string informativeText;
    // In order; the first is the default button. Empty: one standard acknowledgement button.
    std::vector<std::string> buttons;

    bool operator==(const Alert&) const = default;
};

// The index of the chosen button. An alert closed or cancelled without a button answers the
// last button (for a one-button alert, that button). Called exactly once, never from inside
// showAlert.
using AlertAnswer = std::function<void(std::size_t button)>;

// What the pairing window shows: a titled, closable window (360 × 460 points of content,
// centred), a heading (system font 17 pt semibold), the QR code in a 260 × 260 view (drawn at
// QrCode::pixelsPerModule per module, scaled proportionally), the explanation (wrapping,
// centred, secondary colour, at most 300 pt wide) and the countdown (tertiary colour, 12 pt
// monospaced digits), stacked with 14 pt between items and 24 pt margins.
struct PairingViewContent {
    std::string title;        // the window title
    std::string heading;
    std::string explanation;
    std::string url;          // what the QR code carries, for renderers that can show text too
    QrCode qr;

    bool operator==(const PairingViewContent&) const = default;
};

// A pairing window on screen.
class PairingView {
public:
    virtual ~PairingView() = default;
    // The countdown label, for example "4:59". Empty until first set.
    virtual void setCountdown(const std::string& text) = 0;
    // Takes the window off screen. This is not a close by the user: it is not reported.
    virtual void close() = 0;
};

// Told with the view when the user closes the pairing window (never after close()).
using PairingViewClosed = std::function<void(PairingView& view)>;

class AgentUi {
public:
    virtual ~AgentUi() = default;

    // Creates the status item; choices of enabled items that carry an action come back through
    // onSelect.
    virtual std::unique_ptr<StatusItem> createStatusItem(MenuSelection onSelect) = 0;

    // Shows a local notification titled "Kovra" with this body, at once. Failures are ignored.
    virtual void notify(const std::string& text) = 0;

    // Shows the alert without blocking; the answer comes later through onAnswer.
    virtual void showAlert(const Alert& alert, AlertAnswer onAnswer) = 0;

    // Opens a pairing window in front of every other application and makes it key.
    virtual std::shared_ptr<PairingView> showPairingView(const PairingViewContent& content,
                                                         PairingViewClosed onClosedByUser) = 0;

    // Ends the application (its main loop); nothing is sent or closed first.
    virtual void quit() = 0;
};

}  // namespace Kovra
