// The web viewer end to end: headless Chromium opens the app that kovra-rendezvous serves,
// pairs with the real kovra-agent on the test desktop (confirmed or refused on the agent's
// terminal menu), and operates the desktop through it: the picture against the X screen, mouse
// clicks with and without zoom, trackpad gestures and typing at phone size, a forged offer and a
// restarted server. A Node script (webviewer.mjs) drives the browser; X test windows record what
// arrives.

#include <gtest/gtest.h>

#include "E2eControl.h"
#include "RemoteAgentCore/CaptureSize.h"
#include "RemoteAgentCore/Kovra.h"
#include "media/ScreenCapturer.h"
#include "tests/e2e/chromium/BrowserTools.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace Kovra::E2e {
namespace {

using nlohmann::json;

// The driver script and its node_modules; also checked by missingBrowserTools.
const std::string driverDirectory = KOVRA_CHROMIUM_VIEWER_DIR;
// Screenshots are written here as web-<name>.png.
const std::filesystem::path artifacts = KOVRA_ARTIFACTS_DIR;

// Default wait for the agent's menu lines and for the X probe.
constexpr auto stepTimeout = 30s;
// How far a click may land from the point aimed at, in pixels of the X screen.
constexpr double clickTolerance = 2.0;
// Largest per-channel difference still counted as the painted colour.
constexpr int colourTolerance = 40;

// The Node driver of the browser: one request at a time, each answered by a line with its id.
class Browser {
public:
    // Starts webviewer.mjs and waits up to 60 s for its first JSON line; only a "ready" message
    // counts as a start. On failure `failure` holds the transcript or that first line, and the
    // fixture asserts it is empty.
    Browser()
        : process_({"node", driverDirectory + "/webviewer.mjs"}, {}, [](Stream stream, const std::string* line) {
              // The driver's standard error is echoed; a call without a line is ignored.
              if (line && stream == Stream::err) std::cerr << "[browser] " << *line << "\n";
          }) {
        const auto first = process_.waitForLine(
            Stream::out, [](std::string_view line) { return line.starts_with("{\"type\""); }, 60s);
        if (!first) {
            failure = "the browser driver did not start:\n" + process_.transcript();
            return;
        }
        const auto message = json::parse(*first, nullptr, false);
        if (message.is_discarded() || message.value("type", "") != "ready") failure = *first;
        std::cerr << "[browser] " << *first << "\n";
    }
    // Asks the driver to close, ends its input, and kills it if it has not exited within 20 s.
    ~Browser() {
        call({{"op", "close"}}, 20s);
        process_.closeInput();
        if (!process_.wait(20s)) process_.kill();
    }
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // The answer, with "ok"; a failed request also carries "error".
    json call(json request, Duration timeout = 60s) {
        // Ids count up from 1, so an answer without an id, read as 0, never matches.
        const int id = ++lastId_;
        request["id"] = id;
        // Counted before writing so a fast answer is not missed and earlier answers are skipped.
        const std::size_t from = process_.lineCount(Stream::out);
        if (!process_.write(request.dump() + "\n")) return {{"ok", false}, {"error", "the browser driver is gone"}};
        json answer;
        const auto line = process_.waitForLine(
            Stream::out,
            [&](std::string_view text) {
                // Lines that are not JSON or carry another id are passed over; the matching one is
                // kept, parsed, in answer.
                auto message = json::parse(text, nullptr, false);
                if (message.is_discarded() || message.value("id", 0) != id) return false;
                answer = std::move(message);
                return true;
            },
            timeout, from);
        // A timeout is reported in the same shape as a failed request, naming the op.
        if (!line) return {{"ok", false}, {"error", request.value("op", "") + ": no answer in time"}};
        return answer;
    }

