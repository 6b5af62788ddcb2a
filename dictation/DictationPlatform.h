#pragma once

#include "dictation/DictationServiceInterface.h"
#include "platform/MainQueue.h"

#include <memory>
#include <string>

// The platform's client for the local speech servers, picked at build time.
namespace Kovra::DictationPlatform {

// Where the speech servers are and which model cleans up; empty fields keep the built-in ones.
struct Settings {
    std::string whisperURL;
    std::string generateURL;
    std::string model;
};

// Main thread; the queue is the process's main queue and outlives every request.
std::shared_ptr<DictationServiceInterface> makeDictationService(MainQueue& queue, const Settings& settings = {});

}  // namespace Kovra::DictationPlatform
