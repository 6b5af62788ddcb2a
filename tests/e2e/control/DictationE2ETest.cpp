// Dictation end to end: kovra-viewer streams a WAV's samples to the real agent, whose
// dictation goes to stand-ins for the two local speech servers at their fixed loopback
// addresses; the cleaned text is typed into the focused test window.

#include <gtest/gtest.h>

#include "E2eControl.h"
#include "RemoteAgentCore/Unicode.h"
#include "FakeSpeechServers.h"

#include <csignal>
#include <fstream>
#include <string>

namespace Kovra::E2e {
namespace {

using nlohmann::json;

constexpr int whisperPort = 8178, generatePort = 11434;
constexpr auto messageTimeout = 60s;

TEST(DictationE2E, SpokenAudioIsTranscribedCleanedAndTyped) {
    if (!onTestDesktop()) GTEST_SKIP() << "needs the test desktop (scripts/with-test-desktop)";

    const std::string transcript = "merhaba bugün hava çok güzel ağaçlar yeşil istanbul ışıl ışıl gördüm";
    const std::string cleaned = "Merhaba, bugün hava çok güzel; ağaçlar yeşil, İstanbul ışıl ışıl gördüm.";
    Testing::FakeSpeechServers servers(whisperPort, generatePort, transcript, cleaned);
    ASSERT_FALSE(servers.error) << "cannot serve the speech servers' ports: " << *servers.error;

    const std::string model = "kovra-e2e-model:1b";
    PairedAgent paired({{"VELMOR_DICTATION_MODEL", model}});
    ASSERT_EQ(paired.failure, "");

    // The window the text is typed into, opened once the agent runs, with the focus.
    Kovra::Testing::X11Probe probe;
    ASSERT_NE(probe.display, nullptr);
    std::string why;
    const Window window = openFocusedWindow(probe, why);
    ASSERT_NE(window, 0u) << why;

    // Half a second of speech: above the 0.3 s below which nothing is transcribed.
    const std::string pcm = tonePcm(0.5);
    const std::string wav = wavFile(pcm);
    const auto wavPath = paired.path("dictation.wav");
    std::ofstream(wavPath, std::ios::binary) << wav;

    auto viewer = paired.join({"--send-pcm", wavPath.string()});
    const auto sent = viewer->waitForLine(
        Stream::out, [](std::string_view line) { return line.starts_with("dictation "); }, messageTimeout);
    ASSERT_TRUE(sent) << viewer->transcript() << paired.agent->process.transcript();
    const std::string id = sent->substr(10, sent->find(' ', 10) - 10);
    EXPECT_EQ(*sent, "dictation " + id + " bytes=" + std::to_string(pcm.size()));

    std::size_t next = 0;
    const auto isFinal = [&](const json& m) {
        if (m.value("t", "") != "dictation" || m.value("id", "") != id) return false;
        const std::string stage = m.value("stage", "");
        return stage == "done" || stage == "empty" || stage == "error";
    };
    const auto last = waitForControl(*viewer, next, isFinal, messageTimeout);
    ASSERT_TRUE(last) << viewer->transcript() << paired.agent->process.transcript();

    // The stages, in order, and the typed text.
    std::vector<std::string> stages;
    for (const json& message : controlMessages(*viewer)) {
        if (message.value("t", "") == "dictation" && message.value("id", "") == id) {
            stages.push_back(message.value("stage", ""));
        }
    }
    EXPECT_EQ(stages, (std::vector<std::string>{"transcribing", "cleaning", "done"}));
    EXPECT_EQ(last->value("text", ""), cleaned);

    auto& record = probe.windows[window];
    probe.waitFor([&] { return record.text.size() >= cleaned.size(); }, std::chrono::milliseconds(messageTimeout));
    EXPECT_EQ(record.text, cleaned);

    // The ports are the whole machine's: agents of other users of this machine may reach the
    // stand-ins too (their warm-ups name their own model). Only this agent's requests count.

    // The speech-to-text server got the whole recording as a WAV in its form.
    std::vector<FakeSpeechServer::Request> recordings;
    for (const auto& request : servers.whisperRequests()) {
        if (request.body.find(wav) != std::string::npos) recordings.push_back(request);
    }
    ASSERT_EQ(recordings.size(), 1u) << "the recording did not reach the speech-to-text server once";
    EXPECT_EQ(recordings[0].method, "POST");
    const std::string typePrefix = "multipart/form-data; boundary=";
    ASSERT_TRUE(recordings[0].contentType.starts_with(typePrefix)) << recordings[0].contentType;
    const std::string boundary = recordings[0].contentType.substr(typePrefix.size());
    const std::string& body = recordings[0].body;
    const std::string filePart = "--" + boundary +
                                 "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dictation.wav\"\r\n"
                                 "Content-Type: audio/wav\r\n\r\n" +
                                 wav + "\r\n";
    EXPECT_TRUE(body.starts_with(filePart)) << "the form does not begin with the recording as sent";
    for (const std::string field : {"response_format\"\r\n\r\njson", "language\"\r\n\r\ntr"}) {
        EXPECT_NE(body.find("; name=\"" + field + "\r\n"), std::string::npos) << field;
    }
    EXPECT_TRUE(body.ends_with("--" + boundary + "--\r\n"));

    // The language model was asked, with the chosen model, to clean exactly that transcript,
    // and warmed up besides (channel opening, dictation start).
    std::vector<json> cleanups, warmUps;
    for (const auto& request : servers.generateRequests()) {
        const json sentJson = json::parse(request.body, nullptr, false);
        if (!sentJson.is_object() || sentJson.value("model", "") != model) continue;
        EXPECT_EQ(request.contentType, "application/json");
        (sentJson.contains("prompt") ? cleanups : warmUps).push_back(sentJson);
    }
    ASSERT_EQ(cleanups.size(), 1u);
    EXPECT_TRUE(cleanups[0].value("prompt", "").ends_with(transcript)) << cleanups[0].dump();
    EXPECT_EQ(cleanups[0].value("stream", true), false);
    EXPECT_GE(warmUps.size(), 1u);

    // The agent logs what it typed, in characters.
    const std::string logged = "dictation 0.5s audio \u2192 " + std::to_string(Unicode::graphemeCount(cleaned)) + " chars in ";
    EXPECT_TRUE(paired.agent->process.waitForLine(Stream::err, logged, 10s)) << paired.agent->process.transcript();

    // An utterance without audio is answered "empty" at once, and no server is asked.
    const std::string silentID = "e2e-silent-1";
    viewer->write(json{{"t", "dictate"}, {"id", silentID}, {"phase", "start"}}.dump() + "\n");
    viewer->write(json{{"t", "dictate"}, {"id", silentID}, {"phase", "end"}}.dump() + "\n");
    const auto silent = waitForControl(
        *viewer, next, [&](const json& m) { return m.value("t", "") == "dictation" && m.value("id", "") == silentID; },
        messageTimeout);
    ASSERT_TRUE(silent) << viewer->transcript();
    // The first event for it: no transcription was started.
    EXPECT_EQ(silent->value("stage", ""), "empty");

    viewer->signal(SIGTERM);
    EXPECT_EQ(viewer->wait(30s), 0) << viewer->transcript();
}

}  // namespace
}  // namespace Kovra::E2e