    std::string failure;

private:
    Process process_;
    int lastId_ = 0;
};

// A missing "ok" counts as failure.
bool succeeded(const json& answer) { return answer.value("ok", false); }
// Falls back to the whole answer when it has no error text.
std::string error(const json& answer) { return answer.value("error", answer.dump()); }

// The value of one query item of a kovra://pair link, percent-decoded.
std::string linkItem(const std::string& link, const std::string& name) {
    const auto query = link.find('?');
    if (query == std::string::npos) return {};
    std::size_t at = query + 1;
    while (at < link.size()) {
        // Without another '&' the item runs to the end of the link.
        const auto end = std::min(link.find('&', at), link.size());
        const std::string item = link.substr(at, end - at);
        if (item.starts_with(name + "=")) {
            gchar* decoded = g_uri_unescape_string(item.substr(name.size() + 1).c_str(), nullptr);
            std::string value = decoded ? decoded : "";
            g_free(decoded);
            return value;
        }
        at = end + 1;
    }
    return {};
}

std::string percentEncoded(const std::string& text) {
    // With no reserved characters allowed and UTF-8 not kept, every character outside the
    // unreserved set is escaped, so the whole link fits into one #pair= value.
    gchar* encoded = g_uri_escape_string(text.c_str(), nullptr, FALSE);
    std::string value = encoded;
    g_free(encoded);
    return value;
}

// The driver's fractions are of the picture's box on the page, edge to edge: pixel p of a side of
// n pixels covers [p/n, (p+1)/n) of it, and its centre is at (p + 0.5)/n.
double pixelAt(double fraction, double pixels) { return fraction * pixels - 0.5; }
// Inverse of pixelAt: on a side of 1920, fraction 0.25 gives pixel 0.25 × 1920 − 0.5 = 479.5, and
// pixel 959 gives 959.5 / 1920 ≈ 0.4997.
double fractionAt(double pixel, double pixels) { return (pixel + 0.5) / pixels; }

struct Rgb {
    int red = 0, green = 0, blue = 0;
};

// Each channel of b, read as red, green, blue, must be within colourTolerance of a.
bool near(const Rgb& a, const std::uint8_t* b) {
    return std::abs(a.red - b[0]) <= colourTolerance && std::abs(a.green - b[1]) <= colourTolerance &&
           std::abs(a.blue - b[2]) <= colourTolerance;
}

std::string describe(const std::uint8_t* pixel) {
    return "[" + std::to_string(pixel[0]) + "," + std::to_string(pixel[1]) + "," + std::to_string(pixel[2]) + "]";
}

// A window the window manager leaves alone, filled with one colour, above everything.
Window paintRectangle(Testing::X11Probe& probe, int x, int y, int width, int height, const Rgb& colour) {
    // override_redirect keeps the window manager from placing or decorating it, so it appears
    // exactly at x, y with the given size.
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    // Packs the colour as 0xRRGGBB.
    attributes.background_pixel = static_cast<unsigned long>((colour.red << 16) | (colour.green << 8) | colour.blue);
    const Window window = XCreateWindow(probe.display, probe.root, x, y, static_cast<unsigned>(width),
                                        static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                        CWOverrideRedirect | CWBackPixel, &attributes);
    // Raised and synced so the rectangle is on screen before the caller goes on.
    XMapRaised(probe.display, window);
    XSync(probe.display, False);
    return window;
}

class WebViewerE2E : public ::testing::Test {
protected:
    // Runs in order: tool check, server, agent signed in with its setup window closed, then the
    // browser; each step asserts, so a failure stops SetUp there.
    void SetUp() override {
        // Missing tools fail the test even off the test desktop.
        const std::string missing = Testing::missingBrowserTools(driverDirectory);
        ASSERT_TRUE(missing.empty()) << "browser test tools missing:" << missing << " run scripts/install-deps";
        // Skips only after the tool check has passed.
        if (!onTestDesktop()) GTEST_SKIP() << "needs the test desktop (scripts/with-test-desktop)";
        std::filesystem::create_directories(artifacts);

        server = std::make_unique<Rendezvous>();
        ASSERT_FALSE(server->url.empty()) << server->process.transcript();
        // The app is served at the server's listen address.
        appUrl = "http://" + server->listen + "/";
        agent = std::make_unique<Agent>(home, server->url);
        ASSERT_TRUE(agent->waitSignedIn(60s) && agent->closeSetup(30s))
            << "the agent did not sign in:\n" << agent->process.transcript();
        browser = std::make_unique<Browser>();
        ASSERT_EQ(browser->failure, "");
    }

    void TearDown() override {
        // Transcripts are printed only for failed tests.
        if (HasFailure() && agent) std::cerr << "agent:\n" << agent->process.transcript() << "\n";
        if (HasFailure() && server) std::cerr << "server:\n" << server->process.transcript() << "\n";
        // The browser driver is closed here, before the fixture's members are destroyed.
        browser.reset();
    }

    // Opens the agent's pairing window; the link it shows (empty on failure).
    std::string openPairing() {
        // Counted before choosing, so the link matched is the one printed for this request.
        const auto from = agent->process.lineCount(Stream::out);
        if (!agent->choose(menuAddPhone, stepTimeout)) return {};
        const auto link = agent->process.waitForLine(
            Stream::out, [](std::string_view line) { return line.starts_with("kovra://pair?"); }, stepTimeout, from);
        return link.value_or("");
    }

    // Answers the agent's confirmation with the button of that title; the phone name it asked
    // about (empty when no confirmation came).
    std::string answerConfirmation(const std::string& button, std::size_t from) {
        // The alert line starts with this text, and the phone name follows it up to the closing
        // quote.
        const std::string opening = "[alert] “";
        const auto alert = agent->process.waitForLine(
            Stream::out, [&](std::string_view line) { return line.starts_with(opening); }, 60s, from);
        if (!alert) return {};
        // The button's menu line must end in ") " and the title; atoi of its leading number is
        // what gets written.
        const auto choice = agent->process.waitForLine(
            Stream::out, [&](std::string_view line) { return line.ends_with(") " + button); }, 10s, from);
        if (!choice) return {};
        agent->process.write(std::to_string(std::atoi(choice->c_str())) + "\n");
        // Takes the text between the opening and the closing quote, so an alert starting "[alert]
        // “Kovra Web Test”" gives the phone name; without a closing quote the rest of the line is
        // returned.
        const auto close = alert->find("”", opening.size());
        return alert->substr(opening.size(), close == std::string::npos ? std::string::npos : close - opening.size());
    }

