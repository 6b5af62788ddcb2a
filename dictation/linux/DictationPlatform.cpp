/*
 * Builds the Linux dictation service from settings: an empty URL keeps the default address, while
 * the model is copied even when empty, which makes the service use cleanupModel().
 */
#include "dictation/DictationPlatform.h"

#include "dictation/linux/DictationService.h"

namespace Kovra::DictationPlatform {

std::shared_ptr<DictationServiceInterface> makeDictationService(MainQueue& queue, const Settings& settings) {
    auto options = DictationService::defaultOptions();
    if (!settings.whisperURL.empty()) options.whisperURL = settings.whisperURL;
    if (!settings.generateURL.empty()) options.generateURL = settings.generateURL;
    options.model = settings.model;
    return std::make_shared<DictationService>(queue, std::move(options));
}

}  // namespace Kovra::DictationPlatform
