#include "RemoteAgentCore/AgentSettings.h"

#if !defined(KOVRA_DEFAULT_SIGNAL_BASE) || !defined(KOVRA_APP_ID) || !defined(KOVRA_KEY_SERVICE) || \
    !defined(KOVRA_STUN_HOST)
#error "the build settings KOVRA_DEFAULT_SIGNAL_BASE, KOVRA_APP_ID, KOVRA_KEY_SERVICE and KOVRA_STUN_HOST must be defined"
#endif

namespace Kovra {

std::string_view defaultSignalBase() { return KOVRA_DEFAULT_SIGNAL_BASE; }

std::string_view applicationIdentifier() { return KOVRA_APP_ID; }

std::string_view keychainService() { return KOVRA_KEY_SERVICE; }

std::string_view stunHost() { return KOVRA_STUN_HOST; }

}  // namespace Kovra
