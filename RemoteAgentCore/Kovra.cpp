// Only the OpenSSL 3 interfaces: deprecated declarations are hidden so that none slips in.
#define OPENSSL_API_COMPAT 30000
#define OPENSSL_NO_DEPRECATED

#include "RemoteAgentCore/Kovra.h"

#include "RemoteAgentCore/Url.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>

namespace Kovra {

namespace {

// The URL-safe Base64 alphabet, indexed by 6-bit value. '-' and '_' take the places of '+' and
// '/', and padding is never written or accepted.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Adapts an OpenSSL free function for unique_ptr, so each handle is released on every return path.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using BigNumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Aborts instead of returning, so no caller ever passes on a digest, MAC or random buffer that was
// not filled.
[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "kovra: fatal: %s\n", what);
    std::abort();
}

// productTag, a hyphen, the purpose and a newline, so the first line of every signed text names
// its purpose.
std::string label(std::string_view purpose) {
    std::string text(productTag);
    text += '-';
    text += purpose;
    text += '\n';
    return text;
}

// Fields are joined by newlines with none after the last: purpose "allow" with fields "m" and "k"
// gives the label followed by "m\nk".
std::string signedText(std::string_view purpose, std::initializer_list<std::string_view> fields) {
    std::string text = label(purpose);
    bool first = true;
    for (const std::string_view field : fields) {
        if (!first) text += '\n';
        text += field;
        first = false;
    }
    return text;
}

// X9.63 uncompressed P-256 point: 0x04, X, Y.
constexpr std::size_t publicKeySize = 65;

PKeyPtr publicKeyFromPoint(const Bytes& point) {
    // Only the 65-byte uncompressed form is accepted; compressed points starting 0x02 or 0x03 give
    // null.
    if (point.size() != publicKeySize || point[0] != 0x04) return nullptr;
    PKeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1) return nullptr;
    // A mutable array because OSSL_PARAM_construct_utf8_string takes char*; a size of 0 lets
    // OpenSSL take the length with strlen.
    char group[] = "prime256v1";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end(),
    };
    // Importing decodes the point, which fails for coordinates that are not on the curve.
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) {
        return nullptr;
    }
    return PKeyPtr(key);
}

// Raw r||s (32 + 32 bytes) to the DER form OpenSSL checks.
std::optional<Bytes> derFromRawSignature(const Bytes& raw) {
    // r and s are each 32 big-endian bytes, so only 64-byte signatures are accepted.
    if (raw.size() != 64) return std::nullopt;
    SigPtr signature(ECDSA_SIG_new());
    BigNumPtr r(BN_bin2bn(raw.data(), 32, nullptr));
    BigNumPtr s(BN_bin2bn(raw.data() + 32, 32, nullptr));
    if (!signature || !r || !s || ECDSA_SIG_set0(signature.get(), r.get(), s.get()) != 1) return std::nullopt;
    // After a successful ECDSA_SIG_set0 the signature owns r and s, so the smart pointers must let
    // go without freeing them. On failure they still own them and free them.
    r.release();
    s.release();
    // With a null output the first call only measures the DER length; the second call writes the
    // bytes and advances cursor.
    const int size = i2d_ECDSA_SIG(signature.get(), nullptr);
    if (size <= 0) return std::nullopt;
    Bytes der(static_cast<std::size_t>(size));
    std::uint8_t* cursor = der.data();
    if (i2d_ECDSA_SIG(signature.get(), &cursor) != size) return std::nullopt;
    return der;
}

}  // namespace

std::string base64URL(const Bytes& bytes) {
    std::string text;
    // Unpadded output is ceil(4n/3) characters: 4 bytes give (16 + 2) / 3 = 6.
    text.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    // Each full 3-byte group becomes four 6-bit indices, high bits first.
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += alphabet[(group >> 6) & 63];
        text += alphabet[group & 63];
    }
    const std::size_t left = bytes.size() - i;
    // One trailing byte gives two characters and two bytes give three, with the unused low bits
    // zero: the single byte 0xFF gives "_w".
    if (left == 1) {
        const std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
    } else if (left == 2) {
        const std::uint32_t group = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += alphabet[(group >> 6) & 63];
    }
    return text;
}

std::optional<Bytes> dataFromBase64URL(std::string_view text) {
    // Built at compile time: each byte maps to its 6-bit value, or to -1 for anything outside the
    // alphabet, '=' and '+' included.
    static constexpr std::array<int, 256> values = [] {
        std::array<int, 256> table{};
        table.fill(-1);
        for (int v = 0; v < 64; ++v) table[static_cast<unsigned char>(alphabet[v])] = v;
        return table;
    }();

    // A lone character in the last group carries only 6 bits: no byte can come from it.
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes bytes;
    bytes.reserve(text.size() * 3 / 4);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (const char c : text) {
        const int value = values[static_cast<unsigned char>(c)];
        if (value < 0) return std::nullopt;
        // Bits are shifted in six at a time and a byte is emitted whenever eight are pending.
        // Older high bits are lost to the unsigned wrap, which is fine because only the low eight
        // after the shift are kept.
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xff));
        }
    }
    // Leftover bits of the final group are ignored, as standard Base64 decoders do.
    return bytes;
}

