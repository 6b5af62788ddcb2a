#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The XDG autostart entry that starts the agent when the user logs in.
namespace Kovra::AutostartEntry {

// <config home>/autostart/<application id>.desktop
std::filesystem::path path(const std::filesystem::path& configHome, std::string_view applicationId);

// One program path as an argument of an Exec key: in double quotes with ", `, $ and \ escaped,
// % doubled, then escaped once more as a string value of the key file (\\, \n, \t, \r).
std::string quotedExecArgument(std::string_view argument);

// The whole entry for starting this program (by its absolute path) at login.
std::string content(std::string_view programPath);

// The program the entry should start, from the target of /proc/self/exe. A binary deleted or
// replaced since it started (a rebuild, an upgrade) reads as "<path> (deleted)"; then the same
// name found on `searchPath` (PATH's format), else in `installFolder`, else whatever executable
// now sits at the old path. Empty when there is none.
std::filesystem::path programFromRunning(std::string_view exeTarget, std::string_view searchPath,
                                         const std::filesystem::path& installFolder);

// Whether an entry's text asks to be started: not hidden, not switched off.
bool enabledIn(std::string_view text);

}  // namespace Kovra::AutostartEntry
