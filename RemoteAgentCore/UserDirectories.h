#pragma once

#include <filesystem>

// Where per-user files live on this system.
namespace Kovra::UserDirectories {

// The user's home folder as the password database reports it (not $HOME); empty when the user
// has no entry there.
std::filesystem::path home();

// $XDG_DATA_HOME when it is set to an absolute path, else home() + ".local/share"; empty when
// neither is known.
std::filesystem::path dataHome();

// $XDG_CONFIG_HOME when it is set to an absolute path, else home() + ".config"; empty when
// neither is known.
std::filesystem::path configHome();

}  // namespace Kovra::UserDirectories
