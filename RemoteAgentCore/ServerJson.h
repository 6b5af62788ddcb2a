#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The agent's own writer for everything it sends to the rendezvous server. The output is
// fixed byte for byte so that every server sees the same text: compact, object members
// sorted by key in ascending byte order at every level, every solidus escaped as "\/",
// non-ASCII characters as raw UTF-8, integers in plain decimal, other numbers in the
// shortest form that reads back to the same double.
namespace Kovra::ServerJson {

// Nothing when the value cannot be written: a string or key that is not valid UTF-8, a
// number that is not finite, binary data or a discarded value anywhere inside.
std::optional<std::string> write(const nlohmann::json& value);

}  // namespace Kovra::ServerJson