    // A fresh browser profile at phone or desktop size on the app's home screen.
    void openApp(const std::string& device, const std::string& fragment = "") {
        // fragment is appended to the app's address, for #pair= links.
        const auto opened = browser->call({{"op", "open"}, {"url", appUrl + fragment}, {"device", device}});
        ASSERT_TRUE(succeeded(opened)) << error(opened);
    }

    void setPhoneName() {
        const auto shown = browser->call({{"op", "waitFor"}, {"selector", "#phone-name"}});
        ASSERT_TRUE(succeeded(shown)) << error(shown);
        // The name the agent's confirmation must show.
        const auto filled = browser->call({{"op", "fill"}, {"selector", "#phone-name"}, {"value", phoneName}});
        ASSERT_TRUE(succeeded(filled)) << error(filled);
    }

    void pasteLink(const std::string& link) {
        // Fills in the link, then submits it.
        auto done = browser->call({{"op", "fill"}, {"selector", "#pair-link"}, {"value", link}});
        ASSERT_TRUE(succeeded(done)) << error(done);
        done = browser->call({{"op", "click"}, {"selector", "#pair-submit"}});
        ASSERT_TRUE(succeeded(done)) << error(done);
    }

    json waitPairStatus(const std::vector<std::string>& states, Duration timeout = 60s) {
        // The outer wait is 10 s longer than the driver's, so the driver's own timeout answer
        // arrives first.
        return browser->call({{"op", "waitFor"}, {"selector", "#pair-status"}, {"states", states},
                              {"timeout", timeout.count()}},
                             timeout + 10s);
    }

    // The Mac IDs in the app's computer list; a missing list gives none.
    std::vector<std::string> pairedMacs() {
        std::vector<std::string> macs;
        const auto listed = browser->call({{"op", "computers"}});
        EXPECT_TRUE(succeeded(listed)) << error(listed);
        for (const auto& item : listed.value("items", json::array())) macs.push_back(item.value("mac", ""));
        return macs;
    }

    void screenshot(const std::string& name) {
        const auto path = artifacts / ("web-" + name + ".png");
        const auto taken = browser->call({{"op", "screenshot"}, {"path", path.string()}});
        EXPECT_TRUE(succeeded(taken)) << error(taken);
    }

    // Pairs a fresh profile by a pasted link, confirmed on the agent; the computer's Mac ID.
    // Stops at the first failure.
    std::string pairBrowser(const std::string& device) {
        // An ASSERT in a helper only leaves the helper, so HasFailure is checked after each one to
        // stop here.
        openApp(device);
        if (HasFailure()) return {};
        setPhoneName();
        if (HasFailure()) return {};
        const std::string link = openPairing();
        if (link.empty()) {
            ADD_FAILURE() << "the agent showed no pairing link";
            return {};
        }
        // Counted after the link was shown and before pasting, so only this pairing's alert
        // counts.
        const auto from = agent->process.lineCount(Stream::out);
        pasteLink(link);
        if (HasFailure()) return {};
        const std::string askedAbout = answerConfirmation(allowButton, from);
        if (askedAbout.empty()) {
            ADD_FAILURE() << "the agent asked for no confirmation";
            return {};
        }
        EXPECT_EQ(askedAbout, phoneName);
        const auto status = waitPairStatus({"paired", "failed"});
        EXPECT_EQ(status.value("state", ""), "paired") << status.dump();
        // The computer's Mac ID is derived from the link's k item; empty when idOfKey gives none.
        return idOfKey(linkItem(link, "k")).value_or("");
    }

    // Starts a session with the paired computer and waits for moving pictures.
    json connect(const std::string& mac) {
        // Clicks the connect button in the row for this Mac ID.
        auto done = browser->call(
            {{"op", "click"}, {"selector", "#computers li[data-mac=\"" + mac + "\"] button.connect"}});
        EXPECT_TRUE(succeeded(done)) << error(done);
        // The driver waits 60 s for the connected state and 30 s for video, and the outer waits
        // are 10 s longer. The waitVideo answer is returned for the caller's size checks.
        done = browser->call({{"op", "waitFor"}, {"selector", "#session"}, {"states", {"connected"}}, {"timeout", 60000}},
                             70s);
        EXPECT_TRUE(succeeded(done)) << error(done);
        done = browser->call({{"op", "waitVideo"}, {"timeout", 30000}}, 40s);
        EXPECT_TRUE(succeeded(done)) << error(done);
        return done;
    }

    // The size of the X screen the agent captures.
    double screenWidth() const { return DisplayWidth(probe.display, DefaultScreen(probe.display)); }
    double screenHeight() const { return DisplayHeight(probe.display, DefaultScreen(probe.display)); }

    // A focused test window over the whole screen, to record clicks, scrolling and typing.
    Window openScreenWindow() {
        std::string why;
        // why receives the reason when no window could be opened.
        const Window window = openFocusedWindow(probe, why);
        EXPECT_NE(window, 0u) << why;
        if (!window) return 0;
        // Covers the whole screen so every injected click and key lands in it.
        XMoveResizeWindow(probe.display, window, 0, 0, static_cast<unsigned>(screenWidth()),
                          static_cast<unsigned>(screenHeight()));
        XSync(probe.display, False);
        probe.roundTripWithWindowManager();
        return window;
    }

