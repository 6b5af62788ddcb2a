#pragma once

#include <string>
#include <vector>

namespace Kovra::DevTool {

struct Result {
    std::string output;  // what goes to standard output, line feed included
    std::string error;   // the reason for standard error, empty on success
    int exitCode = 0;    // 0 ok, 1 rejected input, 2 usage
};

// Runs one subcommand. `args` starts with the subcommand name; `input` is standard input for
// the subcommands that read it whole (raise-h264).
Result run(const std::vector<std::string>& args, const std::string& input);

std::string helpText();

}  // namespace Kovra::DevTool
