#pragma once

#include "RemoteAgentCore/Bytes.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace Kovra {

// A failed secret-store operation: the store's status code and its description.
struct SecretStoreError {
    int status = 0;
    std::string description;

    bool operator==(const SecretStoreError&) const = default;
};

// What a lookup found. "Not found" and "could not be read" are kept apart so that a store that
// is briefly unreachable never passes for an empty one.
struct SecretLookup {
    enum class Outcome { found, notFound, failed };

    Outcome outcome = Outcome::notFound;
    Bytes secret;            // when found
    SecretStoreError error;  // when failed

    static SecretLookup found(Bytes secret) { return {Outcome::found, std::move(secret), {}}; }
    static SecretLookup notFound() { return {}; }
    static SecretLookup failed(SecretStoreError error) { return {Outcome::failed, {}, std::move(error)}; }
};

// A per-user store of secret items, each named by a service. Synchronous; main thread only.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The bytes of one item with this service.
    virtual SecretLookup lookup(std::string_view service) = 0;

    // Deletes every item with this service; the outcome is not reported.
    virtual void remove(std::string_view service) = 0;

    // Adds an item; nothing on success.
    virtual std::optional<SecretStoreError> add(std::string_view service, std::string_view label,
                                                const Bytes& secret) = 0;

    // True for the desktop's Secret Service, false for a local stand-in (the fallback file).
    virtual bool isSecretService() const { return false; }
};

}  // namespace Kovra
