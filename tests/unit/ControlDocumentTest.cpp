// The phone developers' description of the control channel against the decoder it describes:
// a command type, key or media key added to the code without a word in the document fails here.

#include "RemoteAgentCore/ControlCommand.h"
#include "RemoteAgentCore/Key.h"
#include "RemoteAgentCore/MediaKey.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace Kovra;

namespace {

// The document cut at its "## " headings; within a section, its "### " subsections.
struct Section {
    // Lines between one "## " heading and the next, in file order, with "### " headings kept as
    // ordinary lines.
    std::vector<std::string> lines;
};

struct Document {
    std::map<std::string, Section> sections;  // by the text after "## "

    // A missing title records a nonfatal failure and yields an empty static Section, so the
    // caller's own checks keep running and fail on the empty content; being static, the returned
    // reference stays valid.
    const Section& section(const std::string& title) const {
        static const Section missing;
        const auto it = sections.find(title);
        EXPECT_NE(it, sections.end()) << "no section \"## " << title << "\"";
        return it == sections.end() ? missing : it->second;
    }
};

Document readDocument() {
    // KOVRA_CONTROL_DOC is a preprocessor macro holding the document's path.
    std::ifstream file(KOVRA_CONTROL_DOC);
    EXPECT_TRUE(file) << KOVRA_CONTROL_DOC;
    Document document;
    // Lines before the first "## " heading are dropped while current is null. A repeated heading
    // reuses its map entry, so its lines are appended; the pointer survives later inserts because
    // std::map never moves its elements.
    Section* current = nullptr;
    std::string line;
    while (std::getline(file, line)) {
        if (line.starts_with("## ")) {
            current = &document.sections[line.substr(3)];
        } else if (current) {
            current->lines.push_back(line);
        }
    }
    return document;
}

// "### `name` — words" gives "name"; any other line gives nothing.
std::optional<std::string> subsectionName(const std::string& line) {
    if (!line.starts_with("### `")) return std::nullopt;
    // The search starts just past the opening backtick, so the name is the text between the two
    // backticks and may be empty.
    const std::size_t close = line.find('`', 5);
    if (close == std::string::npos) return std::nullopt;
    return line.substr(5, close - 5);
}

// "| `name` | ..." gives "name".
std::optional<std::string> tableRowName(const std::string& line) {
    if (!line.starts_with("| `")) return std::nullopt;
    const std::size_t close = line.find('`', 3);
    if (close == std::string::npos) return std::nullopt;
    return line.substr(3, close - 3);
}

// Each line of the ```json blocks, under the subsection it belongs to.
std::map<std::string, std::vector<std::string>> examplesBySubsection(const Section& section) {
    std::map<std::string, std::vector<std::string>> examples;
    std::string subsection;
    bool inJson = false;
    for (const std::string& line : section.lines) {
        if (const auto name = subsectionName(line)) subsection = *name;
        if (line.starts_with("```")) {
            // Every fence line flips the state, but only a fence of exactly three backticks
            // followed by json opens collection, so a closing fence or another language's block
            // leaves it off. Each line inside is one example, so examples must fit on one line;
            // lines before any subsection are filed under the empty name.
            inJson = !inJson && line == "```json";
            continue;
        }
        if (inJson) examples[subsection].push_back(line);
    }
    return examples;
}

std::set<std::string> tableRowNames(const Section& section) {
    std::set<std::string> names;
    for (const std::string& line : section.lines) {
        if (const auto name = tableRowName(line)) names.insert(*name);
    }
    return names;
}

}  // namespace

TEST(ControlDocument, EveryCommandTypeHasItsSubsectionWithExamplesThatDecode) {
    const Document document = readDocument();
    const Section& commands = document.section("Commands (phone → computer)");
    std::set<std::string> documented;
    for (const std::string& line : commands.lines) {
        if (const auto name = subsectionName(line)) documented.insert(*name);
    }
    const std::set<std::string> accepted(ControlCommand::wireTypes().begin(), ControlCommand::wireTypes().end());
    // The count of wire types must equal the count of alternatives in the command variant, so a
    // case without a wire type, or the reverse, fails.
    EXPECT_EQ(accepted.size(), std::variant_size_v<decltype(ControlCommand::value)>);
    EXPECT_EQ(documented, accepted);

    const auto examples = examplesBySubsection(commands);
    for (const std::string& type : accepted) {
        SCOPED_TRACE(type);
        const auto it = examples.find(type);
        if (it == examples.end()) {
            ADD_FAILURE() << "no example of " << type;
            continue;
        }
        for (const std::string& example : it->second) {
            // Each example line must decode and carry its subsection's name as t.
            EXPECT_TRUE(ControlCommand::parse(example)) << example;
            const auto json = nlohmann::json::parse(example, nullptr, false);
            EXPECT_EQ(json.value("t", ""), type) << example;
        }
    }
}

TEST(ControlDocument, ReplyExamplesAreJsonOfTheirSubsectionsType) {
    const Document document = readDocument();
    const auto examples = examplesBySubsection(document.section("Replies and events (computer → phone)"));
    EXPECT_GE(examples.size(), 7u);  // status, cursor, apps, installed, icon, clip, dictation
    for (const auto& [type, lines] : examples) {
        for (const std::string& example : lines) {
            const auto json = nlohmann::json::parse(example, nullptr, false);
            // ASSERT ends the test before value is called on text that did not parse to an object.
            ASSERT_TRUE(json.is_object()) << example;
            EXPECT_EQ(json.value("t", ""), type) << example;
        }
    }
}

TEST(ControlDocument, KeyAndMediaKeyTablesListExactlyWhatTheDecoderKnows) {
    const Document document = readDocument();
    const std::set<std::string> keyRows = tableRowNames(document.section("Key names"));
    const std::set<std::string> keyNames(Key::names().begin(), Key::names().end());
    EXPECT_EQ(keyRows, keyNames);
    // Beyond matching the names list, each row name must also resolve to a key.
    for (const std::string& name : keyRows) EXPECT_TRUE(Key::named(name)) << name;

    const std::set<std::string> mediaRows = tableRowNames(document.section("Media key names"));
    std::set<std::string> mediaNames;
    for (MediaKey key : allMediaKeys) mediaNames.insert(std::string(rawValue(key)));
    EXPECT_EQ(mediaRows, mediaNames);
}
