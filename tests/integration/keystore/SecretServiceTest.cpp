/*
 * Checks the Linux key storage against the session's Secret Service and against buses that lack
 * one. Fixture tests each work under a fresh random service name and remove that item afterwards;
 * the fallback tests start their own dbus-daemon with no services and point
 * DBUS_SESSION_BUS_ADDRESS at it through ScopedEnv. LibsecretSecretStore is checked both directly
 * and through secret-tool, which run starts as a child process. KeychainKeyStore is checked for
 * where it creates and finds its key, and IdentityGuard for waiting instead of creating a key when
 * a record exists and no service answers.
 */
#include "keystore/FileSecretStore.h"
#include "keystore/IdentityGuard.h"
#include "keystore/KeychainKeyStore.h"
#include "keystore/KeystorePlatform.h"
#include "keystore/linux/LibsecretSecretStore.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestFolder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

namespace Kovra {
namespace {

using namespace std::chrono_literals;
using Testing::ChildProcess;
using Testing::LogCapture;
using Testing::pump;
using Testing::Stream;
using Testing::readFile;
using Testing::TestFolder;
using Testing::writeFile;

// Stored with each added item; the search output must show it back unchanged.
const std::string label = "Kovra Mac anahtarı";

struct CommandResult {
    int status = -1;  // exit status, or -1 when the command did not exit normally
    std::string output;
};

// Runs a program (no shell) and collects its standard output; standard error is dropped.
CommandResult run(const std::vector<std::string>& argv) {
    // Input is closed at once, so a program that reads standard input sees end of file instead of
    // waiting.
    ChildProcess process(argv);
    process.closeInput();
    const auto status = process.wait(60s);
    // A program still running after 60 seconds is killed and reported with status -1.
    if (!status) process.kill();
    // The whole output: the exit can be seen before the last bytes are read.
    while (status && !process.outputClosed()) pump(10ms);
    // Exit statuses of 128 and above are also folded into -1.
    return {status && *status < 128 ? *status : -1, process.output(Stream::out)};
}

// A service name no one else uses, so that a developer's own keyring items are never touched.
std::string uniqueService() {
    // The pid plus a 64-bit random value, printed as 16 hex digits, keeps concurrent and repeated
    // runs apart.
    std::mt19937_64 random{std::random_device{}()};
    char text[64];
    std::snprintf(text, sizeof text, "dev.kovra.test-%d-%016llx.kovra.mac-key", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(random()));
    return text;
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    // lstat reports a symbolic link itself rather than its target; any failure gives mode 0, which
    // then fails a permission check instead of throwing.
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode : 0;
}

// Sets (or with nullopt unsets) one environment variable for one scope.
class ScopedEnv {
public:
    // The earlier value is copied before the change, so the destructor can put it back, or unset
    // the variable if it had none.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (previous_) ::setenv(name_, previous_->c_str(), 1);
        else ::unsetenv(name_);
    }
    // Copying is deleted so the restore runs only once.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> previous_;
};

// A session bus of its own with no service files, so nothing can be started on it.
class ThrowawayBus {
public:
    explicit ThrowawayBus(const std::filesystem::path& folder) {
        const std::filesystem::path config = folder / "bus.conf";
        // The bus listens on a socket in folder and lets any connection own any name and send
        // anywhere, so a service appears on it only if some client claims its name.
        writeFile(config,
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig>\n"
                  "  <type>session</type>\n"
                  "  <listen>unix:dir=" + folder.string() + "</listen>\n"
                  "  <auth>EXTERNAL</auth>\n"
                  "  <policy context=\"default\">\n"
                  "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                  "    <allow eavesdrop=\"true\"/>\n"
                  "    <allow own=\"*\"/>\n"
                  "  </policy>\n"
                  "</busconfig>\n");
        // --print-address=1 writes the bus address on standard output, and --nofork keeps the
        // daemon running as this child.
        bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{
            "dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=1"});
        // The first output line is taken as the address; if none comes within 15 seconds address
        // stays empty, which callers check.
        if (auto line = bus_->waitForLine(Stream::out, [](std::string_view) { return true; }, 15s)) address_ = *line;
    }
    ThrowawayBus(const ThrowawayBus&) = delete;
    ThrowawayBus& operator=(const ThrowawayBus&) = delete;

