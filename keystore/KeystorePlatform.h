#pragma once

#include "keystore/KeychainKeyStore.h"
#include "keystore/SecretStore.h"

#include <filesystem>
#include <memory>

namespace Kovra {

// The factories of the platform's secret store; each platform defines them in its own folder
// (keystore/linux/KeystorePlatform.cpp).

// The user's secret store: the desktop's Secret Service when one answers on the session bus,
// otherwise a file store at `fallbackFile` (said once per process in the log).
std::shared_ptr<SecretStore> makeSystemSecretStore(const std::filesystem::path& fallbackFile);

// The key store the agent runs with: the system's secret store (or its file fallback), the
// standard paths and the built-in service name.
std::unique_ptr<KeychainKeyStore> makeSystemKeyStore(KeychainKeyStore::WallClock clock);

}  // namespace Kovra
