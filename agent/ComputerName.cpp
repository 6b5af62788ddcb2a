#include "agent/ComputerName.h"

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace Kovra::ComputerName {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The value after "=", up to the end of its line, unquoted; `pos` ends after that line.
std::string readValue(std::string_view text, std::size_t& pos) {
    std::string value;
    std::size_t keep = 0;  // length without trailing blanks of unquoted text
    while (pos < text.size() && isBlank(text[pos])) ++pos;
    while (pos < text.size() && text[pos] != '\n') {
        const char c = text[pos++];
        if (c == '"') {
            while (pos < text.size() && text[pos] != '"') {
                char d = text[pos++];
                if (d == '\\' && pos < text.size()) {
                    const char next = text[pos];
                    if (next == '\n') {  // line continuation
                        ++pos;
                        continue;
                    }
                    if (next == '"' || next == '\\' || next == '$' || next == '`') {
                        d = next;
                        ++pos;
                    }
                }
                value += d;
            }
            if (pos < text.size()) ++pos;  // closing quote
            keep = value.size();
        } else if (c == '\'') {
            while (pos < text.size() && text[pos] != '\'') value += text[pos++];
            if (pos < text.size()) ++pos;
            keep = value.size();
        } else if (c == '\\' && pos < text.size()) {
            const char next = text[pos++];
            if (next == '\n') continue;
            value += next;
            keep = value.size();
        } else {
            value += c;
            if (!isBlank(c)) keep = value.size();
        }
    }
    if (pos < text.size()) ++pos;  // the line feed
    value.resize(keep);
    return value;
}

}  // namespace

std::optional<std::string> prettyHostname(std::string_view text) {
    std::optional<std::string> found;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && (isBlank(text[pos]) || text[pos] == '\n')) ++pos;
        if (pos >= text.size()) break;
        if (text[pos] == '#' || text[pos] == ';') {
            while (pos < text.size() && text[pos] != '\n') ++pos;
            continue;
        }
        const auto keyStart = pos;
        while (pos < text.size() && text[pos] != '=' && text[pos] != '\n') ++pos;
        if (pos >= text.size() || text[pos] != '=') continue;  // not an assignment
        auto key = text.substr(keyStart, pos - keyStart);
        while (!key.empty() && isBlank(key.back())) key.remove_suffix(1);
        ++pos;
        auto value = readValue(text, pos);
        if (key == "PRETTY_HOSTNAME") found = std::move(value);  // the last assignment counts
    }
    if (found && found->empty()) return std::nullopt;
    return found;
}

std::string current() {
    std::ifstream file("/etc/machine-info", std::ios::binary);
    if (file) {
        const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
        if (auto pretty = prettyHostname(text)) return *pretty;
    }
    std::vector<char> buffer(256, '\0');
    if (::gethostname(buffer.data(), buffer.size() - 1) == 0 && buffer[0] != '\0') return std::string(buffer.data());
    return "Mac";
}

}  // namespace Kovra::ComputerName
