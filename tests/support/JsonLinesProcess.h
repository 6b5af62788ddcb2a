#pragma once

#include "platform/MainQueue.h"
#include "tests/support/ChildProcess.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace Kovra::Testing {

// A helper program that speaks JSON lines both ways (a browser driver, a benchmark's viewer
// process). Each line it writes arrives through onMessage on the main queue: a line that is not
// JSON as {"type":"error","message":"not JSON: …"}, the end of its output as {"type":"exit"}.
// Its standard error goes to ours.
class JsonLinesProcess {
public:
    // argv[0] is looked up on PATH when it has no slash.
    JsonLinesProcess(MainQueue& queue, std::vector<std::string> argv, std::function<void(nlohmann::json)> onMessage);
    // Closes its input and gives it 10 s to end by itself before it is killed.
    ~JsonLinesProcess();
    JsonLinesProcess(const JsonLinesProcess&) = delete;
    JsonLinesProcess& operator=(const JsonLinesProcess&) = delete;

    bool started() const { return process_.started(); }
    // False when the line could not be written (the program is gone).
    bool send(const nlohmann::json& message);

private:
    ChildProcess process_;
};

}  // namespace Kovra::Testing
