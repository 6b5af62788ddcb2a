/*
 * Component tests for KeychainKeyStore, which keeps a private key as one item in a secret store
 * and the list of paired devices in a JSON file under a data folder. Each test builds stores
 * through makeStore over a shared FakeSecretStore and a fixed clock. The fake records every
 * lookup, remove and add call, and can be told to fail lookups or adds. loadOrCreateKey looks up
 * the item first, and only a lookup that succeeds without a usable key leads on to moving a valid
 * legacy key file into the store or creating a new key. Either of those logs one line. loadDevices
 * and saveDevices read and rewrite the devices file, and an undecodable file seen by a load is
 * kept aside under a timestamped name on the next save.
 */
#include "keystore/FakeSecretStore.h"
#include "keystore/KeychainKeyStore.h"
#include "tests/support/TestFolder.h"

#include <gtest/gtest.h>

#include <chrono>

namespace Kovra {
namespace {

using namespace std::chrono;
using Testing::entriesOf;
using Testing::LogCapture;
using Testing::readFile;
using Testing::TestFolder;
using Testing::writeFile;

// Service name under which the fake files the item; it also appears in every expected call string.
constexpr const char* service = "dev.kovra.test.kovra.mac-key";
// Label that every added item must carry; it holds non-ASCII text, so the equality checks also
// cover its bytes passing through unchanged.
const std::string label = "Kovra Mac anahtarı";
// Exact log line for a newly created key; each start is expected to log this line, the migration
// line, or nothing.
const std::string created = "kovra: created Mac key in Keychain";
// Exact log line for a key moved from the legacy file; a start never logs both lines.
const std::string moved = "kovra: moved Mac key from file to Keychain";
// Clock value returned by every store the fixture builds; it fixes the timestamp in the aside file
// name expected later.
const system_clock::time_point now = sys_days{year{2026} / December / 16} + hours{7} + minutes{15};

// Two devices with freshly generated public keys and whole-second add times, one with a non-ASCII
// name, so encoding and decoding are checked on both.
std::vector<PairedDevice> twoPhones() {
    const KovraKeyPair first = KovraKeyPair::generate();
    const KovraKeyPair second = KovraKeyPair::generate();
    return {PairedDevice::make(first.publicKey(), "Ayşe'nin telefonu", sys_days{year{2025} / January / 31} + hours{8}),
            PairedDevice::make(second.publicKey(), "iPhone", sys_days{year{2025} / March / 2} + seconds{59})};
}

class KeychainKeyStoreTest : public ::testing::Test {
protected:
    // Builds a new store from whatever secrets and paths currently hold, so tests that reassign
    // those members get stores using the new ones.
    KeychainKeyStore makeStore() { return KeychainKeyStore(secrets, service, paths, [] { return now; }); }

    // Writes straight into the fake's item map, which records no call, so the call list stays
    // empty until the store itself acts.
    void storeItem(const Bytes& bytes) { secrets->items[service] = {label, bytes}; }

