// Only the OpenSSL 3 interfaces: deprecated declarations are hidden so that none slips in.
#define OPENSSL_API_COMPAT 30000
#define OPENSSL_NO_DEPRECATED

#include "RemoteAgentCore/KovraKeyPair.h"

#include "RemoteAgentCore/Kovra.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <cstdio>
#include <cstdlib>

namespace Kovra {

namespace {

// Stateless deleter that calls the OpenSSL free function given as the template argument. Each
// owned pointer below is therefore released on every early return and on every fatal-free path.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using BigNumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using SecretBigNumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, Deleter<BN_CTX, BN_CTX_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using ParamBuildPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamsPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// P-256 scalars and coordinates are 32 bytes each. The uncompressed point is the 0x04 prefix plus
// x and y, so 1 + 32 + 32 = 65 bytes.
constexpr std::size_t scalarSize = 32;
constexpr std::size_t pointSize = 65;

// Key failures cannot be answered with a weaker key, so the process stops after one line on
// stderr.
[[noreturn]] void fatal(const char* what) {
    std::fprintf(stderr, "kovra: fatal: %s\n", what);
    std::abort();
}

// A copy of KovraKeyPair copies this shared_ptr, and EVP_PKEY_free runs once, when the last copy
// goes.
std::shared_ptr<EVP_PKEY> share(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

// The buffer is exactly 65 bytes. Anything other than 65 bytes written and a leading 0x04 means
// the key is not in uncompressed P-256 form, and the process aborts.
Bytes publicPoint(EVP_PKEY* key) {
    Bytes point(pointSize);
    std::size_t size = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &size) != 1 ||
        size != pointSize || point[0] != 0x04) {
        fatal("P-256 public key unavailable");
    }
    return point;
}

// y <= p − y: the point is the one of ±y that a compact (x-only) form would restore.
bool compactRepresentable(const Bytes& point) {
    static constexpr std::uint8_t prime[scalarSize] = {
        0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    BigNumPtr p(BN_bin2bn(prime, scalarSize, nullptr));
    // y is read big-endian from bytes 33 to 64 of the point, after the prefix byte and x.
    BigNumPtr y(BN_bin2bn(point.data() + 1 + scalarSize, scalarSize, nullptr));
    BigNumPtr negated(BN_new());
    // An allocation or subtraction failure aborts rather than returning false, so generate never
    // retries on a bignum error.
    if (!p || !y || !negated || BN_sub(negated.get(), p.get(), y.get()) != 1) fatal("bignum failure");
    return BN_cmp(y.get(), negated.get()) <= 0;
}

}  // namespace

KovraKeyPair::KovraKeyPair(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {
    // The public text is fixed at construction. publicKey() and id() then return stored strings
    // without touching OpenSSL again.
    publicKey_ = base64URL(publicPoint(key_.get()));
    auto identifier = idOfKey(publicKey_);
    // The point comes from publicPoint, so it is always 65 bytes. A failure here means the
    // identifier helper rejected the key's own form.
    if (!identifier) fatal("identifier of own public key");
    id_ = std::move(*identifier);
}

std::optional<KovraKeyPair> KovraKeyPair::fromRawPrivateKey(const Bytes& scalar32) {
    // Only exactly 32 bytes are accepted; 31 or 33 bytes give nothing before anything is
    // allocated.
    if (scalar32.size() != scalarSize) return std::nullopt;
    SecretBigNumPtr scalar(BN_secure_new());
    if (!scalar || BN_bin2bn(scalar32.data(), scalarSize, scalar.get()) == nullptr) return std::nullopt;
    GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group) return std::nullopt;
    // The scalar must lie in 1 … order − 1. Zero and any value at or above the group order are
    // rejected.
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0) return std::nullopt;

