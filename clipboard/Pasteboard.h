#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Kovra {

// The system-wide copy-and-paste clipboard, seen the way the bridge needs it. Main thread only.
class Pasteboard {
public:
    virtual ~Pasteboard() = default;

    // Changes whenever any application changes the content, this process's own writes included.
    // Cheap: the bridge reads it on every poll.
    virtual std::int64_t changeCount() = 0;

    // Type identifiers of the current content; empty when there is none or it cannot be read.
    virtual std::vector<std::string> types() = 0;

    // The content as plain UTF-8 text, or nothing when it has no text form.
    virtual std::optional<std::string> plainText() = 0;

    // Replaces the whole content with one plain text. Counts as a change.
    virtual void clearAndSetPlainText(const std::string& text) = 0;
};

}  // namespace Kovra
