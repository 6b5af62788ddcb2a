#pragma once

#include "agent/KovraKeyStore.h"
#include "keystore/KeychainKeyStore.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace Kovra {

// What the computer remembers of its identity beside the devices file: the Mac ID of its key,
// and whether the desktop's Secret Service has ever held that key.
struct IdentityRecord {
    std::string macId;
    bool secretService = false;

    bool operator==(const IdentityRecord&) const = default;
};

// Keeps the identity from being replaced behind the user's back. Phones know the computer by its
// key, so a keyring that is locked, dismissed or away must never lead to a new key: a new one is
// made only on the first start (no record) or when the user asks for it.
class IdentityGuard final : public KovraKeyStore {
public:
    // Where start-up stands. `reason` is for the user (Turkish), `detail` for the log.
    struct Check {
        enum class State { ready, waiting, failed };
        State state = State::ready;
        std::string reason;
        std::string detail;
    };

    explicit IdentityGuard(std::shared_ptr<KeychainKeyStore> store);

    // Tries to have the key. Waiting: the key may come later (keyring locked or its prompt
    // dismissed, Secret Service away, store error); check again. Failed: it will not come by
    // waiting (another key, an unusable item, an unreadable record).
    Check check();

    // Replaces the identity with a new key and records it; every phone must pair again.
    KeyStoreResult newIdentity();

    // The key once check() was ready; otherwise a check is made and its reason is the error.
    KeyStoreResult loadOrCreateKey() override;
    std::vector<PairedDevice> loadDevices() override { return store_->loadDevices(); }
    void saveDevices(const std::vector<PairedDevice>& devices) override { store_->saveDevices(devices); }

    // The record on disk: nothing when there is none; an error text when it cannot be read.
    static std::optional<IdentityRecord> readRecord(const std::filesystem::path& file, std::string& error);
    static std::error_code writeRecord(const std::filesystem::path& file, const IdentityRecord& record);

    // The user-facing reasons.
    static constexpr const char* lockedReason = "Anahtarlık kilitli ya da kilidi açılmadı.";
    static constexpr const char* unreachableReason = "Anahtarlık hizmetine (Secret Service) ulaşılamıyor.";
    static constexpr const char* storeErrorReason = "Anahtarlık okunamadı.";
    static constexpr const char* differentKeyReason = "Anahtarlıktaki anahtar bu Mac'in kimliği değil.";
    static constexpr const char* unusableReason = "Anahtarlıktaki kayıt geçerli bir anahtar değil.";
    static constexpr const char* recordReason = "Bu Mac'in kimlik kaydı okunamadı.";
    static constexpr const char* writeReason = "Anahtar anahtarlığa yazılamadı.";

private:
    Check ready(KovraKeyPair key, const std::optional<IdentityRecord>& record);
    Check fail(Check::State state, std::string reason, std::string detail);

    std::shared_ptr<KeychainKeyStore> store_;
    std::optional<KovraKeyPair> key_;
    std::string lastDetail_;
};

}  // namespace Kovra
