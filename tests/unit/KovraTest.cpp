/*
 * Tests for the free functions of Kovra: base64url coding, key ids, signed texts, signature
 * checks, the pairing proof and URL, constant-time comparison and random bytes. Expected values
 * come from fixed vectors, from OpenSSL called directly (independentHmac and the encoder
 * comparison), or from hand-written strings. The message builders join a label and their fields
 * with line feeds. verify, pairProof's inputs and idOfKey are each expected to reject input of the
 * wrong shape rather than repair it.
 */
#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/KovraKeyPair.h"
#include "tests/support/TestVectors.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <optional>
#include <string>

using namespace Kovra;

namespace {

using Testing::hexBytes;

// Fixed vectors: a private scalar, its public point and a signature over "sample", converted to
// the base64url text the API takes.
const Bytes rfcScalar = hexBytes(Testing::Rfc6979::scalar);
const std::string rfcPublicKey = base64URL(hexBytes(Testing::Rfc6979::publicPoint));
const std::string rfcSampleSignature = base64URL(hexBytes(Testing::Rfc6979::sampleSignature));

// Computes HMAC-SHA256 through OpenSSL's EVP_MAC interface alone, so pairProof is checked against
// code it shares nothing with.
std::string independentHmac(const Bytes& key, std::string_view text) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* context = EVP_MAC_CTX_new(mac);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    Bytes out(32);
    std::size_t size = 0;
    // An empty vector's data() may be null, and a null key would leave no key set. So the address
    // of a dummy byte is passed with length 0.
    static const unsigned char none = 0;
    const bool ok = EVP_MAC_init(context, key.empty() ? &none : key.data(), key.size(), params) == 1 &&
                    EVP_MAC_update(context, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1 &&
                    EVP_MAC_final(context, out.data(), &size, out.size()) == 1;
    EVP_MAC_CTX_free(context);
    EVP_MAC_free(mac);
    // A failure is recorded as a test failure, but the buffer is still encoded and returned.
    EXPECT_TRUE(ok);
    return base64URL(out);
}

}  // namespace

TEST(Base64URL, EncodesWithoutPaddingInTheUrlAlphabet) {
    // "-" and "_" replace "+" and "/", and there is no "=" padding: one byte gives two characters,
    // two bytes three.
    EXPECT_EQ(base64URL({0xFB, 0xFF, 0xBF}), "-_-_");
    EXPECT_EQ(base64URL({0x00}), "AA");
    EXPECT_EQ(base64URL({0x00, 0x00}), "AAA");
    EXPECT_EQ(base64URL({}), "");
    // Every length against OpenSSL's standard encoder, translated by hand.
    Bytes bytes;
    // bytes grows by one each round, so lengths 0 to 69 cover every remainder mod 3. The byte
    // values follow length * 37 + 250 modulo 256.
    for (int length = 0; length < 70; ++length) {
        // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL. It
        // returns the length without the NUL, which resize keeps.
        std::string standard(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        standard.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(standard.data()),
                                                                 bytes.data(), static_cast<int>(bytes.size()))));
        // Turns standard base64 into the URL alphabet; the next line strips the padding.
        for (char& c : standard) c = c == '+' ? '-' : c == '/' ? '_' : c;
        while (!standard.empty() && standard.back() == '=') standard.pop_back();
        EXPECT_EQ(base64URL(bytes), standard) << length;
        // Decoding must undo encoding at every length.
        EXPECT_EQ(dataFromBase64URL(standard), bytes) << length;
        bytes.push_back(static_cast<std::uint8_t>(length * 37 + 250));
    }
}

