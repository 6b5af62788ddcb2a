/*
 * Integration tests that drive the X11 pasteboard and ClipboardBridge on a live X display. Real
 * xclip processes and FakeSelectionOwner instances play the other applications. The fixture opens
 * a pasteboard and bridge on one GlibMainQueue and records each text the bridge forwards through
 * onMacCopy in sent. Tests pump that queue with pumpUntil until a condition holds or 20 seconds
 * pass. Child processes are wrapped in Child so they are killed and reaped, and tests are skipped
 * when DISPLAY is unset.
 */
#include "FakeSelectionOwner.h"
#include "clipboard/ClipboardBridge.h"
#include "clipboard/linux/X11Pasteboard.h"
#include "RemoteAgentCore/Log.h"
#include "platform/linux/GlibMainQueue.h"

#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace Kovra {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using namespace std::chrono_literals;

// Bound for every pumpUntil wait; the fixture's 15 s read bound stays below it, so a slow read
// fails inside the pasteboard before the wait gives up.
constexpr auto deadline = 20s;

// About 200 KB, and only 18,200 characters: large enough for INCR, small enough to be shared.
std::string largeText() {
    std::string text;
    // Each repetition is 11 UTF-8 bytes (4 + 3 + 4), so the text is 200,200 bytes.
    for (int i = 0; i < 18200; ++i) text += "👩‍💻";
    return text;
}

struct Named {
    const char* name;
    std::string text;
};

// Covers accented and dotted Latin letters, joined and modified emoji with a trailing newline, and
// one text large enough for incremental transfer.
std::vector<Named> sampleTexts() {
    return {
        {"Turkish", "Çığ düşer mi? İĞNE, ığdır, şüphe, ÖZGÜR: ç ğ ı İ ö ş ü"},
        {"emoji", "Aile 👨‍👩‍👧‍👦 bayrak 🇹🇷 el 👋🏽 kalp ❤️\n"},
        {"200 KB", largeText()},
    };
}

// A child process this test started; killed by its own id if still running at the end.
class Child {
public:
    explicit Child(GSubprocess* process) : process_(process) {}
    ~Child() {
        // A Child may hold no process; only a real one is killed, reaped and released.
        if (!process_) return;
        g_subprocess_force_exit(process_);
        g_subprocess_wait(process_, nullptr, nullptr);
        g_object_unref(process_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    GSubprocess* get() const { return process_; }

private:
    GSubprocess* process_;
};

class X11ClipboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and the test body is then not run.
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (run inside scripts/with-test-desktop)";
        // A loaded test machine may answer slowly (a 200 KB text in 4 KB pieces takes many round
        // trips); the stalled-owner test covers the short bound.
        board = openX11Pasteboard(queue, X11PasteboardOptions{.readTimeout = 15000ms});
        ASSERT_TRUE(board);
        bridge = ClipboardBridge::create(board, queue);
        bridge->onMacCopy = [this](const std::string& text) { sent.push_back(text); };
    }

    // Returns false if the deadline passes first; queued work runs meanwhile, so the pasteboard
    // keeps serving requests from child processes.
    bool pumpUntil(const std::function<bool()>& done) { return queue.runUntil(done, deadline); }

