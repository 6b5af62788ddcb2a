#pragma once

#include "platform/MainQueue.h"

#include <functional>
#include <memory>
#include <string>

namespace Kovra {

// The setup window's texts, exactly as shown.
namespace SetupTexts {
inline constexpr const char* windowTitle = "Kovra";
inline constexpr const char* title = "Kovra'ya hoş geldin";
inline constexpr const char* subtitle =
    "iPhone'undan bu Mac'i görmek ve kontrol etmek için birkaç izin gerekiyor.";
inline constexpr const char* screenTitle = "Ekran Kaydı";
inline constexpr const char* screenDetail = "Ekranı ve Mac'in sesini iPhone'a göndermek için.";
inline constexpr const char* accessibilityTitle = "Erişilebilirlik";
inline constexpr const char* accessibilityDetail = "iPhone'dan fare, klavye ve hareketleri kullanmak için.";
inline constexpr const char* granted = "Verildi";
inline constexpr const char* request = "İzin ver";
inline constexpr const char* loginTitle = "Oturum açılınca başlat";
inline constexpr const char* loginDetail =
    "Mac açıldığında Kovra hazır olur; iPhone'dan her zaman bağlanabilirsin.";
inline constexpr const char* note = "Ekran Kaydı izninden sonra macOS, Kovra'yı yeniden açmanı isteyebilir.";
inline constexpr const char* pairButton = "iPhone ekle…";
inline constexpr const char* doneButton = "Bitti";
}  // namespace SetupTexts

// The operating-system side of setup: the two permissions, their requests and the login item.
class SetupPlatform {
public:
    virtual ~SetupPlatform() = default;
    // Preflights: never prompt.
    virtual bool screenGranted() = 0;
    virtual bool accessibilityGranted() = 0;
    // Requests: may prompt; when still refused, open the matching settings (or explain why not).
    virtual void requestScreen() = 0;
    virtual void requestAccessibility() = 0;
    virtual bool loginItemEnabled() = 0;
    // Registers or unregisters the login item; logs "login item: " and the reason on failure.
    virtual void setLoginItem(bool on) = 0;
};

struct SetupState {
    bool screen = false;
    bool accessibility = false;
    bool atLogin = false;

    // "iPhone ekle…" and "Bitti" are usable only with both permissions.
    bool buttonsEnabled() const { return screen && accessibility; }
    bool operator==(const SetupState&) const = default;
};

// The setup window's content without its widgets: the three states, their one-second refresh
// and what the rows, the switch and the buttons do. A renderer draws state() and calls the
// actions; it redraws on onChange. Main thread only.
class SetupController : public std::enable_shared_from_this<SetupController> {
public:
    static constexpr MainQueue::Duration refreshPeriod = std::chrono::seconds(1);

    static std::shared_ptr<SetupController> create(MainQueue& queue, std::shared_ptr<SetupPlatform> platform,
                                                   std::function<void()> onPair, std::function<void()> onDone);
    ~SetupController();
    SetupController(const SetupController&) = delete;
    SetupController& operator=(const SetupController&) = delete;

    // Told after a state changed (not for refreshes that change nothing).
    std::function<void(const SetupState&)> onChange;

    // The content is on screen: reads the three states and starts the refresh timer.
    void shown();
    // The window went away: the timer stops.
    void hidden();

    const SetupState& state() const { return state_; }
    bool refreshing() const { return running_; }

    void requestScreen();
    void requestAccessibility();
    // The user flipped the switch to `on`; the switch then shows the real state.
    void setLoginItem(bool on);
    // The buttons; nothing happens while they are disabled.
    void pair();
    void done();

    struct Private {};
    SetupController(Private, MainQueue& queue, std::shared_ptr<SetupPlatform> platform, std::function<void()> onPair,
                    std::function<void()> onDone);

private:
    void refresh();
    void update(SetupState next);

    MainQueue& queue_;
    std::shared_ptr<SetupPlatform> platform_;
    std::function<void()> onPair_;
    std::function<void()> onDone_;
    SetupState state_;
    TaskHandle timer_;
    bool running_ = false;
};

// A setup window on screen.
class SetupWindow {
public:
    virtual ~SetupWindow() = default;
    // Brings the window to the front of every other application and makes it key.
    virtual void present() = 0;
    // Takes the window off screen (not reported as a close by the user).
    virtual void close() = 0;
};

// Renderers that can show the setup window (GTK, terminal).
class SetupWindowUi {
public:
    virtual ~SetupWindowUi() = default;
    // Shows a new window titled "Kovra" for the controller and calls controller->shown(). onClosed
    // runs once when the window goes away, by the user or through close(), after
    // controller->hidden().
    virtual std::shared_ptr<SetupWindow> showSetupWindow(std::shared_ptr<SetupController> controller,
                                                         std::function<void()> onClosed) = 0;
};

}  // namespace Kovra
