/*
 * Integration tests for DictationService and DictationFlow against two FakeSpeechServer instances,
 * one for transcription at /inference and one for /api/generate. Everything runs on a
 * GlibMainQueue, and log lines are captured in logs. transcribe() and clean() start a request and
 * pump the queue until the callback fires or 20 seconds pass, substituting a placeholder if none
 * comes. Each test sets status, reply or stall on a fake before requesting, then checks the result
 * and the recorded HTTP requests. The model name is set in the environment during static
 * initialisation, before any test runs.
 */
#include "dictation/linux/DictationService.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "RemoteAgentCore/DictationCleanup.h"
#include "RemoteAgentCore/Log.h"
#include "tests/support/dictation/FakeSpeechServer.h"
#include "dictation/DictationFlow.h"
#include "dictation/DictationRequests.h"
#include "platform/linux/GlibMainQueue.h"

namespace Kovra {
namespace {

using namespace std::chrono_literals;
using Failure = DictationServiceInterface::Failure;
using json = nlohmann::json;

// The model name is read once per process; set it before anything can read it.
const bool modelSet = [] {
    // The last argument overwrites any value already in the environment, so the expected model
    // name always holds.
    setenv("VELMOR_DICTATION_MODEL", "kovra-test-model:1b", 1);
    return true;
}();

constexpr auto deadline = 20s;

// Reads four bytes as little-endian, from the most significant byte (i = 3) down; bytes 10 27 00
// 00 give 0x2710 = 10000.
std::uint32_t le32(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[offset + i]);
    return value;
}

Bytes speech(std::size_t size) {
    Bytes pcm(size);
    // A fixed, non-silent pattern (3, 10, 17, ... modulo 256), so the WAV payload can be compared
    // byte for byte.
    for (std::size_t i = 0; i < size; ++i) pcm[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return pcm;
}

class DictationServiceTest : public testing::Test {
protected:
    void SetUp() override {
        // Keeps the text between the first space and the last character, dropping the prefix and
        // trailing newline; "[x] cleanup failed\n" becomes "cleanup failed". A line without a
        // space keeps all but its last character.
        previousSink_ = setLogSink([this](const std::string& line) {
            logs.push_back(line.substr(line.find(' ') + 1, line.size() - line.find(' ') - 2));
        });
    }
    // Restores the earlier sink so later tests do not write into this fixture's vector.
    void TearDown() override { setLogSink(previousSink_); }

    DictationService::Options options(std::chrono::seconds timeout = 5s) const {
        return {whisper.url(), generate.url(), timeout};
    }

    DictationServiceInterface::Transcription transcribe(DictationService& service, const Bytes& pcm) {
        std::optional<DictationServiceInterface::Transcription> result;
        service.transcribe(pcm, [&](DictationServiceInterface::Transcription transcription) { result = transcription; });
        EXPECT_TRUE(queue.runUntil([&] { return result.has_value(); }, deadline));
        // A missing answer becomes a client failure, which no test expects, so the comparison
        // fails visibly.
        return result.value_or(Failure{Failure::Kind::client, "no answer in time"});
    }

    std::string clean(DictationService& service, const std::string& transcript) {
        std::optional<std::string> result;
        service.clean(transcript, [&](std::string text) { result = std::move(text); });
        EXPECT_TRUE(queue.runUntil([&] { return result.has_value(); }, deadline));
        return result.value_or("<no answer in time>");
    }

    GlibMainQueue queue;
    // Each fake records the requests it gets and answers with its reply and status; stall makes it
    // never answer.
    FakeSpeechServer whisper{"/inference"};
    FakeSpeechServer generate{"/api/generate"};
    std::vector<std::string> logs;

private:
    LogSink previousSink_;
};

TEST_F(DictationServiceTest, DefaultsAreTheLocalServers) {
    const auto defaults = DictationService::defaultOptions();
    EXPECT_EQ(defaults.whisperURL, "http://127.0.0.1:8178/inference");
    EXPECT_EQ(defaults.generateURL, "http://127.0.0.1:11434/api/generate");
    EXPECT_EQ(defaults.timeout, 60s);
}

TEST_F(DictationServiceTest, TranscribeSendsTheFormAndStripsMarkers) {
    DictationService service(queue, options());
    whisper.reply = R"({"text":" [BLANK_AUDIO] Merhaba (gülüşmeler) dünya "})";
    // An odd byte count checks that the sizes below take the PCM length exactly.
    const Bytes pcm = speech(32001);
    // Markers in brackets and parentheses are removed and the surrounding whitespace trimmed.
    EXPECT_EQ(transcribe(service, pcm), DictationServiceInterface::Transcription("Merhaba dünya"));

    ASSERT_EQ(whisper.requests.size(), 1u);
    const auto& request = whisper.requests[0];
    EXPECT_EQ(request.method, "POST");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_THAT(request.contentType, testing::StartsWith(prefix));
    const std::string boundary = request.contentType.substr(prefix.size());
    // A prefix followed by an uppercase hexadecimal group layout of 8-4-4-4-12.
    EXPECT_THAT(boundary, testing::MatchesRegex("velmor-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}"));

    const auto expected = DictationRequests::multipartBody(pcm, boundary);
    EXPECT_EQ(request.body, std::string(expected.begin(), expected.end()));

    // The WAV file inside the first part, read independently of the builder.
    const std::string head = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dictation.wav\"\r\n"
                             "Content-Type: audio/wav\r\n\r\n";
    // The WAV file is a 44-byte header followed by the PCM bytes.
    ASSERT_GT(request.body.size(), head.size() + 44 + pcm.size());
    EXPECT_EQ(request.body.substr(0, head.size()), head);
    const std::string wav = request.body.substr(head.size(), 44 + pcm.size());
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size is the file length less 8: 44 + 32001 − 8 = 32001 + 36.
    EXPECT_EQ(le32(wav, 4), pcm.size() + 36);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(wav, 24), 16000u);
    // Byte rate 32000 at 16000 Hz means two bytes per sample frame.
    EXPECT_EQ(le32(wav, 28), 32000u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    EXPECT_EQ(le32(wav, 40), pcm.size());
    EXPECT_EQ(wav.substr(44), std::string(pcm.begin(), pcm.end()));
    EXPECT_THAT(request.body, testing::EndsWith("\r\n--" + boundary + "--\r\n"));
}

TEST_F(DictationServiceTest, EachTranscriptionHasItsOwnBoundary) {
    DictationService service(queue, options());
    whisper.reply = R"({"text":"bir"})";
    transcribe(service, speech(20000));
    transcribe(service, speech(20000));
    ASSERT_EQ(whisper.requests.size(), 2u);
    // Both the header and the body differ, since the boundary appears in each.
    EXPECT_NE(whisper.requests[0].contentType, whisper.requests[1].contentType);
    EXPECT_NE(whisper.requests[0].body, whisper.requests[1].body);
}

TEST_F(DictationServiceTest, TranscriptionReplies) {
    std::string thousand;
    // 1000 characters cycling through A to Z.
    for (int i = 0; i < 1000; ++i) thousand += static_cast<char>('A' + i % 26);
    const struct {
        const char* name;
        int status;
        std::string reply;
        DictationServiceInterface::Transcription expected;
    } rows[] = {
        {"marker only", 200, R"({"text":" [BLANK_AUDIO] "})", std::string()},
        {"server error", 500, thousand, Failure{Failure::Kind::whisper, "whisper server error: " + thousand.substr(0, 200)}},
        {"garbage", 200, "<<garbage>>", Failure{Failure::Kind::whisper, "whisper server error: <<garbage>>"}},
        {"no text", 200, R"({"error":"busy"})", Failure{Failure::Kind::whisper, R"(whisper server error: {"error":"busy"})"}},
        {"cut character", 503, std::string(199, '-') + "\xC3\xA7", Failure{Failure::Kind::whisper, "whisper server error: " + std::string(199, '-') + "\xEF\xBF\xBD"}},
    };
    // Rows: a marker-only reply yields an empty transcript, not a failure. Server text is cut to
    // 200 bytes. In the last row, cutting leaves a lone lead byte, shown as U+FFFD (EF BF BD).
    DictationService service(queue, options());
    for (const auto& row : rows) {
        whisper.status = row.status;
        whisper.reply = row.reply;
        EXPECT_EQ(transcribe(service, speech(16000)), row.expected) << row.name;
    }
    // None of these outcomes writes a log line.
    EXPECT_TRUE(logs.empty());
}

TEST_F(DictationServiceTest, ClientErrorsPassThrough) {
    // A silent server with a 1 s timeout gives a client failure, though the request did reach it.
    whisper.stall = true;
    DictationService stalled(queue, options(1s));
    const auto timedOut = transcribe(stalled, speech(16000));
    ASSERT_TRUE(std::holds_alternative<Failure>(timedOut));
    EXPECT_EQ(std::get<Failure>(timedOut).kind, Failure::Kind::client);
    EXPECT_FALSE(std::get<Failure>(timedOut).description.empty());
    EXPECT_EQ(whisper.requests.size(), 1u);

    // The test expects connections to this port to be refused.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closedPort());
    DictationService down(queue, {nowhere + "/inference", nowhere + "/api/generate", 5s});
    const auto refused = transcribe(down, speech(16000));
    ASSERT_TRUE(std::holds_alternative<Failure>(refused));
    EXPECT_EQ(std::get<Failure>(refused).kind, Failure::Kind::client);
    EXPECT_THAT(std::get<Failure>(refused).description, testing::HasSubstr("refused"));
}

TEST_F(DictationServiceTest, CleanSendsTheModelRequestAndSanitizesTheAnswer) {
    DictationService service(queue, options());
    // The answer carries a label and quotes, and the expected text shows both removed.
    generate.reply = R"({"model":"x","response":"Temizlenmiş metin: \"Yarın geliyorum.\"","done":true})";
    const std::string transcript = "yarın geliyorum";
    EXPECT_EQ(clean(service, transcript), "Yarın geliyorum.");
    EXPECT_TRUE(logs.empty());

