/*
 * Renders the agent's UI as numbered text on a pair of file descriptors. Output blocks are tagged
 * [menu], [alert], [setup], [pairing], [countdown] or [notification], and input is read line by
 * line from a GLib fd source on the queue's context. Each input line is one number, routed by
 * priority: first the front queued alert, then 0 to close the top window, then the setup window's
 * choices, then the status menu. The status item, setup window and pairing view reach the
 * TerminalUi only weakly, and it tracks the windows weakly too. Whenever what takes input changes,
 * printFront redraws it.
 */
#include "ui/linux/TerminalUi.h"

#include "platform/linux/GlibMainQueue.h"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace Kovra {

// Forwards menus only while the TerminalUi lives, and does not keep it alive.
class TerminalStatusItem final : public StatusItem {
public:
    explicit TerminalStatusItem(std::weak_ptr<TerminalUi> ui) : ui_(std::move(ui)) {}
    void showMenu(const StatusMenu& menu) override {
        if (auto ui = ui_.lock()) ui->setMenu(menu);
    }

private:
    std::weak_ptr<TerminalUi> ui_;
};

class TerminalSetupWindow final : public SetupWindow {
public:
    TerminalSetupWindow(std::weak_ptr<TerminalUi> ui, std::shared_ptr<SetupController> controller,
                        std::function<void()> onClosed)
        : ui(std::move(ui)), controller(std::move(controller)), onClosed(std::move(onClosed)) {}

    // Marks the setup window as the top window, so that 0 closes it rather than an open pairing
    // view.
    void present() override {
        if (closed) return;
        if (auto strong = ui.lock()) {
            strong->pairingOnTop_ = false;
            strong->printFront();
        }
    }

    // The closed flag makes this run once. The controller is told it is hidden and its change
    // callback is dropped, the UI is redrawn, and onClosed is called last.
    void close() override {
        if (closed) return;
        closed = true;
        controller->hidden();
        controller->onChange = nullptr;
        if (auto strong = ui.lock()) strong->setupClosed(this);
        if (auto callback = std::move(onClosed)) callback();
    }

    std::weak_ptr<TerminalUi> ui;
    std::shared_ptr<SetupController> controller;
    std::function<void()> onClosed;
    bool closed = false;
};

class TerminalPairingView final : public PairingView {
public:
    TerminalPairingView(std::weak_ptr<TerminalUi> ui, PairingViewClosed onClosedByUser)
        : ui(std::move(ui)), onClosedByUser(std::move(onClosedByUser)) {}

    void setCountdown(const std::string& text) override {
        if (closed) return;
        if (auto strong = ui.lock()) strong->writeCountdown(text);
    }

    void close() override {
        if (closed) return;
        closed = true;
        if (auto strong = ui.lock()) strong->pairingClosed(this);
    }

    // Only this user path calls onClosedByUser, and only when the view was still open; a close by
    // the program never calls it.
    void closeByUser() {
        if (closed) return;
        close();
        if (onClosedByUser) onClosedByUser(*this);
    }

    std::weak_ptr<TerminalUi> ui;
    PairingViewClosed onClosedByUser;
    bool closed = false;
};

