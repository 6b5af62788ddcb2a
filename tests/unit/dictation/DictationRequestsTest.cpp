/*
 * Checks the HTTP bodies sent to the transcription and cleanup servers and how their replies are
 * read: the multipart upload with a WAV file part, the random boundary, the JSON cleanup and
 * warm-up requests, the model name taken from an environment value, and the conversion of replies
 * into text or failures, with broken UTF-8 replaced rather than rejected.
 */
#include "dictation/DictationRequests.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <variant>

#include "RemoteAgentCore/DictationCleanup.h"

namespace Kovra {
namespace {

using Failure = DictationServiceInterface::Failure;
using namespace std::string_literals;

// Copies the body bytes into a string so it can be compared against a literal that holds NUL bytes
// and printed on a mismatch.
std::string textOfBytes(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

TEST(DictationRequests, MultipartBodyByteForByte) {
    const std::string boundary = "velmor-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0";
    const Bytes pcm = {0x01, 0x80, 0xFF};  // odd length: no pad byte anywhere
    // The file part comes first, then response_format, language and temperature as plain form
    // fields, each opened by the boundary and closed by CRLF; the final boundary carries a
    // trailing --.
    const std::string expected =
        "--velmor-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"dictation.wav\"\r\n"
        "Content-Type: audio/wav\r\n"
        "\r\n"
        "RIFF\x27\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x80\x3E\0\0\x00\x7D\0\0\x02\0\x10\0data\x03\0\0\0"s
        "\x01\x80\xFF"s
        "\r\n"
        "--velmor-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0\r\n"
        "Content-Disposition: form-data; name=\"response_format\"\r\n"
        "\r\n"
        "json\r\n"
        "--velmor-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0\r\n"
        "Content-Disposition: form-data; name=\"language\"\r\n"
        "\r\n"
        "tr\r\n"
        "--velmor-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0\r\n"
        "Content-Disposition: form-data; name=\"temperature\"\r\n"
        "\r\n"
        "0.0\r\n"
        "--velmor-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0--\r\n";
    EXPECT_EQ(textOfBytes(DictationRequests::multipartBody(pcm, boundary)), expected);
    EXPECT_EQ(DictationRequests::multipartContentType(boundary),
              "multipart/form-data; boundary=velmor-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F0");
}

// The regex fixes the prefix, upper-case hex in 8-4-4-4-12 groups, the version digit 4 and a
// variant digit of 8 to B; two calls must differ.
TEST(DictationRequests, BoundaryIsAFreshUpperCaseUUID) {
    const auto first = DictationRequests::makeBoundary();
    const auto second = DictationRequests::makeBoundary();
    ASSERT_TRUE(first && second);
    const auto form = testing::MatchesRegex(
        "velmor-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    EXPECT_THAT(*first, form);
    EXPECT_THAT(*second, form);
    EXPECT_NE(*first, *second);
}

// Parsed values compare equal across number types, so the two type checks after the comparison
// make sure temperature is sent as a float and num_predict as an integer.
TEST(DictationRequests, CleanupBody) {
    const std::string transcript = "yarın geliyorum";
    const auto body = nlohmann::json::parse(DictationRequests::cleanupBody("gemma3:12b", transcript));
    const nlohmann::json expected = {
        {"model", "gemma3:12b"},
        {"prompt", DictationCleanup::prompt(transcript)},
        {"stream", false},
        {"keep_alive", "2h"},
        {"options", {{"temperature", 0.1}, {"num_predict", 64}}},
    };
    EXPECT_EQ(body, expected);
    EXPECT_TRUE(body["options"]["temperature"].is_number_float());
    EXPECT_TRUE(body["options"]["num_predict"].is_number_integer());
}

// The rows fit a num_predict of twice the character count with a floor of 64: 33 characters give
// 66, 100 give 200, and 50 accented characters of 150 bytes give 100, not 300.
TEST(DictationRequests, CleanupRoomGrowsWithCharactersNotBytes) {
    std::string accented;  // 50 characters of 3 bytes each (e + combining acute)
    for (int i = 0; i < 50; ++i) accented += "e\xCC\x81";
    const struct {
        std::string transcript;
        int predict;
    } rows[] = {
        {"", 64},
        {std::string(10, 'a'), 64},
        {std::string(32, 'a'), 64},
        {std::string(33, 'a'), 66},
        {std::string(100, 'a'), 200},
        {accented, 100},
    };
    for (const auto& row : rows) {
        const auto body = nlohmann::json::parse(DictationRequests::cleanupBody("m", row.transcript));
        EXPECT_EQ(body["options"]["num_predict"], row.predict) << row.transcript;
    }
}

TEST(DictationRequests, WarmUpBodyNamesOnlyTheModel) {
    // Only model and keep_alive are sent, in sorted order, and an empty model name is still
    // written.
    EXPECT_EQ(DictationRequests::warmUpBody("gemma3:12b"), R"({"keep_alive":"2h","model":"gemma3:12b"})");
    EXPECT_EQ(DictationRequests::warmUpBody(""), R"({"keep_alive":"2h","model":""})");
}

TEST(DictationRequests, CleanupModelFromEnvironment) {
    // A missing environment value gives the default model; an empty value stays empty rather than
    // being replaced.
    EXPECT_EQ(DictationRequests::cleanupModelFrom(nullptr), "gemma3:12b");
    EXPECT_EQ(DictationRequests::cleanupModelFrom(""), "");
    EXPECT_EQ(DictationRequests::cleanupModelFrom("qwen2.5:7b"), "qwen2.5:7b");
}

TEST(DictationRequests, TranscriptionReplies) {
    std::string thousand;
    for (int i = 0; i < 1000; ++i) thousand += static_cast<char>('a' + i % 26);
    // 199 ASCII bytes, then "ş" (C5 9F) straddling the 200-byte cut.
    const std::string cutCharacter = std::string(199, 'x') + "\xC5\x9F" + "tail";
    // Only status 200 with an object whose text is a string succeeds, with markers removed and
    // spaces trimmed and collapsed; any other reply is a failure whose message is a fixed prefix
    // plus at most the first 200 bytes of the body, where a character cut by that limit becomes
    // U+FFFD.
    const struct {
        const char* name;
        int status;
        std::string body;
        DictationServiceInterface::Transcription expected;
    } rows[] = {
        {"text", 200, R"({"text":" merhaba  (gülüşmeler)\n dünya "})", "merhaba dünya"s},
        {"marker only", 200, R"({"text":" [BLANK_AUDIO] "})", ""s},
        {"extra members", 200, R"({"segments":[],"text":"tamam"})", "tamam"s},
        {"server error", 500, thousand, Failure{Failure::Kind::whisper, "whisper server error: " + thousand.substr(0, 200)}},
        {"not JSON", 200, "<html>busy</html>", Failure{Failure::Kind::whisper, "whisper server error: <html>busy</html>"}},
        {"not an object", 200, R"(["text"])", Failure{Failure::Kind::whisper, R"(whisper server error: ["text"])"}},
        {"text not a string", 200, R"({"text":5})", Failure{Failure::Kind::whisper, R"(whisper server error: {"text":5})"}},
        {"no text", 200, "{}", Failure{Failure::Kind::whisper, "whisper server error: {}"}},
        {"other success status", 201, R"({"text":"x"})", Failure{Failure::Kind::whisper, R"(whisper server error: {"text":"x"})"}},
        {"empty body", 404, "", Failure{Failure::Kind::whisper, "whisper server error: "}},
        {"cut character", 500, cutCharacter, Failure{Failure::Kind::whisper, "whisper server error: " + std::string(199, 'x') + "\xEF\xBF\xBD"}},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(DictationRequests::interpretTranscription(row.status, row.body), row.expected) << row.name;
    }
}

// Each maximal invalid stretch becomes one U+FFFD: the three bytes of a cut four-byte sequence
// give one replacement, while in an overlong, surrogate or too-large form the lead and each
// following byte are replaced one by one, because the second byte already rules out a valid
// sequence.
TEST(DictationRequests, LossyUTF8ReplacesEachMaximalBadSubpart) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string input;
        std::string expected;
    } rows[] = {
        {"Günaydın 👍🏽", "Günaydın 👍🏽"},
        {"a\x80" "b", "a" + fffd + "b"},                          // stray continuation byte
        {"\xC0\x80", fffd + fffd},                              // overlong lead
        {"\xE0\x80\x80", fffd + fffd + fffd},                   // overlong three-byte form
        {"\xED\xA0\x80", fffd + fffd + fffd},                   // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},        // past U+10FFFF
        {"\xF0\x9F\x98" "A", fffd + "A"},                         // interrupted sequence
        {"a\xE2\x82", "a" + fffd},                              // cut at the end
        {"\xFF\xFE", fffd + fffd},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(DictationRequests::decodeUTF8Lossy(row.input), row.expected);
    }
}

// A 200 reply with a string response goes through sanitize, which strips a leading label and falls
// back to the transcript when nothing is left; any other status, a missing or non-string response,
// or a body that is not a JSON object gives nothing.
TEST(DictationRequests, CleanupReplies) {
    const std::string original = "yarın geliyorum";
    const struct {
        int status;
        std::string body;
        std::optional<std::string> expected;
    } rows[] = {
        {200, R"({"response":"Temizlenmiş metin: Yarın geliyorum.","done":true})", "Yarın geliyorum."},
        {200, R"({"response":""})", "yarın geliyorum"},  // sanitize falls back to the transcript
        {500, R"({"response":"Yarın geliyorum."})", std::nullopt},
        {200, R"({"response":null})", std::nullopt},
        {200, R"({"error":"model not found"})", std::nullopt},
        {200, "[]", std::nullopt},
        {200, "garbage", std::nullopt},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(DictationRequests::interpretCleanup(row.status, row.body, original), row.expected) << row.body;
    }
}

}  // namespace
}  // namespace Kovra
