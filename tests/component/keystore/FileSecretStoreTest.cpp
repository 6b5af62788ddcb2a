/*
 * Runs FileSecretStore against a real temporary folder. It checks that the single item file is
 * created with owner-only permissions, survives new store objects, is never read through a symlink
 * or from a FIFO, and can back KeychainKeyStore. lstat and a scoped umask let the tests see
 * exactly the permission bits the store sets.
 */
#include "keystore/FileSecretStore.h"
#include "keystore/KeychainKeyStore.h"
#include "tests/support/TestFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace Kovra {
namespace {

using Testing::entriesOf;
using Testing::LogCapture;
using Testing::readFile;
using Testing::TestFolder;
using Testing::writeFile;

constexpr const char* service = "dev.kovra.test.kovra.mac-key";

mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    // lstat rather than stat, so a symlink reports its own mode, not its target's. A failed call
    // yields 0, which matches no mode the tests expect.
    if (::lstat(path.c_str(), &status) != 0) return 0;
    return status.st_mode;
}

// Sets the process umask for one scope.
class Umask {
public:
    // umask returns the previous mask; the destructor puts it back when the scope ends.
    explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
    ~Umask() { ::umask(previous_); }
    // Copies are deleted because each copy would restore the mask again on destruction.
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t previous_;
};

TEST(FileSecretStore, KeepsTheItemOwnerOnlyAndAcrossRestarts) {
    TestFolder folder;
    const std::filesystem::path file = folder.path() / "share" / "Kovra" / "identity.key";
    const Bytes first = {0x00, 0x0a, 0xff, 0x20, 0x0d};
    const Bytes second = bytesOf("a different secret");
    // A permissive umask must not widen the file: it is created 0600 itself.
    Umask open(0);
    {
        FileSecretStore store(file);
        // The share/Kovra folders do not exist yet, so add has to create them.
        EXPECT_EQ(store.lookup(service).outcome, SecretLookup::Outcome::notFound);
        // add returns nullopt on success.
        EXPECT_EQ(store.add(service, "label", first), std::nullopt);
        EXPECT_EQ(modeOf(file) & 07777, 0600u);
        EXPECT_TRUE(S_ISREG(modeOf(file)));
    }
    FileSecretStore restarted(file);
    SecretLookup found = restarted.lookup(service);
    ASSERT_EQ(found.outcome, SecretLookup::Outcome::found);
    EXPECT_EQ(found.secret, first);

    restarted.remove(service);
    EXPECT_EQ(restarted.lookup(service).outcome, SecretLookup::Outcome::notFound);
    // Removing an item that is already gone must not stop the later add.
    restarted.remove(service);
    EXPECT_EQ(restarted.add(service, "label", second), std::nullopt);
    EXPECT_EQ(restarted.lookup(service).secret, second);
    EXPECT_EQ(modeOf(file) & 07777, 0600u);
    // Only the item file remains, so replacing it leaves no stray files in the folder.
    EXPECT_EQ(entriesOf(file.parent_path()), std::set<std::string>{"identity.key"});
}

TEST(FileSecretStore, NeverReadsThroughALinkOrFromSomethingElseThanAFile) {
    TestFolder folder;
    const std::filesystem::path file = folder.path() / "identity.key";
    const std::filesystem::path target = folder.path() / "elsewhere";
    writeFile(target, std::string(32, 'k'));
    std::filesystem::create_symlink(target, file);
    FileSecretStore store(file);

    const SecretLookup throughLink = store.lookup(service);
    EXPECT_EQ(throughLink.outcome, SecretLookup::Outcome::failed);
    // ELOOP is the errno that open with O_NOFOLLOW gives for a symlink.
    EXPECT_EQ(throughLink.error.status, ELOOP);
    // Replacing puts a file in place of the link; the link's target is not written.
    EXPECT_EQ(store.add(service, "label", Bytes(32, 0x01)), std::nullopt);
    EXPECT_EQ(readFile(target), std::string(32, 'k'));
    EXPECT_EQ(store.lookup(service).secret, Bytes(32, 0x01));

    // A FIFO would block a plain read forever.
    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    // The store must fail the lookup rather than block on the FIFO.
    EXPECT_EQ(store.lookup(service).outcome, SecretLookup::Outcome::failed);
}

TEST(FileSecretStore, BacksTheKeyStoreAcrossRestarts) {
    TestFolder folder;
    const auto paths = KeychainKeyStore::Paths::under(folder.path());
    const auto clock = [] { return std::chrono::system_clock::time_point{}; };
    LogCapture logs;
    // An item that is no key is replaced.
    writeFile(paths.identityFile, std::string(31, 'x'));

    KeychainKeyStore first(std::make_shared<FileSecretStore>(paths.identityFile), service, paths, clock);
    const KeyStoreResult created = first.loadOrCreateKey();
    ASSERT_TRUE(created.hasKey());
    // The file holds exactly the raw private key bytes.
    EXPECT_EQ(readFile(paths.identityFile), textOf(created.key().rawPrivateKey()));
    EXPECT_EQ(modeOf(paths.identityFile) & 07777, 0600u);
    EXPECT_EQ(logs.lines, std::vector<std::string>{"kovra: created Mac key in Keychain"});

    logs.lines.clear();
    KeychainKeyStore second(std::make_shared<FileSecretStore>(paths.identityFile), service, paths, clock);
    const KeyStoreResult again = second.loadOrCreateKey();
    ASSERT_TRUE(again.hasKey());
    EXPECT_EQ(again.key().id(), created.key().id());
    // The second store finds the same key id and logs nothing, so no new key was made.
    EXPECT_TRUE(logs.lines.empty());
}

}  // namespace
}  // namespace Kovra
