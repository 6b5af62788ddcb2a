/*
 * Runs the terminal front end end to end. The test writes lines into a pipe that the interface
 * reads, turns a private GLib context through the main queue until a condition holds, and reads
 * back everything the interface wrote to a temporary file. Menus, alerts, the pairing view and the
 * setup window all share that one input stream. Most tests therefore check which of them a typed
 * number reaches: a queued alert or an open window before the menu, and the menu once nothing else
 * holds the input. Output is reread from the start on every check, so tests take a byte offset
 * before an action and compare only what follows it.
 */
#include "AppFakes.h"

#include "platform/linux/GlibMainQueue.h"
#include "ui/linux/TerminalUi.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>

namespace Kovra::Testing {
namespace {

using namespace std::chrono_literals;

// Splits on '\n' only, so a trailing newline adds no empty last line and a '\r' would stay at the
// end of its line.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// The interface reading a pipe the test writes to, and writing to a file the test reads back;
// its own GLib context stands for the main loop.
struct TerminalUiTest : ::testing::Test {
    // The fixture owns this context and unrefs it last in TearDown, after the queue built on it is
    // gone.
    GMainContext* context = g_main_context_new();
    std::unique_ptr<GlibMainQueue> queue = std::make_unique<GlibMainQueue>(context);
    // input[0] is handed to the interface; the test writes into input[1], and -1 there marks a
    // write end that closeInput has already closed.
    int input[2] = {-1, -1};
    // A temporary file rather than a pipe, so printed() can reread all output at any time without
    // consuming it.
    FILE* output = std::tmpfile();
    // Counts calls of the quit callback given to create; it must stay 0 unless quit() is called.
    int quits = 0;
    std::shared_ptr<TerminalUi> ui;

    void SetUp() override {
        // These ASSERTs end the test before create is reached if the pipe or the temporary file
        // could not be made.
        ASSERT_EQ(pipe(input), 0);
        ASSERT_NE(output, nullptr);
        ui = TerminalUi::create(*queue, input[0], fileno(output), [this] { ++quits; });
    }
    void TearDown() override {
        // The interface goes first, then the queue, so neither outlives the context or descriptors
        // it uses; the write end is closed only if closeInput has not already done it.
        ui.reset();
        queue.reset();
        if (input[1] >= 0) close(input[1]);
        close(input[0]);
        std::fclose(output);
        g_main_context_unref(context);
    }