    const std::string& address() const { return address_; }

private:
    std::unique_ptr<ChildProcess> bus_;
    std::string address_;
};

class SecretServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        // Without a session bus address the test is skipped.
        if (bus == nullptr || bus[0] == '\0') GTEST_SKIP() << "no D-Bus session (run under scripts/with-test-desktop)";
        if (!LibsecretSecretStore::serviceAvailable()) {
            // The test desktop always has one; elsewhere its absence is no failure of ours.
            if (std::getenv("KOVRA_TEST_DESKTOP") != nullptr) FAIL() << "the test desktop's keyring does not answer";
            GTEST_SKIP() << "no Secret Service on this session bus";
        }
        // Set only after the service answers, so TearDown never tries to reach a missing service.
        ready_ = true;
    }
    void TearDown() override {
        // Removing by service name deletes whatever the test left, even after a failed assertion.
        if (ready_) LibsecretSecretStore().remove(service);
    }

    // What `secret-tool lookup` finds: the item really is in the keyring.
    CommandResult keyringLookup() { return run({"secret-tool", "lookup", "service", service}); }

    // Each test object draws its own name, so tests never see each other's items.
    const std::string service = uniqueService();
    TestFolder folder;
    LogCapture logs;

private:
    bool ready_ = false;
};

TEST_F(SecretServiceTest, StoresLooksUpReplacesAndDeletesOneItem) {
    // Bytes that text handling would mangle: NUL, line feed, non-UTF-8.
    const Bytes first = {0x00, 0x0a, 0xff, 0xfe, 0x41, 0x00, 0x80, 0x0d};
    const Bytes second = bytesOf("second secret");
    LibsecretSecretStore store;
    // The fresh name must start with no item.
    EXPECT_EQ(store.lookup(service).outcome, SecretLookup::Outcome::notFound);

    ASSERT_EQ(store.add(service, label, first), std::nullopt);
    const SecretLookup found = store.lookup(service);
    ASSERT_EQ(found.outcome, SecretLookup::Outcome::found);
    EXPECT_EQ(found.secret, first);
    const CommandResult fromTool = keyringLookup();
    EXPECT_EQ(fromTool.status, 0);
    // secret-tool prints the stored bytes, so its output must equal the raw secret turned into
    // text.
    EXPECT_EQ(fromTool.output, textOf(first));
    const CommandResult search = run({"secret-tool", "search", "--all", "service", service});
    EXPECT_NE(search.output.find("label = " + label + "\n"), std::string::npos) << search.output;

    store.remove(service);
    // Removal comes before the second add, and search must then show exactly one item for the
    // name.
    ASSERT_EQ(store.add(service, label, second), std::nullopt);
    EXPECT_EQ(store.lookup(service).secret, second);
    EXPECT_EQ(keyringLookup().output, textOf(second));
    const CommandResult items = run({"secret-tool", "search", "--all", "service", service});
    std::size_t count = 0;
    // Each item in the search output starts with a line opening "[/"; searching for "\n[/" misses
    // one at the very start, which the added term counts: "[/a]…\n[/b]" gives one match plus one,
    // 2.
    for (std::size_t at = items.output.find("\n[/"); at != std::string::npos; at = items.output.find("\n[/", at + 1)) {
        ++count;
    }
    EXPECT_EQ(count + (items.output.rfind("[/", 0) == 0 ? 1 : 0), 1u) << items.output;

    store.remove(service);
    EXPECT_EQ(store.lookup(service).outcome, SecretLookup::Outcome::notFound);
    const CommandResult gone = keyringLookup();
    // After removal secret-tool must fail and print nothing.
    EXPECT_NE(gone.status, 0);
    EXPECT_EQ(gone.output, "");
}

