/*
 * Unit tests for loading the agent configuration file, building its agent URL, resolving the
 * user's home, data and config folders, and the built-in settings defaults. The fixture writes
 * each JSON text to a fresh file in a temporary folder. outcomeOf reduces a load to one of four
 * outcomes by the exception it throws, so a whole table of inputs can be checked in one loop. The
 * directory tests change HOME and XDG variables for the whole process, then put the saved values
 * back before they return.
 */
#include "RemoteAgentCore/AgentConfig.h"
#include "RemoteAgentCore/AgentSettings.h"
#include "RemoteAgentCore/Url.h"
#include "RemoteAgentCore/UserDirectories.h"
#include "tests/support/TestFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <unordered_set>
#include <variant>

using namespace Kovra;

namespace {

// Gives each test its own temporary folder; temp is declared before folder because members are
// initialised in declaration order and folder reads temp's path.
class AgentConfigFile : public ::testing::Test {
protected:

    // The counter makes every call write a new file, secrets-1.json, then secrets-2.json and so
    // on, so no case reads a file left by an earlier one; binary mode writes the bytes exactly as
    // given.
    std::filesystem::path write(const std::string& content) {
        const auto path = folder / ("secrets-" + std::to_string(++count) + ".json");
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    Testing::TestFolder temp{"kovra-config"};
    const std::filesystem::path folder = temp.path();
    int count = 0;
};

// Concatenates piece the given number of times, so repeat("s", 3) is "sss" and a count of zero or
// less gives an empty string.
std::string repeat(std::string_view piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// Builds a JSON object with the two expected members, pasting secret and base in without escaping,
// so callers must pass text free of quotes and backslashes.
std::string file(const std::string& secret, const std::string& base) {
    return "{\"agent_secret\": \"" + secret + "\", \"signal_base\": \"" + base + "\"}";
}

enum class Outcome { loaded, readError, decodeError, invalid };

// The read and decode error types are caught first; anything else of type AgentConfigError must be
// the invalid case, and the EXPECT_EQ checks that.
Outcome outcomeOf(const std::filesystem::path& path) {
    try {
        AgentConfig::load(path);
        return Outcome::loaded;
    } catch (const AgentConfigReadError&) {
        return Outcome::readError;
    } catch (const AgentConfigDecodeError&) {
        return Outcome::decodeError;
    } catch (const AgentConfigError& error) {
        EXPECT_EQ(error, AgentConfigError(AgentConfigError::invalid));
        return Outcome::invalid;
    }
}

}  // namespace

// Wrong secret length or an unusable base gives invalid. Missing members, wrong member types, a
// non-object, truncated JSON or an empty file give decodeError. An unknown extra member such as
// "note" is accepted.
TEST_F(AgentConfigFile, LoadTellsItsThreeFailuresApart) {
    const std::string secret32 = repeat("s", 32);
    struct Case { std::string content; Outcome outcome; };
    const Case cases[] = {
        {file(secret32, "wss://relay.example"), Outcome::loaded},
        {file(repeat("s", 31), "wss://relay.example"), Outcome::invalid},
        // Characters, not bytes: 32 accented letters pass, in composed or decomposed form…
        {file(repeat("é", 32), "wss://relay.example"), Outcome::loaded},
        {file(repeat("e\xCC\x81", 32), "wss://relay.example"), Outcome::loaded},
        // …and 31 of them fail although they take far more than 32 bytes.
        {file(repeat("e\xCC\x81", 31), "wss://relay.example"), Outcome::invalid},
        {file(repeat("👍🏽", 31), "wss://relay.example"), Outcome::invalid},
        {file(secret32, "ws://127.0.0.1:47800"), Outcome::loaded},
        {file(secret32, "https://relay.example"), Outcome::invalid},
        {file(secret32, "WSS://relay.example"), Outcome::invalid},
        {file(secret32, "relay.example"), Outcome::invalid},
        {file(secret32, "ws://"), Outcome::invalid},
        {file(secret32, "not a url"), Outcome::invalid},
        {"{\"agent_secret\": \"" + secret32 + "\", \"signal_base\": \"wss://r.example\", \"note\": [1]}",
         Outcome::loaded},
        {"{\"agent_secret\": \"" + secret32 + "\"}", Outcome::decodeError},
        {"{\"signal_base\": \"wss://relay.example\"}", Outcome::decodeError},
        {"{\"agent_secret\": 12345, \"signal_base\": \"wss://relay.example\"}", Outcome::decodeError},
        {"{\"agent_secret\": null, \"signal_base\": \"wss://relay.example\"}", Outcome::decodeError},
        {"[\"" + secret32 + "\", \"wss://relay.example\"]", Outcome::decodeError},
        {"{\"agent_secret\": \"" + secret32 + "\", \"signal_base\": ", Outcome::decodeError},
        {"", Outcome::decodeError},
    };
    // Streaming c.content makes a failure report show the exact input that produced it.
    for (const Case& c : cases) EXPECT_EQ(outcomeOf(write(c.content)), c.outcome) << c.content;

    // Both a missing path and a path that names the folder itself must be read errors, not decode
    // errors.
    EXPECT_EQ(outcomeOf(folder / "missing.json"), Outcome::readError);
    EXPECT_EQ(outcomeOf(folder), Outcome::readError);
}

// The stored secret must keep all 32 accented letters, and agentURL adds "/agent" to the base.
TEST_F(AgentConfigFile, LoadedRecordKeepsTheFileValues) {
    const std::string secret = repeat("é", 32);
    const AgentConfig config = AgentConfig::load(write(file(secret, "ws://127.0.0.1:47800")));
    EXPECT_EQ(config, (AgentConfig{secret, "ws://127.0.0.1:47800"}));
    EXPECT_EQ(config.agentURL(), "ws://127.0.0.1:47800/agent");
}

// A missing file must carry ENOENT in the generic category, and what() must include the system's
// own message text.
TEST_F(AgentConfigFile, ReadErrorCarriesTheSystemReason) {
    try {
        AgentConfig::load(folder / "missing.json");
        FAIL() << "loaded a missing file";
    } catch (const AgentConfigReadError& error) {
        EXPECT_EQ(error.code(), std::error_code(ENOENT, std::generic_category()));
        EXPECT_NE(std::string(error.what()).find("No such file"), std::string::npos) << error.what();
    }
}

// The JSON lacks the comma between members. The decode error text is checked to contain no part of
// the secret, so a failed load cannot leak it into logs.
TEST_F(AgentConfigFile, DecodeErrorNeverQuotesTheSecret) {
    const std::string secret = "SECRET-" + repeat("x", 30);
    try {
        AgentConfig::load(write("{\"agent_secret\": \"" + secret + "\" \"signal_base\": 1}"));
        FAIL() << "loaded malformed JSON";
    } catch (const AgentConfigDecodeError& error) {
        EXPECT_EQ(std::string(error.what()).find("SECRET"), std::string::npos) << error.what();
    }
}

// A trailing slash is not doubled, an existing path is kept, and a query stays after the new
// component. Other schemes, an upper-case scheme, a base without "//" and an empty base give no
// URL. The secret is empty, which shows agentURL depends only on the base.
TEST(AgentConfig, AgentUrlAppendsOnePathComponent) {
    struct Case { const char* base; std::optional<std::string> url; };
    const Case cases[] = {
        {"wss://relay.example", "wss://relay.example/agent"},
        {"wss://relay.example/", "wss://relay.example/agent"},
        {"wss://relay.example/relay", "wss://relay.example/relay/agent"},
        {"wss://relay.example/relay/", "wss://relay.example/relay/agent"},
        {"ws://[::1]:47800/r?x=1", "ws://[::1]:47800/r/agent?x=1"},
        {"http://relay.example", std::nullopt},
        {"Ws://relay.example", std::nullopt},
        {"wss:relay.example", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ((AgentConfig{"", c.base}.agentURL()), c.url) << c.base;
}

// A default-constructed error equals the invalid one and hashes the same, so the set keeps just
// one element.
TEST(AgentConfig, InvalidIsOneHashableCase) {
    std::unordered_set<AgentConfigError> errors{AgentConfigError(AgentConfigError::invalid), AgentConfigError()};
    EXPECT_EQ(errors.size(), 1u);
}

TEST(UserDirectories, DataHomeFollowsXdgButHomeComesFromTheSystem) {
    const char* savedXdg = std::getenv("XDG_DATA_HOME");
    const char* savedHome = std::getenv("HOME");
    const std::string xdg = savedXdg ? savedXdg : "";
    const std::string home = savedHome ? savedHome : "";

    // HOME is pointed at a bogus path, but home() must not return it, so the home folder comes
    // from the system rather than the variable.
    setenv("HOME", "/nonexistent/kovra-home", 1);
    const std::filesystem::path systemHome = UserDirectories::home();
    EXPECT_NE(systemHome, "/nonexistent/kovra-home");
    setenv("XDG_DATA_HOME", "/tmp/kovra-data", 1);
    EXPECT_EQ(UserDirectories::dataHome(), "/tmp/kovra-data");
    // An empty or relative XDG_DATA_HOME is ignored, and the result falls back to home plus
    // ".local/share", or to an empty path when there is no home.
    for (const char* ignored : {"", "relative/data"}) {
        setenv("XDG_DATA_HOME", ignored, 1);
        EXPECT_EQ(UserDirectories::dataHome(), systemHome.empty() ? "" : systemHome / ".local/share") << ignored;
    }

    // The variables are restored before defaultPath is called, so it is computed from the real
    // environment.
    if (savedXdg) setenv("XDG_DATA_HOME", xdg.c_str(), 1); else unsetenv("XDG_DATA_HOME");
    if (savedHome) setenv("HOME", home.c_str(), 1); else unsetenv("HOME");

    // defaultPath must give the same result on every call and, when not empty, an absolute path
    // under dataHome.
    const std::filesystem::path path = AgentConfig::defaultPath();
    EXPECT_EQ(path, AgentConfig::defaultPath());
    if (!path.empty()) {
        EXPECT_TRUE(path.is_absolute());
        EXPECT_EQ(path, UserDirectories::dataHome() / "VelmorRemote" / "secrets.json");
    }
}

// The config folder follows the same rules as the data folder: an absolute XDG value is used,
// while an empty, relative or unset value falls back to home plus ".config".
TEST(UserDirectories, ConfigHomeFollowsAnAbsoluteXdgValueOnly) {
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    const std::string kept = saved ? saved : "";
    const std::filesystem::path systemHome = UserDirectories::home();

    setenv("XDG_CONFIG_HOME", "/tmp/kovra-config", 1);
    EXPECT_EQ(UserDirectories::configHome(), "/tmp/kovra-config");
    for (const char* ignored : {"", "relative/config"}) {
        setenv("XDG_CONFIG_HOME", ignored, 1);
        EXPECT_EQ(UserDirectories::configHome(), systemHome.empty() ? "" : systemHome / ".config") << ignored;
    }
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(UserDirectories::configHome(), systemHome.empty() ? "" : systemHome / ".config");

    // Only a saved value needs restoring; if the variable was unset before, it was already unset
    // again above.
    if (saved) setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
}

// The default base must parse, use ws or wss, and yield an agent URL. The keychain service name
// must end with the expected suffix, and the application identifier must not be empty.
TEST(AgentSettings, DefaultSignalBaseIsAUsableAgentBase) {
    const auto base = Url::parse(defaultSignalBase());
    ASSERT_TRUE(base.has_value()) << defaultSignalBase();
    EXPECT_TRUE(base->scheme == "ws" || base->scheme == "wss");
    EXPECT_TRUE((AgentConfig{"", std::string(defaultSignalBase())}.agentURL().has_value()));
    EXPECT_TRUE(keychainService().ends_with(".kovra.mac-key"));
    EXPECT_FALSE(applicationIdentifier().empty());
}