std::optional<std::string> idOfKey(std::string_view publicKey) {
    const auto bytes = dataFromBase64URL(publicKey);
    // The id is SHA-256 of the decoded 65-byte point, not of the text, so different spellings that
    // decode to the same bytes give the same id.
    if (!bytes || bytes->size() != publicKeySize || (*bytes)[0] != 0x04) return std::nullopt;
    Bytes digest(32);
    unsigned int size = 0;
    if (EVP_Digest(bytes->data(), bytes->size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != 32) {
        fatal("SHA-256 failed");
    }
    return base64URL(digest);
}

std::string authMessage(std::string_view role, std::string_view macID, std::string_view nonce) {
    // The role, Mac id and nonce go in this fixed order; any other order produces different signed
    // text.
    return signedText("auth", {role, macID, nonce});
}

std::string allowMessage(std::string_view macID, std::string_view deviceKey) {
    return signedText("allow", {macID, deviceKey});
}

std::string pairMessage(std::string_view macID, std::string_view deviceKey, std::string_view name) {
    return signedText("pair", {macID, deviceKey, name});
}

std::string offerMessage(std::string_view macID, std::string_view deviceID, std::string_view session,
                         std::string_view sdp) {
    return signedText("offer", {macID, deviceID, session, sdp});
}

std::string answerMessage(std::string_view macID, std::string_view deviceID, std::string_view session,
                          std::string_view sdp) {
    return signedText("answer", {macID, deviceID, session, sdp});
}

// An undecodable key or signature, a point off the curve or a signature of the wrong length all
// give false rather than an error.
bool verify(std::string_view key, std::string_view message, std::string_view signature) {
    const auto keyBytes = dataFromBase64URL(key);
    if (!keyBytes) return false;
    const auto signatureBytes = dataFromBase64URL(signature);
    if (!signatureBytes) return false;
    const PKeyPtr publicKey = publicKeyFromPoint(*keyBytes);
    if (!publicKey) return false;
    const auto der = derFromRawSignature(*signatureBytes);
    if (!der) return false;
    MdCtxPtr context(EVP_MD_CTX_new());
    // EVP_DigestVerify hashes the message with SHA-256 itself; the signature passed in is the DER
    // form of the 64-byte raw value.
    if (!context || EVP_DigestVerifyInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, publicKey.get(),
                                            nullptr) != 1) {
        return false;
    }
    // Only a return of 1 counts: 0 means a mismatch and negative values mean errors, and both give
    // false.
    return EVP_DigestVerify(context.get(), der->data(), der->size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string pairProof(const Bytes& secret, std::string_view macID, std::string_view deviceKey,
                      std::string_view name) {
    const std::string text = pairMessage(macID, deviceKey, name);
    // An empty secret is still a key; OpenSSL wants a pointer even for zero bytes.
    static const std::uint8_t none = 0;
    const std::uint8_t* keyData = secret.empty() ? &none : secret.data();
    Bytes mac(32);
    std::size_t size = 0;
    // One-shot HMAC-SHA256 of the pair text, keyed by the shared secret; the output buffer has
    // room for exactly the 32-byte digest.
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, keyData, secret.size(),
                  reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac.data(), mac.size(),
                  &size) == nullptr ||
        size != 32) {
        // An empty proof must never come out of here: it could equal an empty proof from outside.
        fatal("HMAC-SHA256 failed");
    }
    return base64URL(mac);
}

std::optional<std::string> pairingURL(std::string_view macKey, const Bytes& secret, std::string_view macName,
                                      std::string_view host) {
    Url url;
    url.scheme = "kovra";
    url.host = "pair";
    // Each value is percent-encoded and an empty Mac name is sent as "Mac"; the secret goes under
    // s, Base64URL-encoded first.
    url.query = "v=1&k=" + percentEncodeQueryValue(macKey) + "&s=" + percentEncodeQueryValue(base64URL(secret)) +
                "&n=" + percentEncodeQueryValue(macName.empty() ? std::string_view("Mac") : macName) +
                "&h=" + percentEncodeQueryValue(host);
    return url.toString();
}

Bytes randomBytes(std::size_t count) {
    Bytes bytes(count);
    std::size_t done = 0;
    while (done < count) {
        // RAND_bytes takes an int length, so large requests are filled in chunks of at most
        // INT_MAX bytes. A count of 0 returns an empty buffer without calling it.
        const std::size_t chunk = std::min<std::size_t>(count - done, INT_MAX);
        if (RAND_bytes(bytes.data() + done, static_cast<int>(chunk)) != 1) fatal("secure random source failed");
        done += chunk;
    }
    return bytes;
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // The lengths must match first; only the comparison of equal-length contents runs in time
    // independent of where they differ. Two empty views are equal without their pointers being
    // touched.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace Kovra
