/*
 * Header-only file helpers for tests. TestFolder owns a uniquely named temporary directory for its
 * lifetime, writeFile and readFile move whole files as raw bytes, and entriesOf lists the names in
 * a folder, sorted by std::set.
 */
#pragma once

#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace Kovra::Testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TestFolder {
public:
    explicit TestFolder(const std::string& prefix = "kovra-test") {
        // mkdtemp replaces the trailing six X's in place, so pattern must be a writable string;
        // for example "/tmp/kovra-test.XXXXXX" becomes something like "/tmp/kovra-test.a1B2c3".
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TestFolder() {
        std::error_code ignored;
        // The error_code overload means a failed removal is silently ignored and the destructor
        // never throws.
        std::filesystem::remove_all(path_, ignored);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    // create_directories without an error_code throws if the parent cannot be made; trunc replaces
    // any earlier content.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // A fatal ASSERT inside a void helper only returns from it, so callers must check for the
    // failure themselves.
    ASSERT_TRUE(out.good()) << path;
}

inline std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // nullopt means the file could not be opened, which is distinct from an empty file, which
    // gives "".
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Names of the entries of a folder (none when it does not exist).
inline std::set<std::string> entriesOf(const std::filesystem::path& folder) {
    std::set<std::string> names;
    std::error_code error;
    // With an error_code, a missing or unreadable folder yields an empty set instead of throwing.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

}  // namespace Kovra::Testing
