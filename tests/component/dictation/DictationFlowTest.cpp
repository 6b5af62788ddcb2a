#include "dictation/DictationFlow.h"
#include "dictation/FakeDictationService.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "RemoteAgentCore/Log.h"
#include "platform/ManualMainQueue.h"

namespace Kovra {
namespace {

using namespace std::chrono_literals;
using Failure = DictationServiceInterface::Failure;
using json = nlohmann::json;

class DictationFlowTest : public testing::Test {
protected:
    void SetUp() override {
        previousSink_ = setLogSink([this](const std::string& line) {
            // "<time> <message>\n" → the message
            logs.push_back(line.substr(line.find(' ') + 1, line.size() - line.find(' ') - 2));
        });
        flow = DictationFlow::create(
            queue, service, [this](const std::string& text) { typed.push_back(text); },
            [this](const json& event) { events.push_back(event); }, [this] { return ended; });
    }
    void TearDown() override {
        // Held completions keep their jobs, and so the flow and the fake, alive.
        service->transcribes.clear();
        service->cleans.clear();
        setLogSink(previousSink_);
    }

    void start(const std::string& id) { flow->handleDictation({DictationPhase::Start{id}}); }
    void end(const std::string& id, bool cleanup) { flow->handleDictation({DictationPhase::End{id, cleanup}}); }
    void cancel(const std::string& id) { flow->handleDictation({DictationPhase::Cancel{id}}); }
    void audio(std::size_t bytes) { flow->appendAudio(Bytes(bytes, 0x11)); }

    // Starts, records and ends one utterance, and lets the job reach the service.
    void utterance(const std::string& id, std::size_t bytes, bool cleanup) {
        start(id);
        audio(bytes);
        end(id, cleanup);
        queue.runPending();
    }

    std::vector<std::string> stages(const std::string& id) const {
        std::vector<std::string> result;
        for (const auto& event : events) {
            if (event["id"] == id) result.push_back(event["stage"]);
        }
        return result;
    }