    // Another application copies: xclip owns the clipboard until someone else takes it.
    void copyWithXclip(const std::string& text) {
        // The child is kept in copiers, so xclip keeps owning the clipboard until another owner
        // replaces it or the test ends.
        GError* error = nullptr;
        GSubprocess* process = g_subprocess_new(
            static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_SILENCE |
                                          G_SUBPROCESS_FLAGS_STDERR_SILENCE),
            &error, "xclip", "-selection", "clipboard", "-i", "-quiet", nullptr);
        ASSERT_TRUE(process) << error->message;
        copiers.push_back(std::make_unique<Child>(process));
        GOutputStream* input = g_subprocess_get_stdin_pipe(process);
        ASSERT_TRUE(g_output_stream_write_all(input, text.data(), text.size(), nullptr, nullptr, &error));
        // The text is complete only once stdin is closed; an assertion failure here returns before
        // that.
        ASSERT_TRUE(g_output_stream_close(input, nullptr, &error));
    }

    // Another application pastes; the main loop keeps running (and serving) meanwhile.
    std::string pasteWithXclip(const char* target = nullptr) {
        // Without a target, xclip asks for its default one.
        std::vector<const char*> argv{"xclip", "-selection", "clipboard", "-o"};
        if (target) {
            argv.push_back("-t");
            argv.push_back(target);
        }
        argv.push_back(nullptr);
        GError* error = nullptr;
        GSubprocess* process = g_subprocess_newv(
            argv.data(), static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
            &error);
        EXPECT_TRUE(process);
        if (!process) return {};
        // Killed and reaped when this function returns, on every path.
        Child child(process);
        struct Result {
            bool done = false;
            std::string out;
        };
        auto* result = new Result;  // outlives a failed wait: the callback may still come
        g_subprocess_communicate_async(
            process, nullptr, nullptr,
            [](GObject* source, GAsyncResult* async, gpointer data) {
                auto* result = static_cast<Result*>(data);
                GBytes* out = nullptr;
                // Output is kept only on success with bytes, but done is set either way, so the
                // wait always ends once the callback runs.
                if (g_subprocess_communicate_finish(G_SUBPROCESS(source), async, &out, nullptr, nullptr) && out) {
                    gsize size = 0;
                    const auto* bytes = static_cast<const char*>(g_bytes_get_data(out, &size));
                    result->out.assign(bytes, size);
                }
                if (out) g_bytes_unref(out);
                result->done = true;
            },
            result);
        EXPECT_TRUE(pumpUntil([&] { return result->done; })) << "xclip -o did not finish";
        // On a timeout result stays allocated for the late callback, and an empty string is
        // returned.
        if (!result->done) return {};
        std::string out = std::move(result->out);
        delete result;
        return out;
    }

    // Lets the bridge take every change the pasteboard has seen so far.
    void pollAllChanges() {
        // Done once the bridge has taken the pasteboard's current change count.
        ASSERT_TRUE(pumpUntil([&] { return bridge->lastChangeCount() == board->changeCount(); }));
    }

    GlibMainQueue queue;
    std::shared_ptr<Pasteboard> board;
    std::shared_ptr<ClipboardBridge> bridge;
    std::vector<std::string> sent;
    std::vector<std::unique_ptr<Child>> copiers;
};

TEST_F(X11ClipboardTest, CopiesInOtherApplicationsReachThePhone) {
    const auto before = board->changeCount();
    copyWithXclip("copied before mirroring started");
    // The first copy must land before mirroring is enabled; it is not expected in sent.
    ASSERT_TRUE(pumpUntil([&] { return board->changeCount() > before; }));
    bridge->setEnabled(true);

    std::vector<std::string> expected;
    for (const auto& sample : sampleTexts()) {
        SCOPED_TRACE(sample.name);
        copyWithXclip(sample.text);
        expected.push_back(sample.text);
        // Waiting for exactly one more text per sample checks that each copy is forwarded once and
        // in order.
        ASSERT_TRUE(pumpUntil([&] { return sent.size() == expected.size(); }));
        // EXPECT_TRUE instead of EXPECT_EQ keeps a 200 KB mismatch from being printed; only the
        // size is shown.
        EXPECT_TRUE(sent.back() == sample.text) << "got " << sent.back().size() << " bytes";
    }
    EXPECT_EQ(sent.size(), expected.size());
}

