#pragma once

#include "RemoteAgentCore/KovraKeyPair.h"
#include "RemoteAgentCore/PairedDevice.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace Kovra {

// Why no identity key could be had: the secret store's status code and its own description.
struct KeyStoreError {
    int status = 0;
    std::string description;

    bool operator==(const KeyStoreError&) const = default;
};

// The identity key, or the reason there is none.
class KeyStoreResult {
public:
    KeyStoreResult(KovraKeyPair key) : value_(std::move(key)) {}
    KeyStoreResult(KeyStoreError error) : value_(std::move(error)) {}

    bool hasKey() const { return std::holds_alternative<KovraKeyPair>(value_); }
    explicit operator bool() const { return hasKey(); }

    // Only when hasKey().
    const KovraKeyPair& key() const { return std::get<KovraKeyPair>(value_); }
    // Only when !hasKey().
    const KeyStoreError& error() const { return std::get<KeyStoreError>(value_); }

private:
    std::variant<KovraKeyPair, KeyStoreError> value_;
};

// Where the agent keeps its identity key and its paired phones. Used on the main thread only.
class KovraKeyStore {
public:
    virtual ~KovraKeyStore() = default;

    // The computer's identity key, created (or moved from an older layout) on first use; an error
    // only when no key can be read or stored.
    virtual KeyStoreResult loadOrCreateKey() = 0;

    // The paired phones; any read or decode problem gives an empty list.
    virtual std::vector<PairedDevice> loadDevices() = 0;

    // Replaces the stored list with this one; failures are swallowed.
    virtual void saveDevices(const std::vector<PairedDevice>& devices) = 0;
};

}  // namespace Kovra
