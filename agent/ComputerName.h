#pragma once

#include <optional>
#include <string>
#include <string_view>

// The computer's user-visible name, as the pairing QR code and the phone show it.
namespace Kovra::ComputerName {

// The pretty host name the user chose (PRETTY_HOSTNAME in /etc/machine-info), else the host
// name, else "Mac".
std::string current();

// PRETTY_HOSTNAME from the text of a machine-info file (environment-file syntax: KEY=VALUE lines,
// '#' or ';' comments, values plain, "double-quoted" with backslash escapes, or 'single-quoted').
// Nothing when it is absent or empty.
std::optional<std::string> prettyHostname(std::string_view machineInfo);

}  // namespace Kovra::ComputerName
