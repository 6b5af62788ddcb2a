/*
 * Builds and interprets the HTTP bodies for the speech servers without sending anything itself.
 * One part is a multipart transcription request carrying the utterance as WAV, and another is the
 * JSON bodies for cleanup and warm-up. It also turns server replies into a transcript, a failure
 * or an optional cleaned text. The same boundary string must be passed to both
 * multipartContentType and multipartBody for a request to parse. Text taken from server bytes goes
 * through decodeUTF8Lossy or a replacing JSON dump, so malformed UTF-8 never throws.
 */
#include "dictation/DictationRequests.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "RemoteAgentCore/DictationAudio.h"
#include "RemoteAgentCore/DictationCleanup.h"
#include "RemoteAgentCore/Unicode.h"

namespace Kovra::DictationRequests {

namespace {

// Only this many bytes of a failing reply's body go into the error message, which keeps logs short
// when a server returns a whole page.
constexpr std::size_t failureBodyPrefix = 200;

void appendText(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

// Emits one text form part: a delimiter line, a Content-Disposition header naming the field, a
// blank line, the value and a closing CRLF.
void appendField(Bytes& out, std::string_view boundary, std::string_view name, std::string_view value) {
    appendText(out, "--");
    appendText(out, boundary);
    appendText(out, "\r\nContent-Disposition: form-data; name=\"");
    appendText(out, name);
    appendText(out, "\"\r\n\r\n");
    appendText(out, value);
    appendText(out, "\r\n");
}

std::optional<nlohmann::json> parseObject(std::string_view body) {
    // With exceptions turned off, malformed input yields a discarded value instead of throwing. A
    // valid array or string is rejected as well, because callers look up keys.
    auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (json.is_discarded() || !json.is_object()) return std::nullopt;
    return json;
}

std::string dump(const nlohmann::json& json) {
    // Text that reached us as bytes may not be valid UTF-8; never let that throw.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void appendReplacement(std::string& out) {
    out += "\xEF\xBF\xBD";
}

}  // namespace

// A null value, meaning the variable is unset, falls back to the built-in model; any value that is
// set is used as given.
std::string cleanupModelFrom(const char* environmentValue) {
    return environmentValue ? std::string(environmentValue) : std::string(defaultCleanupModel);
}

std::optional<std::string> makeBoundary() {
    std::array<unsigned char, 16> bytes{};
    // When the random source fails, no boundary is made, and the request cannot be built.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
    static const char* hex = "0123456789ABCDEF";
    // The result is the prefix followed by 36 characters, 32 hex digits grouped 8-4-4-4-12 by
    // dashes in the layout of a UUID.
    std::string boundary = "velmor-";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes go before bytes 4, 6, 8 and 10, which gives groups of 4, 2, 2, 2 and 6 bytes.
        if (i == 4 || i == 6 || i == 8 || i == 10) boundary += '-';
        boundary += hex[bytes[i] >> 4];
        boundary += hex[bytes[i] & 0x0f];
    }
    return boundary;
}

std::string multipartContentType(std::string_view boundary) {
    return "multipart/form-data; boundary=" + std::string(boundary);
}

Bytes multipartBody(const Bytes& pcm, std::string_view boundary) {
    const Bytes wav = DictationAudio::wav(pcm, DictationAudio::sampleRate);
    Bytes out;
    // The extra 512 bytes cover the part headers, the three small fields and the delimiters, so
    // appending seldom reallocates.
    out.reserve(wav.size() + 512);
    appendText(out, "--");
    appendText(out, boundary);
    appendText(out,
               "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"dictation.wav\"\r\n"
               "Content-Type: audio/wav\r\n\r\n");
    out.insert(out.end(), wav.begin(), wav.end());
    // The CRLF after the audio belongs to the delimiter line that follows, not to the file's
    // content.
    appendText(out, "\r\n");
    appendField(out, boundary, "response_format", "json");
    appendField(out, boundary, "language", "tr");
    appendField(out, boundary, "temperature", "0.0");
    // The final delimiter ends with "--", which closes the multipart body.
    appendText(out, "--");
    appendText(out, boundary);
    appendText(out, "--\r\n");
    return out;
}

std::string cleanupBody(std::string_view model, std::string_view transcript) {
    // The generation budget scales with the transcript: 20 graphemes get the floor of 64 tokens,
    // and 50 get 100.
    const std::size_t predict = std::max<std::size_t>(64, 2 * Unicode::graphemeCount(transcript));
    nlohmann::json body = {
        {"model", std::string(model)},
        {"prompt", DictationCleanup::prompt(transcript)},
        {"stream", false},
        {"keep_alive", "2h"},
        {"options", {{"temperature", 0.1}, {"num_predict", predict}}},
    };
    return dump(body);
}

std::string warmUpBody(std::string_view model) {
    return dump(nlohmann::json{{"model", std::string(model)}, {"keep_alive", "2h"}});
}

// Anything but a 200 reply with a JSON object holding a string "text" becomes a whisper Failure.
// That includes a 200 reply with unparsable JSON, and the failure carries the start of the body.
DictationServiceInterface::Transcription interpretTranscription(int status, std::string_view body) {
    if (status == 200) {
        if (auto json = parseObject(body)) {
            const auto text = json->find("text");
            if (text != json->end() && text->is_string()) {
                return DictationCleanup::stripWhisperMarkers(text->get_ref<const std::string&>());
            }
        }
    }
    return DictationServiceInterface::Failure{DictationServiceInterface::Failure::Kind::whisper,
                                              whisperFailureMessage(body)};
}

std::string whisperFailureMessage(std::string_view body) {
    // substr cuts at a byte count and may split a multibyte character; the lossy decode turns that
    // tail into a replacement character.
    return "whisper server error: " + decodeUTF8Lossy(body.substr(0, failureBodyPrefix));
}

// Any deviation, whether a non-200 status, bad JSON or a missing or non-string "response", yields
// no value instead of an error.
std::optional<std::string> interpretCleanup(int status, std::string_view body, std::string_view original) {
    if (status != 200) return std::nullopt;
    const auto json = parseObject(body);
    if (!json) return std::nullopt;
    const auto response = json->find("response");
    if (response == json->end() || !response->is_string()) return std::nullopt;
    return DictationCleanup::sanitize(response->get_ref<const std::string&>(), original);
}

std::string decodeUTF8Lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    // Bytes are compared as unsigned, because a plain char may be signed and 0x80 and above would
    // then compare as negative.
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t lead = at(i);
        if (lead < 0x80) {
            out += static_cast<char>(lead);
            ++i;
            continue;
        }
        // Length of the sequence and the allowed range of its second byte; the others are
        // always 80–BF. This rules out overlong forms, surrogates and values past U+10FFFF.
        std::size_t length = 0;
        std::uint8_t low = 0x80, high = 0xBF;
        // C0, C1 and F5–FF can never start a sequence, so they fall to the else branch as one
        // replacement each.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            appendReplacement(out);
            ++i;
            continue;
        }
        // The maximal valid prefix becomes one replacement character.
        std::size_t valid = 1;
        // Checking stops at the first byte out of range or at the end of input. E0 80, for
        // example, fails at the second byte, whose minimum is A0: E0 then becomes one replacement
        // and 80 another on the next pass.
        while (valid < length && i + valid < bytes.size()) {
            const std::uint8_t byte = at(i + valid);
            const std::uint8_t min = valid == 1 ? low : 0x80;
            const std::uint8_t max = valid == 1 ? high : 0xBF;
            if (byte < min || byte > max) break;
            ++valid;
        }
        // A sequence is copied only when every byte checked out; E2 82 AC is copied, but a
        // truncated E2 82 at the end becomes a single replacement.
        if (valid == length) {
            out.append(bytes.substr(i, length));
        } else {
            appendReplacement(out);
        }
        // Advancing by the valid prefix alone means the byte that broke the sequence is examined
        // again as a possible lead. No byte is lost or consumed twice.
        i += valid;
    }
    return out;
}

}  // namespace Kovra::DictationRequests
