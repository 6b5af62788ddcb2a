#include "RemoteAgentCore/AgentSettings.h"

#if !defined(KOVRA_DEFAULT_SIGNAL_BASE) || !defined(KOVRA_APP_ID) || !defined(KOVRA_KEY_SERVICE)
#error "the build settings KOVRA_DEFAULT_SIGNAL_BASE, KOVRA_APP_ID and KOVRA_KEY_SERVICE must be defined"
#endif

namespace Kovra {

std::string_view defaultSignalBase() { return KOVRA_DEFAULT_SIGNAL_BASE; }

std::string_view applicationIdentifier() { return KOVRA_APP_ID; }

std::string_view keychainService() { return KOVRA_KEY_SERVICE; }

}  // namespace Kovra
