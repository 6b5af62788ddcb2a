/*
 * Tests IdentityGuard, which wraps a KeychainKeyStore over a FakeSecretStore and keeps a record
 * file holding the key's id and a flag that follows whether a Secret Service held it. check()
 * reports ready, waiting or failed, with a reason and one log line. When a record exists,
 * loadOrCreateKey() yields no key unless the store gives back the recorded one, and newIdentity()
 * replaces the recorded key. Cases rebuild paths and secrets and then call makeGuard, because
 * makeGuard reads both at call time.
 */
#include "keystore/FakeSecretStore.h"
#include "keystore/IdentityGuard.h"
#include "tests/support/TestFolder.h"

#include <gtest/gtest.h>

namespace Kovra {
namespace {

using State = IdentityGuard::Check::State;
using Testing::LogCapture;
using Testing::readFile;
using Testing::TestFolder;
using Testing::writeFile;

constexpr const char* service = "dev.kovra.test.kovra.mac-key";
const std::string label = "Kovra Mac anahtarı";

struct IdentityGuardTest : ::testing::Test {
    IdentityGuard makeGuard() {
        // The key store is built from the current secrets and paths, so cases that reassign them
        // must call makeGuard afterwards.
        return IdentityGuard(std::make_shared<KeychainKeyStore>(secrets, service, paths, [] {
            return std::chrono::system_clock::time_point{};
        }));
    }
    // Puts the labelled item straight into the fake, as if an earlier run had left it there.
    void storeItem(const Bytes& bytes) { secrets->items[service] = {label, bytes}; }
    std::optional<IdentityRecord> record() {
        std::string error;
        // Fails the test if reading the record reports any error.
        auto found = IdentityGuard::readRecord(paths.identityRecordFile, error);
        EXPECT_EQ(error, "");
        return found;
    }
    // True if any recorded store call was an add, that is, if something was written.
    bool addedAnything() const {
        return std::any_of(secrets->calls.begin(), secrets->calls.end(),
                           [](const std::string& call) { return call.starts_with("add "); });
    }

