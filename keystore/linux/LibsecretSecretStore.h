#pragma once

#include "keystore/SecretStore.h"

#include <memory>

namespace Kovra {

// Items in the desktop's Secret Service (GNOME Keyring, KWallet…) through libsecret: one item per
// service, found by its "service" attribute alone and stored in the default collection.
// Synchronous D-Bus calls, each bounded by the bus's reply timeout; only a keyring's own prompt
// (to unlock or create the default collection) waits for the user.
class LibsecretSecretStore final : public SecretStore {
public:
    // `earlier`, when given, is asked on a lookup that finds no item: a key kept in the fallback
    // file while no Secret Service ran stays the identity once one does.
    explicit LibsecretSecretStore(std::shared_ptr<SecretStore> earlier = nullptr);

    SecretLookup lookup(std::string_view service) override;
    void remove(std::string_view service) override;
    std::optional<SecretStoreError> add(std::string_view service, std::string_view label,
                                        const Bytes& secret) override;
    bool isSecretService() const override { return true; }

    // Whether a Secret Service owns, or can be started for, org.freedesktop.secrets on the
    // session bus. Never starts a bus; gives up when the bus does not answer within 5 seconds
    // per step.
    static bool serviceAvailable();

private:
    std::shared_ptr<SecretStore> earlier_;
};

}  // namespace Kovra
