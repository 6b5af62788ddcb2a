/*
 * Tests Linux setup pieces. AutostartEntry builds the desktop entry and quotes its Exec value; the
 * quoting is checked by parsing the result back with GLib's key file and shell-argument parsers.
 * The file also tests how the program path is chosen when the running binary's path ends in "
 * (deleted)". LinuxSetupPlatform is tested with an injected config home and permission checks.
 * UserDefaults is tested for the JSON file that stores setupDone.
 */
#include "AppFakes.h"

#include "app/UserDefaults.h"
#include "keystore/FileIO.h"
#include "ui/AutostartEntry.h"
#include "ui/linux/LinuxSetupPlatform.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace Kovra::Testing {
namespace {

std::string contentOf(const std::filesystem::path& path) {
    // The file's whole content as a string, taken from the bytes of FileIO::read.
    return FileIO::read(path).bytes;
}

// What a desktop makes of an Exec value: the key file's string unescaped, field codes expanded
// (only %% here), then split the way the Exec rules (a subset of the shell's) say.
std::vector<std::string> execArguments(const std::string& entry) {
    // Returns an empty vector when the key file or the Exec value fails to parse, so a bad entry
    // cannot equal any expected argument list.
    GKeyFile* file = g_key_file_new();
    std::vector<std::string> arguments;
    if (g_key_file_load_from_data(file, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
        gchar* value = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
        std::string expanded;
        for (const char* c = value; c && *c; ++c) {
            // Only "%%" is handled, collapsing to one "%": for example "100%%/x" becomes "100%/x".
            // Any other character is copied as it is.
            if (*c == '%' && c[1] == '%') ++c;
            expanded += *c;
        }
        g_free(value);
        gchar** argv = nullptr;
        // Removes the double quotes and the backslash escapes inside them, leaving the argument
        // list.
        if (g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) {
            for (gchar** a = argv; *a; ++a) arguments.emplace_back(*a);
            g_strfreev(argv);
        }
    }
    g_key_file_free(file);
    return arguments;
}

TEST(AutostartEntry, ExecQuotesThePathSoEveryReservedCharacterSurvives) {
    struct Case {
        std::string path;
        std::string exec;
    };
    // Two layers of escaping stack up. Exec quoting puts a backslash before $, `, " and \, and the
    // key file then doubles every backslash; so one backslash in the path becomes four in the
    // entry, and $ becomes \\$. Percent signs are doubled, newline and tab are written as key-file
    // escapes, and the other shell characters need nothing inside the quotes.
    const Case cases[] = {
        {"/usr/bin/kovra-agent", R"("/usr/bin/kovra-agent")"},
        {"/home/ayşe/Uygulamalar/Kovra Agent/kovra-agent", R"("/home/ayşe/Uygulamalar/Kovra Agent/kovra-agent")"},
        {"/opt/$HOME/`id`/a\"b", R"("/opt/\\$HOME/\\`id\\`/a\\"b")"},
        {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
        {"/opt/100%/x", R"("/opt/100%%/x")"},
        {"/opt/semi;colon|pipe&amp>out<in'q'~*?#()", R"x("/opt/semi;colon|pipe&amp>out<in'q'~*?#()")x"},
        {"/opt/new\nline\ttab", R"("/opt/new\nline\ttab")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AutostartEntry::quotedExecArgument(c.path), c.exec) << c.path;
        // Round trip: the parsed Exec must give back exactly one argument, the original path.
        EXPECT_EQ(execArguments(AutostartEntry::content(c.path)), std::vector<std::string>{c.path}) << c.path;
    }
}

TEST(AutostartEntry, ContentAndEnabledState) {
    EXPECT_EQ(AutostartEntry::content("/usr/bin/kovra-agent"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Kovra\n"
              "Exec=\"/usr/bin/kovra-agent\"\n"
              "Terminal=false\n"
              "NoDisplay=true\n"
              "X-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(AutostartEntry::path("/home/a/.config", "dev.kovra.agent"),
              "/home/a/.config/autostart/dev.kovra.agent.desktop");
    EXPECT_TRUE(AutostartEntry::enabledIn(AutostartEntry::content("/x")));
    // Either Hidden=true or X-GNOME-Autostart-enabled=false counts as off; CRLF line ends and
    // spaces around "=" are tolerated.
    EXPECT_FALSE(AutostartEntry::enabledIn("[Desktop Entry]\nExec=x\nHidden=true\n"));
    EXPECT_FALSE(AutostartEntry::enabledIn("[Desktop Entry]\r\nX-GNOME-Autostart-enabled = false\r\n"));
    // Keys of other groups do not count.
    EXPECT_TRUE(AutostartEntry::enabledIn("[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n"));
}

TEST(AutostartEntry, ARunningBinaryThatWasReplacedGivesWayToTheInstalledOne) {
    TestFolder root{"kovra-program"};
    // Writes a small script at the relative path with the given mode and returns its full path.
    const auto make = [&](const std::string& relative, mode_t mode) {
        const auto path = root.path() / relative;
        writeFile(path, "#!/bin/sh\n");
        std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
        return path.string();
    };
    const auto onPath = make("path/kovra-agent", 0755);
    make("notexec/kovra-agent", 0644);
    std::filesystem::create_directories(root.path() / "folder/kovra-agent");  // a folder by that name
    const auto installed = make("prefix/bin/kovra-agent", 0755);
    const auto rebuilt = make("build/kovra-agent", 0755);
    const auto r = root.path().string();

    struct Case {
        std::string target;
        std::string searchPath;
        std::string installFolder;
        std::string expected;
    };
    // In the second case the search skips a relative entry, a folder holding a file that cannot
    // run, a folder holding a directory of that name, and an empty entry before it reaches the
    // executable one.
    const Case cases[] = {
        // Still there: taken as it is, wherever it lives.
        {rebuilt, r + "/path", r + "/prefix/bin", rebuilt},
        // Replaced: the first executable of that name on PATH, skipping what cannot run.
        {rebuilt + " (deleted)", "relative:" + r + "/notexec:" + r + "/folder::" + r + "/path", r + "/prefix/bin", onPath},
        // Not on PATH: the install prefix.
        {rebuilt + " (deleted)", r + "/notexec:/nonexistent", r + "/prefix/bin", installed},
        // Neither: the new binary at the old place.
        {rebuilt + " (deleted)", "", "", rebuilt},
        // Nothing left anywhere.
        {r + "/gone/kovra-agent (deleted)", r + "/notexec", r + "/nonexistent", ""},
    };
    for (const auto& c : cases) {
        const auto program = AutostartEntry::programFromRunning(c.target, c.searchPath, c.installFolder);
        EXPECT_EQ(program, c.expected) << c.target << " with PATH " << c.searchPath;
        // A path with the " (deleted)" mark is never returned; when nothing is found the result is
        // empty.
        EXPECT_FALSE(program.string().ends_with("(deleted)"));
    }
    // The entry starts that program with no arguments, so the agent reads its settings file.
    EXPECT_EQ(execArguments(AutostartEntry::content(installed)), std::vector<std::string>{installed});
}

// The injected checks return the fixture's problem strings, and nullopt means granted.
// Explanations are collected in order instead of being shown.
struct LinuxSetupPlatformTest : ::testing::Test {
    TestFolder config{"kovra-app"};
    LogCapture logs;
    std::optional<std::string> screenProblem;
    std::optional<std::string> inputProblem;
    std::vector<std::pair<std::string, std::string>> explained;

    LinuxSetupPlatform make(std::filesystem::path configHome = {}) {
        LinuxSetupPlatform::Options options;
        options.configHome = configHome.empty() ? config.path() : configHome;
        options.applicationId = "dev.kovra.agent";
        options.programPath = "/opt/Kovra Agent/kovra-agent";
        options.explain = [this](const std::string& title, const std::string& reason) {
            explained.emplace_back(title, reason);
        };
        options.screenCheck = [this] { return screenProblem; };
        options.accessibilityCheck = [this] { return inputProblem; };
        return LinuxSetupPlatform(std::move(options));
    }
};

// With no problem a request neither explains nor logs. With a problem each request explains under
// its own title and logs one line with the reason.
TEST_F(LinuxSetupPlatformTest, RequestsCheckAgainAndExplainWhatIsMissing) {
    auto platform = make();
    EXPECT_TRUE(platform.screenGranted());
    EXPECT_TRUE(platform.accessibilityGranted());
    platform.requestScreen();
    platform.requestAccessibility();
    EXPECT_TRUE(explained.empty());
    EXPECT_TRUE(logs.lines.empty());

    screenProblem = "the display has no DAMAGE extension";
    inputProblem = "the display has no XTest extension";
    EXPECT_FALSE(platform.screenGranted());
    EXPECT_FALSE(platform.accessibilityGranted());
    platform.requestScreen();
    platform.requestAccessibility();
    EXPECT_EQ(explained, (std::vector<std::pair<std::string, std::string>>{
                             {"Ekran Kaydı", "the display has no DAMAGE extension"},
                             {"Erişilebilirlik", "the display has no XTest extension"}}));
    EXPECT_EQ(logs.lines, (std::vector<std::string>{"screen recording: the display has no DAMAGE extension",
                                                    "accessibility: the display has no XTest extension"}));
}

TEST_F(LinuxSetupPlatformTest, LoginItemIsTheAutostartEntryOfThisProgram) {
    auto platform = make();
    const auto file = config.path() / "autostart" / "dev.kovra.agent.desktop";
    // The entry lives in the autostart folder of the config home, named after the application ID.
    EXPECT_EQ(platform.autostartFile(), file);
    EXPECT_FALSE(platform.loginItemEnabled());

    platform.setLoginItem(true);
    EXPECT_TRUE(platform.loginItemEnabled());
    EXPECT_EQ(contentOf(file), AutostartEntry::content("/opt/Kovra Agent/kovra-agent"));
    struct stat info{};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // The entry is written readable by everyone but writable only by its owner.
    EXPECT_EQ(info.st_mode & 0777, 0644u);

    // An entry the user switched off in the desktop's settings counts as off.
    FileIO::writeAtomically(file, "[Desktop Entry]\nExec=x\nHidden=true\n", 0644);
    // loginItemEnabled reads the entry's content, not just whether the file exists.
    EXPECT_FALSE(platform.loginItemEnabled());

    platform.setLoginItem(false);
    EXPECT_FALSE(std::filesystem::exists(file));
    platform.setLoginItem(false);  // already off: nothing to report
    EXPECT_TRUE(logs.lines.empty());
}

// A failed write is logged once, and the reported state stays off because no entry exists.
TEST_F(LinuxSetupPlatformTest, LoginItemFailuresAreLoggedAndTheStateStaysReal) {
    // The config home is a file: the autostart folder cannot be made.
    const auto blocked = config.path() / "not-a-folder";
    std::ofstream(blocked) << "x";
    auto platform = make(blocked);
    platform.setLoginItem(true);
    EXPECT_FALSE(platform.loginItemEnabled());
    ASSERT_EQ(logs.lines.size(), 1u);
    EXPECT_TRUE(logs.lines[0].starts_with("login item: ")) << logs.lines[0];
}

TEST(UserDefaults, SetupDoneIsAbsentUntilSetAndSurvivesANewReader) {
    TestFolder config{"kovra-app"};
    const auto file = config.path() / "Kovra" / "defaults.json";
    EXPECT_FALSE(UserDefaults(file).setupDone());

    UserDefaults(file).setSetupDone(true);
    EXPECT_TRUE(UserDefaults(file).setupDone());
    // Exact format: an object with two-space indentation and a trailing newline, written so only
    // the owner can read it.
    EXPECT_EQ(contentOf(file), "{\n  \"setupDone\": true\n}\n");
    struct stat info{};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Other keys stay; a false value reads false.
    FileIO::writeAtomically(file, R"({"later": 1, "setupDone": true})", 0600);
    // Setting the value rewrites only setupDone and keeps the other keys.
    UserDefaults(file).setSetupDone(false);
    EXPECT_FALSE(UserDefaults(file).setupDone());
    EXPECT_NE(contentOf(file).find("\"later\": 1"), std::string::npos);

    // Empty, truncated, non-object, string and number values all read false; only a JSON true
    // counts.
    for (const char* broken : {"", "{", "[true]", R"({"setupDone": "yes"})", R"({"setupDone": 1})"}) {
        FileIO::writeAtomically(file, broken, 0600);
        EXPECT_FALSE(UserDefaults(file).setupDone()) << broken;
    }
    // A broken file is replaced by the next write.
    UserDefaults(file).setSetupDone(true);
    EXPECT_TRUE(UserDefaults(file).setupDone());
}

// A file where the folder belongs makes the write fail. It is logged once, and the value is not
// kept in memory, so setupDone still reads false.
TEST(UserDefaults, AFailedWriteIsLoggedAndChangesNothing) {
    TestFolder config{"kovra-app"};
    std::ofstream(config.path() / "Kovra") << "a file where the folder belongs";
    LogCapture logs;
    UserDefaults defaults(config.path() / "Kovra" / "defaults.json");
    defaults.setSetupDone(true);
    EXPECT_FALSE(defaults.setupDone());
    ASSERT_EQ(logs.lines.size(), 1u);
    EXPECT_TRUE(logs.lines[0].starts_with("user defaults: ")) << logs.lines[0];
}

}  // namespace
}  // namespace Kovra::Testing
