#pragma once

#include "ui/ShellUi.h"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GSource GSource;

namespace Kovra {

class GlibMainQueue;
class TerminalSetupWindow;
class TerminalPairingView;

// The shell's interface on a terminal, for machines without a display or sessions over SSH.
// Everything is printed as lines of text; the user answers with lines on the input:
// - an alert is printed with numbered buttons and takes the next line (its button number);
// - otherwise, while the setup window is open, a number chooses one of its controls;
// - otherwise a number chooses an enabled item of the status menu (the menu is printed on every
//   change, its items numbered only while they can be chosen);
// - "0" closes the window opened last (pairing or setup).
// When the input ends, every alert (open or later) is answered with its second button, or its
// only one, just as if it had been closed. Lines meant for scripts start with a tag in brackets
// ("[menu]", "[alert]", "[notification]", "[pairing]", "[countdown]", "[setup]"); the pairing
// URL has a line of its own. Input is read on the queue's GLib context without blocking it.
class TerminalUi final : public ShellUi, public std::enable_shared_from_this<TerminalUi> {
public:
    // The label of the one button of an alert that names none.
    static constexpr const char* acknowledgeButton = "Tamam";
    static constexpr const char* closeLabel = "Kapat";

    // Reads lines from inputFd and writes to outputFd (neither is closed or made non-blocking);
    // quit() calls onQuit.
    static std::shared_ptr<TerminalUi> create(GlibMainQueue& queue, int inputFd, int outputFd,
                                              std::function<void()> onQuit);
    ~TerminalUi() override;
    TerminalUi(const TerminalUi&) = delete;
    TerminalUi& operator=(const TerminalUi&) = delete;

    std::unique_ptr<StatusItem> createStatusItem(MenuSelection onSelect) override;
    void notify(const std::string& text) override;
    void showAlert(const Alert& alert, AlertAnswer onAnswer) override;
    std::shared_ptr<PairingView> showPairingView(const PairingViewContent& content,
                                                 PairingViewClosed onClosedByUser) override;
    void quit() override;
    std::shared_ptr<SetupWindow> showSetupWindow(std::shared_ptr<SetupController> controller,
                                                 std::function<void()> onClosed) override;

    // One line the user typed (without its line end), and the end of the input.
    void handleLine(const std::string& line);
    void endOfInput();

    // A QR code as text: two rows of modules per line in half blocks, light modules drawn (for
    // light text on a dark terminal), the quiet zone included.
    static std::vector<std::string> qrLines(const QrCode& qr);

    struct Private {};
    TerminalUi(Private, GlibMainQueue& queue, int inputFd, int outputFd, std::function<void()> onQuit);

private:
    friend class TerminalStatusItem;
    friend class TerminalSetupWindow;
    friend class TerminalPairingView;

    struct PendingAlert {
        Alert alert;
        AlertAnswer answer;
    };

    void attachInput();
    bool readInput();
    void write(const std::string& text);
    void writeCountdown(const std::string& text);

    void setMenu(const StatusMenu& menu);
    void printMenu();
    void printAlert(const Alert& alert);
    void printSetup();
    void printFront();
    void answerFront(std::size_t button);
    void answerAllClosed();
    void setupClosed(TerminalSetupWindow* window);
    void pairingClosed(TerminalPairingView* view);
    void closeTopWindow();
    void chooseSetup(int number);
    void chooseMenu(int number);

    GlibMainQueue& queue_;
    int inputFd_;
    int outputFd_;
    bool outputIsTerminal_;
    std::function<void()> onQuit_;
    GSource* source_ = nullptr;
    std::string partialLine_;
    bool inputClosed_ = false;
    bool countdownLineOpen_ = false;

    std::optional<StatusMenu> menu_;
    MenuSelection onSelect_;
    std::vector<MenuItem> menuChoices_;  // by number, from 1
    std::deque<PendingAlert> alerts_;
    std::weak_ptr<TerminalSetupWindow> setup_;
    std::weak_ptr<TerminalPairingView> pairing_;
    // Which was opened (or presented) last: "0" closes it.
    bool pairingOnTop_ = false;
};

}  // namespace Kovra
