#pragma once

#include "agent/KovraKeyStore.h"
#include "keystore/SecretStore.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace Kovra {

// The agent's identity key in the user's secret store, and the paired phones in the devices file.
// Moves a key left as a plain file by an older layout into the secret store, once.
class KeychainKeyStore final : public KovraKeyStore {
public:
    // The files the store works with. All empty when the user has no data folder at all, in
    // which case there are no devices and no key file.
    struct Paths {
        std::filesystem::path dataFolder;         // <data home>/Kovra
        std::filesystem::path devicesFile;        // <data folder>/devices.json
        std::filesystem::path identityFile;       // <data folder>/identity.key (the fallback key file)
        std::filesystem::path identityRecordFile; // <data folder>/identity.json (which key is this computer's)
        std::filesystem::path legacyFolder;       // <data home>/VelmorRemote
        std::filesystem::path legacyKeyFile;      // <legacy folder>/kovra-mac.key
        std::filesystem::path legacyDevicesFile;  // <legacy folder>/kovra-devices.json

        static Paths under(const std::filesystem::path& dataHome);
        // Under the user's data home, worked out once per process.
        static const Paths& standard();
    };

    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    // The label of the secret item.
    static constexpr std::string_view itemLabel = "Kovra Mac anahtarı";

    // The clock names the copy of an unreadable devices file; the agent passes its main queue's
    // wall clock.
    KeychainKeyStore(std::shared_ptr<SecretStore> secrets, std::string service, Paths paths, WallClock clock);

    // What a read of the identity key found, before anything is created.
    struct KeyLookup {
        enum class Outcome { found, notFound, unusable, failed };
        Outcome outcome = Outcome::notFound;
        std::optional<KovraKeyPair> key;  // when found
        KeyStoreError error;              // when failed
    };

    // The key from the secret store, or moved there from an older layout's file. An item that
    // holds no valid key is "unusable"; nothing new is made.
    KeyLookup loadKey();

    // A new random key, stored in place of any item there.
    KeyStoreResult createKey();

    // loadKey(), and createKey() when it found no usable key.
    KeyStoreResult loadOrCreateKey() override;

    // Whether the key lives in the desktop's Secret Service (not the fallback file).
    bool keptInSecretService() const { return secrets_->isSecretService(); }

    // An existing file that cannot be read or decoded gives an empty list, and is moved aside
    // (not overwritten) by the next save.
    std::vector<PairedDevice> loadDevices() override;

    void saveDevices(const std::vector<PairedDevice>& devices) override;

    const Paths& paths() const { return paths_; }

private:
    std::optional<KeyStoreError> storeKey(const KovraKeyPair& key);
    bool setAsideUnreadableDevicesFile();

    std::shared_ptr<SecretStore> secrets_;
    std::string service_;
    Paths paths_;
    WallClock clock_;
    bool devicesFileUnreadable_ = false;
};

}  // namespace Kovra