    // OpenSSL does not derive the public point on import: compute it here.
    BnCtxPtr bnContext(BN_CTX_secure_new());
    PointPtr point(EC_POINT_new(group.get()));
    Bytes pointBytes(pointSize);
    // EC_POINT_mul with only the generator scalar computes scalar·G. point2oct returns the number
    // of bytes it wrote, which must be 65 for the uncompressed form.
    if (!bnContext || !point ||
        EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, bnContext.get()) != 1 ||
        EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, pointBytes.data(),
                           pointBytes.size(), bnContext.get()) != pointSize) {
        return std::nullopt;
    }

    ParamBuildPtr build(OSSL_PARAM_BLD_new());
    // The key is built from the group name, the private scalar and the public point just derived.
    // All three must be pushed before the parameter list is made.
    if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, pointBytes.data(),
                                         pointBytes.size()) != 1) {
        return std::nullopt;
    }
    ParamsPtr params(OSSL_PARAM_BLD_to_param(build.get()));
    PKeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    // EVP_PKEY_KEYPAIR imports both halves, so the resulting key can sign and can report its
    // public point.
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        return std::nullopt;
    }
    // share takes ownership of key here. On the failure paths above, fromdata has not produced a
    // key.
    return KovraKeyPair(share(key));
}

KovraKeyPair KovraKeyPair::generate() {
    // For a given x, exactly one of y and p − y passes the check, so about half of fresh keys are
    // kept and two tries are expected on average.
    for (;;) {
        EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
        if (key == nullptr) fatal("P-256 key generation failed");
        // The key is wrapped before the check, so a rejected key is freed at the end of the loop
        // pass.
        auto shared = share(key);
        if (compactRepresentable(publicPoint(key))) return KovraKeyPair(std::move(shared));
    }
}

Bytes KovraKeyPair::rawPrivateKey() const {
    BIGNUM* raw = nullptr;
    // EVP_PKEY_get_bn_param allocates a copy that the caller owns. It is wrapped below so that it
    // is wiped when freed.
    if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) fatal("private key unavailable");
    SecretBigNumPtr scalar(raw);
    Bytes bytes(scalarSize);
    // BN_bn2binpad left-pads with zeros. A scalar whose top byte is zero, stored by BIGNUM in 31
    // bytes, still comes out as 32 bytes. It returns -1 when the value does not fit.
    if (BN_bn2binpad(scalar.get(), bytes.data(), scalarSize) != static_cast<int>(scalarSize)) {
        fatal("private key too long");
    }
    return bytes;
}

std::string KovraKeyPair::sign(std::string_view text) const {
    MdCtxPtr context(EVP_MD_CTX_new());
    if (!context ||
        EVP_DigestSignInit_ex(context.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr) != 1) {
        fatal("signing setup failed");
    }
    const auto* data = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t size = 0;
    // The first call, with no buffer, reports the largest possible DER size. The second call
    // writes the signature and shrinks size to its actual length, which varies from signature to
    // signature.
    if (EVP_DigestSign(context.get(), nullptr, &size, data, text.size()) != 1) fatal("signing failed");
    Bytes der(size);
    if (EVP_DigestSign(context.get(), der.data(), &size, data, text.size()) != 1) fatal("signing failed");

    // OpenSSL speaks DER; the wire form is r and s, each 32 bytes big-endian, zero-padded.
    const unsigned char* cursor = der.data();
    // The parse is bounded by the actual DER length from the second call, not by the buffer size.
    SigPtr signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(size)));
    if (!signature) fatal("signature unreadable");
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(signature.get(), &r, &s);
    Bytes raw(2 * scalarSize);
    // r and s are each padded to 32 bytes. For example, an r with 31 significant bytes gets one
    // leading zero, so raw is always 64 bytes and its Base64url is 86 characters.
    if (BN_bn2binpad(r, raw.data(), scalarSize) != static_cast<int>(scalarSize) ||
        BN_bn2binpad(s, raw.data() + scalarSize, scalarSize) != static_cast<int>(scalarSize)) {
        fatal("signature too long");
    }
    return base64URL(raw);
}

}  // namespace Kovra
