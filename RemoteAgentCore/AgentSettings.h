#pragma once

#include <string_view>

// Build settings (CMake cache entries of the same names).
namespace Kovra {

// KOVRA_DEFAULT_SIGNAL_BASE: the rendezvous server the agent signs in to at start-up.
std::string_view defaultSignalBase();

// KOVRA_APP_ID: the agent's reverse-DNS identifier; queue labels and the installed-application
// list use it.
std::string_view applicationIdentifier();

// KOVRA_KEY_SERVICE: the secret-store service name under which the identity key is kept.
std::string_view keychainService();

// KOVRA_STUN_HOST: host of the one STUN server of every session (port 3478); empty for none.
std::string_view stunHost();

}  // namespace Kovra