    // The first press the window recorded from `from` on, in root coordinates.
    std::optional<std::pair<int, int>> pressAt(Window window, std::size_t from, unsigned button = 1) {
        // Waits for a press of that button at or after index from, clamped to the record's size;
        // the window coordinates are turned into root ones by adding the window's origin.
        auto& record = probe.windows[window];
        const bool seen = probe.waitFor(
            [&] {
                return std::any_of(record.buttons.begin() + static_cast<long>(std::min(from, record.buttons.size())),
                                   record.buttons.end(),
                                   [&](const Testing::ButtonSeen& b) { return b.press && b.button == button; });
            },
            stepTimeout);
        if (!seen) return std::nullopt;
        const auto [originX, originY] = probe.origin(window);
        for (std::size_t i = from; i < record.buttons.size(); ++i) {
            const auto& b = record.buttons[i];
            if (b.press && b.button == button) return std::pair{originX + b.x, originY + b.y};
        }
        return std::nullopt;
    }

    // Typed into the app and expected back in the agent's confirmation alert.
    const std::string phoneName = "Kovra Web Test";
    // The agent's home for this test.
    TempHome home;
    std::unique_ptr<Rendezvous> server;
    std::string appUrl;
    std::unique_ptr<Agent> agent;
    std::unique_ptr<Browser> browser;
    // Records the test windows' presses, text and keys, and reads the pointer.
    Testing::X11Probe probe;
};

// MARK: Pairing

TEST_F(WebViewerE2E, PairingConfirmedOnTheComputerStoresIt) {
    // Both ways to hand the link to the app, run one after the other in the same fixture.
    enum class Way { fragment, pasted };
    const struct {
        Way way;
        const char* name;
    } cases[] = {{Way::pasted, "pasted link"}, {Way::fragment, "#pair= address"}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string link = openPairing();
        ASSERT_FALSE(link.empty()) << agent->process.transcript();
        // The computer's Mac ID comes from the link's k item and its name from n.
        const std::string mac = idOfKey(linkItem(link, "k")).value_or("");
        const std::string computerName = linkItem(link, "n");
        ASSERT_FALSE(mac.empty()) << link;

        // Counted before the app sees the link, so the agent's alert for this attempt is found.
        const auto from = agent->process.lineCount(Stream::out);
        if (c.way == Way::pasted) {
            openApp("phone");
            setPhoneName();
            pasteLink(link);
        } else {
            // The whole link, percent-encoded, rides in the address fragment; no phone name is
            // typed in this case.
            openApp("phone", "#pair=" + percentEncoded(link));
        }
        // Helpers assert internally, so a fatal failure there is checked here.
        if (HasFatalFailure()) return;

        // The phone waits while the computer asks its user.
        const auto waiting = waitPairStatus({"confirm", "failed", "paired"});
        // Listing failed and paired too makes the wait end at once if the app skipped the confirm
        // state.
        ASSERT_EQ(waiting.value("state", ""), "confirm") << waiting.dump();
        EXPECT_FALSE(waiting.value("text", "").empty());
        if (c.way == Way::pasted) screenshot("pairing-confirm");

        const std::string askedAbout = answerConfirmation(allowButton, from);
        ASSERT_FALSE(askedAbout.empty()) << "the agent asked for no confirmation\n" << agent->process.transcript();
        // The name is only known when it was typed in, that is in the pasted case.
        if (c.way == Way::pasted) {
            EXPECT_EQ(askedAbout, phoneName);
        }

        const auto paired = waitPairStatus({"paired", "failed"});
        EXPECT_EQ(paired.value("state", ""), "paired") << paired.dump();
        // Exactly one computer: openApp starts each case with a fresh profile.
        EXPECT_EQ(pairedMacs(), std::vector<std::string>{mac});
        const auto listed = browser->call({{"op", "computers"}});
        ASSERT_TRUE(succeeded(listed));
        ASSERT_EQ(listed["items"].size(), 1u);
        // The list entry's text must contain the computer's name from the link.
        EXPECT_NE(listed["items"][0].value("text", "").find(computerName), std::string::npos)
            << "the list does not name the computer " << computerName << ": " << listed.dump();

        if (c.way == Way::fragment) {
            // The secret leaves the address bar once read.
            const auto address = browser->call({{"op", "url"}});
            EXPECT_EQ(address.value("url", "").find("#pair="), std::string::npos) << address.dump();
        }
        // Kept across a reload of the page.
        ASSERT_TRUE(succeeded(browser->call({{"op", "reload"}})));
        // After reloading, the list must show the same single computer.
        ASSERT_TRUE(succeeded(browser->call({{"op", "waitFor"}, {"selector", "#computers"}})));
        EXPECT_EQ(pairedMacs(), std::vector<std::string>{mac});
        if (c.way == Way::pasted) screenshot("home");
    }
}

TEST_F(WebViewerE2E, RefusedOrClosedPairingSaysSoAndStoresNothing) {
    // Both ways a pairing can end without a computer being stored.
    enum class Ending { refused, windowClosed };
    const struct {
        Ending ending;
        const char* name;
    } cases[] = {{Ending::refused, "refused on the computer"}, {Ending::windowClosed, "pairing window closed"}};

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        openApp("phone");
        setPhoneName();
        if (HasFatalFailure()) return;
        const std::string link = openPairing();
        ASSERT_FALSE(link.empty()) << agent->process.transcript();
        const auto from = agent->process.lineCount(Stream::out);
        if (c.ending == Ending::windowClosed) {
            // Closed on the computer before the phone asks: the server answers for it.
            const auto serverFrom = server->process.lineCount(Stream::err);
            // Writing 0 closes the pairing window on the agent's menu; the server's log line
            // confirms it before the link is pasted.
            agent->process.write("0\n");
            ASSERT_TRUE(server->process.waitForLine(Stream::err, "pairing closed for", stepTimeout, serverFrom))
                << server->process.transcript();
            pasteLink(link);
        } else {
            pasteLink(link);
            ASSERT_EQ(waitPairStatus({"confirm", "failed", "paired"}).value("state", ""), "confirm");
            // Refuses with the button of that title and checks that the alert named this phone.
            ASSERT_EQ(answerConfirmation("Reddet", from), phoneName) << agent->process.transcript();
        }
        const auto failed = waitPairStatus({"failed", "paired"});
        // Listing paired too ends the wait early if the app paired anyway.
        EXPECT_EQ(failed.value("state", ""), "failed") << failed.dump();
        EXPECT_FALSE(failed.value("text", "").empty()) << "the failure is not explained";
        if (c.ending == Ending::refused) screenshot("pairing-failed");

        // No computer may be listed, before or after a reload.
        EXPECT_EQ(pairedMacs(), std::vector<std::string>{});
        ASSERT_TRUE(succeeded(browser->call({{"op", "reload"}})));
        ASSERT_TRUE(succeeded(browser->call({{"op", "waitFor"}, {"selector", "#computers"}})));
        EXPECT_EQ(pairedMacs(), std::vector<std::string>{}) << "a computer was stored";
    }
}