    ASSERT_EQ(generate.requests.size(), 1u);
    EXPECT_EQ(generate.requests[0].method, "POST");
    EXPECT_EQ(generate.requests[0].contentType, "application/json");
    // The exact body: model from the environment, no streaming, keep_alive 2h, temperature 0.1 and
    // a 64-token cap.
    EXPECT_EQ(json::parse(generate.requests[0].body), (json{
                                                          {"model", "kovra-test-model:1b"},
                                                          {"prompt", DictationCleanup::prompt(transcript)},
                                                          {"stream", false},
                                                          {"keep_alive", "2h"},
                                                          {"options", {{"temperature", 0.1}, {"num_predict", 64}}},
                                                      }));
}

TEST_F(DictationServiceTest, UnusableModelAnswersKeepTheTranscript) {
    const struct {
        int status;
        std::string reply;
    } rows[] = {
        {500, R"({"error":"model 'kovra-test-model:1b' not found"})"},
        {200, "not json at all"},
        {200, R"({"response":42})"},
        {200, R"({"done":true})"},
    };
    // Rows give an HTTP error, non-JSON, a non-string response and no response; each must return
    // the transcript unchanged with exactly one log line.
    DictationService service(queue, options());
    for (const auto& row : rows) {
        logs.clear();
        generate.status = row.status;
        generate.reply = row.reply;
        EXPECT_EQ(clean(service, "ham metin"), "ham metin") << row.reply;
        EXPECT_EQ(logs, std::vector<std::string>{"cleanup model unavailable; using raw transcript"}) << row.reply;
    }
}

