// The injector and the swipe handling against a real X server with a window manager
// (scripts/with-test-desktop: Xvfb 1920×1080 and openbox).

#include "RemoteAgentCore/Unicode.h"
#include "input/InputInjector.h"
#include "input/InputPlatform.h"
#include "input/SwipeHandler.h"
#include "input/linux/X11DockSwipe.h"
#include "input/linux/X11EventPoster.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// Xlib's macros (KeyPress, None, ...) come last.
using KeyCommand = Kovra::ControlCommand::KeyPress;

#include "tests/support/x11/X11Probe.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

using namespace Kovra;
using namespace Kovra::Testing;
using ::testing::ElementsAre;
using Button = ControlCommand::Button;

namespace {

// Each test gets a fresh probe connection, poster and injector; tests that switch desktops or
// layouts set the fields that TearDown reads to put them back.
struct X11Input : ::testing::Test {
    void SetUp() override {
        // Without DISPLAY the test is skipped before any X connection is tried, so probe stays
        // null and TearDown returns at once.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display (run under scripts/with-test-desktop)";
        probe = std::make_unique<X11Probe>();
        ASSERT_NE(probe->display, nullptr);
        // The raw pointer is taken before ownership moves into the injector, which then keeps the
        // poster alive while the test uses poster.
        auto owned = std::make_unique<X11EventPoster>(*probe->queue);
        poster = owned.get();
        // A refusal fails the test here with the poster's own reason, so no test runs against a
        // poster that drops every event.
        ASSERT_TRUE(poster->access().granted) << poster->access().reason;
        injector = std::make_unique<InputInjector>(std::move(owned));
    }

    void TearDown() override {
        if (!probe) return;
        // Buttons are released while the injector still exists, so a failed test cannot leave a
        // button held on the shared server for the next one.
        if (injector) injector->releaseButtons();
        injector.reset();
        // Every test that sets desktopChanged starts from desktop 0, so that is where it is put
        // back.
        if (desktopChanged) probe->showDesktop(0);
        if (!savedKeymap.empty()) {
            // The keymap saved by useLayout is loaded back into the server, and its file is
            // deleted whatever xkbcomp returned.
            EXPECT_EQ(std::system(("xkbcomp -w 0 " + savedKeymap + " \"$DISPLAY\"").c_str()), 0);
            std::remove(savedKeymap.c_str());
        }
    }

    // Switches the server to another layout for this test; the keymap comes back afterwards.
    bool useLayout(const std::string& layout) {
        savedKeymap = ::testing::TempDir() + "kovra-input-keymap.xkb";
        // The current keymap is saved before setxkbmap runs; if saving fails the path is cleared
        // so TearDown has nothing to restore, while a failing setxkbmap still leaves the saved
        // file for TearDown to load back.
        if (std::system(("xkbcomp -w 0 \"$DISPLAY\" " + savedKeymap).c_str()) != 0) {
            savedKeymap.clear();
            return false;
        }
        return std::system(("setxkbmap " + layout).c_str()) == 0;
    }

    template <typename C>
    void send(C command) {
        injector->handle(ControlCommand{std::move(command)});
    }
    void key(const char* name, std::set<Modifier> modifiers = {}) {
        // Key::named is dereferenced without a check, so name must be one it knows.
        send(KeyCommand{*Key::named(name), std::move(modifiers)});
    }
    // The fraction of the 1920×1080 screen that maps onto a root pixel.
    static double fx(int x) { return x / 1919.0; }
    // Dividing by 1919 and 1079 rather than the screen size makes 1.0 the last pixel: fx(1919) is
    // 1.0, which is why Move{1, 1} lands on 1919,1079.
    static double fy(int y) { return y / 1079.0; }