TEST_F(SecretServiceTest, KeyStoreKeepsItsKeyInTheKeyring) {
    const auto paths = KeychainKeyStore::Paths::under(folder.path());
    const auto clock = [] { return std::chrono::system_clock::time_point{}; };

    // makeSystemSecretStore chooses between the keyring and the identity file at run time; with a
    // service present the key must land in the keyring and no file may be written.
    KeychainKeyStore first(makeSystemSecretStore(paths.identityFile), service, paths, clock);
    const KeyStoreResult created = first.loadOrCreateKey();
    ASSERT_TRUE(created.hasKey()) << created.error().description;
    // Creating a key logs exactly one line.
    EXPECT_EQ(logs.lines, std::vector<std::string>{"kovra: created Mac key in Keychain"});
    EXPECT_EQ(keyringLookup().output, textOf(created.key().rawPrivateKey()));
    EXPECT_FALSE(std::filesystem::exists(paths.identityFile));

    logs.lines.clear();
    KeychainKeyStore second(makeSystemSecretStore(paths.identityFile), service, paths, clock);
    const KeyStoreResult again = second.loadOrCreateKey();
    ASSERT_TRUE(again.hasKey());
    // A second store on the same name finds the existing key, same id, and logs nothing.
    EXPECT_EQ(again.key().id(), created.key().id());
    EXPECT_TRUE(logs.lines.empty());
}

TEST_F(SecretServiceTest, KeyKeptInTheFallbackFileStaysTheIdentity) {
    // A session without a Secret Service left the key in the file; the keyring has no item yet.
    const auto paths = KeychainKeyStore::Paths::under(folder.path());
    const auto clock = [] { return std::chrono::system_clock::time_point{}; };
    const KovraKeyPair kept = KovraKeyPair::generate();
    // FileSecretStore writes the key straight into the identity file, as a session without a
    // service would have.
    ASSERT_EQ(FileSecretStore(paths.identityFile).add(service, label, kept.rawPrivateKey()), std::nullopt);

    KeychainKeyStore store(makeSystemSecretStore(paths.identityFile), service, paths, clock);
    const KeyStoreResult result = store.loadOrCreateKey();
    ASSERT_TRUE(result.hasKey());
    EXPECT_EQ(result.key().id(), kept.id());
    EXPECT_TRUE(logs.lines.empty());
    // Loading from the file does not copy the key into the keyring: secret-tool still finds
    // nothing.
    EXPECT_NE(keyringLookup().status, 0);

    // Once the keyring holds an item, that item is the key.
    const KovraKeyPair inKeyring = KovraKeyPair::generate();
    ASSERT_EQ(LibsecretSecretStore().add(service, label, inKeyring.rawPrivateKey()), std::nullopt);
    // A new store is made so that it looks for the key afresh.
    KeychainKeyStore later(makeSystemSecretStore(paths.identityFile), service, paths, clock);
    EXPECT_EQ(later.loadOrCreateKey().key().id(), inKeyring.id());
}

