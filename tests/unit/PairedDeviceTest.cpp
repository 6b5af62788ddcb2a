/*
 * Checks the ISO 8601 reader used for pairing dates, how a paired device is built from a public
 * key, and the devices file written as pretty JSON and read back. The reader takes only one exact
 * UTC form with whole seconds. make derives the id from the key and drops sub-second time.
 * Decoding returns every entry or nothing, so one malformed entry refuses the whole file.
 */
#include "RemoteAgentCore/Iso8601.h"
#include "RemoteAgentCore/Kovra.h"
#include "RemoteAgentCore/KovraKeyPair.h"
#include "RemoteAgentCore/Log.h"
#include "RemoteAgentCore/PairedDevice.h"

#include <gtest/gtest.h>

using namespace Kovra;
using namespace std::chrono;

namespace {

// Builds a UTC time point from calendar fields, with no part below a second, matching what the
// whole-second reader returns.
system_clock::time_point at(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// Public key of the scalar 1 (the group's generator).
const std::string generatorKey = [] {
    // 32 zero bytes with the last set to 1 give the scalar 1 read big-endian, a valid private key
    // whose public key yields a real id.
    Bytes one(32, 0);
    one.back() = 1;
    return KovraKeyPair::fromRawPrivateKey(one)->publicKey();
}();

}  // namespace

TEST(Iso8601, ReadsOnlyWholeSecondsInUtc) {
    struct Case { const char* text; std::optional<system_clock::time_point> time; };
    // Refused forms include impossible dates such as 29 February in a non-leap year, hour 24,
    // minute or second 60, any fraction, any offset other than Z, lower-case t or z, a space
    // separator, unpadded fields, trailing spaces and a signed year.
    const Case cases[] = {
        {"2025-01-31T08:15:00Z", at(2025, 1, 31, 8, 15, 0)},
        {"1970-01-01T00:00:00Z", system_clock::time_point{}},
        {"2024-02-29T23:59:59Z", at(2024, 2, 29, 23, 59, 59)},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2025-04-31T00:00:00Z", std::nullopt},
        {"2025-13-01T00:00:00Z", std::nullopt},
        {"2025-00-01T00:00:00Z", std::nullopt},
        {"2025-01-31T24:00:00Z", std::nullopt},
        {"2025-01-31T08:60:00Z", std::nullopt},
        {"2025-01-31T08:15:60Z", std::nullopt},
        {"2025-01-31T08:15:00.5Z", std::nullopt},
        {"2025-01-31T08:15:00.000Z", std::nullopt},
        {"2025-01-31T08:15:00+00:00", std::nullopt},
        {"2025-01-31T08:15:00", std::nullopt},
        {"2025-01-31t08:15:00z", std::nullopt},
        {"2025-01-31 08:15:00Z", std::nullopt},
        {"2025-1-31T08:15:00Z ", std::nullopt},
        {"+025-01-31T08:15:00Z", std::nullopt},
        {"", std::nullopt},
        // Beyond what the nanosecond clock holds (1678 to 2262): refused, not overflowed.
        {"2262-04-11T23:47:15Z", at(2262, 4, 11, 23, 47, 15)},
        {"2262-04-11T23:47:16Z", std::nullopt},
        {"4050-01-01T00:00:00Z", std::nullopt},
        {"1677-09-21T00:12:43Z", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseISO8601(c.text), c.time) << c.text;
    const auto time = at(2031, 12, 31, 23, 1, 2);
    // Writing and then reading a whole-second time gives it back unchanged.
    EXPECT_EQ(parseISO8601(iso8601(time)), time);
}

TEST(PairedDevice, MakeDerivesTheIdAndKeepsWholeSeconds) {
    // The 999 ms passed in are dropped, so added compares equal to the whole second.
    const auto device = PairedDevice::make(generatorKey, "Ayşe", at(2025, 1, 31, 8, 15, 0) + milliseconds{999});
    EXPECT_EQ(device.id, idOfKey(generatorKey));
    EXPECT_EQ(device.key, generatorKey);
    EXPECT_EQ(device.name, "Ayşe");
    EXPECT_EQ(device.added, at(2025, 1, 31, 8, 15, 0));
    // A key that does not decode still yields a device, with an empty id.
    EXPECT_EQ(PairedDevice::make("not-a-key", "x", {}).id, "");

    // Equality sees every field, the date included.
    PairedDevice later = device;
    later.added += seconds{1};
    EXPECT_NE(device, later);
    EXPECT_EQ(device, PairedDevice::make(generatorKey, "Ayşe", at(2025, 1, 31, 8, 15, 0)));
}

// Members come out in sorted order (added, id, key, name) with two-space indents and a final line
// feed; entries keep their given order, and the first entry's id is empty because its key is not a
// real key.
TEST(DevicesFile, IsPrettySortedAndStable) {
    const std::vector<PairedDevice> devices = {
        PairedDevice::make("k\"1", "Ali \"iPhone\" / ✓", at(2025, 1, 31, 8, 15, 0)),
        PairedDevice{"ID2", "K2", "B", at(2024, 2, 29, 0, 0, 1)},
    };
    const std::string text = encodeDevicesFile(devices);
    EXPECT_EQ(text,
              "[\n"
              "  {\n"
              "    \"added\": \"2025-01-31T08:15:00Z\",\n"
              "    \"id\": \"\",\n"
              "    \"key\": \"k\\\"1\",\n"
              "    \"name\": \"Ali \\\"iPhone\\\" / ✓\"\n"
              "  },\n"
              "  {\n"
              "    \"added\": \"2024-02-29T00:00:01Z\",\n"
              "    \"id\": \"ID2\",\n"
              "    \"key\": \"K2\",\n"
              "    \"name\": \"B\"\n"
              "  }\n"
              "]\n");
    const auto decoded = decodeDevicesFile(text);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, devices);
    // Re-encoding the decoded list reproduces the same bytes, so reading and writing the file
    // leaves it unchanged.
    EXPECT_EQ(encodeDevicesFile(*decoded), text);
    EXPECT_EQ(encodeDevicesFile({}), "[]\n");
    EXPECT_EQ(decodeDevicesFile("[]"), std::vector<PairedDevice>{});
}

// Member order, surrounding white space and unknown members are ignored, and two entries sharing
// an id are both kept with the id taken as written, not recomputed from the key.
TEST(DevicesFile, ReadsAnyWhiteSpaceAndTakesTheIdAsStored) {
    const auto decoded = decodeDevicesFile(
        "\r\n\t[{\"name\":\"N\",\"key\":\"K\",\"id\":\"same\",\"added\":\"2025-01-31T08:15:00Z\",\"extra\":1} ,\n"
        "{ \"id\" : \"same\" , \"key\" : \"K2\" , \"name\" : \"M\" , \"added\" : \"2025-02-01T00:00:00Z\" }]  ");
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), 2u);
    EXPECT_EQ((*decoded)[0], (PairedDevice{"same", "K", "N", at(2025, 1, 31, 8, 15, 0)}));
    EXPECT_EQ((*decoded)[1], (PairedDevice{"same", "K2", "M", at(2025, 2, 1, 0, 0, 0)}));
}