TEST_F(X11ClipboardTest, PhoneTextIsServedToOtherApplicationsAndNotEchoed) {
    bridge->setEnabled(true);
    for (const auto& sample : sampleTexts()) {
        SCOPED_TRACE(sample.name);
        bridge->write(sample.text);
        // The write's own change is counted before write() returns: nothing is left for a poll.
        EXPECT_EQ(bridge->lastChangeCount(), board->changeCount());
        // xclip pastes while the queue runs, so the pasteboard serves the text the bridge just
        // wrote.
        const std::string pasted = pasteWithXclip();
        EXPECT_TRUE(pasted == sample.text) << "got " << pasted.size() << " of " << sample.text.size() << " bytes";
        // Serving a paste must not count as a change, or the bridge would echo the phone's text
        // back.
        EXPECT_EQ(bridge->lastChangeCount(), board->changeCount());
    }
    EXPECT_THAT(sent, IsEmpty());

    // Once another application owns the clipboard again, its copies are forwarded as usual.
    copyWithXclip("and back from the computer");
    ASSERT_TRUE(pumpUntil([&] { return !sent.empty(); }));
    EXPECT_THAT(sent, ElementsAre("and back from the computer"));
}

TEST_F(X11ClipboardTest, PhoneTextIsOfferedInEveryTextForm) {
    bridge->write("Größe café ğ");
    // xclip prints one atom name per line, so each name is searched with its newline to avoid
    // prefix matches.
    std::string targets = pasteWithXclip("TARGETS");
    for (const char* target : {"TARGETS", "UTF8_STRING", "text/plain;charset=utf-8", "STRING"}) {
        EXPECT_NE(targets.find(std::string(target) + "\n"), std::string::npos) << target << " missing from " << targets;
    }
    EXPECT_EQ(pasteWithXclip("UTF8_STRING"), "Größe café ğ");
    EXPECT_EQ(pasteWithXclip("text/plain;charset=utf-8"), "Größe café ğ");
    // The expected bytes are F6, DF and E9 for the three accented letters, and '?' for ğ.
    EXPECT_EQ(pasteWithXclip("STRING"), "Gr\xF6\xDF" "e caf\xE9 ?");  // Latin-1; "ğ" has no place in it
}

TEST_F(X11ClipboardTest, LargePhoneTextIsServedToTwoApplicationsAtOnce) {
    const std::string text = largeText();
    bridge->write(text);
    // Each paste keeps its own output and flag; unique_ptr keeps the address the callback holds
    // fixed while the vector grows.
    struct Paste {
        Child child;
        bool done = false;
        std::string out;
    };
    std::vector<std::unique_ptr<Paste>> pastes;
    for (int i = 0; i < 2; ++i) {
        const char* argv[] = {"xclip", "-selection", "clipboard", "-o", nullptr};
        GSubprocess* process = g_subprocess_newv(
            argv, static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE),
            nullptr);
        ASSERT_TRUE(process);
        pastes.push_back(std::unique_ptr<Paste>(new Paste{Child(process)}));
        g_subprocess_communicate_async(
            process, nullptr, nullptr,
            [](GObject* source, GAsyncResult* async, gpointer data) {
                auto* paste = static_cast<Paste*>(data);
                GBytes* out = nullptr;
                if (g_subprocess_communicate_finish(G_SUBPROCESS(source), async, &out, nullptr, nullptr) && out) {
                    gsize size = 0;
                    const auto* bytes = static_cast<const char*>(g_bytes_get_data(out, &size));
                    paste->out.assign(bytes, size);
                }
                if (out) g_bytes_unref(out);
                paste->done = true;
            },
            pastes.back().get());
    }
    // Both pastes run on the same queue, so two transfers of the same large text proceed at once.
    ASSERT_TRUE(pumpUntil([&] { return pastes[0]->done && pastes[1]->done; }));
    EXPECT_TRUE(pastes[0]->out == text) << pastes[0]->out.size() << " bytes";
    EXPECT_TRUE(pastes[1]->out == text) << pastes[1]->out.size() << " bytes";
}