TEST(SecretServiceFallback, WithoutASecretServiceTheKeyLivesInAnOwnerOnlyFile) {
    TestFolder folder;
    const auto paths = KeychainKeyStore::Paths::under(folder.path() / "share");
    const auto clock = [] { return std::chrono::system_clock::time_point{}; };
    const std::string service = uniqueService();
    LogCapture logs;

    // The bus folder must exist before the daemon can listen in it.
    std::filesystem::create_directories(folder.path() / "bus");
    ThrowawayBus bus(folder.path() / "bus");
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    {
        ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
        // The throwaway bus answers, but nothing on it owns the Secret Service name.
        EXPECT_FALSE(LibsecretSecretStore::serviceAvailable());

        KeychainKeyStore first(makeSystemSecretStore(paths.identityFile), service, paths, clock);
        const KeyStoreResult created = first.loadOrCreateKey();
        ASSERT_TRUE(created.hasKey()) << created.error().description;
        // Falling back logs where the key is kept, then the usual creation line.
        EXPECT_EQ(logs.lines, (std::vector<std::string>{
                                     "kovra: no secret service; keeping the Mac key in " + paths.identityFile.string(),
                                     "kovra: created Mac key in Keychain"}));
        EXPECT_EQ(readFile(paths.identityFile), textOf(created.key().rawPrivateKey()));
        // Only the owner's read and write bits may be set, 0600, with no special bits.
        EXPECT_EQ(modeOf(paths.identityFile) & 07777, 0600u);

        // A restart finds the same key; the fallback is told only once per process.
        logs.lines.clear();
        KeychainKeyStore second(makeSystemSecretStore(paths.identityFile), service, paths, clock);
        const KeyStoreResult again = second.loadOrCreateKey();
        ASSERT_TRUE(again.hasKey());
        EXPECT_EQ(again.key().id(), created.key().id());
        EXPECT_TRUE(logs.lines.empty());
    }
    {
        // No session bus at all, and no bus socket in the runtime folder.
        ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
        // The runtime folder is pointed at share, which holds no bus socket, so no default bus can
        // be found there either.
        ScopedEnv runtime("XDG_RUNTIME_DIR", (folder.path() / "share").string());
        EXPECT_FALSE(LibsecretSecretStore::serviceAvailable());
        KeychainKeyStore third(makeSystemSecretStore(paths.identityFile), service, paths, clock);
        // The third store must return exactly the key held in the file.
        EXPECT_EQ(third.loadOrCreateKey().key().rawPrivateKey(), bytesOf(*readFile(paths.identityFile)));
        EXPECT_TRUE(logs.lines.empty());
    }
    {
        // A bus socket that accepts the connection but never answers the handshake.
        const std::filesystem::path socketPath = folder.path() / "bus" / "silent";
        // The socket is bound and listening but never accepted from or read, so a client's connect
        // succeeds and its handshake gets no reply.
        const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(silent, 0);
        sockaddr_un where{};
        where.sun_family = AF_UNIX;
        std::snprintf(where.sun_path, sizeof where.sun_path, "%s", socketPath.c_str());
        ASSERT_EQ(::bind(silent, reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
        ASSERT_EQ(::listen(silent, 4), 0);
        // serviceAvailable must come back false on such a bus rather than report a service.
        ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socketPath.string());
        EXPECT_FALSE(LibsecretSecretStore::serviceAvailable());
        ::close(silent);
    }
}


TEST(SecretServiceFallback, AKeyOnceInTheKeyringIsNeverReplacedByTheFileWhenTheServiceIsAway) {
    TestFolder folder;
    const auto paths = KeychainKeyStore::Paths::under(folder.path() / "share");
    const auto clock = [] { return std::chrono::system_clock::time_point{}; };
    const std::string service = uniqueService();
    const std::string macId = KovraKeyPair::generate().id();
    // A record with a generated id and its flag set is written before any store exists, so the
    // guard starts from an identity the throwaway bus cannot confirm.
    ASSERT_FALSE(IdentityGuard::writeRecord(paths.identityRecordFile, {macId, true}));
    LogCapture logs;

    std::filesystem::create_directories(folder.path() / "bus");
    ThrowawayBus bus(folder.path() / "bus");
    ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start";
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
    IdentityGuard guard(
        std::make_shared<KeychainKeyStore>(makeSystemSecretStore(paths.identityFile), service, paths, clock));
    const auto check = guard.check();
    // With the record present and no Secret Service reachable, the guard reports waiting with its
    // unreachable reason instead of creating a key.
    EXPECT_EQ(check.state, IdentityGuard::Check::State::waiting);
    EXPECT_EQ(check.reason, IdentityGuard::unreachableReason);
    EXPECT_FALSE(guard.loadOrCreateKey().hasKey());
    // Nor does it fall back to a file: no identity file is written, and the record read back is
    // the one written above.
    EXPECT_FALSE(std::filesystem::exists(paths.identityFile));
    std::string error;
    EXPECT_EQ(IdentityGuard::readRecord(paths.identityRecordFile, error), (IdentityRecord{macId, true}));
    ASSERT_FALSE(logs.lines.empty());
    // The last log line must mention the missing secret service.
    EXPECT_NE(logs.lines.back().find("no secret service"), std::string::npos) << logs.lines.back();
}

}  // namespace
}  // namespace Kovra
