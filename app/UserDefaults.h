#pragma once

#include <filesystem>

namespace Kovra {

// The agent's one persistent preference, "setupDone", kept in a small JSON file
// (<config home>/Kovra/defaults.json). A missing, unreadable or malformed file reads as false.
class UserDefaults {
public:
    explicit UserDefaults(std::filesystem::path file);

    // <config home>/Kovra/defaults.json; empty when the user has no config home.
    static std::filesystem::path standardFile();

    bool setupDone() const;
    // Replaces the file atomically (folder created on demand); a failure is logged as
    // "user defaults: " followed by the reason and leaves the old file as it was.
    void setSetupDone(bool done);

    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
};

}  // namespace Kovra
