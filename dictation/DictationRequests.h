#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "RemoteAgentCore/Bytes.h"
#include "dictation/DictationServiceInterface.h"

// The bytes that go to the two local speech servers and the reading of their replies, free of
// any HTTP client so that they can be checked byte for byte.
namespace Kovra::DictationRequests {

// Used when VELMOR_DICTATION_MODEL is not set.
inline constexpr std::string_view defaultCleanupModel = "gemma3:12b";

// The clean-up model for a value of VELMOR_DICTATION_MODEL (nullptr when the variable is
// absent). A present value is used as it is, even when empty.
std::string cleanupModelFrom(const char* environmentValue);

// "velmor-" followed by a fresh random (version 4) UUID in upper case, from OpenSSL's
// secure random source; nothing when that source fails.
std::optional<std::string> makeBoundary();

// "multipart/form-data; boundary=" followed by the boundary.
std::string multipartContentType(std::string_view boundary);

// The form for the speech-to-text server: the WAV file of the PCM (16 kHz) as "file"
// ("dictation.wav", audio/wav), then response_format=json, language=tr, temperature=0.0,
// each part and the closing delimiter ended by CRLF.
Bytes multipartBody(const Bytes& pcm, std::string_view boundary);

// The generate request that cleans a transcript: model, the clean-up prompt, no streaming,
// the model kept loaded for two hours, temperature 0.1 and room for twice the transcript's
// length in tokens (at least 64).
std::string cleanupBody(std::string_view model, std::string_view transcript);

// The generate request that only loads the model: {"keep_alive":"2h","model":…}.
std::string warmUpBody(std::string_view model);

// A reply of the speech-to-text server: status 200 with a JSON object whose "text" is a
// string gives that text without its bracketed markers; anything else is a `whisper` failure
// carrying the start of the body.
DictationServiceInterface::Transcription interpretTranscription(int status, std::string_view body);

// "whisper server error: " and the first 200 bytes of the body as UTF-8, each invalid or
// cut-off sequence replaced by U+FFFD.
std::string whisperFailureMessage(std::string_view body);

// A reply of the language-model server: status 200 with a JSON object whose "response" is a
// string gives the sanitized answer (checked against the original); otherwise nothing.
std::optional<std::string> interpretCleanup(int status, std::string_view body, std::string_view original);

// UTF-8 with every maximal ill-formed subsequence replaced by U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);

}  // namespace Kovra::DictationRequests
