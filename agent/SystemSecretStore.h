#pragma once

#include "agent/SecretStore.h"

#include <filesystem>
#include <memory>

namespace Kovra {

// The user's secret store: the desktop's Secret Service when one answers on the session bus,
// otherwise a file store at `fallbackFile` (said once per process in the log).
std::shared_ptr<SecretStore> makeSystemSecretStore(const std::filesystem::path& fallbackFile);

}  // namespace Kovra