    TestFolder home;
    // The data home is home/share, so the data folder does not exist at first; the first test
    // relies on this to show that creating a key makes no folder.
    KeychainKeyStore::Paths paths = KeychainKeyStore::Paths::under(home.path() / "share");
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    // Captures every log line written while the test runs; assertions compare the whole list.
    LogCapture logs;
};

TEST_F(KeychainKeyStoreTest, FirstStartCreatesTheKeyAndLaterStartsReadIt) {
    const KeyStoreResult first = makeStore().loadOrCreateKey();
    ASSERT_TRUE(first.hasKey());
    EXPECT_EQ(logs.lines, std::vector<std::string>{created});
    // A first start looks up, then removes any item under the service even though the lookup found
    // nothing, then adds the new key with the label.
    EXPECT_EQ(secrets->calls, (std::vector<std::string>{"lookup " + std::string(service),
                                                        "remove " + std::string(service),
                                                        "add " + std::string(service) + " " + label}));
    ASSERT_TRUE(secrets->items.contains(service));
    EXPECT_EQ(secrets->items[service], (FakeSecretStore::Item{label, first.key().rawPrivateKey()}));
    // Creating the key writes no devices file (nor any other file).
    EXPECT_FALSE(std::filesystem::exists(paths.dataFolder));

    // Clears the recordings so the second start's calls and log lines are checked on their own.
    logs.lines.clear();
    secrets->calls.clear();
    const KeyStoreResult second = makeStore().loadOrCreateKey();
    ASSERT_TRUE(second.hasKey());
    EXPECT_EQ(second.key().id(), first.key().id());
    EXPECT_TRUE(logs.lines.empty());
    // A later start with a usable item needs only the lookup: no remove, no add and no log line.
    EXPECT_EQ(secrets->calls, std::vector<std::string>{"lookup " + std::string(service)});
}

TEST_F(KeychainKeyStoreTest, LegacyKeyMovesIntoTheSecretStoreOnce) {
    const std::vector<PairedDevice> legacyList = twoPhones();
    // Legacy devices text is a JSON array of the two devices' records, which the migration must
    // decode to produce encodeDevicesFile(legacyList).
    const std::string legacyListText = "[" + legacyList[0].toJSON().dump() + "," + legacyList[1].toJSON().dump() + "]";
    // Not a decodable device list, so finding it unchanged shows the migration never overwrites a
    // devices file that is already there.
    const std::string existingDevices = "[]\n// written by someone else, kept as it is\n";
    struct Case {
        const char* name;
        std::optional<std::string> legacyDevices;
        std::optional<std::string> devicesFile;  // present before the migration
        std::optional<Bytes> storedItem;         // an unusable item already in the store
        std::string expectedDevicesFile;
    };
    // Every case migrates the key. Undecodable legacy devices give an empty list instead of a
    // failure, an existing devices file wins over the legacy one, and a 31-byte stored item counts
    // as no key and is replaced.
    const std::vector<Case> cases = {
        {"no legacy devices file", std::nullopt, std::nullopt, std::nullopt, encodeDevicesFile({})},
        {"legacy devices copied", legacyListText, std::nullopt, std::nullopt, encodeDevicesFile(legacyList)},
        {"undecodable legacy devices", "[{\"id\": 1}]", std::nullopt, std::nullopt, encodeDevicesFile({})},
        {"devices file already there", legacyListText, existingDevices, std::nullopt, existingDevices},
        {"bad stored item replaced", std::nullopt, std::nullopt, Bytes(31, 0x42), encodeDevicesFile({})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder caseHome;
        // Each case gets its own folder and a fresh fake by reassigning the fixture members that
        // makeStore reads.
        paths = KeychainKeyStore::Paths::under(caseHome.path());
        secrets = std::make_shared<FakeSecretStore>();
        logs.lines.clear();
        if (c.storedItem) storeItem(*c.storedItem);

        const KovraKeyPair legacyKey = KovraKeyPair::generate();
        // The legacy key file holds the raw private key converted by textOf.
        writeFile(paths.legacyKeyFile, textOf(legacyKey.rawPrivateKey()));
        // Unrelated file in the legacy folder, checked afterwards to show that only the key file
        // is removed.
        writeFile(paths.legacyFolder / "secrets.json", "{}");
        if (c.legacyDevices) writeFile(paths.legacyDevicesFile, *c.legacyDevices);
        if (c.devicesFile) writeFile(paths.devicesFile, *c.devicesFile);

        const KeyStoreResult result = makeStore().loadOrCreateKey();
        ASSERT_TRUE(result.hasKey());
        EXPECT_EQ(result.key().id(), legacyKey.id());
        EXPECT_EQ(secrets->items[service], (FakeSecretStore::Item{label, legacyKey.rawPrivateKey()}));
        EXPECT_EQ(logs.lines, std::vector<std::string>{moved});
        EXPECT_EQ(readFile(paths.devicesFile), c.expectedDevicesFile);
        // Only the key file goes; the folder, the legacy devices file and the rest stay.
        EXPECT_FALSE(std::filesystem::exists(paths.legacyKeyFile));
        EXPECT_EQ(readFile(paths.legacyFolder / "secrets.json"), "{}");
        // readFile gives an optional, so in cases with no legacy devices both sides are empty and
        // the file must still be absent.
        EXPECT_EQ(readFile(paths.legacyDevicesFile), c.legacyDevices);

        logs.lines.clear();
        // A second start finds the migrated item and logs nothing, so the move happens only once.
        const KeyStoreResult again = makeStore().loadOrCreateKey();
        ASSERT_TRUE(again.hasKey());
        EXPECT_EQ(again.key().id(), legacyKey.id());
        EXPECT_TRUE(logs.lines.empty());
    }
}

TEST_F(KeychainKeyStoreTest, UnusableLegacyKeyFileIsIgnoredAndLeftInPlace) {
    const Bytes valid = KovraKeyPair::generate().rawPrivateKey();
    Bytes longer = valid;
    longer.push_back(0x01);
    // A 32-byte value that, like zero and all ones, has the right length and must still be refused
    // as a private key.
    const Bytes order = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                         0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};
    // Two cases have the wrong length and three are full-length values that cannot be keys.
    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"31 bytes", Bytes(valid.begin(), valid.end() - 1)},
        {"33 bytes", longer},
        {"zero scalar", Bytes(32, 0x00)},
        {"the group order", order},
        {"all ones", Bytes(32, 0xff)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        TestFolder caseHome;
        paths = KeychainKeyStore::Paths::under(caseHome.path());
        secrets = std::make_shared<FakeSecretStore>();
        logs.lines.clear();
        writeFile(paths.legacyKeyFile, textOf(bytes));
        writeFile(paths.legacyDevicesFile, encodeDevicesFile(twoPhones()));

        const KeyStoreResult result = makeStore().loadOrCreateKey();
        ASSERT_TRUE(result.hasKey());
        // Compares with at most the first 32 bytes, so the 33-byte case also shows the new key is
        // not the file's content cut to length.
        EXPECT_NE(result.key().rawPrivateKey(), Bytes(bytes.begin(), bytes.begin() + std::min<std::size_t>(32, bytes.size())));
        EXPECT_EQ(secrets->items[service].secret, result.key().rawPrivateKey());
        // A refused legacy file leads to creation, not migration.
        EXPECT_EQ(logs.lines, std::vector<std::string>{created});
        // The refused file is left exactly as written.
        EXPECT_EQ(readFile(paths.legacyKeyFile), textOf(bytes));
        // Without a migration the legacy devices are not copied, so no devices file appears.
        EXPECT_FALSE(std::filesystem::exists(paths.devicesFile));
    }
}

TEST_F(KeychainKeyStoreTest, StoredItemThatIsNoKeyIsReplacedByANewKey) {
    // Text bytes that are not a usable key count as no key, just as a missing item does.
    storeItem(bytesOf("not a key"));
    const KeyStoreResult result = makeStore().loadOrCreateKey();
    ASSERT_TRUE(result.hasKey());
    EXPECT_EQ(secrets->items[service], (FakeSecretStore::Item{label, result.key().rawPrivateKey()}));
    EXPECT_EQ(logs.lines, std::vector<std::string>{created});
}

TEST_F(KeychainKeyStoreTest, FailedWriteIsReportedAndTouchesNoFile) {
    // Every add now fails with this status and message.
    secrets->addFailure = SecretStoreError{2, "Cannot create an item in a locked collection"};
    const KeyStoreResult fresh = makeStore().loadOrCreateKey();
    ASSERT_FALSE(fresh.hasKey());
    // The store's error carries the secret store's status and message unchanged.
    EXPECT_EQ(fresh.error(), (KeyStoreError{2, "Cannot create an item in a locked collection"}));

    const Bytes legacy = KovraKeyPair::generate().rawPrivateKey();
    writeFile(paths.legacyKeyFile, textOf(legacy));
    writeFile(paths.legacyDevicesFile, encodeDevicesFile(twoPhones()));
    // With the same add failure during a migration, the legacy key file and the devices file are
    // left as they were and neither log line appears.
    const KeyStoreResult migrating = makeStore().loadOrCreateKey();
    ASSERT_FALSE(migrating.hasKey());
    EXPECT_EQ(migrating.error().status, 2);
    EXPECT_EQ(readFile(paths.legacyKeyFile), textOf(legacy));
    EXPECT_FALSE(std::filesystem::exists(paths.devicesFile));
    EXPECT_TRUE(logs.lines.empty());
}

TEST_F(KeychainKeyStoreTest, UnreadableSecretStoreKeepsEveryKeyWhereItIs) {
    // A store that is briefly unreachable must not cost the identity: no new key, no migration.
    const Bytes stored = KovraKeyPair::generate().rawPrivateKey();
    const Bytes legacy = KovraKeyPair::generate().rawPrivateKey();
    storeItem(stored);
    writeFile(paths.legacyKeyFile, textOf(legacy));
    // Lookup now fails, while both a stored key and a legacy key exist.
    secrets->lookupFailure = SecretStoreError{24, "Timeout was reached"};

    const KeyStoreResult result = makeStore().loadOrCreateKey();
    ASSERT_FALSE(result.hasKey());
    EXPECT_EQ(result.error(), (KeyStoreError{24, "Timeout was reached"}));
    // After a failed lookup the store makes no further call, so the stored item is neither removed
    // nor replaced.
    EXPECT_EQ(secrets->calls, std::vector<std::string>{"lookup " + std::string(service)});
    EXPECT_EQ(secrets->items[service].secret, stored);
    EXPECT_EQ(readFile(paths.legacyKeyFile), textOf(legacy));
    EXPECT_TRUE(logs.lines.empty());

    // Once lookup works again, the stored key is returned, not the legacy one.
    secrets->lookupFailure.reset();
    const KeyStoreResult later = makeStore().loadOrCreateKey();
    ASSERT_TRUE(later.hasKey());
    EXPECT_EQ(later.key().rawPrivateKey(), stored);
}

TEST_F(KeychainKeyStoreTest, SavedDevicesLoadBackAndSavingTwiceGivesTheSameBytes) {
    // The data home is several missing levels deep, so saveDevices must create every folder on the
    // way.
    paths = KeychainKeyStore::Paths::under(home.path() / "not" / "yet" / "there");
    const std::vector<PairedDevice> devices = twoPhones();
    KeychainKeyStore store = makeStore();
    // A missing devices file loads as an empty list.
    EXPECT_TRUE(store.loadDevices().empty());

    store.saveDevices(devices);
    const auto first = readFile(paths.devicesFile);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, encodeDevicesFile(devices));
    store.saveDevices(devices);
    // Saving the same list again gives byte-identical content.
    EXPECT_EQ(readFile(paths.devicesFile), first);
    EXPECT_EQ(makeStore().loadDevices(), devices);
    // No temporary file is left next to it.
    EXPECT_EQ(entriesOf(paths.dataFolder), std::set<std::string>{"devices.json"});
    EXPECT_TRUE(logs.lines.empty());
}