    // Types text and lets the loop run until `done` (bounded, never a wait for time itself).
    void type(const std::string& text, const std::function<bool()>& done) {
        // A short write fails the test rather than leaving part of the text unsent.
        ASSERT_EQ(::write(input[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
        // runUntil returns false if done is still false after 10 s; the message names the text
        // that was typed.
        EXPECT_TRUE(queue->runUntil(done, 10s)) << "after typing " << text;
    }
    void closeInput(const std::function<bool()>& done) {
        // Closing the only write end makes the interface's next read see end of file.
        close(input[1]);
        input[1] = -1;
        EXPECT_TRUE(queue->runUntil(done, 10s));
    }

    std::string printed() const {
        std::string text;
        char buffer[4096];
        off_t offset = 0;
        ssize_t count;
        // pread leaves the descriptor's file position alone, so the interface's own writes through
        // the same descriptor go on where they were; the loop ends at end of file, or on an error.
        while ((count = pread(fileno(output), buffer, sizeof buffer, offset)) > 0) {
            text.append(buffer, static_cast<std::size_t>(count));
            offset += count;
        }
        return text;
    }
    std::size_t printedSize() const { return printed().size(); }
    // What was printed since `from` bytes.
    std::string printedSince(std::size_t from) const { return printed().substr(from); }
};

// A disabled header, a separator and a submenu whose two entries share an action and differ only
// by representedObject, so tests see which items get numbers and that a choice carries its
// representedObject.
StatusMenu sampleMenu() {
    StatusMenu menu;
    menu.items.push_back(MenuItem{.title = "Kovra — Ev'in iPhone'u bağlı", .enabled = false});
    menu.items.push_back(MenuItem{.title = "Bağlantıyı kes", .action = MenuAction::disconnect});
    menu.items.push_back(MenuItem::makeSeparator());
    menu.items.push_back(MenuItem{.title = "iPhone ekle…", .action = MenuAction::openPairing});
    MenuItem devices{.title = "Eşleşmiş iPhone'lar"};
    devices.submenu.push_back(
        MenuItem{.title = "Ali — kaldır…", .action = MenuAction::removeDevice, .representedObject = "dev-ali"});
    devices.submenu.push_back(
        MenuItem{.title = "Zeynep — kaldır…", .action = MenuAction::removeDevice, .representedObject = "dev-zey"});
    menu.items.push_back(devices);
    menu.items.push_back(MenuItem{.title = "Kovra'dan çık", .action = MenuAction::quit});
    return menu;
}

TEST_F(TerminalUiTest, MenuIsPrintedWithNumberedChoicesAndALineChoosesOne) {
    std::vector<MenuItem> chosen;
    auto item = ui->createStatusItem([&](const MenuItem& it) { chosen.push_back(it); });
    item->showMenu(sampleMenu());
    // Only items with an action get numbers, counted in print order through the submenu: the
    // header, separator and submenu title get none, so the quit item is 5 and submenu entries are
    // indented by three spaces.
    EXPECT_EQ(linesOf(printed()), (std::vector<std::string>{
                                      "[menu]",
                                      "Kovra — Ev'in iPhone'u bağlı",
                                      "1) Bağlantıyı kes",
                                      "----",
                                      "2) iPhone ekle…",
                                      "Eşleşmiş iPhone'lar",
                                      "   3) Ali — kaldır…",
                                      "   4) Zeynep — kaldır…",
                                      "5) Kovra'dan çık",
                                  }));

    // 4 is the second submenu entry; only its representedObject tells it apart from entry 3.
    type("4\n", [&] { return chosen.size() == 1; });
    EXPECT_EQ(chosen[0].action, MenuAction::removeDevice);
    EXPECT_EQ(chosen[0].representedObject, "dev-zey");

    // Out of range, not a number, empty: nothing is chosen, the menu is shown again.
    const auto before = printedSize();
    // 6 is past the last number, "zwei" is not a number and the empty line has none, so each just
    // reprints the menu; " 5 \r\n" still chooses quit, so spaces and a carriage return around the
    // number are ignored.
    type("6\nzwei\n\n 5 \r\n", [&] { return chosen.size() == 2; });
    EXPECT_EQ(chosen[1].action, MenuAction::quit);
    EXPECT_EQ(chosen.size(), 2u);
    const auto again = printedSince(before);
    EXPECT_NE(again.find("[menu]\n"), std::string::npos);

    // The same menu again prints nothing.
    const auto unchanged = printedSize();
    // Showing a menu equal to the current one writes nothing.
    item->showMenu(sampleMenu());
    EXPECT_EQ(printedSize(), unchanged);

    // A dimmed menu says so.
    StatusMenu signedOut{{MenuItem{.title = "Kovra — Sunucuya bağlanıyor…", .enabled = false}}, true};
    const auto at = printedSize();
    item->showMenu(signedOut);
    // The second member, true, dims the menu: the header line changes and the disabled item has no
    // number.
    EXPECT_EQ(printedSince(at), "[menu dimmed]\nKovra — Sunucuya bağlanıyor…\n");
}

TEST_F(TerminalUiTest, AlertTakesTheNextLineBeforeTheMenuAndAlertsQueue) {
    std::vector<MenuItem> chosen;
    auto item = ui->createStatusItem([&](const MenuItem& it) { chosen.push_back(it); });
    item->showMenu(sampleMenu());

    std::vector<std::pair<int, std::size_t>> answers;
    // Buttons print numbered from 1 but the callback gets the index from 0.
    ui->showAlert(Alert{"“Ali” bu Mac'i kontrol edebilsin mi?", "İzin verirsen…", {"İzin ver", "Reddet"}},
                  [&](std::size_t button) { answers.emplace_back(1, button); });
    // An empty button list still prints one default button, answered as index 0.
    ui->showAlert(Alert{"Sunucuya bağlı değil", "Mac, Kovra sunucusuna bağlanamadı.", {}},
                  [&](std::size_t button) { answers.emplace_back(2, button); });
    const auto text = printed();
    EXPECT_NE(text.find("[alert] “Ali” bu Mac'i kontrol edebilsin mi?\nİzin verirsen…\n1) İzin ver\n2) Reddet\n"),
              std::string::npos);
    // The second waits for the first.
    EXPECT_EQ(text.find("Sunucuya bağlı değil"), std::string::npos);

    // "3" is no button: asked again; "2" answers.
    type("3\n2\n", [&] { return answers.size() == 1; });
    // The 3 produced no answer; 2 answered the first alert with index 1, and only then was the
    // second alert printed.
    EXPECT_EQ(answers[0], std::make_pair(1, std::size_t{1}));
    EXPECT_NE(printed().find("[alert] Sunucuya bağlı değil\nMac, Kovra sunucusuna bağlanamadı.\n1) Tamam\n"),
              std::string::npos);
    type("1\n", [&] { return answers.size() == 2; });
    EXPECT_EQ(answers[1], std::make_pair(2, std::size_t{0}));
    // Lines taken by the alerts never reached the menu, though it had items with those numbers.
    EXPECT_TRUE(chosen.empty());

    // With no alert left, numbers choose menu items again.
    type("2\n", [&] { return chosen.size() == 1; });
    EXPECT_EQ(chosen[0].action, MenuAction::openPairing);
}

TEST_F(TerminalUiTest, ClosedInputAnswersTheSecondButtonOrTheOnlyOneNeverFromInsideShowAlert) {
    std::vector<std::pair<int, std::size_t>> answers;
    ui->showAlert(Alert{"“Ali” kaldırılsın mı?", "", {"Kaldır", "Vazgeç"}},
                  [&](std::size_t button) { answers.emplace_back(1, button); });
    ui->showAlert(Alert{"Kovra başlatılamadı", "", {}}, [&](std::size_t button) { answers.emplace_back(2, button); });
    ui->showAlert(Alert{"Üç", "", {"A", "B", "C"}}, [&](std::size_t button) { answers.emplace_back(3, button); });
    closeInput([&] { return answers.size() == 3; });
    // With input closed, each pending alert is answered in order without typing: index 1 for two
    // or three buttons, index 0 for the single default one.
    EXPECT_EQ(answers, (std::vector<std::pair<int, std::size_t>>{{1, 1}, {2, 0}, {3, 1}}));

    bool answered = false;
    // After end of input a new alert is still answered with index 1, but only on a later loop
    // turn, never during showAlert itself.
    ui->showAlert(Alert{"Sonra", "", {"İzin ver", "Reddet"}}, [&](std::size_t button) {
        answered = true;
        EXPECT_EQ(button, 1u);
    });
    EXPECT_FALSE(answered);
    EXPECT_TRUE(queue->runUntil([&] { return answered; }, 10s));
    EXPECT_NE(printed().find("[alert] Sonra\n"), std::string::npos);
    EXPECT_EQ(quits, 0);  // the end of the input alone does not end the application
}

TEST_F(TerminalUiTest, PairingWindowDrawsTheCodeInHalfBlocksPrintsTheUrlAndCountsDown) {
    const std::string url = "kovra://pair?v=1&k=BPublicKey&s=secret&n=Ev&h=signal.example.net";
    // Guards the dereference of *qr below.
    const auto qr = QrCode::encode(url);
    ASSERT_TRUE(qr);
    int closedByUser = 0;
    auto view = ui->showPairingView(
        PairingViewContent{"iPhone ekle", "iPhone'daki Kovra ile okut", "Kod 5 dakika…", url, *qr},
        [&](PairingView&) { ++closedByUser; });
    // Each countdown update prints its own line rather than replacing the previous one.
    view->setCountdown("5:00");
    view->setCountdown("4:59");

    const auto lines = linesOf(printed());
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "[pairing] iPhone ekle");
    EXPECT_EQ(lines[1], "iPhone'daki Kovra ile okut");
    const auto urlLine = std::find(lines.begin(), lines.end(), url);
    ASSERT_NE(urlLine, lines.end());

    // Read the modules back from the blocks: light is drawn, dark is blank.
    const int side = qr->size + 2 * QrCode::quietZoneModules;
    std::vector<std::string> drawn(lines.begin() + 2, urlLine);
    // Each text row covers two module rows, so an odd side leaves the bottom half of the last row
    // unused: a side of 29 gives 15 rows.
    ASSERT_EQ(drawn.size(), static_cast<std::size_t>((side + 1) / 2));
    std::vector<std::vector<bool>> dark(static_cast<std::size_t>(side), std::vector<bool>(static_cast<std::size_t>(side)));
    for (std::size_t row = 0; row < drawn.size(); ++row) {
        gchar* text = drawn[row].data();
        // g_utf8_strlen counts characters, not bytes, because each block character takes several
        // bytes in UTF-8.
        ASSERT_EQ(g_utf8_strlen(text, -1), side) << row;
        for (int x = 0; x < side; ++x, text = g_utf8_next_char(text)) {
            const gunichar c = g_utf8_get_char(text);
            // 0x2588 lights both halves, 0x2580 only the top and 0x2584 only the bottom; a space
            // lights neither, so a dark module is blank.
            const bool topLight = c == 0x2588 || c == 0x2580;
            const bool bottomLight = c == 0x2588 || c == 0x2584;
            ASSERT_TRUE(c == 0x2588 || c == 0x2580 || c == 0x2584 || c == ' ');
            dark[2 * row][static_cast<std::size_t>(x)] = !topLight;
            // When side is odd, the last text row has no module row below it, so its bottom half
            // is not read.
            if (2 * row + 1 < static_cast<std::size_t>(side)) dark[2 * row + 1][static_cast<std::size_t>(x)] = !bottomLight;
        }
    }
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const int mx = x - QrCode::quietZoneModules;
            const int my = y - QrCode::quietZoneModules;
            // Positions in the quiet zone must read as light.
            const bool expected = mx >= 0 && my >= 0 && mx < qr->size && my < qr->size && qr->isDark(mx, my);
            ASSERT_EQ(dark[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)], expected) << x << "," << y;
        }
    }
    EXPECT_NE(printed().find("[countdown] 5:00\n[countdown] 4:59\n"), std::string::npos);

