#pragma once

#include <string>

namespace Kovra {

// Whether synthetic input can be posted (the "accessibility" permission), and if not, why, in
// words for the user.
struct InputAccess {
    bool granted = false;
    std::string reason;  // empty when granted
    bool operator==(const InputAccess&) const = default;
};

}  // namespace Kovra