// MARK: Screen and mouse

TEST_F(WebViewerE2E, TheScreenShowsAndTheMouseClicksWhereItPoints) {
    ASSERT_NE(probe.display, nullptr);
    const std::string mac = pairBrowser("desktop");
    if (HasFailure()) return;
    ASSERT_FALSE(mac.empty());
    // The X screen size in pixels, the reference for every conversion below.
    const double width = screenWidth(), height = screenHeight();
    // The window that records the clicks, under everything that follows.
    const Window window = openScreenWindow();
    ASSERT_NE(window, 0u);

    // A coloured rectangle off the centre of the desktop, there before the session starts.
    const Rgb colour{230, 20, 200};
    // Top-left corner at 60 % across and 20 % down: on 1920 × 1080 that is 1152, 216.
    const int left = static_cast<int>(width * 0.6), top = static_cast<int>(height * 0.2);
    const int rectangleWidth = 240, rectangleHeight = 160;
    // Painted before connecting, so the first frames already show it.
    const Window rectangle = paintRectangle(probe, left, top, rectangleWidth, rectangleHeight, colour);

    const auto playing = connect(mac);
    if (HasFailure()) return;
    // The agent's capture size of this screen.
    const auto [captureWidth, captureHeight] =
        captureSize(static_cast<int>(width), static_cast<int>(height), ScreenCapturer::maxWidth);
    // The video must have the size captureSize gives for this screen with the capturer's maximum
    // width.
    EXPECT_EQ(playing.value("videoWidth", 0), captureWidth) << playing.dump();
    EXPECT_EQ(playing.value("videoHeight", 0), captureHeight) << playing.dump();

    {
        SCOPED_TRACE("colour at its place");
        const struct {
            double x, y;  // X screen pixels
            bool inside;
        } points[] = {
            {left + rectangleWidth / 2.0, top + rectangleHeight / 2.0, true},
            {left + 24.0, top + 24.0, true},
            {left + rectangleWidth - 24.0, top + rectangleHeight - 24.0, true},
            {left - 24.0, top + rectangleHeight / 2.0, false},
            {left + rectangleWidth / 2.0, top + rectangleHeight + 24.0, false},
        };
        // Three points lie inside (the centre and 24 px in from two corners) and two 24 px
        // outside, left of and below it; each must show the colour exactly when it is inside.
        for (const auto& point : points) {
            // Aims at the pixel's centre as a fraction: the rectangle's centre on 1920 × 1080, x =
            // 1272, gives 1272.5 / 1920 ≈ 0.663.
            const auto shot = browser->call({{"op", "pixel"}, {"fx", fractionAt(point.x, width)}, {"fy", fractionAt(point.y, height)}});
            ASSERT_TRUE(succeeded(shot)) << error(shot);
            gsize size = 0;
            // The driver sends the shot as base64 PNG; decodePng gives its centre pixel.
            guchar* bytes = g_base64_decode(shot.value("png", "").c_str(), &size);
            const auto png = decodePng(std::string(reinterpret_cast<const char*>(bytes), size));
            g_free(bytes);
            ASSERT_TRUE(png) << "the screenshot is no PNG";
            EXPECT_EQ(near(colour, png->centre), point.inside)
                << "X point " << point.x << "," << point.y << " shows " << describe(png->centre) << " at page point "
                << shot.value("x", 0.0) << "," << shot.value("y", 0.0);
        }
    }
    // Removed before clicking so the override-redirect window does not take clicks meant for the
    // test window below it.
    XDestroyWindow(probe.display, rectangle);
    XSync(probe.display, False);
    // Clicks at fractions of the picture, first as it fits the page, then zoomed about an
    // off-centre point (the picture grows and moves) and panned with the middle button.
    const struct {
        bool zoomed;
        double fx, fy;
    } clicks[] = {{false, 0.25, 0.75}, {false, 0.75, 0.25}, {true, 0.25, 0.75}, {true, 0.45, 0.55}};
    // Zoom and pan happen once, before the first zoomed click; the later zoomed click reuses that
    // view.
    bool zoomed = false;
    for (const auto& click : clicks) {
        SCOPED_TRACE(std::string(click.zoomed ? "zoomed " : "") + std::to_string(click.fx) + "," +
                     std::to_string(click.fy));
        if (click.zoomed && !zoomed) {
            zoomed = true;
            const double fx = 0.35, fy = 0.65;
            // Two wheel steps of −75 at fraction 0.35, 0.65; the picture must grow by more than
            // 1.3 times in width.
            const auto zoom = browser->call({{"op", "zoom"}, {"fx", fx}, {"fy", fy}, {"deltaY", -75}, {"steps", 2}});
            ASSERT_TRUE(succeeded(zoom)) << error(zoom);
            EXPECT_GT(zoom["after"].value("width", 0.0), 1.3 * zoom["before"].value("width", 0.0)) << zoom.dump();
            // The picture point under the wheel stays under it.
            EXPECT_NEAR(zoom["under"].value("fx", 0.0), fx, 0.01) << zoom.dump();
            EXPECT_NEAR(zoom["under"].value("fy", 0.0), fy, 0.01) << zoom.dump();
            // A middle-button drag pans the zoomed picture with the pointer.
            const auto pan = browser->call({{"op", "pan"}, {"fx", 0.5}, {"fy", 0.5}, {"dx", 60}, {"dy", 0}});
            ASSERT_TRUE(succeeded(pan)) << error(pan);
            // The picture's left edge must move 60 px with the pointer, within 1, and its top must
            // stay put.
            EXPECT_NEAR(pan["after"].value("left", 0.0) - pan["before"].value("left", 0.0), 60, 1) << pan.dump();
            EXPECT_NEAR(pan["after"].value("top", 0.0), pan["before"].value("top", 0.0), 1) << pan.dump();
        }
        // Presses already recorded are skipped.
        const std::size_t from = probe.windows[window].buttons.size();
        const auto clicked = browser->call({{"op", "mouseClick"}, {"fx", click.fx}, {"fy", click.fy}});
        ASSERT_TRUE(succeeded(clicked)) << error(clicked);
        const auto landed = pressAt(window, from);
        ASSERT_TRUE(landed) << "no click reached the test window; aimed at page point " << clicked.dump();
        // Fraction 0.25 on a 1920-pixel screen must land at 479.5 ± 2.
        EXPECT_NEAR(landed->first, pixelAt(click.fx, width), clickTolerance);
        EXPECT_NEAR(landed->second, pixelAt(click.fy, height), clickTolerance);
    }
}

