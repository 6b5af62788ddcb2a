/*
 * Returns the id carried by whichever of the three phase kinds the variant holds.
 */
#include "RemoteAgentCore/DictationPhase.h"

namespace Kovra {

const std::string& DictationPhase::id() const {
    return std::visit([](const auto& phase) -> const std::string& { return phase.id; }, value);
}

}  // namespace Kovra
