#pragma once

#include "RemoteAgentCore/Bytes.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// Trust operations shared by the computer, the phone and the rendezvous server: the text forms
// of keys, identifiers and signatures, the signed texts and their checks. Nothing here throws or
// logs; bad input gives nothing or false.
namespace Kovra {

// Every signed or MACed text starts with productTag + "-" + purpose + "\n", so that a signature
// made for one purpose is never valid for another.
inline constexpr std::string_view productTag = "kovra";

// Standard Base64 with "-" for "+", "_" for "/" and no padding.
std::string base64URL(const Bytes& bytes);

// Only A–Z a–z 0–9 "_" "-" are accepted (no padding, no white space); "" gives empty bytes.
std::optional<Bytes> dataFromBase64URL(std::string_view text);

// The identifier of a public key: Base64url of the SHA-256 of its 65 uncompressed point bytes.
// The point itself is not checked here; such a key fails in verify.
std::optional<std::string> idOfKey(std::string_view publicKey);

// The signed texts: label, then the fields joined by "\n", no line feed at the end. Fields are
// taken as given, neither escaped nor checked.
std::string authMessage(std::string_view role, std::string_view macID, std::string_view nonce);
std::string allowMessage(std::string_view macID, std::string_view deviceKey);
std::string pairMessage(std::string_view macID, std::string_view deviceKey, std::string_view name);
std::string offerMessage(std::string_view macID, std::string_view deviceID, std::string_view session,
                         std::string_view sdp);
std::string answerMessage(std::string_view macID, std::string_view deviceID, std::string_view session,
                          std::string_view sdp);

// ECDSA P-256 / SHA-256 check of a Base64url raw r||s signature (64 bytes exactly, never DER)
// against a Base64url uncompressed public key.
bool verify(std::string_view key, std::string_view message, std::string_view signature);

// Base64url HMAC-SHA256 of the pair text, keyed with the pairing secret.
std::string pairProof(const Bytes& secret, std::string_view macID, std::string_view deviceKey,
                      std::string_view name);

// "kovra://pair?v=1&k=…&s=…&n=…&h=…" with every value percent-encoded; "Mac" stands for an empty
// computer name.
std::optional<std::string> pairingURL(std::string_view macKey, const Bytes& secret, std::string_view macName,
                                      std::string_view host);

// Bytes from the system's secure random source. Aborts when the source fails: a broken generator
// must never hand out predictable secrets.
Bytes randomBytes(std::size_t count);

// Equality whose time depends only on the lengths, for comparing proofs and secrets.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace Kovra