TEST_F(KeychainKeyStoreTest, AnyProblemInTheDevicesFileGivesAnEmptyListAndLeavesTheFile) {
    const nlohmann::json good = twoPhones()[0].toJSON();
    nlohmann::json lacking = good;
    // One record lacks a field, and another has a sub-second time; either one spoils the whole
    // list instead of being skipped.
    lacking.erase("added");
    nlohmann::json fractional = good;
    fractional["added"] = "2025-01-31T08:15:00.5Z";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"one record lacking a field", "[" + good.dump() + "," + lacking.dump() + "]"},
        {"fractional seconds", "[" + fractional.dump() + "]"},
        {"malformed JSON", "[" + good.dump()},
        {"an object, not an array", good.dump()},
        {"empty file", ""},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        // Every case writes to the same path, replacing the previous case's text.
        writeFile(paths.devicesFile, text);
        EXPECT_TRUE(makeStore().loadDevices().empty());
        // Loading never rewrites or moves the file; setting it aside only happens on a later save.
        EXPECT_EQ(readFile(paths.devicesFile), text);
    }
    EXPECT_TRUE(logs.lines.empty());
}

TEST_F(KeychainKeyStoreTest, UnreadableDevicesFileIsKeptAsideBeforeTheNextSave) {
    const std::string unreadable = "[{\"name\": \"lost phone\"}]";
    // Devices file name plus ".unreadable-" and the fixed clock value in compact UTC form.
    const std::string asideName = "devices.json.unreadable-20261216T071500Z";
    const std::vector<PairedDevice> devices = twoPhones();
    writeFile(paths.devicesFile, unreadable);

    KeychainKeyStore store = makeStore();
    EXPECT_TRUE(store.loadDevices().empty());
    // The load itself logs nothing; the message comes with the save that keeps the file aside.
    EXPECT_TRUE(logs.lines.empty());
    store.saveDevices(devices);
    EXPECT_EQ(readFile(paths.devicesFile), encodeDevicesFile(devices));
    EXPECT_EQ(readFile(paths.dataFolder / asideName), unreadable);
    EXPECT_EQ(logs.lines, std::vector<std::string>{"kovra: devices file unreadable; kept as " + asideName});

    // Later saves replace the file that the agent wrote itself.
    logs.lines.clear();
    // The current file was written by this store, so this save replaces it without keeping another
    // copy.
    store.saveDevices({});
    EXPECT_EQ(readFile(paths.devicesFile), encodeDevicesFile({}));
    EXPECT_EQ(entriesOf(paths.dataFolder), (std::set<std::string>{"devices.json", asideName}));
    EXPECT_TRUE(logs.lines.empty());

    // A second unreadable file in the same second does not replace the first copy.
    writeFile(paths.devicesFile, "second");
    // A new store sees new unreadable content while the first aside name is taken, so the suffix
    // "-2" is added instead of overwriting.
    KeychainKeyStore next = makeStore();
    EXPECT_TRUE(next.loadDevices().empty());
    next.saveDevices(devices);
    EXPECT_EQ(readFile(paths.dataFolder / asideName), unreadable);
    EXPECT_EQ(readFile(paths.dataFolder / (asideName + "-2")), "second");
    EXPECT_EQ(logs.lines, std::vector<std::string>{"kovra: devices file unreadable; kept as " + asideName + "-2"});
}

