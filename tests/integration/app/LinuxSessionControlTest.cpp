/*
 * Runs the production Linux viewer session on the test desktop. The session's signaling text goes
 * through RecordingSignalServer to an in-process RecordingViewer. Everything runs on one private
 * GLib main context that the test spins with GlibMainQueue::runUntil. TearDown closes and drops
 * the session and the viewer, and only then does the destructor release the queue and the context.
 * received picks the decoded control messages of one type out of what the viewer has seen.
 */
#include "RemoteAgentCore/Log.h"
#include "RemoteAgentCore/SignalMessage.h"
#include "app/linux/LinuxViewerSessions.h"
#include "input/linux/X11EventPoster.h"
#include "platform/linux/GlibMainQueue.h"
#include "tests/support/session/RecordingViewer.h"

#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>

using namespace Kovra;
using namespace Kovra::Testing;
using namespace std::chrono_literals;

namespace {

// The production session on the test desktop, answered by an in-process viewer through a
// pretend signaling server on the test's main loop.
struct LinuxSessionControl : ::testing::Test {
    GMainContext* context = g_main_context_new();
    std::unique_ptr<GlibMainQueue> queue = std::make_unique<GlibMainQueue>(context);
    std::unique_ptr<RecordingViewer> answerer;
    std::shared_ptr<ViewerSession> session;
    RecordingSignalServer server;
    std::vector<std::string> ended;

    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "runs on the test desktop (DISPLAY unset)";
    }
    void TearDown() override {
        if (session) session->close();
        session.reset();
        answerer.reset();
    }
    // The queue was built on this context, so it is destroyed before the context is unreferenced.
    ~LinuxSessionControl() override {
        queue.reset();
        g_main_context_unref(context);
    }

    // The phone's control messages of type `t`, decoded.
    std::vector<nlohmann::json> received(const std::string& t) const {
        std::vector<nlohmann::json> out;
        auto seen = answerer->seen();
        for (const auto& text : seen.texts["control"]) {
            // Parsing with exceptions off turns malformed text into a discarded value, which is
            // not an object and is skipped.
            auto message = nlohmann::json::parse(text, nullptr, false);
            if (message.is_object() && message.value("t", "") == t) out.push_back(std::move(message));
        }
        return out;
    }
};

TEST_F(LinuxSessionControl, StatusCarriesTheScreenSizeAndAMoveCommandMovesThePointer) {
    answerer = std::make_unique<RecordingViewer>(*queue, answersTo(session), /*decode=*/false);
    auto factory = makeLinuxViewerSessionFactory(*queue, {.stunHost = "", .loopbackOnly = true});
    session = factory({
        .send = [this](const std::string& text) { server.receive(text, answerer.get()); },
        .encodeOffer = [](const std::string& sdp) { return SignalMessage::offer(sdp); },
    });
    session->onEnded = [this](const std::string& reason) { ended.push_back(reason); };
    session->start();

    // Both a status and a cursor message must arrive within 40 s. On failure the message shows why
    // the session ended and which byes the server saw.
    ASSERT_TRUE(queue->runUntil([&] { return !received("status").empty() && !received("cursor").empty(); }, 40s))
        << "ended: " << ::testing::PrintToString(ended) << ", byes: " << ::testing::PrintToString(server.byes);
    const auto status = received("status").front();
    EXPECT_EQ(status.at("input"), true);
    EXPECT_EQ(status.at("screen"), nlohmann::json::array({1920, 1080}));

    X11EventPoster probe(*queue);
    ASSERT_TRUE(answerer->peer().sendControlText(R"({"t":"move","x":0.25,"y":0.75})"));
    const auto near = [](double value, double target) { return std::abs(value - target) <= 1.0; };
    const bool moved = queue->runUntil(
        [&] {
            const auto pointer = probe.pointerLocation();
            // Targets scale the fraction by the last pixel index of the 1920 × 1080 screen: 0.25 ×
            // 1919 = 479.75 and 0.75 × 1079 = 809.25, each allowed one pixel either way.
            return pointer && near(pointer->x, 0.25 * 1919) && near(pointer->y, 0.75 * 1079);
        },
        10s);
    const auto pointer = probe.pointerLocation();
    EXPECT_TRUE(moved) << (pointer ? std::to_string(pointer->x) + "," + std::to_string(pointer->y) : "no pointer");
    EXPECT_TRUE(server.byes.empty());
    EXPECT_TRUE(ended.empty());
}

}  // namespace