namespace {

// Accepts one to six digits surrounded by spaces or tabs, so stoi cannot overflow. For example, "
// 42\t" gives 42, while "4 2", "-1" and "1234567" give nothing. For a blank line both finds return
// npos, and the early return runs before substr.
std::optional<int> numberIn(const std::string& line) {
    auto begin = line.find_first_not_of(" \t");
    auto end = line.find_last_not_of(" \t");
    if (begin == std::string::npos) return std::nullopt;
    const auto text = line.substr(begin, end - begin + 1);
    if (text.size() > 6 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return std::stoi(text);
}

}  // namespace

// Use this rather than the constructor, because the input source is attached only here.
std::shared_ptr<TerminalUi> TerminalUi::create(GlibMainQueue& queue, int inputFd, int outputFd,
                                               std::function<void()> onQuit) {
    auto ui = std::make_shared<TerminalUi>(Private{}, queue, inputFd, outputFd, std::move(onQuit));
    ui->attachInput();
    return ui;
}

TerminalUi::TerminalUi(Private, GlibMainQueue& queue, int inputFd, int outputFd, std::function<void()> onQuit)
    : queue_(queue),
      inputFd_(inputFd),
      outputFd_(outputFd),
      outputIsTerminal_(isatty(outputFd) == 1),
      onQuit_(std::move(onQuit)) {}

// Destroys the source so the loop never calls back with a pointer to a freed object.
TerminalUi::~TerminalUi() {
    if (source_) {
        g_source_destroy(source_);
        g_source_unref(source_);
    }
}

void TerminalUi::attachInput() {
    // HUP and ERR wake the callback too; read then returns 0 or fails, and input ends.
    source_ = g_unix_fd_source_new(inputFd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
    GUnixFDSourceFunc ready = [](int, GIOCondition, gpointer data) -> gboolean {
        return static_cast<TerminalUi*>(data)->readInput() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    };
    // The fd callback's signature differs from GSourceFunc; the fd source calls it with its own
    // signature, so the cast only satisfies the setter's type.
    g_source_set_callback(source_, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(ready)), this, nullptr);
    g_source_attach(source_, queue_.context());
}

bool TerminalUi::readInput() {
    // Only called when the descriptor is readable, so one read does not block.
    char buffer[4096];
    const ssize_t count = ::read(inputFd_, buffer, sizeof buffer);
    // Interrupted, or no data yet: keep the source.
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    // End of input or a read error. A final unterminated line is still handled, pending alerts are
    // answered, and returning false removes the source.
    if (count <= 0) {
        if (!partialLine_.empty()) {
            auto last = std::move(partialLine_);
            partialLine_.clear();
            handleLine(last);
        }
        endOfInput();
        return false;
    }
    partialLine_.append(buffer, static_cast<std::size_t>(count));
    std::size_t end;
    // Handles every complete line. For example, "1\r\n2\n3" handles "1" and "2" and keeps "3" for
    // the next read.
    while ((end = partialLine_.find('\n')) != std::string::npos) {
        auto line = partialLine_.substr(0, end);
        partialLine_.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The handler may end the application; keep this object alive while it runs.
        auto self = shared_from_this();
        handleLine(line);
    }
    return true;
}

void TerminalUi::write(const std::string& text) {
    std::string bytes;
    // A countdown line left open without a newline is ended first, so the new text starts on a
    // fresh line.
    if (countdownLineOpen_) {
        bytes = "\n";
        countdownLineOpen_ = false;
    }
    bytes += text;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        const ssize_t written = ::write(outputFd_, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;  // a closed terminal: nothing to show it on
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
}

void TerminalUi::writeCountdown(const std::string& text) {
    if (!outputIsTerminal_) {
        write("[countdown] " + text + "\n");
        return;
    }
    // On a terminal the countdown rewrites its own line, so the QR code stays in view.
    const bool open = countdownLineOpen_;
    // Cleared before the write so that write does not end the countdown line. "\r\033[K" returns
    // to the line start and erases it, and the new text is then left open.
    countdownLineOpen_ = false;
    write(std::string(open ? "\r\033[K" : "") + "[countdown] " + text);
    countdownLineOpen_ = true;
}

// MARK: AgentUi

std::unique_ptr<StatusItem> TerminalUi::createStatusItem(MenuSelection onSelect) {
    onSelect_ = std::move(onSelect);
    return std::make_unique<TerminalStatusItem>(weak_from_this());
}

void TerminalUi::notify(const std::string& text) { write("[notification] Kovra: " + text + "\n"); }

// Alerts queue up. Only the front one is shown and answered; the rest are printed in turn by
// printFront after each answer.
void TerminalUi::showAlert(const Alert& alert, AlertAnswer onAnswer) {
    alerts_.push_back({alert, std::move(onAnswer)});
    if (inputClosed_) {
        // Nobody can answer: the alert counts as closed. Never answered from inside showAlert.
        printAlert(alert);
        // Posted rather than run directly, so showAlert returns before its answer callback is
        // called.
        queue_.post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->answerAllClosed();
        });
        return;
    }
    // Alerts behind the front one wait unprinted.
    if (alerts_.size() == 1) printAlert(alert);
}

std::shared_ptr<PairingView> TerminalUi::showPairingView(const PairingViewContent& content,
                                                         PairingViewClosed onClosedByUser) {
    // The previous view's close resets pairing_ only while pairing_ still points to that view, so
    // it must run before the new view is stored.
    if (auto previous = pairing_.lock()) previous->close();
    auto view = std::make_shared<TerminalPairingView>(weak_from_this(), std::move(onClosedByUser));
    pairing_ = view;
    pairingOnTop_ = true;

    std::string text = "[pairing] " + content.title + "\n" + content.heading + "\n";
    for (const auto& line : qrLines(content.qr)) text += line + "\n";
    text += content.url + "\n";
    text += content.explanation + "\n";
    text += "0) " + std::string(closeLabel) + "\n";
    write(text);
    return view;
}

void TerminalUi::quit() {
    if (onQuit_) onQuit_();
}