TEST_F(KeychainKeyStoreTest, OnlyAnExistingUndecodableFileIsKeptAside) {
    const std::vector<PairedDevice> devices = twoPhones();
    {
        SCOPED_TRACE("missing file");
        KeychainKeyStore store = makeStore();
        EXPECT_TRUE(store.loadDevices().empty());
        store.saveDevices(devices);
        // A missing file gives nothing to keep aside.
        EXPECT_EQ(entriesOf(paths.dataFolder), std::set<std::string>{"devices.json"});
    }
    {
        // The file is undecodable at the first load but decodable at the second, so the save keeps
        // nothing aside: only the latest load counts.
        SCOPED_TRACE("file mended before a later load");
        writeFile(paths.devicesFile, "garbage");
        KeychainKeyStore store = makeStore();
        EXPECT_TRUE(store.loadDevices().empty());
        writeFile(paths.devicesFile, encodeDevicesFile(devices));
        EXPECT_EQ(store.loadDevices(), devices);
        store.saveDevices({});
        EXPECT_EQ(entriesOf(paths.dataFolder), std::set<std::string>{"devices.json"});
    }
    EXPECT_TRUE(logs.lines.empty());
}

TEST_F(KeychainKeyStoreTest, FailedSaveIsSilent) {
    // The data folder's place is taken by a file: neither the folder nor the devices file can be made.
    writeFile(paths.dataFolder, "in the way");
    KeychainKeyStore store = makeStore();
    EXPECT_TRUE(store.loadDevices().empty());
    store.saveDevices(twoPhones());
    // The failed save neither throws nor logs, and the file in the way is left as it was.
    EXPECT_EQ(readFile(paths.dataFolder), "in the way");
    EXPECT_TRUE(logs.lines.empty());
}