    // "0" closes it as the user would; a later countdown prints nothing.
    type("0\n", [&] { return closedByUser == 1; });
    const auto at = printedSize();
    view->setCountdown("4:58");
    // After a user close, setCountdown prints nothing, and close neither prints nor calls the
    // callback again.
    view->close();
    EXPECT_EQ(printedSize(), at);
    EXPECT_EQ(closedByUser, 1);
}

TEST_F(TerminalUiTest, PairingWindowTakenOffScreenIsNotAUserClose) {
    const auto qr = QrCode::encode("kovra://pair?v=1");
    int closedByUser = 0;
    auto view = ui->showPairingView(PairingViewContent{"iPhone ekle", "h", "e", "kovra://pair?v=1", *qr},
                                    [&](PairingView&) { ++closedByUser; });
    // Closing from code takes the view away without counting as a user close, so the callback is
    // not called.
    view->close();
    std::vector<MenuItem> chosen;
    auto item = ui->createStatusItem([&](const MenuItem& it) { chosen.push_back(it); });
    item->showMenu(sampleMenu());
    // With no window left, "0" closes nothing; "1" still reaches the menu.
    type("0\n1\n", [&] { return chosen.size() == 1; });
    EXPECT_EQ(closedByUser, 0);
}

// Adds a setup controller over a fake platform; the counters record the pairing, done and
// window-close callbacks.
struct TerminalSetupTest : TerminalUiTest {
    std::shared_ptr<FakeSetupPlatform> platform = std::make_shared<FakeSetupPlatform>();
    int pairs = 0;
    int dones = 0;
    int closes = 0;
    std::shared_ptr<SetupController> controller;
    std::shared_ptr<SetupWindow> window;