// MARK: Phone

TEST_F(WebViewerE2E, PhoneTrackpadGesturesAndTyping) {
    ASSERT_NE(probe.display, nullptr);
    const std::string mac = pairBrowser("phone");
    if (HasFailure()) return;
    const Window window = openScreenWindow();
    ASSERT_NE(window, 0u);
    connect(mac);
    if (HasFailure()) return;
    const double width = screenWidth(), height = screenHeight();
    // Presses, text and keys the test window recorded.
    auto& record = probe.windows[window];

    // Touch input starts in trackpad mode, where one finger moves the pointer and a tap clicks
    // where the pointer is.
    const auto mode = browser->call({{"op", "element"}, {"selector", "#mode"}});
    ASSERT_TRUE(succeeded(mode)) << error(mode);
    EXPECT_EQ(mode.value("mode", ""), "trackpad") << "touch starts in trackpad mode";
    const auto stage = browser->call({{"op", "element"}, {"selector", "#stage"}});
    ASSERT_TRUE(succeeded(stage) && stage.contains("box")) << stage.dump();
    // Centre of the stage element in page pixels; every touch below is placed relative to it.
    const double centreX = stage["box"].value("left", 0.0) + stage["box"].value("width", 0.0) / 2;
    const double centreY = stage["box"].value("top", 0.0) + stage["box"].value("height", 0.0) / 2;

    // Where the drawn pointer's tip is on the X screen, once it agrees with the real pointer.
    const auto drawnPointerSettles = [&]() -> std::optional<std::pair<double, double>> {
        // Polls the drawn cursor until its tip is within 2 px of the real pointer and returns its
        // last reading; unset only if it was never visible with a position, so callers still
        // compare it after a timeout.
        std::optional<std::pair<double, double>> drawn;
        probe.waitFor(
            [&] {
                const auto cursor = browser->call({{"op", "localCursor"}});
                if (!succeeded(cursor) || !cursor.value("visible", false) || !cursor.contains("fx")) return false;
                drawn = std::pair{pixelAt(cursor.value("fx", 0.0), width), pixelAt(cursor.value("fy", 0.0), height)};
                const auto [x, y] = probe.pointer();
                return std::abs(drawn->first - x) <= clickTolerance && std::abs(drawn->second - y) <= clickTolerance;
            },
            stepTimeout);
        return drawn;
    };

    // One finger moves the pointer and a tap clicks where it is drawn: first with the picture
    // fitted to the page, then zoomed in and moved by a pinch whose fingers also travel.
    for (const bool zoomed : {false, true}) {
        SCOPED_TRACE(zoomed ? "zoomed" : "fitted");
        if (zoomed) {
            const auto before = browser->call({{"op", "video"}});
            // Fingers start 80 px apart and end 230 px apart, their midpoint moving 20 px right
            // and 10 down; the picture must more than double in width.
            const auto pinched = browser->call({{"op", "touchDrag"},
                                                {"fingers", {{centreX - 40, centreY}, {centreX + 40, centreY}}},
                                                {"to", {{centreX - 95, centreY + 10}, {centreX + 135, centreY + 10}}}});
            ASSERT_TRUE(succeeded(pinched)) << error(pinched);
            const auto after = browser->call({{"op", "video"}});
            ASSERT_TRUE(before.contains("picture") && after.contains("picture")) << after.dump();
            EXPECT_GT(after["picture"].value("width", 0.0), 2 * before["picture"].value("width", 0.0))
                << "the pinch did not zoom: " << before["picture"].dump() << " → " << after["picture"].dump();
        }
        // Pointer position before the drag, in root coordinates.
        const auto start = probe.pointer();
        // One finger 60 px left of centre moves 80 px right and 50 down; the pointer must move
        // right and down with it.
        const auto dragged = browser->call(
            {{"op", "touchDrag"}, {"fingers", {{centreX - 60, centreY}}}, {"dx", 80}, {"dy", 50}});
        ASSERT_TRUE(succeeded(dragged)) << error(dragged);
        ASSERT_TRUE(probe.waitFor([&] { return probe.pointer() != start; }, stepTimeout)) << "the pointer did not move";
        const auto drawn = drawnPointerSettles();
        ASSERT_TRUE(drawn) << "no pointer drawn";
        const auto [x, y] = probe.pointer();
        EXPECT_GT(x, start.first) << "a drag to the right moved the pointer left";
        EXPECT_GT(y, start.second) << "a drag down moved the pointer up";
        ASSERT_NEAR(drawn->first, x, clickTolerance) << "the drawn pointer is not where the pointer is";
        ASSERT_NEAR(drawn->second, y, clickTolerance);

        const std::size_t from = record.buttons.size();
        // The tap lands away from the pointer, and the click must still come where the pointer is
        // drawn, not where the finger touched.
        ASSERT_TRUE(succeeded(browser->call({{"op", "touchTap"}, {"x", centreX + 40}, {"y", centreY + 30}})));
        const auto landed = pressAt(window, from);
        ASSERT_TRUE(landed) << "the tap clicked nothing";
        EXPECT_NEAR(landed->first, drawn->first, clickTolerance);
        EXPECT_NEAR(landed->second, drawn->second, clickTolerance);
    }

    {
        SCOPED_TRACE("two fingers drag up: the content follows them, scrolling down");
        const std::size_t from = record.buttons.size();
        // Two fingers 80 px apart move 160 px up together.
        const auto dragged = browser->call({{"op", "touchDrag"},
                                            {"fingers", {{centreX - 40, centreY + 80}, {centreX + 40, centreY + 80}}},
                                            {"dx", 0},
                                            {"dy", -160}});
        ASSERT_TRUE(succeeded(dragged)) << error(dragged);
        // Wheel clicks are buttons 4 to 7; the tap's release may still come in between.
        const auto wheelPresses = [&] {
            std::vector<unsigned> buttons;
            for (std::size_t i = from; i < record.buttons.size(); ++i) {
                const auto& b = record.buttons[i];
                if (b.press && b.button >= 4 && b.button <= 7) buttons.push_back(b.button);
            }
            return buttons;
        };
        ASSERT_TRUE(probe.waitFor([&] { return !wheelPresses().empty(); }, stepTimeout)) << "no wheel clicks";
        // Every wheel press must be button 5, which X uses for scrolling down.
        for (const unsigned button : wheelPresses()) EXPECT_EQ(button, 5u);
    }

    {
        SCOPED_TRACE("typing");
        // Opens the on-screen keyboard field, which must then have focus.
        auto opened = browser->call({{"op", "click"}, {"selector", "#keyboard"}});
        ASSERT_TRUE(succeeded(opened)) << error(opened);
        const auto field = browser->call({{"op", "element"}, {"selector", "#keyboard-input"}});
        ASSERT_TRUE(field.value("focused", false)) << "the keyboard field has no focus: " << field.dump();
        screenshot("session-keyboard");

        // Committed as an input method commits a word.
        const std::string text = "Merhaba ğüşıöç İ 😀";
        // Cleared so only this text is compared.
        record.text.clear();
        ASSERT_TRUE(succeeded(browser->call({{"op", "insertText"}, {"text", text}})));
        // Waits until the recorded text is at least as long as the sent string, then compares the
        // whole of it.
        probe.waitFor([&] { return record.text.size() >= text.size(); }, stepTimeout);
        EXPECT_EQ(record.text, text);

        const struct {
            const char* keys;
            KeySym base;
        } shortcuts[] = {{"Control+a", XK_a}, {"Control+c", XK_c}};
        for (const auto& shortcut : shortcuts) {
            SCOPED_TRACE(shortcut.keys);
            // A shortcut counts when a key with that base keysym arrives with Control held.
            record.keys.clear();
            ASSERT_TRUE(succeeded(browser->call({{"op", "press"}, {"keys", shortcut.keys}})));
            EXPECT_TRUE(probe.waitFor(
                [&] {
                    return std::any_of(record.keys.begin(), record.keys.end(), [&](const Testing::KeySeen& key) {
                        return key.base == shortcut.base && (key.state & ControlMask);
                    });
                },
                stepTimeout))
                << record.keys.size() << " keys seen, none with Control";
        }
        // The text is unchanged, so neither shortcut typed a character.
        EXPECT_EQ(record.text, text) << "a shortcut typed text";
    }
}

