#include "RemoteAgentCore/InstalledAppInfo.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <unicode/normalizer2.h>

#include "RemoteAgentCore/Collation.h"

namespace Kovra {

namespace {

const icu::Locale& turkish() {
    static const icu::Locale locale("tr", "TR");
    return locale;
}

// Turkish collation treats ç, ğ, ı, ö, ş, ü as letters of their own, so primary strength
// alone would put "Ü" after every "U". Accents are therefore removed first; lower-casing
// with Turkish rules beforehand keeps the dot of "İ" (it becomes "i", and "I" becomes "ı").
icu::UnicodeString foldedName(const std::string& name) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(name);
    text.toLower(turkish());
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString decomposed = nfd->normalize(text, status);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString folded;
    for (int32_t i = 0; i < decomposed.length(); ++i) {
        const char16_t unit = decomposed.charAt(i);
        if (unit >= 0x0300 && unit <= 0x036F) continue;  // combining diacritical marks
        folded.append(unit);
    }
    return folded;
}

}  // namespace

std::vector<InstalledAppInfo> InstalledAppInfo::normalized(const std::vector<InstalledAppInfo>& apps,
                                                           const std::set<std::string>& excluding) {
    const auto collator = Collation::collator(turkish(), icu::Collator::PRIMARY);
    std::unordered_set<std::string> taken;
    std::vector<std::pair<std::string, const InstalledAppInfo*>> kept;
    for (const InstalledAppInfo& app : apps) {
        if (excluding.count(app.bundleID) > 0) continue;
        if (!taken.insert(app.bundleID).second) continue;
        kept.emplace_back(Collation::sortKey(collator.get(), foldedName(app.name)), &app);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<InstalledAppInfo> result;
    result.reserve(kept.size());
    for (const auto& entry : kept) result.push_back(*entry.second);
    return result;
}

nlohmann::json InstalledAppInfo::json() const {
    return nlohmann::json{
        {"name", name},
        {"bundle", bundleID},
    };
}

}  // namespace Kovra