    void open() {
        // The controller is built first because the window is made from it; open() is separate so
        // a test can set the fake platform before the controller reads it.
        controller = SetupController::create(*queue, platform, [this] { ++pairs; }, [this] { ++dones; });
        window = ui->showSetupWindow(controller, [this] { ++closes; });
    }
};

TEST_F(TerminalSetupTest, ShowsBothPermissionsAndKeepsTheButtonsShutUntilBothAreGiven) {
    platform->accessibility = false;
    open();
    // refreshing() is true while the window is open; a later test sees it false once the window
    // closes.
    EXPECT_TRUE(controller->refreshing());
    // A given permission shows its state with no number and a missing one gets a number; the two
    // buttons show '-' while shut, and 0 always closes.
    EXPECT_EQ(linesOf(printed()), (std::vector<std::string>{
                                      "[setup] Kovra",
                                      "Kovra'ya hoş geldin",
                                      "iPhone'undan bu Mac'i görmek ve kontrol etmek için birkaç izin gerekiyor.",
                                      "Ekran Kaydı: Verildi",
                                      "   Ekranı ve Mac'in sesini iPhone'a göndermek için.",
                                      "Erişilebilirlik: 2) İzin ver",
                                      "   iPhone'dan fare, klavye ve hareketleri kullanmak için.",
                                      "3) [ ] Oturum açılınca başlat",
                                      "   Mac açıldığında Kovra hazır olur; iPhone'dan her zaman bağlanabilirsin.",
                                      "Ekran Kaydı izninden sonra macOS, Kovra'yı yeniden açmanı isteyebilir.",
                                      "-) iPhone ekle…",
                                      "-) Bitti",
                                      "0) Kapat",
                                  }));
    // "1" is no choice while screen recording is given; 4 and 5 are shut.
    type("1\n4\n5\n2\n", [&] { return platform->accessibilityRequests == 1; });
    // Of the four lines only 2 took effect: no screen request, and neither button callback ran.
    EXPECT_EQ(platform->screenRequests, 0);
    EXPECT_EQ(pairs + dones, 0);

    // 3 toggles the login option: the fake records the requested value and the line is reprinted
    // checked.
    type("3\n", [&] { return platform->loginChanges.size() == 1; });
    EXPECT_TRUE(platform->loginChanges[0]);
    EXPECT_NE(printed().find("3) [x] Oturum açılınca başlat"), std::string::npos);
}

TEST_F(TerminalSetupTest, ButtonsWorkWithBothPermissionsAndTheMenuWaitsForTheWindow) {
    std::vector<MenuItem> chosen;
    auto item = ui->createStatusItem([&](const MenuItem& it) { chosen.push_back(it); });
    open();
    const auto at = printedSize();
    // While the setup window holds the input, a changed menu is printed with '-' in place of
    // numbers.
    item->showMenu(sampleMenu());
    // The menu changed while the window takes the input: shown, not numbered.
    EXPECT_NE(printedSince(at).find("-) Bağlantıyı kes\n"), std::string::npos);
    // With both permissions given, the two buttons are numbered 4 and 5.
    EXPECT_NE(printed().find("4) iPhone ekle…\n5) Bitti\n"), std::string::npos);

    // 4 asks for pairing and 5 finishes; neither line reaches the menu.
    type("4\n5\n", [&] { return dones == 1; });
    EXPECT_EQ(pairs, 1);
    EXPECT_TRUE(chosen.empty());

    window->present();
    // After present(), 0 still closes the window, which also stops the controller refreshing.
    type("0\n", [&] { return closes == 1; });
    EXPECT_FALSE(controller->refreshing());
    // The menu is numbered again once the window is gone.
    EXPECT_NE(printed().rfind("1) Bağlantıyı kes\n"), std::string::npos);
    type("1\n", [&] { return chosen.size() == 1; });
    EXPECT_EQ(chosen[0].action, MenuAction::disconnect);
    // Closing from code after the user closed the window does not call the close callback again.
    window->close();
    EXPECT_EQ(closes, 1);
}

TEST_F(TerminalUiTest, QuitEndsTheLoop) {
    // quit() calls the quit callback at once, without turning the loop.
    ui->quit();
    EXPECT_EQ(quits, 1);
}

TEST_F(TerminalUiTest, NotificationsArePrinted) {
    ui->notify("Ali bu Mac'e bağlandı");
    // One line per notification, tagged and prefixed with the application name.
    EXPECT_EQ(printed(), "[notification] Kovra: Ali bu Mac'e bağlandı\n");
}

}  // namespace
}  // namespace Kovra::Testing
