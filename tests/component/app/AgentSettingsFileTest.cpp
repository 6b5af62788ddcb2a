/*
 * Checks the agent settings file: load reads a grouped key file into Values whose members are
 * optional, merge layers flags over the file over the defaults, invalidFlag checks flag values,
 * and save rewrites keys in place. Each test writes text into a file under a test folder, captures
 * the log, and compares both the Values returned and the exact log lines. A bad value drops only
 * its own key and logs one line naming the default. A file that cannot be read as a key file gives
 * an empty Values and one log line.
 */
#include "app/AgentSettingsFile.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestFolder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace Kovra::Testing {
namespace {

using AgentSettingsFile::Values;

// Passed to load only so that log lines can name the default. Load never fills members from it;
// defaults enter a result only through merge.
const Values defaults{.signalBase = "ws://127.0.0.1:47800",
                      .stunHost = "",
                      .dictationModel = "gemma3:12b",
                      .whisperURL = "http://127.0.0.1:8178/inference",
                      .generateURL = "http://127.0.0.1:11434/api/generate"};

// What everythingText loads as, one member per key. The bad-value cases reset one member of it to
// build their expected result.
const Values everything{.signalBase = "wss://rendezvous.example:8443",
                        .stunHost = "stun.example.org",
                        .dictationModel = "llama3:8b",
                        .whisperURL = "http://10.0.0.2:8178/inference",
                        .generateURL = "https://llm.example/api/generate"};

// signal-base and stun-host sit under [agent] and the other three under [dictation]. The group is
// part of each key's name in the log, as in "[agent] signal-base".
constexpr const char* everythingText = "[agent]\n"
                                       "signal-base=wss://rendezvous.example:8443\n"
                                       "stun-host=stun.example.org\n"
                                       "[dictation]\n"
                                       "model=llama3:8b\n"
                                       "whisper-url=http://10.0.0.2:8178/inference\n"
                                       "generate-url=https://llm.example/api/generate\n";

class AgentSettingsFileTest : public ::testing::Test {
protected:
    TestFolder folder{"kovra-settings"};
    // The file lies one folder below the test folder. The save tests expect agent.conf to be that
    // folder's only entry afterwards, so no temporary or backup file may remain.
    std::filesystem::path file = folder.path() / "Kovra" / "agent.conf";
};

TEST_F(AgentSettingsFileTest, MissingFileGivesNothingAndSaysNothing) {
    LogCapture log;
    EXPECT_EQ(AgentSettingsFile::load(file, defaults), Values{});
    // An empty path is treated like a missing file: an empty Values and no log line.
    EXPECT_EQ(AgentSettingsFile::load({}, defaults), Values{});
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(AgentSettingsFileTest, EveryKeyIsReadAndFlagsWinOverTheFileOverTheDefaults) {
    // The leading comment line must be skipped without a log line.
    writeFile(file, std::string("# mine\n") + everythingText);
    LogCapture log;
    const auto fromFile = AgentSettingsFile::load(file, defaults);
    EXPECT_EQ(fromFile, everything);
    EXPECT_TRUE(log.lines.empty());

    // Unset members of flags fall through to the next layer; only set ones override.
    const Values flags{.signalBase = "ws://127.0.0.1:9000", .stunHost = ""};
    // merge(a, b) takes each member from a when it has a value and from b otherwise. Nesting two
    // merges gives the order flag, then file, then default.
    const auto run = AgentSettingsFile::merge(flags, AgentSettingsFile::merge(fromFile, defaults));
    EXPECT_EQ(run.signalBase, "ws://127.0.0.1:9000");
    EXPECT_EQ(run.stunHost, "");  // an empty flag is given too: it switches STUN off
    EXPECT_EQ(run.dictationModel, "llama3:8b");
    EXPECT_EQ(run.whisperURL, everything.whisperURL);
    // Merging an empty Values over the defaults returns the defaults unchanged.
    EXPECT_EQ(AgentSettingsFile::merge(Values{}, defaults), defaults);
}

TEST_F(AgentSettingsFileTest, EachBadValueIsLoggedWithItsKeyAndDefaultWhileTheOthersCount) {
    struct Case {
        const char* goodLine;  // the line of everythingText the bad one replaces
        const char* badLine;
        // A pointer to the member that the bad line should leave empty, so one loop can reset the
        // right field of the expected Values.
        std::optional<std::string> Values::*member;
        // A substring expected in the single log line. Its first "FILE" is replaced with the real
        // file path before the search.
        const char* logged;
    };
    const Case cases[] = {
        {"signal-base=wss://rendezvous.example:8443", "signal-base=not a url", &Values::signalBase,
         "settings: [agent] signal-base in FILE is \"not a url\", not a URL with a host, such as wss://host; "
         "using the default \"ws://127.0.0.1:47800\""},
        {"signal-base=wss://rendezvous.example:8443", "signal-base=ws://", &Values::signalBase, "[agent] signal-base"},
        {"stun-host=stun.example.org", "stun-host=stun.example.org/x", &Values::stunHost,
         "[agent] stun-host in FILE is \"stun.example.org/x\""},
        {"model=llama3:8b", "model=", &Values::dictationModel,
         "[dictation] model in FILE is \"\", not a model name; using the default \"gemma3:12b\""},
        {"model=llama3:8b", "model=bad\xff", &Values::dictationModel,
         "[dictation] model in FILE is not a readable string"},
        {"whisper-url=http://10.0.0.2:8178/inference", "whisper-url=ftp://10.0.0.2/inference", &Values::whisperURL,
         "[dictation] whisper-url"},
        {"generate-url=https://llm.example/api/generate", "generate-url=http://", &Values::generateURL,
         "[dictation] generate-url"},
    };
    for (const auto& c : cases) {
        std::string text = everythingText;
        // Each goodLine occurs exactly once in everythingText, so only that key's line changes.
        text.replace(text.find(c.goodLine), std::string_view(c.goodLine).size(), c.badLine);
        writeFile(file, text);
        LogCapture log;
        const auto loaded = AgentSettingsFile::load(file, defaults);
        std::string expected = c.logged;
        if (const auto at = expected.find("FILE"); at != std::string::npos) expected.replace(at, 4, file.string());
        ASSERT_EQ(log.lines.size(), 1u) << c.badLine;
        EXPECT_NE(log.lines[0].find(expected), std::string::npos) << log.lines[0];
        // Checked apart from the logged text, because some cases give only a short prefix; every
        // bad-value line still has to name its default.
        EXPECT_NE(log.lines[0].find("; using the default "), std::string::npos) << log.lines[0];
        // The expected result is everything with only the bad member empty: the other four keys
        // still load.
        auto rest = everything;
        (rest.*c.member).reset();
        EXPECT_EQ(loaded, rest) << c.badLine;
    }
}

TEST_F(AgentSettingsFileTest, AFileThatIsNoKeyFileOrNoFileIsLoggedAndGivesTheDefaults) {
    // The cases are a key before any group header, an unclosed group header, and a 70 KiB file
    // made only of comment characters. Each one fails as a whole rather than key by key.
    for (const std::string& text :
         std::vector<std::string>{"signal-base=wss://x\n", "[agent\n", std::string(70 * 1024, '#')}) {
        writeFile(file, text);
        LogCapture log;
        EXPECT_EQ(AgentSettingsFile::load(file, defaults), Values{});
        ASSERT_EQ(log.lines.size(), 1u);
        // rfind(prefix, 0) == 0 is a starts-with test: the line must begin with "settings: <path>:
        // ".
        EXPECT_EQ(log.lines[0].rfind("settings: " + file.string() + ": ", 0), 0u) << log.lines[0];
        EXPECT_TRUE(log.lines[0].ends_with("; using the defaults")) << log.lines[0];
    }
    std::filesystem::remove(file);
    // The path is now a folder, so reading it fails; that is again one log line and an empty
    // Values.
    std::filesystem::create_directories(file);
    LogCapture log;
    EXPECT_EQ(AgentSettingsFile::load(file, defaults), Values{});
    EXPECT_EQ(log.lines.size(), 1u);
}

// invalidFlag returns nullopt when every set member is valid, and otherwise a message for the
// first bad one. An empty stun host is valid (it means none), and a bracketed IPv6 host is
// accepted in a URL. In the last case both stun-host and generate-url are bad, and only stun-host
// is named.
TEST(AgentSettingsFileFlags, ValuesAreCheckedPerSettingAndTheFirstBadOneIsNamed) {
    struct Case {
        Values given;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {everything, std::nullopt},
        {{.signalBase = "ws://127.0.0.1:47800", .stunHost = "", .whisperURL = "http://[::1]:8178/inference"},
         std::nullopt},
        {{.signalBase = "127.0.0.1:47800"}, "--signal-base: \"127.0.0.1:47800\" is not a URL with a host, such as wss://host"},
        {{.stunHost = "stun example"}, "--stun-host: \"stun example\" is not a host name or address, or empty for none"},
        {{.stunHost = "stun.example:3478"}, "--stun-host: \"stun.example:3478\" is not a host name or address, or empty for none"},
        {{.dictationModel = "a\nb"}, "--dictation-model: \"a\nb\" is not a model name"},
        {{.whisperURL = "ws://10.0.0.2/inference"}, "--whisper-url: \"ws://10.0.0.2/inference\" is not an http:// or https:// URL"},
        {{.stunHost = "x y", .generateURL = "nope"}, "--stun-host: \"x y\" is not a host name or address, or empty for none"},
    };
    for (const auto& c : cases) EXPECT_EQ(AgentSettingsFile::invalidFlag(c.given), c.error);
    // settingForFlag must return the address of the table entry itself, so the pointers compare
    // equal. An unknown flag gives nullptr.
    for (const auto& setting : AgentSettingsFile::settings()) {
        EXPECT_EQ(AgentSettingsFile::settingForFlag(setting.flag), &setting);
    }
    EXPECT_EQ(AgentSettingsFile::settingForFlag("--ui"), nullptr);
}

TEST_F(AgentSettingsFileTest, SaveCreatesThePrivateFileThatLoadReadsBack) {
    // save returns nullopt on success and a reason text on failure.
    ASSERT_EQ(AgentSettingsFile::save(file, everything), std::nullopt);
    EXPECT_EQ(AgentSettingsFile::load(file, defaults), everything);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // Only the owner may read or write the saved file.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(entriesOf(file.parent_path()), std::set<std::string>{"agent.conf"});
}

// The file has no [dictation] group, so save must add the model key, while the unset stunHost
// leaves the existing stun-host line alone.
TEST_F(AgentSettingsFileTest, SaveReplacesOnlyTheGivenKeysAndKeepsCommentsAndOtherKeys) {
    writeFile(file, "# chosen by the administrator\n"
                    "[agent]\n"
                    "# our own server\n"
                    "signal-base=wss://old.example\n"
                    "stun-host=stun.example.org\n"
                    "future-key=kept\n"
                    "[other]\n"
                    "x=1\n");
    ASSERT_EQ(AgentSettingsFile::save(file, Values{.signalBase = "wss://new.example", .dictationModel = "m"}),
              std::nullopt);
    const auto text = readFile(file).value();
    for (const char* kept : {"# chosen by the administrator", "# our own server", "future-key=kept", "[other]", "x=1",
                             "stun-host=stun.example.org"}) {
        EXPECT_NE(text.find(kept), std::string::npos) << kept << " in\n" << text;
    }
    // The old signal-base value is replaced, not kept beside the new line.
    EXPECT_EQ(text.find("old.example"), std::string::npos) << text;
    EXPECT_EQ(AgentSettingsFile::load(file, defaults),
              (Values{.signalBase = "wss://new.example", .stunHost = "stun.example.org", .dictationModel = "m"}));
}

TEST_F(AgentSettingsFileTest, SaveRefusesBadInputAndLeavesTheFileAsItWas) {
    const std::string mine = std::string("# mine\n") + everythingText;
    struct Case {
        std::string existing;
        Values given;
        std::string reasonStart;
    };
    // The first case is an invalid given value, refused with the flag-style message. The second is
    // an existing file that does not parse, refused with a reason that starts with the file path.
    const Case cases[] = {
        {mine, {.signalBase = "wss://new.example", .generateURL = "nope"}, "--generate-url: \"nope\""},
        {"[agent\nsignal-base=wss://old.example\n", {.signalBase = "wss://new.example"}, file.string() + ": "},
    };
    for (const auto& c : cases) {
        writeFile(file, c.existing);
        const auto reason = AgentSettingsFile::save(file, c.given);
        ASSERT_TRUE(reason.has_value());
        EXPECT_EQ(reason->rfind(c.reasonStart, 0), 0u) << *reason;
        // A refused save leaves the file byte for byte as it was and leaves no other file beside
        // it.
        EXPECT_EQ(readFile(file), c.existing);
        EXPECT_EQ(entriesOf(file.parent_path()), std::set<std::string>{"agent.conf"});
    }
    // An empty path means no folder to save into, which is its own reason.
    EXPECT_EQ(AgentSettingsFile::save({}, everything), "no config folder");
}

}  // namespace
}  // namespace Kovra::Testing
