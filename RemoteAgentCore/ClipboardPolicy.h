#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace Kovra {

// Pasteboard type identifiers that mark content as secret, short-lived or not placed by the
// user (password managers set them); such content never leaves the computer.
const std::set<std::string>& sensitivePasteboardTypes();

// Whether copied text may be mirrored to the phone: it must be present, not empty, at most
// ControlCommand::maxClipboardLength characters, and carry no sensitive type.
bool isShareableClipboard(const std::vector<std::string>& types, const std::optional<std::string>& text);

}  // namespace Kovra
