// kovra-devtool: the reference phone-app and server developers test against. Every
// subcommand prints one line; a rejected input prints a reason to stderr and exits 1.
#include "tools/devtool/DevToolCommands.h"

#include <iostream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "--version") {
        std::cout << "kovra-devtool " KOVRA_VERSION "\n";
        return 0;
    }
    // "-" in place of a text argument reads it from standard input, verbatim.
    bool stdinUsed = false;
    for (auto& arg : args) {
        if (arg != "-") continue;
        if (stdinUsed) {
            std::cerr << "kovra-devtool: only one argument can come from standard input\n";
            return 2;
        }
        stdinUsed = true;
        arg.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    std::string input;
    if (!args.empty() && args.front() == "raise-h264") {
        input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    }
    const Kovra::DevTool::Result result = Kovra::DevTool::run(args, input);
    if (!result.output.empty()) std::cout << result.output;
    if (!result.error.empty()) std::cerr << "kovra-devtool: " << result.error << '\n';
    return result.exitCode;
}