TEST_F(X11ClipboardTest, UnusualOwnersStillYieldTheirText) {
    struct Case {
        const char* name;
        FakeSelectionOwner::Options owner;
        std::string expected;
    };
    const std::string large = largeText();
    // The INCR case splits 200,200 bytes into 32,768-byte pieces. The STRING case expects Latin-1
    // to become UTF-8. In the ill-formed case the stray lead byte becomes U+FFFD. The last two
    // target lists hold non-atoms or unknown atoms, yet the text must still be read.
    std::vector<Case> cases{
        {"200 KB in INCR pieces", {.offers = {{"UTF8_STRING", large, ""}}, .incrementalChunk = 32768}, large},
        {"Latin-1 STRING only", {.offers = {{"STRING", "Gr\xF6\xDF" "e", ""}}}, "Größe"},
        {"text/plain;charset=utf-8 only", {.offers = {{"text/plain;charset=utf-8", "şeker", ""}}}, "şeker"},
        {"ill-formed UTF-8", {.offers = {{"UTF8_STRING", "ok\xC3(", ""}}}, "ok\uFFFD("},
        {"target list that is not atoms",
         {.offers = {{"UTF8_STRING", "no list", ""}}, .rawTargets = {0x7fffff01, 12345}, .rawTargetsType = "INTEGER"},
         "no list"},
        {"target list naming atoms that do not exist",
         {.offers = {{"UTF8_STRING", "odd list", ""}}, .extraTargets = {0x3ffffff1, 0x3ffffff2}},
         "odd list"},
    };
    bridge->setEnabled(true);
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared so that sent[0] is this case's text.
        sent.clear();
        // The previous case's owner was destroyed at the end of its iteration, so each new owner's
        // claim is a fresh change.
        FakeSelectionOwner owner(c.owner);
        ASSERT_TRUE(owner.owns());
        ASSERT_TRUE(pumpUntil([&] { return !sent.empty(); }));
        EXPECT_TRUE(sent[0] == c.expected) << "got " << sent[0].size() << " bytes";
    }
}

TEST_F(X11ClipboardTest, ConcealedCopyIsNotSent) {
    bridge->setEnabled(true);
    {
        FakeSelectionOwner manager({.offers = {{"UTF8_STRING", "hunter2", ""},
                                               {"x-kde-passwordManagerHint", "secret", "UTF8_STRING"}}});
        ASSERT_TRUE(manager.owns());
        pollAllChanges();
        // The hint's value "secret" marks the content as concealed.
        EXPECT_THAT(board->types(), Contains("org.nspasteboard.ConcealedType"));
        EXPECT_EQ(board->plainText(), "hunter2");  // readable, yet never sent
    }
    // This also takes the change from the manager leaving, which must not send anything either.
    pollAllChanges();
    EXPECT_THAT(sent, IsEmpty());

    // The same hint with another value is no secret.
    FakeSelectionOwner plain({.offers = {{"UTF8_STRING", "just text", ""},
                                         {"x-kde-passwordManagerHint", "public", "UTF8_STRING"}}});
    // Only the value "secret" conceals, so this owner's text is forwarded.
    ASSERT_TRUE(pumpUntil([&] { return !sent.empty(); }));
    EXPECT_THAT(sent, ElementsAre("just text"));
    EXPECT_THAT(board->types(), Not(Contains("org.nspasteboard.ConcealedType")));
}

TEST_F(X11ClipboardTest, OwnerQuittingIsAChange) {
    bridge->setEnabled(true);
    // The type is spelled out because make_unique cannot forward a braced initializer.
    auto owner = std::make_unique<FakeSelectionOwner>(FakeSelectionOwner::Options{.offers = {{"UTF8_STRING", "soon gone", ""}}});
    ASSERT_TRUE(pumpUntil([&] { return !sent.empty(); }));
    const auto count = board->changeCount();
    // Closing the owner's connection leaves the clipboard without an owner, which the pasteboard
    // must count as a change.
    owner->quit();
    ASSERT_TRUE(pumpUntil([&] { return board->changeCount() > count; }));
    pollAllChanges();
    // The owner leaving sent nothing: only the first text is in sent.
    EXPECT_THAT(sent, ElementsAre("soon gone"));
    EXPECT_THAT(board->types(), IsEmpty());
    EXPECT_EQ(board->plainText(), std::nullopt);

    // Our own text, too, is a change when another application's copy replaces it later.
    bridge->write("ours");
    copyWithXclip("theirs");
    // The bridge's own write is not forwarded, so sent reaches 2 only through xclip's copy.
    ASSERT_TRUE(pumpUntil([&] { return sent.size() == 2; }));
    EXPECT_EQ(sent.back(), "theirs");
}

