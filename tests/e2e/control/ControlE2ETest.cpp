// Remote control end to end: kovra-viewer, joined to the real agent on the test desktop,
// clicks and types into a test window, mirrors a copy made on the computer, lists the test
// window's application with its icon and watches the cursor reports of a burst of moves. One
// WebRTC session for all of it.

#include <gtest/gtest.h>

#include "E2eControl.h"

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <string>

namespace Kovra::E2e {
namespace {

using nlohmann::json;

constexpr auto messageTimeout = 30s;

bool isType(const json& message, const char* type) { return message.value("t", "") == type; }

std::string commandLine(const json& command) { return command.dump() + "\n"; }

TEST(ControlE2E, TheViewerOperatesTheComputer) {
    if (!onTestDesktop()) GTEST_SKIP() << "needs the test desktop (scripts/with-test-desktop)";

    PairedAgent paired;
    ASSERT_EQ(paired.failure, "");

    // The window to click and type into, opened once the agent runs, with the focus.
    Kovra::Testing::X11Probe probe;
    ASSERT_NE(probe.display, nullptr);
    std::string why;
    const Window window = openFocusedWindow(probe, why);
    ASSERT_NE(window, 0u) << why;
    const std::string applicationName = "Kovra-e2e";
    constexpr std::uint32_t iconColour = 0xff2080c0;  // opaque ARGB
    presentAsApplication(probe, window, "kovra-e2e", applicationName, iconColour);

    auto viewer = paired.join();
    std::size_t next = 0;
    const auto status = waitForControl(*viewer, next, [](const json& m) { return isType(m, "status"); }, 60s);
    ASSERT_TRUE(status) << viewer->transcript() << paired.agent->process.transcript();
    ASSERT_EQ(status->value("input", false), true) << status->dump();
    // The whole X screen, whatever size the test desktop was given.
    const int screen = DefaultScreen(probe.display);
    const double width = DisplayWidth(probe.display, screen), height = DisplayHeight(probe.display, screen);
    ASSERT_EQ(status->at("screen"), json::array({width, height})) << status->dump();

    // A click at a point of the window lands there, in window coordinates.
    {
        SCOPED_TRACE("click");
        const auto [originX, originY] = probe.origin(window);
        const int localX = 57, localY = 43;
        const json click{{"t", "click"}, {"x", (originX + localX) / (width - 1)}, {"y", (originY + localY) / (height - 1)}};
        viewer->write(commandLine(click));
        auto& record = probe.windows[window];
        ASSERT_TRUE(probe.waitFor([&] { return record.buttons.size() >= 2; }, messageTimeout))
            << record.buttons.size() << " button events";
        EXPECT_TRUE(record.buttons[0].press);
        EXPECT_EQ(record.buttons[0].button, 1u);
        EXPECT_EQ(record.buttons[0].x, localX);
        EXPECT_EQ(record.buttons[0].y, localY);
        EXPECT_FALSE(record.buttons[1].press);
        EXPECT_EQ(record.buttons[1].button, 1u);

        // Scrolling where the pointer is: content toward the top, two wheel clicks.
        record.buttons.clear();
        viewer->write(commandLine({{"t", "scroll"}, {"dx", 0}, {"dy", 100}}));
        ASSERT_TRUE(probe.waitFor([&] { return record.buttons.size() >= 4; }, messageTimeout))
            << record.buttons.size() << " button events";
        for (const auto& button : record.buttons) EXPECT_EQ(button.button, 4u);
    }

    // Typed text arrives exactly, Turkish letters and an emoji included.
    {
        SCOPED_TRACE("text");
        const std::string text = "Kovra ğüşıöçİ 😀 ĞÜŞÖÇı!";
        auto& record = probe.windows[window];
        record.text.clear();
        viewer->write(commandLine({{"t", "text"}, {"s", text}}));
        probe.waitFor([&] { return record.text.size() >= text.size(); }, messageTimeout);
        EXPECT_EQ(record.text, text);
    }

    // Clipboard mirroring on, then the application list: the list's answer also shows that
    // the mirroring command before it has been carried out.
    {
        SCOPED_TRACE("apps");
        viewer->write(commandLine({{"t", "clipsync"}, {"on", true}}));
        viewer->write(commandLine({{"t", "apps"}}));
        const auto apps = waitForControl(*viewer, next, [](const json& m) { return isType(m, "apps"); }, messageTimeout);
        ASSERT_TRUE(apps) << viewer->transcript();
        const std::int32_t ownPid = getpid();
        json listed;
        for (const json& item : apps->at("items")) {
            if (item.value("pid", 0) == ownPid) listed = item;
        }
        ASSERT_TRUE(listed.is_object()) << "the test window's application is not listed: " << apps->dump();
        EXPECT_EQ(listed.value("name", ""), applicationName);
        EXPECT_EQ(listed.value("bundle", ""), "pid-" + std::to_string(ownPid));
        EXPECT_EQ(listed.value("state", ""), "frontmost");

        const std::string bundle = listed.value("bundle", "");
        const auto icon = waitForControl(
            *viewer, next, [&](const json& m) { return isType(m, "icon") && m.value("bundle", "") == bundle; },
            messageTimeout);
        ASSERT_TRUE(icon) << "no icon for " << bundle;
        gsize size = 0;
        guchar* decoded = g_base64_decode(icon->value("png", "").c_str(), &size);
        const std::string png(reinterpret_cast<const char*>(decoded), size);
        g_free(decoded);
        const auto summary = decodePng(png);
        ASSERT_TRUE(summary) << "the icon is no PNG";
        EXPECT_EQ(summary->width, 64u);
        EXPECT_EQ(summary->height, 64u);
        // It is the window's own icon, scaled up.
        EXPECT_EQ(summary->centre[0], (iconColour >> 16) & 0xff);
        EXPECT_EQ(summary->centre[1], (iconColour >> 8) & 0xff);
        EXPECT_EQ(summary->centre[2], iconColour & 0xff);
        EXPECT_EQ(summary->centre[3], 0xff);

        // Asked again, the list comes without the icon already sent, and a request for that
        // icon goes unanswered; the installed list's answer marks the end of what they brought.
        viewer->write(commandLine({{"t", "apps"}}));
        viewer->write(commandLine({{"t", "geticon"}, {"bundle", bundle}}));
        viewer->write(commandLine({{"t", "installed"}}));
        const std::size_t before = next;
        const auto installed =
            waitForControl(*viewer, next, [](const json& m) { return isType(m, "installed"); }, messageTimeout);
        ASSERT_TRUE(installed) << viewer->transcript();
        EXPECT_TRUE(installed->at("items").is_array());
        std::vector<std::string> types;
        const auto lines = viewer->lines(Stream::out);
        for (std::size_t i = before; i + 1 < next; ++i) {
            if (const auto message = controlMessage(lines[i])) types.push_back(message->value("t", ""));
        }
        EXPECT_EQ(types, std::vector<std::string>{"apps"});
    }

    // A copy on the computer reaches the viewer.
    {
        SCOPED_TRACE("clip");
        const std::string copied = "Kopyalanan metin: ğüşıöçİ 😀";
        Process xclip({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i"});
        ASSERT_TRUE(xclip.started());
        xclip.write(copied);
        xclip.closeInput();
        const auto clip = waitForControl(*viewer, next, [](const json& m) { return isType(m, "clip"); }, messageTimeout);
        ASSERT_TRUE(clip) << viewer->transcript() << xclip.transcript();
        EXPECT_EQ(clip->value("s", ""), copied);
    }

    // The longest text that is mirrored, 50,000 characters. One byte each: the data channel
    // negotiated with this viewer takes no message over 64 KiB.
    {
        SCOPED_TRACE("long clip");
        std::string copied;
        for (int i = 0; i < 50000; ++i) copied += (i % 100 == 99) ? '\n' : static_cast<char>('a' + i % 26);
        Process xclip({"/usr/bin/xclip", "-quiet", "-selection", "clipboard", "-i"});
        ASSERT_TRUE(xclip.started());
        xclip.write(copied);
        xclip.closeInput();
        const auto clip = waitForControl(*viewer, next, [](const json& m) { return isType(m, "clip"); }, messageTimeout);
        ASSERT_TRUE(clip) << xclip.transcript();
        const std::string received = clip->value("s", "");
        EXPECT_EQ(received.size(), copied.size());
        EXPECT_TRUE(received == copied) << "the long text arrived changed";
    }

    // Text from the phone goes onto the clipboard and is pasted with Control-V; it is not
    // mirrored back (checked at the end, after more time has passed).
    const std::string fromPhone = "Telefondan gelen: çığır 🚀";
    {
        SCOPED_TRACE("clip from the phone");
        auto& record = probe.windows[window];
        record.keys.clear();
        viewer->write(commandLine({{"t", "clip"}, {"s", fromPhone}, {"paste", true}}));
        ASSERT_TRUE(probe.waitFor(
            [&] {
                return std::any_of(record.keys.begin(), record.keys.end(), [](const Kovra::Testing::KeySeen& key) {
                    return key.base == XK_v && (key.state & ControlMask);
                });
            },
            messageTimeout))
            << "no Control-V in the window";
        Process paste({"/usr/bin/xclip", "-o", "-selection", "clipboard"});
        EXPECT_EQ(paste.wait(messageTimeout), 0);
        EXPECT_EQ(paste.lines(Stream::out), std::vector<std::string>{fromPhone}) << paste.transcript();
    }

    // A burst of relative moves: the pointer ends where they add up to, the last report
    // gives that position, and the reports keep to one per 33 ms.
    {
        SCOPED_TRACE("cursor");
        const auto [startX, startY] = probe.pointer();
        const int moves = 60, stepX = 2, stepY = 1;
        const double endX = startX + moves * stepX, endY = startY + moves * stepY;
        std::string burst;
        for (int i = 0; i < moves; ++i) burst += commandLine({{"t", "rmove"}, {"dx", stepX}, {"dy", stepY}});
        const std::size_t from = next;
        const auto start = std::chrono::steady_clock::now();
        viewer->write(burst);
        const auto last = waitForControl(
            *viewer, next,
            [&](const json& m) {
                return isType(m, "cursor") && std::abs(m.value("x", -1.0) - endX / (width - 1)) < 1e-9 &&
                       std::abs(m.value("y", -1.0) - endY / (height - 1)) < 1e-9;
            },
            messageTimeout);
        const auto elapsed = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(last) << "no cursor report of the end position; pointer at " << probe.pointer().first << ","
                          << probe.pointer().second << "\n"
                          << viewer->transcript();
        EXPECT_EQ(probe.pointer(), (std::pair<int, int>(int(endX), int(endY))));
        const auto lines = viewer->lines(Stream::out);
        std::size_t reports = 0;
        for (std::size_t i = from; i < next; ++i) {
            if (const auto message = controlMessage(lines[i]); message && isType(*message, "cursor")) ++reports;
        }
        const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        EXPECT_GE(reports, 1u);
        EXPECT_LE(reports, static_cast<std::size_t>(milliseconds / 33 + 2))
            << reports << " cursor reports in " << milliseconds << " ms";
    }

    // Switching the viewer's own cursor on reports the position, though it did not change.
    {
        SCOPED_TRACE("local cursor");
        viewer->write(commandLine({{"t", "localcursor"}, {"on", true}}));
        EXPECT_TRUE(waitForControl(*viewer, next, [](const json& m) { return isType(m, "cursor"); }, messageTimeout));
    }

    for (const json& message : controlMessages(*viewer)) {
        if (isType(message, "clip")) {
            EXPECT_NE(message.value("s", ""), fromPhone) << "the phone's own text came back";
        }
    }

    viewer->signal(SIGTERM);
    EXPECT_EQ(viewer->wait(30s), 0) << viewer->transcript();
}

}  // namespace
}  // namespace Kovra::E2e
