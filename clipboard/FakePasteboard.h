#pragma once

#include "clipboard/Pasteboard.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Kovra {

// A scriptable pasteboard for tests: copy() plays another application, and every read and
// write is counted so tests can tell what the bridge looked at.
class FakePasteboard final : public Pasteboard {
public:
    // Types a plain-text write carries, like the system's string type.
    static constexpr const char* stringType = "public.utf8-plain-text";

    // Another application replaces the content.
    void copy(std::vector<std::string> types, std::optional<std::string> text) {
        ++changeCount_;
        types_ = std::move(types);
        text_ = std::move(text);
    }
    void copyText(const std::string& text) { copy({stringType}, text); }

    std::int64_t changeCount() override { return changeCount_; }
    std::vector<std::string> types() override {
        ++typeReads;
        return types_;
    }
    std::optional<std::string> plainText() override {
        ++textReads;
        return text_;
    }
    void clearAndSetPlainText(const std::string& text) override {
        writes.push_back(text);
        copyText(text);
    }

    std::size_t typeReads = 0;
    std::size_t textReads = 0;
    std::vector<std::string> writes;

private:
    std::int64_t changeCount_ = 0;
    std::vector<std::string> types_;
    std::optional<std::string> text_;
};

}  // namespace Kovra
