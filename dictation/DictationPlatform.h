#pragma once

#include "dictation/DictationServiceInterface.h"
#include "platform/MainQueue.h"

#include <memory>

// The platform's client for the local speech servers, picked at build time.
namespace Kovra::DictationPlatform {

// Main thread; the queue is the process's main queue and outlives every request.
std::shared_ptr<DictationServiceInterface> makeDictationService(MainQueue& queue);

}  // namespace Kovra::DictationPlatform
