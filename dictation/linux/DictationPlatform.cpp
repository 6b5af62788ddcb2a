#include "dictation/DictationPlatform.h"

#include "dictation/linux/DictationService.h"

namespace Kovra::DictationPlatform {

std::shared_ptr<DictationServiceInterface> makeDictationService(MainQueue& queue) {
    return std::make_shared<DictationService>(queue);
}

}  // namespace Kovra::DictationPlatform