TEST_F(DictationServiceTest, CleanupServerDownOrSilentKeepsTheTranscript) {
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(closedPort());
    DictationService down(queue, {whisper.url(), nowhere + "/api/generate", 5s});
    EXPECT_EQ(clean(down, "ham metin"), "ham metin");
    ASSERT_EQ(logs.size(), 1u);
    // The refused connection's message appears inside the log line.
    EXPECT_THAT(logs[0], testing::MatchesRegex("cleanup failed: .*refused.*; using raw transcript"));

    logs.clear();
    generate.stall = true;
    DictationService silent(queue, options(1s));
    EXPECT_EQ(clean(silent, "ham metin"), "ham metin");
    ASSERT_EQ(logs.size(), 1u);
    // Any non-empty description is accepted for a timeout.
    EXPECT_THAT(logs[0], testing::MatchesRegex("cleanup failed: .+; using raw transcript"));
}

TEST_F(DictationServiceTest, WarmUpLoadsTheModelFromTheEnvironmentReadOnce) {
    DictationService service(queue, options());
    service.warmUp();
    ASSERT_TRUE(queue.runUntil([&] { return generate.requests.size() == 1; }, deadline));
    EXPECT_EQ(generate.requests[0].contentType, "application/json");
    // The warm-up body has only the model and keep_alive, no prompt.
    EXPECT_EQ(json::parse(generate.requests[0].body), (json{{"model", "kovra-test-model:1b"}, {"keep_alive", "2h"}}));

    // Changing the environment after the first read has no effect: both warm-ups and the clean-up
    // use the first name.
    setenv("VELMOR_DICTATION_MODEL", "another-model", 1);
    service.warmUp();
    clean(service, "bir");
    unsetenv("VELMOR_DICTATION_MODEL");
    ASSERT_EQ(generate.requests.size(), 3u);
    for (const auto& request : generate.requests) {
        EXPECT_EQ(json::parse(request.body)["model"], "kovra-test-model:1b");
    }
    EXPECT_EQ(DictationService::cleanupModel(), "kovra-test-model:1b");
}