// Each text breaks one rule: a missing or non-string field, a date not in the exact form, an empty
// or null entry, a trailing comma, a top level that is not an array, truncation, trailing text, or
// invalid UTF-8 in a name.
TEST(DevicesFile, OneBadEntrySpoilsTheWholeFile) {
    const std::string good = R"({"added":"2025-01-31T08:15:00Z","id":"I","key":"K","name":"N"})";
    for (const std::string& text : {
             std::string(R"([{"id":"I","key":"K","name":"N"}])"),
             std::string(R"([{"added":"2025-01-31T08:15:00.123Z","id":"I","key":"K","name":"N"}])"),
             std::string(R"([{"added":"2025-01-31T08:15:00+01:00","id":"I","key":"K","name":"N"}])"),
             std::string(R"([{"added":1738311300,"id":"I","key":"K","name":"N"}])"),
             std::string(R"([{"added":"2025-01-31T08:15:00Z","key":"K","name":"N"}])"),
             std::string(R"([{"added":"2025-01-31T08:15:00Z","id":null,"key":"K","name":"N"}])"),
             std::string(R"([{"added":"2025-01-31T08:15:00Z","id":"I","key":"K","name":7}])"),
             "[" + good + ",{}]",
             "[" + good + ",null]",
             "[" + good + "," + good + ",]",
             good,
             std::string("{}"),
             std::string(""),
             std::string("[") + good,
             "[" + good + "] x",
             std::string("[{\"added\":\"2025-01-31T08:15:00Z\",\"id\":\"I\",\"key\":\"K\",\"name\":\"\xff\"}]"),
         }) {
        EXPECT_EQ(decodeDevicesFile(text), std::nullopt) << text;
    }
}

// Since decoding refuses invalid UTF-8, the bad bytes must be replaced by U+FFFD when encoding, so
// the written file still decodes and the rest of the entry survives.
TEST(DevicesFile, BrokenUtf8InANameDoesNotLoseTheList) {
    const std::vector<PairedDevice> devices = {PairedDevice{"I", "K", "bad \xC3 name", at(2025, 1, 31, 8, 15, 0)}};
    const auto decoded = decodeDevicesFile(encodeDevicesFile(devices));
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), 1u);
    EXPECT_EQ((*decoded)[0].name, "bad \xEF\xBF\xBD name");
    EXPECT_EQ((*decoded)[0].id, "I");
}
