/*
 * Tests for KovraKeyPair against fixed vectors and against OpenSSL directly. A pair is built from
 * a raw 32-byte private scalar or generated. It exposes its public point and id as base64url text,
 * its raw scalar, and a sign method that returns raw r||s. The helper opensslVerifies rebuilds the
 * key and a DER signature with OpenSSL calls alone, so a pass there does not depend on the code
 * under test. Generated keys must also have the smaller of y and prime minus y.
 */
#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/KovraKeyPair.h"
#include "tests/support/TestVectors.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>

using namespace Kovra;

namespace {

using Testing::hexBytes;

const Bytes rfcScalar = hexBytes(Testing::Rfc6979::scalar);
const char* const rfcPoint = Testing::Rfc6979::publicPoint;

// Checks a raw r||s signature with OpenSSL alone: the test builds the DER form itself.
bool opensslVerifies(const std::string& publicKey, std::string_view message, const Bytes& raw) {
    // Dereferenced unchecked because callers pass publicKey() output, which always decodes.
    const Bytes point = *dataFromBase64URL(publicKey);
    EVP_PKEY_CTX* importer = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    char group[] = "P-256";
    // OSSL_PARAM only points at group and point, so both must stay alive until EVP_PKEY_fromdata
    // returns.
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()), point.size()),
        OSSL_PARAM_construct_end()};
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(importer);
    // Results are not checked here; a failed import leaves key null, and the next line turns that
    // into false.
    EVP_PKEY_fromdata(importer, &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params));
    EVP_PKEY_CTX_free(importer);
    if (key == nullptr) return false;

    ECDSA_SIG* signature = ECDSA_SIG_new();
    // The first 32 bytes are r and the next 32 are s, each big-endian. ECDSA_SIG_set0 takes
    // ownership of both numbers, so freeing signature frees them too.
    ECDSA_SIG_set0(signature, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_ECDSA_SIG allocates der, which OPENSSL_free releases below.
    const int derSize = i2d_ECDSA_SIG(signature, &der);
    ECDSA_SIG_free(signature);

    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Verification runs only if init succeeded, hashing the whole message with SHA-256.
    const bool ok = EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestVerify(context, der, static_cast<std::size_t>(derSize),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(context);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return ok;
}

}  // namespace

// Rebuilding from the fixed scalar must give the fixed point. The 65 point bytes take 87 base64url
// characters, and a 32-byte id takes 43.
TEST(KovraKeyPair, RawScalarGivesThePublishedPublicKey) {
    const auto pair = KovraKeyPair::fromRawPrivateKey(rfcScalar);
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->publicKey(), base64URL(hexBytes(rfcPoint)));
    EXPECT_EQ(pair->publicKey().size(), 87u);
    EXPECT_EQ(pair->id(), idOfKey(pair->publicKey()));
    EXPECT_EQ(pair->id().size(), 43u);
    EXPECT_EQ(pair->rawPrivateKey(), rfcScalar);
}

TEST(KovraKeyPair, RejectsScalarsOutsideTheGroup) {
    // Scalars are big-endian, so changing the last byte by one gives the neighbours of order. Only
    // 32-byte values from 1 to order minus 1 are accepted.
    const Bytes order = hexBytes("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    Bytes orderMinusOne = order;
    orderMinusOne.back() -= 1;
    Bytes orderPlusOne = order;
    orderPlusOne.back() += 1;
    Bytes one(32, 0);
    one.back() = 1;
    // Dropping the first byte or prepending a zero keeps the value but breaks the 32-byte length,
    // which must be rejected on its own.
    Bytes tooShort(rfcScalar.begin() + 1, rfcScalar.end());
    Bytes tooLong = rfcScalar;
    tooLong.insert(tooLong.begin(), 0);

    struct Case { Bytes scalar; bool valid; };
    const Case cases[] = {{one, true},          {orderMinusOne, true},  {Bytes(32, 0), false}, {order, false},
                          {orderPlusOne, false}, {Bytes(32, 0xFF), false}, {tooShort, false},  {tooLong, false},
                          {{}, false}};
    for (const Case& c : cases) {
        const auto pair = KovraKeyPair::fromRawPrivateKey(c.scalar);
        EXPECT_EQ(pair.has_value(), c.valid) << base64URL(c.scalar);
        if (pair) {
            // Accepted scalars must come back unchanged.
            EXPECT_EQ(pair->rawPrivateKey(), c.scalar);
        }
    }
}

TEST(KovraKeyPair, GeneratedKeysAreCompactRepresentableAndSurviveTheirRawForm) {
    const Bytes prime = hexBytes("FFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF");
    std::string previous;
    // Half of all random keys are not compact: twenty in a row would not pass by chance.
    for (int i = 0; i < 20; ++i) {
        const KovraKeyPair pair = KovraKeyPair::generate();
        // Consecutive keys must differ; previous starts empty, so the first round passes
        // trivially.
        EXPECT_NE(pair.publicKey(), previous);
        previous = pair.publicKey();
        const Bytes point = *dataFromBase64URL(pair.publicKey());
        ASSERT_EQ(point.size(), 65u);
        // Bytes 33 to 64 of the uncompressed point hold y; byte 0 is the format tag and bytes 1 to
        // 32 hold x.
        BIGNUM* y = BN_bin2bn(point.data() + 33, 32, nullptr);
        BIGNUM* p = BN_bin2bn(prime.data(), 32, nullptr);
        BIGNUM* negated = BN_new();
        BN_sub(negated, p, y);
        // y must not exceed prime minus y, that is, it must be the smaller of the two.
        EXPECT_LE(BN_cmp(y, negated), 0) << pair.publicKey();
        BN_free(y);
        BN_free(p);
        BN_free(negated);

        // The raw scalar alone must rebuild the same public key and id.
        const auto restored = KovraKeyPair::fromRawPrivateKey(pair.rawPrivateKey());
        ASSERT_TRUE(restored.has_value());
        EXPECT_EQ(restored->publicKey(), pair.publicKey());
        EXPECT_EQ(restored->id(), pair.id());
    }
}

TEST(KovraKeyPair, SignaturesAreRawPaddedAndCheckByOpenSSLAlone) {
    const KovraKeyPair pair = *KovraKeyPair::fromRawPrivateKey(rfcScalar);
    // Odd rounds sign with copy, so a copied pair must sign with the same key.
    const KovraKeyPair copy = pair;
    const std::string message = offerMessage(pair.id(), "device", "session", "v=0\r\ns=Türkçe\r\n");
    // About one signature in 128 has an r or s below 2^248; keep signing until one shows the padding.
    bool sawShortComponent = false;
    for (int i = 0; i < 3000 && !sawShortComponent; ++i) {
        const std::string signature = (i % 2 ? copy : pair).sign(message);
        // 64 raw bytes always give 86 characters, whereas a DER signature would vary in length.
        ASSERT_EQ(signature.size(), 86u);
        const Bytes raw = *dataFromBase64URL(signature);
        // A zero first byte of r or s means that component was left-padded to 32 bytes.
        sawShortComponent = raw[0] == 0 || raw[32] == 0;
        // OpenSSL is only called for the first three signatures and the padded one, which keeps
        // the loop short.
        if (i < 3 || sawShortComponent) {
            EXPECT_TRUE(opensslVerifies(pair.publicKey(), message, raw)) << signature;
            EXPECT_TRUE(verify(pair.publicKey(), message, signature)) << signature;
        }
    }
    EXPECT_TRUE(sawShortComponent);
}