TEST(Base64URL, DecodesOnlyTheStrictUnpaddedForm) {
    struct Case { std::string text; std::optional<Bytes> bytes; };
    // A length of 1 mod 4 cannot come from whole bytes, so "A" and "AAAAA" fail. Padding, the
    // standard alphabet, whitespace, an embedded NUL and non-ASCII are all rejected.
    const Case cases[] = {
        {"", Bytes{}},
        {"AA", Bytes{0x00}},
        {"-_-_", Bytes{0xFB, 0xFF, 0xBF}},
        {"A", std::nullopt},
        {"AAAAA", std::nullopt},
        {"AA==", std::nullopt},
        {"AA=", std::nullopt},
        {"+/+/", std::nullopt},
        {"AA AA", std::nullopt},
        {" AA", std::nullopt},
        {"AA\n", std::nullopt},
        {std::string("AA\0A", 4), std::nullopt},
        {"AÅA", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(dataFromBase64URL(c.text), c.bytes) << "'" << c.text << "'";
}

TEST(IdOfKey, HashesOnlyUncompressedSixtyFiveByteKeys) {
    // SHA-256 of the RFC key's 65 bytes, worked out with the openssl command line.
    EXPECT_EQ(idOfKey(rfcPublicKey), "sYuGzhOJ5G3oeqSlExzoPBFg-jPAh6sVuGNXTTHY_zw");
    // Each bad form reuses the key bytes: one byte short, one byte long, or a 0x02 or 0x03 first
    // byte at full length.
    Bytes point = *dataFromBase64URL(rfcPublicKey);
    Bytes sixtyFour(point.begin(), point.end() - 1);
    Bytes sixtySix = point;
    sixtySix.push_back(0);
    Bytes compressedEven = point;
    compressedEven[0] = 0x02;
    Bytes compressedOdd = point;
    compressedOdd[0] = 0x03;
    for (const Bytes& bad : {sixtyFour, sixtySix, compressedEven, compressedOdd}) {
        EXPECT_EQ(idOfKey(base64URL(bad)), std::nullopt) << base64URL(bad);
    }
    // Padded and empty texts fail as well.
    EXPECT_EQ(idOfKey(rfcPublicKey + "="), std::nullopt);
    EXPECT_EQ(idOfKey(""), std::nullopt);

    // A 65-byte text that is no curve point still names something, but nothing verifies with it.
    Bytes offCurve = point;
    // Flipping the lowest bit of the last y byte keeps length and prefix, so idOfKey still hashes
    // it. idOfKey does not check that the point lies on the curve.
    offCurve[64] ^= 1;
    const std::string offCurveKey = base64URL(offCurve);
    ASSERT_TRUE(idOfKey(offCurveKey).has_value());
    EXPECT_EQ(idOfKey(offCurveKey)->size(), 43u);
    EXPECT_FALSE(verify(offCurveKey, "sample", rfcSampleSignature));
}

TEST(SignedTexts, AreLabelledAndJoinedByLineFeeds) {
    struct Case { std::string built; std::string expected; };
    // Each text starts with a label naming its purpose, so a signature over one kind cannot pass
    // as another with the same fields.
    const Case cases[] = {
        {authMessage("agent", "MAC", "n0nce"), "kovra-auth\nagent\nMAC\nn0nce"},
        {allowMessage("MAC", "KEY"), "kovra-allow\nMAC\nKEY"},
        {pairMessage("MAC", "KEY", "Ayşe'nin iPhone'u"), "kovra-pair\nMAC\nKEY\nAyşe'nin iPhone'u"},
        {offerMessage("MAC", "DEV", "S1", "v=0\r\ns=-\r\n"), "kovra-offer\nMAC\nDEV\nS1\nv=0\r\ns=-\r\n"},
        {answerMessage("MAC", "DEV", "S1", "v=0\r\n"), "kovra-answer\nMAC\nDEV\nS1\nv=0\r\n"},
        // Fields are neither escaped nor checked.
        {allowMessage("", ""), "kovra-allow\n\n"},
        {authMessage("agent", "a\nb", "c"), "kovra-auth\nagent\na\nb\nc"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.built, c.expected);
}

TEST(Verify, AcceptsPublishedVectorAndPinnedShortComponent) {
    EXPECT_TRUE(verify(rfcPublicKey, "sample", rfcSampleSignature));
    // Made once with "openssl dgst -sha256 -sign" from the RFC key; its r has 31 significant bytes,
    // so the raw form carries a leading zero.
    const std::string pinned =
        base64URL(hexBytes("00B385126A4767B605E2321647CF2A95ED145DC30A87A7D7AB739E06AC3B0B0D"
                           "2397678538A7E0E184943CC31C11465C6870E976FF5E6B8F6ED00859D772054C"));
    // Adding one trailing space to the signed text must fail with the same signature.
    const std::string message = answerMessage("macID", "deviceID", "session-1", "v=0\r\no=- 1 2 IN IP4 127.0.0.1");
    EXPECT_TRUE(verify(rfcPublicKey, message, pinned));
    EXPECT_FALSE(verify(rfcPublicKey, message + " ", pinned));
}

TEST(Verify, RejectsMalformedKeysAndSignatures) {
    // verify takes exactly 64 raw bytes. A 63- or 65-byte form, the same values in DER, all zeros,
    // a padded text and an empty text are all refused.
    const Bytes raw = *dataFromBase64URL(rfcSampleSignature);
    Bytes short63(raw.begin() + 1, raw.end());
    Bytes long65 = raw;
    long65.insert(long65.begin(), 0x00);
    // The same r and s in DER.
    Bytes der = {0x30, 0x46, 0x02, 0x21, 0x00};
    der.insert(der.end(), raw.begin(), raw.begin() + 32);
    der.insert(der.end(), {0x02, 0x21, 0x00});
    der.insert(der.end(), raw.begin() + 32, raw.end());
    // Cut to 33 bytes with a 0x03 prefix, the key is in compressed form, which verify must refuse.
    Bytes compressed = *dataFromBase64URL(rfcPublicKey);
    compressed.resize(33);
    compressed[0] = 0x03;
    const Bytes zeros(64, 0);

    struct Case { std::string key; std::string signature; };
    // The last case uses a freshly generated key, so the vector signature must fail under any key
    // but its own.
    const Case cases[] = {
        {rfcPublicKey, base64URL(short63)},
        {rfcPublicKey, base64URL(long65)},
        {rfcPublicKey, base64URL(der)},
        {rfcPublicKey, base64URL(zeros)},
        {rfcPublicKey, rfcSampleSignature + "="},
        {rfcPublicKey, ""},
        {base64URL(compressed), rfcSampleSignature},
        {rfcPublicKey + "A", rfcSampleSignature},
        {"", rfcSampleSignature},
        {KovraKeyPair::generate().publicKey(), rfcSampleSignature},
    };
    for (const Case& c : cases) EXPECT_FALSE(verify(c.key, "sample", c.signature)) << c.key << " " << c.signature;
}

TEST(Verify, SignatureIsBoundToEveryFieldAndPurpose) {
    // The signature covers one offer text that binds the mac id, the device id, the session and
    // the sdp.
    const KovraKeyPair mac = KovraKeyPair::generate();
    const std::string device = *idOfKey(rfcPublicKey);
    const std::string sdp = "v=0\r\no=- 4611 2 IN IP4 127.0.0.1\r\ns=-\r\n";
    const std::string signature = mac.sign(offerMessage(mac.id(), device, "sess-1", sdp));
    ASSERT_TRUE(verify(mac.publicKey(), offerMessage(mac.id(), device, "sess-1", sdp), signature));

    std::string otherDevice = device;
    // Index 5 is changed to a letter it does not already hold, so otherDevice always differs.
    otherDevice[5] = otherDevice[5] == 'A' ? 'B' : 'A';
    std::string otherSdp = sdp;
    // Index 10 falls in the o= line and turns 4611 into 4511.
    otherSdp[10] = '5';
    // The same fields under the answer label must also fail, binding each signature to its
    // purpose.
    const std::string tampered[] = {
        offerMessage(mac.id(), device, "sess-2", sdp),
        offerMessage(mac.id(), otherDevice, "sess-1", sdp),
        offerMessage(mac.id(), device, "sess-1", otherSdp),
        offerMessage(mac.id(), device, "sess-1", sdp + "a=x\r\n"),
        answerMessage(mac.id(), device, "sess-1", sdp),
    };
    for (const std::string& text : tampered) EXPECT_FALSE(verify(mac.publicKey(), text, signature)) << text;
}

TEST(PairProof, IsHmacOfThePairTextKeyedWithTheSecret) {
    const Bytes secret = hexBytes("00067880F5E256C7C47EEF1BB4E86325E82DCEBCDFAD870F21490F3DAED05397");
    const std::string macID = *idOfKey(rfcPublicKey);
    const std::string proof = pairProof(secret, macID, rfcPublicKey, "Ayşe'nin iPhone'u");
    // The proof is 32 HMAC bytes, which take 43 base64url characters.
    EXPECT_EQ(proof.size(), 43u);
    EXPECT_EQ(proof, independentHmac(secret, "kovra-pair\n" + macID + "\n" + rfcPublicKey + "\nAyşe'nin iPhone'u"));
    // One trailing space in the name, or another secret, must change the proof.
    EXPECT_NE(proof, pairProof(secret, macID, rfcPublicKey, "Ayşe'nin iPhone'u "));
    EXPECT_NE(proof, pairProof(randomBytes(32), macID, rfcPublicKey, "Ayşe'nin iPhone'u"));
    // An empty secret is still a usable HMAC key and must match OpenSSL's result for a zero-length
    // key.
    EXPECT_EQ(pairProof({}, "m", "k", "n"), independentHmac({}, "kovra-pair\nm\nk\nn"));
}

TEST(PairingURL, CarriesTheItemsInOrderPercentEncoded) {
    Bytes secret(32);
    for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
    // Items come in the order v, k, s, n, h. s is the base64url secret, and n and h are
    // percent-encoded from UTF-8 bytes, including apostrophes and spaces.
    EXPECT_EQ(pairingURL(rfcPublicKey, secret, "Gülşen'in Mac'i & İş", "rendezvous.example"),
              "kovra://pair?v=1&k=" + rfcPublicKey +
                  "&s=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"
                  "&n=G%C3%BCl%C5%9Fen%27in%20Mac%27i%20%26%20%C4%B0%C5%9F&h=rendezvous.example");
    // An empty name becomes Mac, and the brackets and colons of the host are encoded.
    EXPECT_EQ(pairingURL("k", secret, "", "[::1]"),
              "kovra://pair?v=1&k=k&s=AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8&n=Mac&h=%5B%3A%3A1%5D");
    // An empty secret leaves s empty, and +, =, #, ? and / in the name are all encoded.
    EXPECT_EQ(pairingURL("k", {}, "a+b=c#d?e/f", "h"), "kovra://pair?v=1&k=k&s=&n=a%2Bb%3Dc%23d%3Fe%2Ff&h=h");
}

TEST(ConstantTimeEquals, ComparesWholeTexts) {
    struct Case { std::string_view a, b; bool equal; };
    const Case cases[] = {{"", "", true},     {"abc", "abc", true}, {"abc", "abd", false},
                          {"abc", "ab", false}, {"", "a", false},   {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false}};
    for (const Case& c : cases) EXPECT_EQ(constantTimeEquals(c.a, c.b), c.equal) << c.a << "|" << c.b;
}

TEST(RandomBytes, GivesTheCountAskedForAndFreshValues) {
    // Asking for zero bytes gives an empty buffer rather than failing.
    EXPECT_TRUE(randomBytes(0).empty());
    const Bytes first = randomBytes(32);
    EXPECT_EQ(first.size(), 32u);
    // The test fails only if two independent 32-byte draws coincide, or a draw comes out all
    // zeros.
    EXPECT_NE(first, randomBytes(32));
    EXPECT_NE(first, Bytes(32, 0));
}