TEST_F(X11ClipboardTest, StalledOwnerCostsOnlyTheReadBound) {
    // A second pasteboard on the same display with a 200 ms read bound; the fixture's one stays
    // open too.
    auto quick = openX11Pasteboard(queue, X11PasteboardOptions{.readTimeout = 200ms});
    ASSERT_TRUE(quick);
    auto quickBridge = ClipboardBridge::create(quick, queue);
    std::vector<std::string> quickSent;
    quickBridge->onMacCopy = [&](const std::string& text) { quickSent.push_back(text); };
    quickBridge->setEnabled(true);

    const auto count = quick->changeCount();
    FakeSelectionOwner stalled({.offers = {{"UTF8_STRING", "never handed over", ""}}, .stalled = true});
    // The stalled owner's claim is noticed although it never answers a request.
    ASSERT_TRUE(pumpUntil([&] { return quick->changeCount() > count; }));
    // The bridge finishing this change within the deadline shows the read ended at its 200 ms
    // bound.
    ASSERT_TRUE(pumpUntil([&] { return quickBridge->lastChangeCount() == quick->changeCount(); }));
    EXPECT_THAT(quickSent, IsEmpty());
    EXPECT_EQ(quick->plainText(), std::nullopt);

    // The stall costs nothing later: the next copy arrives.
    copyWithXclip("after the stall");
    ASSERT_TRUE(pumpUntil([&] { return !quickSent.empty(); }));
    EXPECT_THAT(quickSent, ElementsAre("after the stall"));
}

TEST_F(X11ClipboardTest, LostXServerLeavesAnEmptyPasteboardAndTheProcessRunning) {
    // A private X server that this test may end.
    GError* error = nullptr;
    // With -displayfd 1, Xvfb picks a display number and writes it to its stdout.
    GSubprocess* process = g_subprocess_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &error,
        "Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "64x64x24", nullptr);
    ASSERT_TRUE(process) << error->message;
    Child server(process);
    GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process));
    // Blocks until the number's line arrives.
    char* number = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr);  // ready when written
    g_object_unref(lines);
    ASSERT_TRUE(number);
    // For example, "5" becomes ":5".
    const std::string display = std::string(":") + number;
    g_free(number);

    auto doomed = openX11Pasteboard(queue, X11PasteboardOptions{.display = display});
    ASSERT_TRUE(doomed);
    auto doomedBridge = ClipboardBridge::create(doomed, queue);
    doomedBridge->setEnabled(true);
    doomedBridge->write("served until the server goes");
    EXPECT_EQ(doomed->plainText(), "served until the server goes");

    std::vector<std::string> logged;
    // The sink refers to the local logged, so it is restored before any assertion can return from
    // the test.
    auto previous = setLogSink([&](const std::string& line) { logged.push_back(line); });
    g_subprocess_force_exit(process);
    // Reaping first means the server is surely gone before the queue is pumped.
    ASSERT_TRUE(g_subprocess_wait(process, nullptr, nullptr));
    const bool noticed = pumpUntil([&] { return !logged.empty(); });
    setLogSink(previous);
    ASSERT_TRUE(noticed);
    EXPECT_THAT(logged, ElementsAre(::testing::EndsWith(" clipboard: connection to the X server lost\n")));

    // After the loss, the pasteboard is empty and inert: a write and a poll leave the change count
    // as it was.
    const auto count = doomed->changeCount();
    EXPECT_THAT(doomed->types(), IsEmpty());
    EXPECT_EQ(doomed->plainText(), std::nullopt);
    doomedBridge->write("nowhere to go");
    doomedBridge->poll();
    EXPECT_EQ(doomed->changeCount(), count);

    // The desktop's own clipboard is untouched by that.
    bridge->write("still here");
    EXPECT_EQ(pasteWithXclip(), "still here");
}

}  // namespace
}  // namespace Kovra
