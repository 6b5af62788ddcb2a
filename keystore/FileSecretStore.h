#pragma once

#include "keystore/SecretStore.h"

#include <filesystem>

namespace Kovra {

// The secret store of last resort, for sessions without a Secret Service: one item kept as the
// raw bytes of one file that only the user can read (mode 0600 from the moment it exists). The
// file stands for the one service it was made for, so the service name is not stored.
class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(std::filesystem::path file);

    const std::filesystem::path& file() const { return file_; }

    // Missing file: not found. A link at the path, or no regular file there: failed.
    SecretLookup lookup(std::string_view service) override;
    void remove(std::string_view service) override;
    // Creates the folder if needed, then replaces the file atomically.
    std::optional<SecretStoreError> add(std::string_view service, std::string_view label,
                                        const Bytes& secret) override;

private:
    std::filesystem::path file_;
};

}  // namespace Kovra
