/*
 * Logs which function was called off its queue's thread, then aborts the process.
 */
#include "platform/MainQueue.h"

#include "RemoteAgentCore/Log.h"

#include <cstdlib>
#include <string>

namespace Kovra {

void failOffQueueThread(const char* function) {
    log(std::string("threading: ") + function + " was called off its main queue's thread");
    std::abort();
}

}  // namespace Kovra