    std::unique_ptr<X11Probe> probe;
    X11EventPoster* poster = nullptr;
    std::unique_ptr<InputInjector> injector;
    bool desktopChanged = false;
    std::string savedKeymap;
};

TEST_F(X11Input, AccessIsTheXTestExtension) {
    // On the running display access is granted with an empty reason; a display name nobody serves
    // is refused, and the refusal names that display.
    EXPECT_EQ(X11EventPoster::checkAccess(), (InputAccess{true, {}}));
    EXPECT_TRUE(InputPlatform::checkAccess().granted);
    const InputAccess missing = X11EventPoster::checkAccess(":9876");
    EXPECT_FALSE(missing.granted);
    EXPECT_NE(missing.reason.find(":9876"), std::string::npos) << missing.reason;
    // A poster without a display drops everything and says why.
    X11EventPoster nowhere(*probe->queue, ":9876");
    EXPECT_FALSE(nowhere.access().granted);
    // With no display the move has no effect, and the poster reports no pointer location at all.
    nowhere.post(MouseEvent{MouseEventType::moved, {5, 5}, 0, std::nullopt});
    EXPECT_EQ(nowhere.pointerLocation(), std::nullopt);
}

TEST_F(X11Input, ThePointerLandsOnTheMappedPoints) {
    EXPECT_EQ(poster->mainDisplayBounds(), (DisplayRect{0, 0, 1920, 1080}));
    struct Case {
        ControlCommand command;
        std::pair<int, int> expected;
    };
    // The cases run in order, so each MoveBy starts where the last case left the pointer: from
    // 960,540, -30.4 and 12.6 give 929.6,552.6, rounded to 930,553; then +5000 and -5000 are
    // clamped to the edges 1919,0.
    const std::vector<Case> cases{
        {{ControlCommand::Move{1, 1}}, {1919, 1079}},
        {{ControlCommand::Move{0, 0}}, {0, 0}},
        {{ControlCommand::Move{0.5, 0.5}}, {960, 540}},  // 959.5, 539.5 rounded
        {{ControlCommand::MoveBy{-30.4, 12.6}}, {930, 553}},
        {{ControlCommand::MoveBy{5000, -5000}}, {1919, 0}},
    };
    for (const Case& c : cases) {
        injector->handle(c.command);
        // Our own view at once, the server's a moment later.
        EXPECT_EQ(poster->pointerLocation(), (Point{double(c.expected.first), double(c.expected.second)}));
        // The server's pointer may lag behind the poster's record, so it is polled; caseName
        // labels a failing case.
        EXPECT_TRUE(probe->waitFor([&] { return probe->pointer() == c.expected; })) << c.command.caseName();
    }
}

TEST_F(X11Input, ClicksCountAndDragsHoldTheButton) {
    const Window window = probe->openWindow();
    ASSERT_NE(window, 0u);
    // The window records positions relative to this origin, so 50,40 in the window is left+50,
    // top+40 on the root.
    const auto [left, top] = probe->origin(window);
    WindowRecord& seen = probe->windows[window];

    // A count of 2 gives two press and release pairs, and the right click without coordinates
    // lands where the pointer already is, so all six events are at 50,40.
    send(ControlCommand::Click{Button::left, fx(left + 50), fy(top + 40), 2});
    send(ControlCommand::Click{Button::right, std::nullopt, std::nullopt, 1});
    // The wait's result is not checked; a short list then fails in the ElementsAre below.
    probe->waitFor([&] { return seen.buttons.size() >= 6; });
    std::vector<std::string> buttons;
    for (const ButtonSeen& b : seen.buttons) {
        buttons.push_back((b.press ? "press " : "release ") + std::to_string(b.button) + " at " + std::to_string(b.x) +
                          "," + std::to_string(b.y));
    }
    EXPECT_THAT(buttons, ElementsAre("press 1 at 50,40", "release 1 at 50,40", "press 1 at 50,40", "release 1 at 50,40",
                                     "press 3 at 50,40", "release 3 at 50,40"));

    seen.buttons.clear();
    seen.motions.clear();
    // Down, Move and Up form a drag: the motion to 120,90 must carry Button1Mask, the Up without
    // coordinates releases at 120,90, and the later motion to 130,95 must not carry it.
    send(ControlCommand::Down{Button::left, fx(left + 10), fy(top + 10)});
    send(ControlCommand::Move{fx(left + 120), fy(top + 90)});
    send(ControlCommand::Up{Button::left, std::nullopt, std::nullopt});
    send(ControlCommand::Move{fx(left + 130), fy(top + 95)});
    // Waiting for the motion at x 130 ensures every earlier event of the drag has been recorded.
    ASSERT_TRUE(probe->waitFor([&] {
        return seen.buttons.size() >= 2 && !seen.motions.empty() && seen.motions.back().x == 130;
    }));
    EXPECT_TRUE(seen.buttons[0].press);
    EXPECT_EQ(seen.buttons[0].x, 10);
    EXPECT_FALSE(seen.buttons[1].press);
    EXPECT_EQ(seen.buttons[1].x, 120);
    EXPECT_EQ(seen.buttons[1].y, 90);
    // Searching by x picks the drag's own motion out of any others the server reported.
    const auto drag = std::find_if(seen.motions.begin(), seen.motions.end(), [](const XMotionEvent& m) { return m.x == 120; });
    ASSERT_NE(drag, seen.motions.end());
    EXPECT_TRUE(drag->state & Button1Mask);
    EXPECT_FALSE(seen.motions.back().state & Button1Mask);

    // A button the phone left down is released where the pointer is.
    seen.buttons.clear();
    send(ControlCommand::Down{Button::right, fx(left + 60), fy(top + 60)});
    // releaseButtons releases the right button held since Down, so the second recorded event is a
    // release of button 3.
    injector->releaseButtons();
    ASSERT_TRUE(probe->waitFor([&] { return seen.buttons.size() >= 2; }));
    EXPECT_FALSE(seen.buttons[1].press);
    EXPECT_EQ(seen.buttons[1].button, 3u);
}

TEST_F(X11Input, PixelScrollsBecomeWheelClicksInTheUsualDirections) {
    const Window window = probe->openWindow();
    ASSERT_NE(window, 0u);
    const auto [left, top] = probe->origin(window);
    send(ControlCommand::Move{fx(left + 20), fy(top + 20)});
    WindowRecord& seen = probe->windows[window];
    // Content toward the top is button 4, toward the left button 6; 50 pixels a click.
    send(ControlCommand::Scroll{0, 120});   // 2 up, 20 kept
    // The 20 pixels kept from the previous scroll plus these 30 reach 50, which completes the
    // third click up.
    send(ControlCommand::Scroll{0, 30});    // 1 up
    // Reversing direction drops the leftover, so 60 pixels give one click of button 5 and 10
    // toward the next.
    send(ControlCommand::Scroll{0, -60});   // turned: 1 down
    send(ControlCommand::Scroll{-100, 0});  // 2 right
    // Turning again drops the leftover, and 49 pixels stay below the 50 a click needs, so nothing
    // is pressed.
    send(ControlCommand::Scroll{49, 0});    // turned, not yet a click
    // Six clicks make twelve events, a press and a release each; only the presses are compared.
    ASSERT_TRUE(probe->waitFor([&] { return seen.buttons.size() >= 12; }));
    std::vector<unsigned> presses;
    for (const ButtonSeen& b : seen.buttons) {
        if (b.press) presses.push_back(b.button);
    }
    EXPECT_THAT(presses, ElementsAre(4, 4, 4, 5, 7, 7));
}

TEST_F(X11Input, KeysAndShortcutsArriveWithTheirModifiersAndNothingStaysPressed) {
    const Window window = probe->openWindow();
    ASSERT_NE(window, 0u);
    WindowRecord& seen = probe->windows[window];
    // Modifier::cmd is pressed as Control, as the first expected entry, c+control, shows.
    key("c", {Modifier::cmd});
    key("v", {Modifier::ctrl});
    key("a", {Modifier::shift});
    key("q", {Modifier::alt});
    key("return");
    key("left");
    // The key named delete arrives as BackSpace and pageup as Prior, as the expected list shows.
    key("delete");
    key("pageup");
    key("f5");
    key("f12", {Modifier::shift});
    key("x");
    // Each press with its modifier presses before it.
    ASSERT_TRUE(probe->waitFor([&] { return !seen.keys.empty() && seen.keys.back().base == XK_x; }));
    std::vector<std::string> presses;
    for (const KeySeen& k : seen.keys) {
        // Modifier keys are skipped by their base symbol; keysym is what the server resolved with
        // the held modifiers, which is why a with Shift reads A.
        if (IsModifierKey(k.base)) continue;
        std::string line = XKeysymToString(k.keysym);
        if (k.state & ControlMask) line += "+control";
        if (k.state & Mod1Mask) line += "+alt";
        if (k.state & ShiftMask) line += "+shift";
        presses.push_back(line);
    }
    EXPECT_THAT(presses,
                ElementsAre("c+control", "v+control", "A+shift", "q+alt", "Return", "Left", "BackSpace", "Prior", "F5",
                            "F12+shift", "x"));
    // Index 1 because index 0 is the Control press that comes first; base is the symbol without
    // modifiers applied.
    EXPECT_EQ(seen.keys[1].base, static_cast<KeySym>(XK_c));
    EXPECT_EQ(seen.keys[1].state & ControlMask, static_cast<unsigned>(ControlMask));
    // Every recorded press must be matched by a release, modifiers included, so no key is left
    // down.
    EXPECT_TRUE(probe->waitFor([&] { return seen.keyReleases == static_cast<int>(seen.keys.size()); }));
}

TEST_F(X11Input, TypedUnicodeTextArrivesExactlyAndTheKeymapIsGivenBack) {
    const Window window = probe->openWindow();
    ASSERT_NE(window, 0u);
    WindowRecord& seen = probe->windows[window];
    const std::vector<KeySym> keymapBefore = probe->keymap();

    // The text mixes characters the default keymap has with ones it lacks, emoji with a skin tone
    // and a combining accent, so only an exact byte match passes.
    const std::string text = "Merhaba dünya! ğüşıöçİĞÜŞÖÇ — 😀👍🏽 e\u0301 \"{x}\" 1 + 2 = 3; ~$@#%^&*()_|<>?";
    send(ControlCommand::Text{text});
    ASSERT_TRUE(probe->waitFor([&] { return seen.text.size() >= text.size(); })) << seen.text;
    EXPECT_EQ(seen.text, text);
    // Every keymap change makes the window manager grab its keys anew: the 16 characters the
    // keymap lacks cost one change together.
    EXPECT_EQ(poster->keymapChanges(), 1u);

    // Line breaks and tabs are pressed as keys.
    seen.text.clear();
    // typeText is called on the injector directly rather than through a Text command.
    injector->typeText("a\nb\tc\r\nd");
    ASSERT_TRUE(probe->waitFor([&] { return seen.text.size() >= 7; }));
    // Each line break, \n alone or \r\n together, arrives as one \r, so the 8 input bytes give 7
    // characters.
    EXPECT_EQ(seen.text, "a\rb\tc\rd");

    // The spare keycodes get their empty mapping back, in one more change, once typing has
    // stopped for a while.
    EXPECT_TRUE(probe->waitFor([&] { return probe->keymap() == keymapBefore; }, std::chrono::seconds(20)));
    // The change that empties the spares counts as the second, after the single one that added the
    // characters.
    EXPECT_EQ(poster->keymapChanges(), 2u);
}

TEST_F(X11Input, ATurkishKeymapTypesItsLettersOnItsOwnKeys) {
    // Both tools must work; otherwise the test is skipped rather than failed.
    if (!useLayout("tr")) GTEST_SKIP() << "cannot switch the keymap (xkbcomp, setxkbmap)";
    const Window window = probe->openWindow();
    ASSERT_NE(window, 0u);
    WindowRecord& seen = probe->windows[window];
    const std::string text = "Ağaç gölge, ışık: İĞÜŞÖÇ ı i I @ €";
    send(ControlCommand::Text{text});
    ASSERT_TRUE(probe->waitFor([&] { return seen.text.size() >= text.size(); })) << seen.text;
    EXPECT_EQ(seen.text, text);
    EXPECT_EQ(poster->keymapChanges(), 0u);  // all on keys of the layout, with Shift or AltGr
    // Shortcuts name keys by their letter, wherever the layout puts it.
    seen.keys.clear();
    key("c", {Modifier::cmd});
    ASSERT_TRUE(probe->waitFor([&] { return !seen.keys.empty() && seen.keys.back().base == XK_c; }));
    // With the Turkish layout active, Cmd+c still reaches the window as Control with base symbol
    // c.
    EXPECT_TRUE(seen.keys.back().state & ControlMask);
}

TEST_F(X11Input, MoreDistinctCharactersThanSpareKeycodesStillArriveInOrder) {
    const Window window = probe->openWindow();
    ASSERT_NE(window, 0u);
    WindowRecord& seen = probe->windows[window];
    // Captured before typing so the final wait can show every borrowed keycode was emptied again.
    const std::vector<KeySym> keymapBefore = probe->keymap();
    // 40 different emoji with Turkish letters between: more than Xvfb's 19 spare keycodes.
    std::string text;
    // Code points 0x1F600 up to 0x1F627 are 40 characters; at each multiple of 8, from 0x1F600 to
    // 0x1F620, two Turkish letters follow, 5 times in all.
    for (char32_t c = U'\U0001F600'; c < U'\U0001F628'; ++c) {
        // The four bytes encode c; only the last one changes across these 40 code points.
        const char bytes[] = {char(0xf0), char(0x9f), char(0x98), char(0x80 + (c - 0x1F600)), 0};
        text += bytes;
        if (c % 8 == 0) text += "ğİ";
    }
    // The whole string must fit in one Text command, so its grapheme count is checked against the
    // limit first.
    ASSERT_LE(Unicode::graphemeCount(text), ControlCommand::maxTextLength);
    send(ControlCommand::Text{text});
    // Right after the send some events are still held back while spare keycodes settle.
    EXPECT_GT(poster->waitingEvents(), 0u);  // spares must settle before they are reused
    send(ControlCommand::Text{"!"});         // and later events keep their place
    // The longer timeout leaves room for several waves of keymap changes.
    ASSERT_TRUE(probe->waitFor([&] { return seen.text.size() >= text.size() + 1; }, std::chrono::seconds(20))) << seen.text;
    EXPECT_EQ(seen.text, text + "!");
    // The spares change in waves, not character by character.
    EXPECT_LE(poster->keymapChanges(), 4u);
    EXPECT_TRUE(probe->waitFor([&] { return probe->keymap() == keymapBefore; }, std::chrono::seconds(20)));
}

TEST_F(X11Input, MediaKeysArriveAsXf86Keys) {
    const Window window = probe->openWindow();
    ASSERT_NE(window, 0u);
    WindowRecord& seen = probe->windows[window];
    send(ControlCommand::Media{MediaKey::volumeUp});
    send(ControlCommand::Media{MediaKey::mute});
    send(ControlCommand::Media{MediaKey::brightnessDown});
    ASSERT_TRUE(probe->waitFor([&] { return seen.keys.size() >= 3 && seen.keyReleases >= 3; }));
    EXPECT_EQ(seen.keys[0].keysym, static_cast<KeySym>(XF86XK_AudioRaiseVolume));
    EXPECT_EQ(seen.keys[1].keysym, static_cast<KeySym>(XF86XK_AudioMute));
    EXPECT_EQ(seen.keys[2].keysym, static_cast<KeySym>(XF86XK_MonBrightnessDown));
}

TEST_F(X11Input, CommandTabSwitchesWindowsAsAltTab) {
    // The window opened last must be active before the shortcut is sent.
    const Window first = probe->openWindow(200, 150);
    const Window second = probe->openWindow(200, 150);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    ASSERT_EQ(probe->activeWindow(), static_cast<long>(second));
    // Cmd+Tab must reach the window manager, which switches to the other window.
    key("tab", {Modifier::cmd});
    EXPECT_TRUE(probe->waitFor([&] { return probe->activeWindow() == static_cast<long>(first); }));
    // The window manager took the keys: the window saw no Tab.
    for (const KeySeen& k : probe->windows[second].keys) EXPECT_NE(k.base, static_cast<KeySym>(XK_Tab));
}

// Counts the gesture steps that reach the real gesture poster; can hide it to force the
// key fallback.
struct CountingDockSwipe final : DockSwipe {
    // Each call is forwarded to inner; this wrapper only counts and can hide it.
    explicit CountingDockSwipe(std::shared_ptr<DockSwipe> inner) : inner(std::move(inner)) {}
    // Clearing available makes the handler see no gestures, so it must use its key fallback.
    bool isAvailable() override { return available && inner->isAvailable(); }
    // steps counts each step handed on, switches only those inner reports as posted.
    bool post(Axis axis, Phase phase, double progress, double velocity) override {
        ++steps;
        const bool posted = inner->post(axis, phase, progress, velocity);
        switches += posted ? 1 : 0;
        return posted;
    }
    std::shared_ptr<DockSwipe> inner;
    bool available = true;
    int steps = 0;
    int switches = 0;
};

TEST_F(X11Input, ASidewaysSwipeShowsTheNeighbouringDesktopOncePerGesture) {
    auto gestures = std::make_shared<CountingDockSwipe>(std::make_shared<X11DockSwipe>());
    ASSERT_TRUE(gestures->isAvailable());
    // The handler gets the counting wrapper and the injector, so a swipe goes either through the
    // gesture poster or into key presses with the platform's desktop switch modifiers.
    SwipeHandler swipes(*probe->queue, gestures, *injector, InputPlatform::desktopSwitchModifiers());
    ASSERT_TRUE(probe->showDesktop(0));
    desktopChanged = true;

    using Phase = ControlCommand::SwipePhase;
    // A swipe with negative progress is expected to move to desktop 1.
    swipes.handleSwipe(Phase::begin, false, 0, 0);
    swipes.handleSwipe(Phase::change, false, -0.3, 0);
    swipes.handleSwipe(Phase::change, false, -0.6, 0);
    swipes.handleSwipe(Phase::end, false, -0.6, -2);
    EXPECT_TRUE(probe->waitFor([&] { return probe->currentDesktop() == 1; }));
    // Both repeats of the end run, and the window manager has handled all of them.
    ASSERT_TRUE(probe->waitFor([&] { return gestures->steps == 6; }));
    // The round trip lets the window manager process every step before the desktop is read, so
    // switches of 1 means one change for the whole gesture.
    ASSERT_TRUE(probe->roundTripWithWindowManager());
    EXPECT_EQ(probe->currentDesktop(), 1);
    EXPECT_EQ(gestures->switches, 1);

    // The other way, then a swipe too short to count, then one the finger took back.
    swipes.handleSwipe(Phase::begin, false, 0, 0);
    // Positive progress goes back to desktop 0.
    swipes.handleSwipe(Phase::end, false, 0.5, 0);
    EXPECT_TRUE(probe->waitFor([&] { return probe->currentDesktop() == 0; }));
    swipes.handleSwipe(Phase::begin, false, 0, 0);
    // Progress -0.1 with velocity -0.5 is too short to switch.
    swipes.handleSwipe(Phase::end, false, -0.1, -0.5);
    swipes.handleSwipe(Phase::begin, false, 0, 0);
    // Progress -0.8 would switch, but velocity 3 points the other way, so no switch follows.
    swipes.handleSwipe(Phase::end, false, -0.8, 3);
    // The round trip makes sure neither swipe is still being handled when the desktop is read.
    ASSERT_TRUE(probe->roundTripWithWindowManager());
    EXPECT_EQ(probe->currentDesktop(), 0);
}

TEST_F(X11Input, WithoutGesturesTheSwipeFallbackPressesTheDesktopSwitchKeys) {
    auto gestures = std::make_shared<CountingDockSwipe>(std::make_shared<X11DockSwipe>());
    // Hiding the gesture poster turns every swipe end into key presses.
    gestures->available = false;
    SwipeHandler swipes(*probe->queue, gestures, *injector, InputPlatform::desktopSwitchModifiers());
    ASSERT_TRUE(probe->showDesktop(0));
    desktopChanged = true;

    swipes.handleSwipe(ControlCommand::SwipePhase::begin, false, 0, 0);
    swipes.handleSwipe(ControlCommand::SwipePhase::end, false, -0.6, 0);  // Control-Alt-Right
    EXPECT_TRUE(probe->waitFor([&] { return probe->currentDesktop() == 1; }));
    // A second end without a new begin; at progress 0.02 the velocity 2.0 sets the direction, back
    // to desktop 0.
    swipes.handleSwipe(ControlCommand::SwipePhase::end, false, 0.02, 2.0);  // Control-Alt-Left
    EXPECT_TRUE(probe->waitFor([&] { return probe->currentDesktop() == 0; }));
    // No step reached the gesture poster, so both desktop changes came from the keys.
    EXPECT_EQ(gestures->steps, 0);
}

}  // namespace