// Each text line covers two module rows using half blocks: a light module is printed as the filled
// part and a dark one as blank. With an odd side, the last line's lower halves count as dark; a
// side of 29 gives 15 lines of 29 characters.
std::vector<std::string> TerminalUi::qrLines(const QrCode& qr) {
    const int quiet = QrCode::quietZoneModules;
    const int side = qr.size + 2 * quiet;
    const auto dark = [&](int x, int y) {
        x -= quiet;
        y -= quiet;
        return x >= 0 && y >= 0 && x < qr.size && y < qr.size && qr.isDark(x, y);
    };
    std::vector<std::string> lines;
    for (int y = 0; y < side; y += 2) {
        std::string line;
        for (int x = 0; x < side; ++x) {
            const bool top = !dark(x, y);
            const bool bottom = y + 1 < side ? !dark(x, y + 1) : false;
            if (top && bottom) line += "\u2588";
            else if (top) line += "\u2580";
            else if (bottom) line += "\u2584";
            else line += " ";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// MARK: Setup window

std::shared_ptr<SetupWindow> TerminalUi::showSetupWindow(std::shared_ptr<SetupController> controller,
                                                         std::function<void()> onClosed) {
    auto window = std::make_shared<TerminalSetupWindow>(weak_from_this(), controller, std::move(onClosed));
    // The previous window's close clears onChange on its own controller, so the new callback is
    // set afterwards in case both windows share one controller; that close may also print the menu
    // first.
    if (auto previous = setup_.lock()) previous->close();
    setup_ = window;
    pairingOnTop_ = false;
    controller->shown();
    // Printed once here with the first states; later changes print it again.
    controller->onChange = [weak = weak_from_this()](const SetupState&) {
        // A change prints nothing while an alert holds the input; once the alert is answered,
        // printFront prints the setup again.
        if (auto self = weak.lock(); self && self->alerts_.empty()) self->printSetup();
    };
    if (alerts_.empty()) printSetup();
    return window;
}

void TerminalUi::printSetup() {
    auto window = setup_.lock();
    if (!window) return;
    const auto& state = window->controller->state();
    // A granted row shows the granted text without a number, so 1 or 2 is only choosable while
    // that permission is refused.
    const auto row = [](const char* title, const char* detail, bool granted, int number) {
        std::string text = std::string(title) + ": ";
        text += granted ? std::string(SetupTexts::granted)
                        : std::to_string(number) + ") " + SetupTexts::request;
        return text + "\n   " + detail + "\n";
    };
    const std::string usable = state.buttonsEnabled() ? "" : "-";
    std::string text = std::string("[setup] ") + SetupTexts::windowTitle + "\n";
    text += std::string(SetupTexts::title) + "\n" + SetupTexts::subtitle + "\n";
    text += row(SetupTexts::screenTitle, SetupTexts::screenDetail, state.screen, 1);
    text += row(SetupTexts::accessibilityTitle, SetupTexts::accessibilityDetail, state.accessibility, 2);
    text += std::string("3) [") + (state.atLogin ? "x" : " ") + "] " + SetupTexts::loginTitle + "\n   " +
            SetupTexts::loginDetail + "\n";
    text += std::string(SetupTexts::note) + "\n";
    text += (state.buttonsEnabled() ? "4) " : "-) ") + std::string(SetupTexts::pairButton) + "\n";
    text += (state.buttonsEnabled() ? "5) " : "-) ") + std::string(SetupTexts::doneButton) + "\n";
    text += "0) " + std::string(closeLabel) + "\n";
    write(text);
}

void TerminalUi::setupClosed(TerminalSetupWindow* window) {
    if (setup_.lock().get() == window) setup_.reset();
    if (alerts_.empty()) printMenu();
}

// Called only from handleLine after it found a live setup window. A choice that does nothing (a
// granted permission, a disabled button or an unknown number) reprints the setup.
void TerminalUi::chooseSetup(int number) {
    auto window = setup_.lock();
    auto controller = window->controller;
    const auto& state = controller->state();
    switch (number) {
    case 1:
        if (!state.screen) return controller->requestScreen();
        break;
    case 2:
        if (!state.accessibility) return controller->requestAccessibility();
        break;
    // Toggles the login item whatever the other states are.
    case 3: return controller->setLoginItem(!state.atLogin);
    case 4:
        if (state.buttonsEnabled()) return controller->pair();
        break;
    case 5:
        if (state.buttonsEnabled()) return controller->done();
        break;
    default: break;
    }
    printSetup();
}

// MARK: Pairing window

void TerminalUi::pairingClosed(TerminalPairingView* view) {
    if (pairing_.lock().get() == view) {
        pairing_.reset();
        pairingOnTop_ = false;
    }
}

// The pairing view closes when it was shown last or no setup window is open; otherwise the setup
// window closes.
void TerminalUi::closeTopWindow() {
    auto pairing = pairing_.lock();
    auto setup = setup_.lock();
    if (pairing && (pairingOnTop_ || !setup)) {
        pairing->closeByUser();
        return;
    }
    if (setup) setup->close();
}

// MARK: Menu

void TerminalUi::setMenu(const StatusMenu& menu) {
    // The agent rebuilds on every reconnection attempt; only a different menu is news.
    if (menu_ == menu) return;
    menu_ = menu;
    printMenu();
}

void TerminalUi::printMenu() {
    // Numbers from a previous print become invalid here, and they are cleared even when there is
    // no menu.
    menuChoices_.clear();
    if (!menu_) return;
    // While an alert or the setup window takes the input, the menu is shown without numbers.
    const bool choosable = alerts_.empty() && !setup_.lock();
    std::string text = menu_->dimmed ? "[menu dimmed]\n" : "[menu]\n";
    const std::function<void(const std::vector<MenuItem>&, const std::string&)> add =
        [&](const std::vector<MenuItem>& items, const std::string& indent) {
            for (const auto& item : items) {
                if (item.separator) {
                    text += indent + "----\n";
                    continue;
                }
                // Numbering runs depth-first through submenus. Suppose item A has a submenu
                // holding C, and B follows A, and all three have enabled actions: A gets 1, C gets
                // 2 and B gets 3.
                if (item.enabled && item.action && choosable) {
                    menuChoices_.push_back(item);
                    text += indent + std::to_string(menuChoices_.size()) + ") " + item.title + "\n";
                } else if (item.enabled && item.action) {
                    text += indent + "-) " + item.title + "\n";
                } else {
                    text += indent + item.title + "\n";
                }
                add(item.submenu, indent + "   ");
            }
        };
    add(menu_->items, "");
    write(text);
}

// A number outside 1 to the count of choices reprints the menu.
void TerminalUi::chooseMenu(int number) {
    if (number < 1 || static_cast<std::size_t>(number) > menuChoices_.size()) {
        printMenu();
        return;
    }
    // Copied because the callback may rebuild the menu, which clears menuChoices_.
    const MenuItem item = menuChoices_[static_cast<std::size_t>(number) - 1];
    if (onSelect_) onSelect_(item);
}

// MARK: Alerts

void TerminalUi::printAlert(const Alert& alert) {
    std::string text = "[alert] " + alert.message + "\n";
    if (!alert.informativeText.empty()) text += alert.informativeText + "\n";
    // An alert without buttons gets one acknowledge choice, matching the button count of 1 that
    // handleLine and answerAllClosed use.
    if (alert.buttons.empty()) {
        text += "1) " + std::string(acknowledgeButton) + "\n";
    } else {
        for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
            text += std::to_string(i + 1) + ") " + alert.buttons[i] + "\n";
        }
    }
    write(text);
}

// Popped before answering, so the callback sees the queue without this alert and may add a new
// one; self keeps the UI alive if the answer ends the application.
void TerminalUi::answerFront(std::size_t button) {
    auto pending = std::move(alerts_.front());
    alerts_.pop_front();
    auto self = shared_from_this();
    if (pending.answer) pending.answer(button);
    printFront();
}

void TerminalUi::answerAllClosed() {
    while (!alerts_.empty()) {
        auto pending = std::move(alerts_.front());
        alerts_.pop_front();
        // Closing an alert answers its second button (a one-button alert: that button).
        const std::size_t count = std::max<std::size_t>(pending.alert.buttons.size(), 1);
        // The index is 0 for an alert with no buttons or one button, and 1 for two or more.
        if (pending.answer) pending.answer(std::min<std::size_t>(1, count - 1));
    }
}

void TerminalUi::printFront() {
    if (!alerts_.empty()) return printAlert(alerts_.front().alert);
    if (setup_.lock()) return printSetup();
    printMenu();
}

// MARK: Input

void TerminalUi::handleLine(const std::string& line) {
    const auto number = numberIn(line);
    // While an alert is pending, every line goes to it: a number from 1 to the button count
    // answers with index number-1, and anything else reprints the alert.
    if (!alerts_.empty()) {
        const auto& alert = alerts_.front().alert;
        const std::size_t count = std::max<std::size_t>(alert.buttons.size(), 1);
        if (number && *number >= 1 && static_cast<std::size_t>(*number) <= count) {
            answerFront(static_cast<std::size_t>(*number) - 1);
        } else {
            printAlert(alert);
        }
        return;
    }
    if (!number) {
        printFront();
        return;
    }
    // 0 closes a window if one is open; otherwise it only reprints.
    if (*number == 0) {
        if (pairing_.lock() || setup_.lock()) {
            closeTopWindow();
        } else {
            printFront();
        }
        return;
    }
    if (setup_.lock()) {
        chooseSetup(*number);
        return;
    }
    chooseMenu(*number);
}

// Runs once; self keeps the object alive while the answer callbacks run.
void TerminalUi::endOfInput() {
    if (inputClosed_) return;
    inputClosed_ = true;
    auto self = shared_from_this();
    answerAllClosed();
}

}  // namespace Kovra