// MARK: Signaling

TEST_F(WebViewerE2E, AnOfferWithAWrongSignatureIsRefused) {
    const std::string mac = pairBrowser("phone");
    if (HasFailure()) return;
    // The same profile, a new page whose offers arrive with a changed signature.
    const auto opened = browser->call({{"op", "open"},
                                       {"url", appUrl},
                                       {"device", "phone"},
                                       {"keepProfile", true},
                                       {"tamperOfferSignature", true}});
    ASSERT_TRUE(succeeded(opened)) << error(opened);
    // The agent's standard error is counted before clicking, so only this attempt's log line
    // matches.
    const auto from = agent->process.lineCount(Stream::err);
    const auto clicked = browser->call(
        {{"op", "click"}, {"selector", "#computers li[data-mac=\"" + mac + "\"] button.connect"}});
    ASSERT_TRUE(succeeded(clicked)) << error(clicked);

    ASSERT_TRUE(agent->process.waitForLine(Stream::err, "viewer left: bad_signature", 60s, from))
        << "the agent was not told bad_signature";
    // The driver's list of tampered sessions must be non-empty, so the refusal came from the
    // changed signature.
    EXPECT_FALSE(browser->call({{"op", "tampered"}})["sessions"].empty()) << "no offer went through the forgery";
    // The session ends there, with the reason in words; no picture was shown.
    const auto session =
        browser->call({{"op", "waitFor"}, {"selector", "#session"}, {"states", {"ended", "connected"}}});
    // Waiting on both states, so a connection that went through fails the check instead of timing
    // out.
    EXPECT_EQ(session.value("state", ""), "ended") << session.dump();
    const auto status = browser->call({{"op", "element"}, {"selector", "#session-status"}});
    EXPECT_FALSE(status.value("text", "").empty()) << "the user is not told: " << status.dump();
    const auto video = browser->call({{"op", "video"}});
    // No frame was decoded and the video has no size.
    EXPECT_EQ(video.value("framesDecoded", -1), 0) << video.dump();
    EXPECT_EQ(video.value("videoWidth", -1), 0) << video.dump();
}

TEST_F(WebViewerE2E, TheAppRejoinsAfterTheServerRestarts) {
    const std::string mac = pairBrowser("phone");
    if (HasFailure()) return;
    connect(mac);
    if (HasFailure()) return;

    // Kept so the new server listens at the same address the app uses.
    const std::string listen = server->listen;
    // Destroying the server ends it before the new one starts on that address.
    server.reset();
    server = std::make_unique<Rendezvous>(listen);
    ASSERT_FALSE(server->url.empty()) << "the server did not start again on " << listen;

    // The app signs in again and joins the computer by itself.
    ASSERT_TRUE(server->process.waitForLine(Stream::err, " joined ", 90s))
        << "the app did not join again\n" << server->process.transcript();
    // The session must then reach connected and show video again, with the same limits as connect.
    const auto state = browser->call(
        {{"op", "waitFor"}, {"selector", "#session"}, {"states", {"connected"}}, {"timeout", 60000}}, 70s);
    EXPECT_TRUE(succeeded(state)) << error(state);
    const auto playing = browser->call({{"op", "waitVideo"}, {"timeout", 30000}}, 40s);
    EXPECT_TRUE(succeeded(playing)) << error(playing);
}

}  // namespace
}  // namespace Kovra::E2e
