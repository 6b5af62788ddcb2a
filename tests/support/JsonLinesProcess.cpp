/*
 * Wraps a ChildProcess whose standard output lines are parsed as JSON and posted to onMessage
 * through the main queue, so handlers run on the queue's thread rather than the reader thread;
 * send writes one compact JSON object per line. The queue is held by reference and must outlive
 * this object.
 */
#include "tests/support/JsonLinesProcess.h"

#include <iostream>

namespace Kovra::Testing {

JsonLinesProcess::JsonLinesProcess(MainQueue& queue, std::vector<std::string> argv,
                                   std::function<void(nlohmann::json)> onMessage)
    : process_(std::move(argv), {}, [&queue, onMessage = std::move(onMessage)](Stream stream, const std::string* line) {
          // Standard error lines are echoed and never reach onMessage.
          if (line && stream == Stream::err) {
              std::cerr << *line << "\n";
              return;
          }
          // A null line means both streams have closed, which is reported as an exit message.
          nlohmann::json message = nlohmann::json{{"type", "exit"}};
          if (line) {
              message = nlohmann::json::parse(*line, nullptr, false);
              if (message.is_discarded()) message = nlohmann::json{{"type", "error"}, {"message", "not JSON: " + *line}};
          }
          queue.post([onMessage, message] { onMessage(message); });
      }) {}

JsonLinesProcess::~JsonLinesProcess() {
    // Closing input first lets a program that reads until end of file finish by itself; wait gives
    // nothing on time-out, and only then is it killed.
    process_.closeInput();
    if (!process_.wait(10s)) process_.kill();
}

bool JsonLinesProcess::send(const nlohmann::json& message) {
    return process_.write(message.dump() + "\n");
}

}  // namespace Kovra::Testing