    // home is declared before paths, so its folder exists when paths is built from it.
    TestFolder home;
    KeychainKeyStore::Paths paths = KeychainKeyStore::Paths::under(home.path() / "share");
    std::shared_ptr<FakeSecretStore> secrets = std::make_shared<FakeSecretStore>();
    LogCapture logs;
};

TEST_F(IdentityGuardTest, FirstStartCreatesTheKeyAndRecordsItBesideTheDevicesFile) {
    for (const bool secretService : {true, false}) {
        SCOPED_TRACE(secretService);
        TestFolder caseHome;
        paths = KeychainKeyStore::Paths::under(caseHome.path());
        secrets = std::make_shared<FakeSecretStore>();
        secrets->secretService = secretService;
        IdentityGuard guard = makeGuard();
        const auto check = guard.check();
        EXPECT_EQ(check.state, State::ready);
        const KeyStoreResult key = guard.loadOrCreateKey();
        ASSERT_TRUE(key.hasKey());
        EXPECT_EQ(secrets->items[service].secret, key.key().rawPrivateKey());
        EXPECT_EQ(paths.identityRecordFile.parent_path(), paths.devicesFile.parent_path());
        // The record's flag follows the store the key was created in.
        EXPECT_EQ(record(), (IdentityRecord{key.key().id(), secretService}));

        // The next start finds the same key and leaves the record as it is.
        IdentityGuard later = makeGuard();
        EXPECT_EQ(later.check().state, State::ready);
        EXPECT_EQ(later.loadOrCreateKey().key().id(), key.key().id());
    }
}

TEST_F(IdentityGuardTest, AKeyFromBeforeRecordsIsRecordedOnItsFirstLoad) {
    secrets->secretService = true;
    const KovraKeyPair existing = KovraKeyPair::generate();
    storeItem(existing.rawPrivateKey());
    IdentityGuard guard = makeGuard();
    EXPECT_EQ(guard.check().state, State::ready);
    EXPECT_EQ(guard.loadOrCreateKey().key().id(), existing.id());
    // A key found without a record gets a record, and no add is made.
    EXPECT_EQ(record(), (IdentityRecord{existing.id(), true}));
    EXPECT_FALSE(addedAnything());
}

// With a record present, no lookup outcome ever leads to a new key. Locked, unreachable and
// store-error cases wait; a different key or an unusable item fails.
TEST_F(IdentityGuardTest, WithARecordTheKeyIsNeverReplaced) {
    const KovraKeyPair mine = KovraKeyPair::generate();
    const KovraKeyPair other = KovraKeyPair::generate();
    struct Case {
        const char* name;
        bool recordSecretService;
        bool storeSecretService;
        std::optional<Bytes> item;                  // what the store holds
        std::optional<SecretStoreError> lookupFailure;
        State expected;
        const char* reason;
        const char* logged;  // part of the one log line
    };
    const std::vector<Case> cases = {
        {"locked, or its prompt dismissed", true, true, std::nullopt, std::nullopt, State::waiting,
         IdentityGuard::lockedReason, "keyring locked?"},
        {"Secret Service unreachable this time", true, false, mine.rawPrivateKey(), std::nullopt, State::waiting,
         IdentityGuard::unreachableReason, "no secret service on the session bus"},
        {"store error", true, true, mine.rawPrivateKey(), SecretStoreError{24, "Timeout was reached"}, State::waiting,
         IdentityGuard::storeErrorReason, "Timeout was reached"},
        {"a different key", true, true, other.rawPrivateKey(), std::nullopt, State::failed,
         IdentityGuard::differentKeyReason, other.id().c_str()},
        {"an item that is no key", true, true, bytesOf("not a key"), std::nullopt, State::failed,
         IdentityGuard::unusableReason, "not a key"},
        {"file store, key file gone", false, false, std::nullopt, std::nullopt, State::waiting,
         IdentityGuard::lockedReason, "no key for Mac"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestFolder caseHome;
        paths = KeychainKeyStore::Paths::under(caseHome.path());
        secrets = std::make_shared<FakeSecretStore>();
        secrets->secretService = c.storeSecretService;
        secrets->lookupFailure = c.lookupFailure;
        if (c.item) storeItem(*c.item);
        // Every case records mine's id, so only an item holding mine can ever be ready.
        const IdentityRecord recorded{mine.id(), c.recordSecretService};
        ASSERT_FALSE(IdentityGuard::writeRecord(paths.identityRecordFile, recorded));
        logs.lines.clear();

        IdentityGuard guard = makeGuard();
        const auto check = guard.check();
        EXPECT_EQ(check.state, c.expected);
        EXPECT_EQ(check.reason, c.reason);
        ASSERT_EQ(logs.lines.size(), 1u);
        // The logged text must appear somewhere in the one line; for a different key, it is that
        // key's id.
        EXPECT_NE(logs.lines[0].find(c.logged), std::string::npos) << logs.lines[0];
        EXPECT_FALSE(guard.loadOrCreateKey().hasKey());
        // Asking again (a retry) logs nothing new and still makes no key.
        EXPECT_EQ(guard.check().state, c.expected);
        EXPECT_EQ(logs.lines.size(), 1u);
        EXPECT_FALSE(addedAnything());
        // The store keeps exactly what it held: nothing is added or removed.
        EXPECT_EQ(secrets->items.contains(service), c.item.has_value());
        if (c.item) {
            EXPECT_EQ(secrets->items[service].secret, *c.item);
        }
        EXPECT_EQ(record(), recorded);
    }
}

// The same guard moves from waiting to ready once the item appears, so check reads the store again
// on each call.
TEST_F(IdentityGuardTest, WaitingEndsWhenTheKeyringGivesTheKey) {
    secrets->secretService = true;
    const KovraKeyPair mine = KovraKeyPair::generate();
    ASSERT_FALSE(IdentityGuard::writeRecord(paths.identityRecordFile, {mine.id(), true}));
    IdentityGuard guard = makeGuard();
    EXPECT_EQ(guard.check().state, State::waiting);
    storeItem(mine.rawPrivateKey());  // unlocked
    EXPECT_EQ(guard.check().state, State::ready);
    EXPECT_EQ(guard.loadOrCreateKey().key().id(), mine.id());
    EXPECT_FALSE(addedAnything());
}

// The record says a Secret Service held the key. newIdentity keeps that true flag even though this
// fake is not one.
TEST_F(IdentityGuardTest, NewIdentityReplacesTheKeyAndKeepsTheSecretServiceFact) {
    const KovraKeyPair old = KovraKeyPair::generate();
    ASSERT_FALSE(IdentityGuard::writeRecord(paths.identityRecordFile, {old.id(), true}));
    IdentityGuard guard = makeGuard();  // the file store: no Secret Service this time
    EXPECT_EQ(guard.check().state, State::waiting);

    const KeyStoreResult created = guard.newIdentity();
    ASSERT_TRUE(created.hasKey());
    EXPECT_NE(created.key().id(), old.id());
    EXPECT_EQ(secrets->items[service].secret, created.key().rawPrivateKey());
    EXPECT_EQ(record(), (IdentityRecord{created.key().id(), true}));
    EXPECT_EQ(guard.check().state, State::ready);
    EXPECT_EQ(guard.loadOrCreateKey().key().id(), created.key().id());

    // A store that refuses the new key leaves the old record in place.
    TestFolder otherHome;
    paths = KeychainKeyStore::Paths::under(otherHome.path());
    secrets = std::make_shared<FakeSecretStore>();
    // Makes add fail, so newIdentity cannot store a new key.
    secrets->addFailure = SecretStoreError{2, "Cannot create an item in a locked collection"};
    ASSERT_FALSE(IdentityGuard::writeRecord(paths.identityRecordFile, {old.id(), false}));
    IdentityGuard refused = makeGuard();
    EXPECT_FALSE(refused.newIdentity().hasKey());
    // The record still names the old key, with its false flag.
    EXPECT_EQ(record(), (IdentityRecord{old.id(), false}));
}

TEST_F(IdentityGuardTest, AnUnreadableRecordStopsTheStartWithoutTouchingTheStore) {
    // Empty text, an empty object, a non-string id, plain text and an array all count as
    // unreadable.
    for (const std::string text : {"", "{}", "{\"macId\": 3, \"secretService\": true}", "not json", "[1]"}) {
        SCOPED_TRACE(text);
        TestFolder caseHome;
        paths = KeychainKeyStore::Paths::under(caseHome.path());
        secrets = std::make_shared<FakeSecretStore>();
        writeFile(paths.identityRecordFile, text);
        IdentityGuard guard = makeGuard();
        const auto check = guard.check();
        EXPECT_EQ(check.state, State::failed);
        EXPECT_EQ(check.reason, IdentityGuard::recordReason);
        // No store call is made at all, so a bad record never leads to a lookup or an add.
        EXPECT_TRUE(secrets->calls.empty());
        // The record file is left exactly as it was.
        EXPECT_EQ(readFile(paths.identityRecordFile), text);
    }
}

}  // namespace
}  // namespace Kovra