TEST_F(DictationServiceTest, RequestsOutliveTheService) {
    std::optional<DictationServiceInterface::Transcription> result;
    whisper.reply = R"({"text":"geç kaldım"})";
    {
        DictationService service(queue, options());
        service.transcribe(speech(16000), [&](DictationServiceInterface::Transcription t) { result = t; });
    }
    ASSERT_TRUE(queue.runUntil([&] { return result.has_value(); }, deadline));
    EXPECT_EQ(*result, DictationServiceInterface::Transcription("geç kaldım"));
}

TEST_F(DictationServiceTest, OneWholeUtteranceIsTyped) {
    whisper.reply = R"({"text":" merhaba dünya [BLANK_AUDIO]"})";
    generate.reply = R"({"response":"Merhaba dünya."})";
    std::vector<json> events;
    std::vector<std::string> typed;
    auto flow = DictationFlow::create(
        queue, std::make_shared<DictationService>(queue, options()),
        [&](const std::string& text) { typed.push_back(text); }, [&](const json& event) { events.push_back(event); },
        [] { return false; });

    flow->handleDictation({DictationPhase::Start{"utt-1"}});
    const Bytes pcm = speech(32000);
    // Ten 3,200-byte chunks make 32,000 bytes, one second at the 32,000 bytes per second written
    // in the WAV header; hence "1.0s audio" in the log.
    for (std::size_t offset = 0; offset < pcm.size(); offset += 3200) flow->appendAudio(pcm.data() + offset, 3200);
    flow->handleDictation({DictationPhase::End{"utt-1", true}});
    // Waits for the final stage event, since earlier events arrive first.
    ASSERT_TRUE(queue.runUntil([&] { return !events.empty() && events.back()["stage"] == "done"; }, deadline));

    EXPECT_EQ(events, (std::vector<json>{
                          {{"t", "dictation"}, {"id", "utt-1"}, {"stage", "transcribing"}},
                          {{"t", "dictation"}, {"id", "utt-1"}, {"stage", "cleaning"}},
                          {{"t", "dictation"}, {"id", "utt-1"}, {"stage", "done"}, {"text", "Merhaba dünya."}},
                      }));
    EXPECT_EQ(typed, std::vector<std::string>{"Merhaba dünya."});
    ASSERT_EQ(logs.size(), 1u);
    // "Merhaba dünya." has 14 characters but 15 UTF-8 bytes, so the log counts characters.
    EXPECT_THAT(logs[0], testing::MatchesRegex("dictation 1\\.0s audio \xE2\x86\x92 14 chars in [0-9]+\\.[0-9]s"));

    ASSERT_EQ(whisper.requests.size(), 1u);
    const auto wavAt = whisper.requests[0].body.find("RIFF");
    ASSERT_NE(wavAt, std::string::npos);
    // The PCM after the 44-byte header equals the appended chunks, in order.
    EXPECT_EQ(whisper.requests[0].body.substr(wavAt + 44, pcm.size()), std::string(pcm.begin(), pcm.end()));
    // The warm-up at start, then the clean-up.
    ASSERT_TRUE(queue.runUntil([&] { return generate.requests.size() == 2; }, deadline));
    // The warm-up request has no prompt; only the second one carries the clean-up prompt.
    EXPECT_FALSE(json::parse(generate.requests[0].body).contains("prompt"));
    EXPECT_EQ(json::parse(generate.requests[1].body)["prompt"], DictationCleanup::prompt("merhaba dünya"));
}

}  // namespace
}  // namespace Kovra