    ManualMainQueue queue;
    std::shared_ptr<FakeDictationService> service = std::make_shared<FakeDictationService>();
    std::vector<json> events;
    std::vector<std::string> typed;
    std::vector<std::string> logs;
    bool ended = false;
    std::shared_ptr<DictationFlow> flow;

private:
    LogSink previousSink_;
};

TEST_F(DictationFlowTest, TooLittleAudioIsEmptyWithoutARequest) {
    const struct {
        std::size_t bytes;
        std::vector<std::string> stages;
        std::size_t requests;
    } rows[] = {
        {0, {"empty"}, 0},
        {9600, {"empty"}, 0},
        {9601, {"transcribing"}, 1},
    };
    for (const auto& row : rows) {
        events.clear();
        service->transcribes.clear();
        utterance("u1", row.bytes, true);
        EXPECT_EQ(stages("u1"), row.stages) << row.bytes;
        ASSERT_EQ(service->transcribes.size(), row.requests) << row.bytes;
        if (row.requests) {
            EXPECT_EQ(service->transcribes[0].pcm, Bytes(row.bytes, 0x11));
        }
    }
    EXPECT_EQ(events.back(), (json{{"t", "dictation"}, {"id", "u1"}, {"stage", "transcribing"}}));
    EXPECT_TRUE(typed.empty());
}

TEST_F(DictationFlowTest, OutOfOrderCommandsAreIgnoredAndRecordingGoesOn) {
    audio(20000);  // no utterance yet
    end("a", false);
    start("a");
    audio(10000);
    end("b", false);
    cancel("b");
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(flow->buffer().activeID(), "a");
    audio(5000);
    end("a", false);
    end("a", false);  // already finished
    queue.runPending();
    EXPECT_EQ(stages("a"), std::vector<std::string>{"transcribing"});
    ASSERT_EQ(service->transcribes.size(), 1u);
    EXPECT_EQ(service->transcribes[0].pcm.size(), 15000u);
}

TEST_F(DictationFlowTest, StartWarmsUpAndDropsAnUnfinishedUtterance) {
    start("a");
    audio(20000);
    start("b");
    EXPECT_EQ(service->warmUps, 2);
    end("a", false);
    EXPECT_TRUE(events.empty());
    end("b", false);
    EXPECT_EQ(stages("b"), std::vector<std::string>{"empty"});
}

TEST_F(DictationFlowTest, CancelDiscardsTheRecording) {
    start("a");
    audio(20000);
    cancel("a");
    end("a", false);
    queue.runPending();
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(service->transcribes.empty());
}

TEST_F(DictationFlowTest, EmptyTranscriptTypesAndLogsNothing) {
    utterance("a", 20000, true);
    service->transcribes[0].done(std::string());
    EXPECT_EQ(stages("a"), (std::vector<std::string>{"transcribing", "empty"}));
    EXPECT_TRUE(service->cleans.empty());
    EXPECT_TRUE(typed.empty());
    EXPECT_TRUE(logs.empty());
}

TEST_F(DictationFlowTest, WithoutCleanupTheTranscriptIsTypedAsItCame) {
    utterance("a", 20000, false);
    service->transcribes[0].done(std::string("merhaba dünya"));
    EXPECT_TRUE(service->cleans.empty());
    EXPECT_EQ(typed, std::vector<std::string>{"merhaba dünya"});
    EXPECT_EQ(stages("a"), (std::vector<std::string>{"transcribing", "done"}));
    EXPECT_EQ(events.back(), (json{{"t", "dictation"}, {"id", "a"}, {"stage", "done"}, {"text", "merhaba dünya"}}));
}

TEST_F(DictationFlowTest, WithCleanupTheCleanedTextIsTyped) {
    utterance("a", 20000, true);
    service->transcribes[0].done(std::string("merhaba dünya"));
    EXPECT_EQ(stages("a"), (std::vector<std::string>{"transcribing", "cleaning"}));
    ASSERT_EQ(service->cleans.size(), 1u);
    EXPECT_EQ(service->cleans[0].transcript, "merhaba dünya");
    EXPECT_TRUE(typed.empty());
    service->cleans[0].done("Merhaba dünya.");
    EXPECT_EQ(typed, std::vector<std::string>{"Merhaba dünya."});
    EXPECT_EQ(events.back(), (json{{"t", "dictation"}, {"id", "a"}, {"stage", "done"}, {"text", "Merhaba dünya."}}));
}

TEST_F(DictationFlowTest, FailureIsLoggedAndReportedEvenAfterTheSessionEnded) {
    const struct {
        Failure failure;
        bool ended;
    } rows[] = {
        {{Failure::Kind::whisper, "whisper server error: model not loaded"}, false},
        {{Failure::Kind::client, "Could not connect to 127.0.0.1: Connection refused"}, true},
    };
    int n = 0;
    for (const auto& row : rows) {
        const std::string id = "u" + std::to_string(++n);
        ended = false;
        logs.clear();
        utterance(id, 20000, true);
        ended = row.ended;
        service->transcribes.back().done(row.failure);
        EXPECT_EQ(logs, std::vector<std::string>{"dictation failed: " + row.failure.description});
        EXPECT_EQ(stages(id), (std::vector<std::string>{"transcribing", "error"}));
        EXPECT_EQ(events.back(), (json{{"t", "dictation"}, {"id", id}, {"stage", "error"}}));
    }
    EXPECT_TRUE(typed.empty());
    EXPECT_TRUE(service->cleans.empty());
}

TEST_F(DictationFlowTest, CancelAfterEndLeavesTheJobAlone) {
    start("a");
    audio(20000);
    end("a", false);
    cancel("a");
    queue.runPending();
    ASSERT_EQ(service->transcribes.size(), 1u);
    service->transcribes[0].done(std::string("tamam"));
    EXPECT_EQ(typed, std::vector<std::string>{"tamam"});
    EXPECT_EQ(stages("a"), (std::vector<std::string>{"transcribing", "done"}));
}

TEST_F(DictationFlowTest, NothingIsTypedOnceTheSessionEnded) {
    // Ended while the speech-to-text request waits, and while the clean-up waits.
    utterance("a", 20000, false);
    ended = true;
    service->transcribes[0].done(std::string("merhaba"));
    EXPECT_EQ(stages("a"), std::vector<std::string>{"transcribing"});

    ended = false;
    utterance("b", 20000, true);
    service->transcribes[1].done(std::string("merhaba"));
    ended = true;
    service->cleans[0].done("Merhaba.");
    EXPECT_EQ(stages("b"), (std::vector<std::string>{"transcribing", "cleaning"}));

    EXPECT_TRUE(typed.empty());
    EXPECT_TRUE(logs.empty());
}

TEST_F(DictationFlowTest, AJobOutlivesItsOwner) {
    // The session lets go of the flow while a request is out: the job still holds what it uses.
    utterance("a", 20000, true);
    std::weak_ptr<DictationFlow> weak = flow;
    flow.reset();
    EXPECT_FALSE(weak.expired());
    ended = true;
    service->transcribes[0].done(std::string("merhaba"));
    ASSERT_EQ(service->cleans.size(), 1u);
    service->cleans[0].done("Merhaba.");
    service->transcribes.clear();
    service->cleans.clear();
    EXPECT_TRUE(weak.expired());
    EXPECT_TRUE(typed.empty());
    EXPECT_EQ(stages("a"), (std::vector<std::string>{"transcribing", "cleaning"}));
}

TEST_F(DictationFlowTest, AJobWhoseOwnerIsGoneBeforeItStartsEndsSilently) {
    start("a");
    audio(20000);
    end("a", false);
    flow.reset();
    queue.runPending();
    EXPECT_TRUE(service->transcribes.empty());
    EXPECT_EQ(stages("a"), std::vector<std::string>{"transcribing"});
}

TEST_F(DictationFlowTest, LogLineCountsAudioCharactersAndTime) {
    utterance("a", 48000, true);
    queue.advance(2360ms);
    service->transcribes[0].done(std::string("gunaydin"));
    queue.advance(500ms);
    // Ten characters, 19 bytes: the thumb with its skin tone is one character.
    service->cleans[0].done("Günaydın \xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");
    EXPECT_EQ(logs, std::vector<std::string>{"dictation 1.5s audio \u2192 10 chars in 2.9s"});
}

TEST_F(DictationFlowTest, OverlongUtteranceIsCutAndMarkedOnlyInTheLog) {
    start("a");
    for (int second = 0; second < 200; ++second) audio(32000);
    end("a", false);
    queue.runPending();
    ASSERT_EQ(service->transcribes.size(), 1u);
    EXPECT_EQ(service->transcribes[0].pcm.size(), 5760000u);
    service->transcribes[0].done(std::string("uzun bir metin"));
    EXPECT_EQ(logs, std::vector<std::string>{"dictation 180.0s audio \u2192 14 chars in 0.0s (truncated)"});
    EXPECT_EQ(events.back(), (json{{"t", "dictation"}, {"id", "a"}, {"stage", "done"}, {"text", "uzun bir metin"}}));

    // The next utterance starts clean.
    logs.clear();
    utterance("b", 32000, false);
    service->transcribes[1].done(std::string("kısa"));
    EXPECT_EQ(logs, std::vector<std::string>{"dictation 1.0s audio \u2192 4 chars in 0.0s"});
}

TEST_F(DictationFlowTest, TwoUtterancesInFlightInterleave) {
    start("a");
    audio(16000);
    end("a", true);
    start("b");  // the next utterance begins before the first is transcribed
    audio(24000);
    end("b", false);
    queue.runPending();
    ASSERT_EQ(service->transcribes.size(), 2u);
    EXPECT_EQ(service->transcribes[0].pcm.size(), 16000u);
    EXPECT_EQ(service->transcribes[1].pcm.size(), 24000u);

    service->transcribes[0].done(std::string("birinci"));
    service->transcribes[1].done(std::string("ikinci"));
    service->cleans[0].done("Birinci.");

    std::vector<std::pair<std::string, std::string>> sequence;
    for (const auto& event : events) sequence.emplace_back(event["id"], event["stage"]);
    EXPECT_EQ(sequence, (std::vector<std::pair<std::string, std::string>>{{"a", "transcribing"},
                                                                        {"b", "transcribing"},
                                                                        {"a", "cleaning"},
                                                                        {"b", "done"},
                                                                        {"a", "done"}}));
    EXPECT_EQ(typed, (std::vector<std::string>{"ikinci", "Birinci."}));
    EXPECT_THAT(logs, testing::ElementsAre(testing::StartsWith("dictation 0.8s audio \u2192 6 chars"),
                                           testing::StartsWith("dictation 0.5s audio \u2192 8 chars")));
}

}  // namespace
}  // namespace Kovra
