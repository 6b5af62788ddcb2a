/*
 * Chooses the secret store. When the service answers, the libsecret store is returned and is given
 * the file store as well; otherwise the file store alone is returned.
 */
#include "agent/SystemSecretStore.h"

#include "agent/FileSecretStore.h"
#include "agent/linux/LibsecretSecretStore.h"

#include "RemoteAgentCore/Log.h"

#include <mutex>

namespace Kovra {

std::shared_ptr<SecretStore> makeSystemSecretStore(const std::filesystem::path& fallbackFile) {
    auto file = std::make_shared<FileSecretStore>(fallbackFile);
    if (LibsecretSecretStore::serviceAvailable()) return std::make_shared<LibsecretSecretStore>(file);
    // Static, so the fallback notice is logged on the first fallback only, however many stores are
    // made.
    static std::once_flag said;
    std::call_once(said, [&] { log("kovra: no secret service; keeping the Mac key in " + fallbackFile.string()); });
    return file;
}

}  // namespace Kovra
