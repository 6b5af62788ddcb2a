/*
 * Keeps the agent's identity key in a SecretStore under one service name, and the paired phones in
 * a JSON devices file at paths set by Paths::under. loadKey reads the secret store first. When
 * that gives no valid key, it moves a raw key file from the legacy folder into the store, along
 * with the legacy devices list when no current devices file exists. loadOrCreateKey makes a new
 * key only when the lookup did not fail. loadDevices notes an existing file it could not use, and
 * the next saveDevices renames that file aside before writing.
 */
#include "keystore/KeychainKeyStore.h"

#include "keystore/FileIO.h"

#include "RemoteAgentCore/Log.h"
#include "RemoteAgentCore/UserDirectories.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace Kovra {

namespace {

// A raw key is 32 bytes; a longer legacy file is invalid whatever it holds.
constexpr std::size_t legacyKeyReadLimit = 4096;

// Both codes mean the path is absent; any other read error means something may be there but could
// not be read.
bool isMissing(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// Present in any form, a dangling link included: such a path is never written over.
bool pathExists(const std::filesystem::path& path) {
    // A status query that reports an error also counts as absent.
    std::error_code error;
    return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error;
}

// existed is true for every outcome except a missing path, so a file that is present but
// unreadable, or read but not decodable, gives nullopt with existed true.
std::optional<std::vector<PairedDevice>> readDevicesFile(const std::filesystem::path& path, bool& existed) {
    const FileIO::ReadResult read = FileIO::read(path);
    existed = !isMissing(read.error);
    if (read.error) return std::nullopt;
    return decodeDevicesFile(read.bytes);
}

// UTC as year, month, day, 'T', hours, minutes, seconds, 'Z' with no separators, so the
// fixed-width names sort by time; gmtime_r avoids the shared buffer of gmtime.
std::string compactUTC(std::chrono::system_clock::time_point time) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return text;
}

// Renames without ever replacing an existing file: 0 on success, else the errno.
int renameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
    // RENAME_NOREPLACE makes the kernel fail with EEXIST instead of replacing the target.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL or ENOSYS mean the flag or the call is not supported here; any other error, EEXIST
    // included, goes back to the caller.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without RENAME_NOREPLACE: a hard link fails the same way on an existing name.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

KeychainKeyStore::Paths KeychainKeyStore::Paths::under(const std::filesystem::path& dataHome) {
    Paths paths;
    // An empty data home leaves every path empty, which loadKey, loadDevices and saveDevices each
    // treat as nothing to read or write.
    if (dataHome.empty()) return paths;
    paths.dataFolder = dataHome / "Kovra";
    paths.devicesFile = paths.dataFolder / "devices.json";
    paths.identityFile = paths.dataFolder / "identity.key";
    paths.identityRecordFile = paths.dataFolder / "identity.json";
    paths.legacyFolder = dataHome / "VelmorRemote";
    paths.legacyKeyFile = paths.legacyFolder / "kovra-mac.key";
    paths.legacyDevicesFile = paths.legacyFolder / "kovra-devices.json";
    return paths;
}

const KeychainKeyStore::Paths& KeychainKeyStore::Paths::standard() {
    // A function-local static: the data home is looked up on the first call only, and later
    // changes to it are not seen.
    static const Paths paths = under(UserDirectories::dataHome());
    return paths;
}

KeychainKeyStore::KeychainKeyStore(std::shared_ptr<SecretStore> secrets, std::string service, Paths paths,
                                   WallClock clock)
    : secrets_(std::move(secrets)), service_(std::move(service)), paths_(std::move(paths)), clock_(std::move(clock)) {}

KeychainKeyStore::KeyLookup KeychainKeyStore::loadKey() {
    using Outcome = KeyLookup::Outcome;
    const SecretLookup stored = secrets_->lookup(service_);
    // A store that cannot be read right now may still hold the identity: replacing it with a
    // new key would lose every pairing, so nothing is touched.
    if (stored.outcome == SecretLookup::Outcome::failed) {
        return {Outcome::failed, std::nullopt, KeyStoreError{stored.error.status, stored.error.description}};
    }
    // A found item whose bytes are not a valid raw private key falls through to the legacy file.
    if (stored.outcome == SecretLookup::Outcome::found) {
        if (auto key = KovraKeyPair::fromRawPrivateKey(stored.secret)) return {Outcome::found, std::move(key), {}};
    }

    if (!paths_.legacyKeyFile.empty()) {
        const FileIO::ReadResult legacy = FileIO::read(paths_.legacyKeyFile, legacyKeyReadLimit);
        std::optional<KovraKeyPair> key;
        // Any read error, a missing file included, leaves key empty, and the legacy path is
        // skipped.
        if (!legacy.error) key = KovraKeyPair::fromRawPrivateKey(bytesOf(legacy.bytes));
        if (key) {
            // The key goes into the secret store before the legacy file is deleted, so a failed
            // store keeps the file for the next attempt.
            if (auto error = storeKey(*key)) return {Outcome::failed, std::nullopt, std::move(*error)};
            // An existing devices file, even a dangling link, wins over the legacy list; otherwise
            // the legacy list, or an empty one when it cannot be read, is written.
            if (!pathExists(paths_.devicesFile)) {
                bool existed = false;
                saveDevices(readDevicesFile(paths_.legacyDevicesFile, existed).value_or(std::vector<PairedDevice>{}));
            }
            ::unlink(paths_.legacyKeyFile.c_str());
            log("kovra: moved Mac key from file to Keychain");
            return {Outcome::found, std::move(key), {}};
        }
    }
    // Example: an item holding invalid bytes, with no usable legacy key, gives unusable; no item
    // and no legacy key gives notFound.
    return {stored.outcome == SecretLookup::Outcome::found ? Outcome::unusable : Outcome::notFound, std::nullopt, {}};
}

KeyStoreResult KeychainKeyStore::createKey() {
    KovraKeyPair key = KovraKeyPair::generate();
    if (auto error = storeKey(key)) return std::move(*error);
    log("kovra: created Mac key in Keychain");
    return key;
}

KeyStoreResult KeychainKeyStore::loadOrCreateKey() {
    KeyLookup found = loadKey();
    // Only found and failed return here; notFound and unusable both go on to createKey, so an
    // unusable item is replaced by a new key.
    if (found.outcome == KeyLookup::Outcome::found) return std::move(*found.key);
    if (found.outcome == KeyLookup::Outcome::failed) return std::move(found.error);
    return createKey();
}

std::optional<KeyStoreError> KeychainKeyStore::storeKey(const KovraKeyPair& key) {
    // Removing first leaves a single item under the service; only the add's error is reported.
    secrets_->remove(service_);
    if (auto error = secrets_->add(service_, itemLabel, key.rawPrivateKey())) {
        return KeyStoreError{error->status, error->description};
    }
    return std::nullopt;
}

std::vector<PairedDevice> KeychainKeyStore::loadDevices() {
    // Cleared on each load so the flag reflects only the latest read.
    devicesFileUnreadable_ = false;
    if (paths_.devicesFile.empty()) return {};
    bool existed = false;
    auto devices = readDevicesFile(paths_.devicesFile, existed);
    if (devices) return std::move(*devices);
    // Only a file that was present but unusable marks the next save to move it aside; a missing
    // file just gives an empty list.
    devicesFileUnreadable_ = existed;
    return {};
}

void KeychainKeyStore::saveDevices(const std::vector<PairedDevice>& devices) {
    if (paths_.devicesFile.empty()) return;
    const std::string text = encodeDevicesFile(devices);
    std::error_code ignored;
    std::filesystem::create_directories(paths_.dataFolder, ignored);
    // The flag stays set when moving aside fails, so the next save tries again and nothing is
    // written over the file meanwhile.
    if (devicesFileUnreadable_) {
        // Its entries may still be saved by hand; without the copy they would be gone.
        if (!setAsideUnreadableDevicesFile()) return;
        devicesFileUnreadable_ = false;
    }
    FileIO::writeAtomically(paths_.devicesFile, text, 0666);
}

bool KeychainKeyStore::setAsideUnreadableDevicesFile() {
    // Example: the first try is devices.json.unreadable-<stamp>, then -2 up to -100 on collisions;
    // the stamp has one-second resolution, so two set-asides in the same second need the suffix.
    const std::string base = paths_.devicesFile.filename().string() + ".unreadable-" + compactUTC(clock_());
    for (int attempt = 1; attempt <= 100; ++attempt) {
        const std::string name = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        const int error = renameNoReplace(paths_.devicesFile, paths_.dataFolder / name);
        if (error == 0) {
            log("kovra: devices file unreadable; kept as " + name);
            return true;
        }
        // A hundred collisions, or any error other than EEXIST, give false, which leaves the file
        // in place and skips the save.
        if (error == ENOENT) return true;  // gone meanwhile: nothing left to keep
        if (error != EEXIST) return false;
    }
    return false;
}

}  // namespace Kovra