TEST(KeychainKeyStorePaths, FollowTheDataHome) {
    // All four paths are fixed subpaths of the data home: a current folder for the devices and
    // identity files, and a legacy folder for the old key and devices files.
    const auto paths = KeychainKeyStore::Paths::under("/home/u/.local/share");
    EXPECT_EQ(paths.devicesFile, "/home/u/.local/share/Kovra/devices.json");
    EXPECT_EQ(paths.identityFile, "/home/u/.local/share/Kovra/identity.key");
    EXPECT_EQ(paths.legacyKeyFile, "/home/u/.local/share/VelmorRemote/kovra-mac.key");
    EXPECT_EQ(paths.legacyDevicesFile, "/home/u/.local/share/VelmorRemote/kovra-devices.json");

    // Without a data home there is nothing to read and nowhere to write.
    LogCapture logs;
    auto secrets = std::make_shared<FakeSecretStore>();
    // An empty data home gives paths with no base folder.
    KeychainKeyStore store(secrets, service, KeychainKeyStore::Paths::under({}), [] { return now; });
    // The key still loads or is created, because it lives in the secret store and not on disk.
    EXPECT_TRUE(store.loadOrCreateKey().hasKey());
    EXPECT_TRUE(store.loadDevices().empty());
    store.saveDevices(twoPhones());
    // Relative paths would resolve in the working directory, so these checks show nothing was
    // written there.
    EXPECT_FALSE(std::filesystem::exists("devices.json"));
    EXPECT_FALSE(std::filesystem::exists("Kovra"));
}

}  // namespace
}  // namespace Kovra
