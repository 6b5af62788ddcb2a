#pragma once

#include "RemoteAgentCore/Bytes.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace Kovra {

// The computer's P-256 identity key with its public text forms. A copy shares the same
// immutable key.
class KovraKeyPair {
public:
    // From a 32-byte big-endian private scalar; nothing for a wrong length, zero, or a value not
    // below the group order.
    static std::optional<KovraKeyPair> fromRawPrivateKey(const Bytes& scalar32);

    // A fresh random key whose public point is compact-representable (y is the smaller of y and
    // p − y), so that the x coordinate alone names it.
    static KovraKeyPair generate();

    // The 32-byte big-endian private scalar, for the key store.
    Bytes rawPrivateKey() const;

    // Base64url of the 65-byte uncompressed point (87 characters).
    const std::string& publicKey() const { return publicKey_; }

    // The computer's identifier, idOfKey(publicKey()) (43 characters).
    const std::string& id() const { return id_; }

    // Base64url of the raw r||s ECDSA P-256 / SHA-256 signature of the UTF-8 text (86 characters).
    std::string sign(std::string_view text) const;

private:
    explicit KovraKeyPair(std::shared_ptr<EVP_PKEY> key);

    std::shared_ptr<EVP_PKEY> key_;
    std::string publicKey_;
    std::string id_;
};

}  // namespace Kovra
