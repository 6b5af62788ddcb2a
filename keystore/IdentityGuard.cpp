/*
 * Ties the identity key to a JSON record of the key's id and of whether a Secret Service ever held
 * it, so a different or missing key is reported instead of silently replaced. check reads the
 * record, loads the key from the store and compares the two; once ready, the key is cached and
 * check answers without the store. fail logs each new detail once and ready clears it, so a cause
 * that recurs after a success is logged again.
 */
#include "keystore/IdentityGuard.h"

#include "keystore/FileIO.h"

#include "RemoteAgentCore/Log.h"

#include <nlohmann/json.hpp>

namespace Kovra {

namespace {

constexpr std::size_t recordReadLimit = 4096;

}  // namespace

IdentityGuard::IdentityGuard(std::shared_ptr<KeychainKeyStore> store) : store_(std::move(store)) {}

std::optional<IdentityRecord> IdentityGuard::readRecord(const std::filesystem::path& file, std::string& error) {
    error.clear();
    // An empty path, a missing file or ENOTDIR give no record and no error; only an unreadable or
    // malformed file sets error, which check treats as failure.
    if (file.empty()) return std::nullopt;
    const FileIO::ReadResult read = FileIO::read(file, recordReadLimit);
    if (read.error == std::errc::no_such_file_or_directory || read.error == std::errc::not_a_directory) {
        return std::nullopt;
    }
    if (read.error) {
        error = "cannot read " + file.string() + ": " + read.error.message();
        return std::nullopt;
    }
    // Parsing without exceptions yields a discarded value on bad JSON, which then fails is_object.
    // A record needs a non-empty string macId and a boolean secretService; other fields are
    // ignored.
    const auto json = nlohmann::json::parse(read.bytes, nullptr, /*allow_exceptions=*/false);
    const auto macId = json.is_object() ? json.find("macId") : json.end();
    const auto secretService = json.is_object() ? json.find("secretService") : json.end();
    if (!json.is_object() || macId == json.end() || !macId->is_string() || macId->get_ref<const std::string&>().empty() ||
        secretService == json.end() || !secretService->is_boolean()) {
        error = "not an identity record: " + file.string();
        return std::nullopt;
    }
    return IdentityRecord{macId->get<std::string>(), secretService->get<bool>()};
}

std::error_code IdentityGuard::writeRecord(const std::filesystem::path& file, const IdentityRecord& record) {
    if (file.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
    std::error_code error;
    std::filesystem::create_directories(file.parent_path(), error);
    if (error) return error;
    const nlohmann::json json = {{"macId", record.macId}, {"secretService", record.secretService}};
    // Mode 0644, since the record holds no secret.
    return FileIO::writeAtomically(file, json.dump(2) + "\n", 0644);
}

IdentityGuard::Check IdentityGuard::fail(Check::State state, std::string reason, std::string detail) {
    // Said once per cause, not on every retry.
    if (detail != lastDetail_) log("kovra: identity key: " + detail);
    lastDetail_ = detail;
    return {state, std::move(reason), std::move(detail)};
}

IdentityGuard::Check IdentityGuard::ready(KovraKeyPair key, const std::optional<IdentityRecord>& record) {
    // secretService only ever goes from false to true: a record that once said true keeps it.
    const IdentityRecord now{key.id(), (record && record->secretService) || store_->keptInSecretService()};
    // An equal record is not rewritten; newIdentity passes an empty macId, so there the record
    // always is.
    if (now != record) {
        if (const auto error = writeRecord(store_->paths().identityRecordFile, now)) {
            // The key itself is fine; only the next start is less protected.
            log("kovra: cannot record the identity: " + error.message());
        }
    }
    key_ = std::move(key);
    lastDetail_.clear();
    return {Check::State::ready, {}, {}};
}

IdentityGuard::Check IdentityGuard::check() {
    using State = Check::State;
    using Outcome = KeychainKeyStore::KeyLookup::Outcome;
    if (key_) return {State::ready, {}, {}};

    std::string recordError;
    const auto record = readRecord(store_->paths().identityRecordFile, recordError);
    // A corrupt record is a failure rather than a wait, and no key is created over it.
    if (!recordError.empty()) return fail(State::failed, recordReason, recordError);

    if (!record) {
        // First start (or the first since records were kept): whatever the store has is the identity.
        auto found = store_->loadKey();
        if (found.outcome == Outcome::found) return ready(std::move(*found.key), record);
        if (found.outcome == Outcome::failed) {
            return fail(State::waiting, storeErrorReason, "lookup failed: " + found.error.description);
        }
        // Only here, with no record at all, does check create a key; with a record, a missing key
        // waits for the keyring instead.
        auto created = store_->createKey();
        if (!created) return fail(State::waiting, writeReason, "store failed: " + created.error().description);
        return ready(created.key(), record);
    }

    // The fallback file never stands in for a Secret Service that held the key.
    if (record->secretService && !store_->keptInSecretService()) {
        return fail(State::waiting, unreachableReason, "no secret service on the session bus, and it holds Mac " + record->macId);
    }
    auto found = store_->loadKey();
    switch (found.outcome) {
    case Outcome::found:
        // A key with a different id is refused as failed and never adopted, and the record is left
        // unchanged.
        if (found.key->id() != record->macId) {
            return fail(State::failed, differentKeyReason,
                        "the store holds Mac " + found.key->id() + ", not this computer's " + record->macId);
        }
        return ready(std::move(*found.key), record);
    case Outcome::notFound:
        // libsecret answers a locked keyring, or a dismissed unlock prompt, with no item and no error.
        return fail(State::waiting, lockedReason, "no key for Mac " + record->macId + " (keyring locked?)");
    case Outcome::unusable:
        return fail(State::failed, unusableReason, "the stored item is not a key, this computer is Mac " + record->macId);
    case Outcome::failed:
        return fail(State::waiting, storeErrorReason, "lookup failed: " + found.error.description);
    }
    // Reached only for an outcome value outside the enum.
    return fail(State::failed, storeErrorReason, "unknown lookup outcome");
}

KeyStoreResult IdentityGuard::newIdentity() {
    auto created = store_->createKey();
    if (!created) {
        // Called for its logging and for lastDetail_; the Check is dropped, and the error is
        // returned unchanged.
        fail(Check::State::failed, writeReason, "store failed: " + created.error().description);
        return created;
    }
    std::string ignored;
    // A record that cannot be read is treated as absent here, so the new key still goes ahead.
    auto record = readRecord(store_->paths().identityRecordFile, ignored);
    log("kovra: new identity, Mac " + created.key().id() + (record ? " replaces " + record->macId : std::string()));
    // The old record's Secret Service fact stays: the new key is no reason to trust the file more.
    ready(created.key(), record ? std::optional<IdentityRecord>(IdentityRecord{{}, record->secretService}) : record);
    return created;
}

KeyStoreResult IdentityGuard::loadOrCreateKey() {
    const Check result = check();
    // key_ is set only by ready, so this holds exactly when check has succeeded, now or before;
    // otherwise the check's detail becomes the error, with code -1.
    if (key_) return *key_;
    return KeyStoreError{-1, result.detail};
}

}  // namespace Kovra
