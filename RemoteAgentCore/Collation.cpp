#include "RemoteAgentCore/Collation.h"

namespace Kovra::Collation {

std::unique_ptr<icu::Collator> collator(const icu::Locale& locale, icu::Collator::ECollationStrength strength) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> result(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status) || !result) {
        status = U_ZERO_ERROR;
        result.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !result) return nullptr;
    }
    result->setStrength(strength);
    return result;
}

std::string sortKey(const icu::Collator* collator, const icu::UnicodeString& text) {
    std::string key;
    if (collator) {
        key.resize(64);
        for (;;) {
            const int32_t needed = collator->getSortKey(text, reinterpret_cast<uint8_t*>(key.data()),
                                                        static_cast<int32_t>(key.size()));
            if (needed <= 0) break;
            const bool fitted = static_cast<std::size_t>(needed) <= key.size();
            key.resize(static_cast<std::size_t>(needed));
            if (fitted) return key;
        }
    }
    key.clear();
    text.toUTF8String(key);
    return key;
}

}  // namespace Kovra::Collation
