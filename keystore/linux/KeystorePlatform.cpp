/*
 * Chooses the user's secret store: a libsecret store backed by the file store when a Secret
 * Service answers on the session bus, otherwise the file store alone.
 */
#include "keystore/KeystorePlatform.h"

#include "keystore/FileSecretStore.h"
#include "keystore/linux/LibsecretSecretStore.h"

#include "RemoteAgentCore/AgentSettings.h"
#include "RemoteAgentCore/Log.h"

#include <mutex>

namespace Kovra {

std::shared_ptr<SecretStore> makeSystemSecretStore(const std::filesystem::path& fallbackFile) {
    auto file = std::make_shared<FileSecretStore>(fallbackFile);
    // The file store is built either way and becomes the libsecret store's earlier store, so a key
    // kept in the file is still found.
    if (LibsecretSecretStore::serviceAvailable()) return std::make_shared<LibsecretSecretStore>(file);
    static std::once_flag said;
    // The once_flag is static, so the message is logged once per process however often this runs.
    std::call_once(said, [&] { log("kovra: no secret service; keeping the Mac key in " + fallbackFile.string()); });
    return file;
}

std::unique_ptr<KeychainKeyStore> makeSystemKeyStore(KeychainKeyStore::WallClock clock) {
    const auto& paths = KeychainKeyStore::Paths::standard();
    return std::make_unique<KeychainKeyStore>(makeSystemSecretStore(paths.identityFile), std::string(keychainService()),
                                              paths, std::move(clock));
}

}  // namespace Kovra
