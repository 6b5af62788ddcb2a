/*
 * Keeps one secret as the raw bytes of one file. lookup reads it without following a link, add
 * writes it through FileIO's atomic replace with mode 0600, and remove unlinks it. The service and
 * label arguments are ignored, and an empty path means there is no store.
 */
#include "keystore/FileSecretStore.h"

#include "keystore/FileIO.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace Kovra {

namespace {

// A key file is 32 bytes; anything much longer is not worth reading in full.
constexpr std::size_t readLimit = 4096;

SecretStoreError errorOf(const std::error_code& code, const std::string& what) {
    return {code.value(), what + ": " + code.message()};
}

}  // namespace

FileSecretStore::FileSecretStore(std::filesystem::path file) : file_(std::move(file)) {}

SecretLookup FileSecretStore::lookup(std::string_view) {
    if (file_.empty()) return SecretLookup::notFound();
    const FileIO::ReadResult read = FileIO::read(file_, readLimit, /*followLinks=*/false);
    // ENOTDIR means a component of the path is a file; like a missing file, this counts as nothing
    // stored.
    if (read.error == std::errc::no_such_file_or_directory || read.error == std::errc::not_a_directory) {
        return SecretLookup::notFound();
    }
    if (read.error) return SecretLookup::failed(errorOf(read.error, "cannot read " + file_.string()));
    // Up to readLimit+1 bytes come back as the secret; the length is not checked here.
    return SecretLookup::found(bytesOf(read.bytes));
}

void FileSecretStore::remove(std::string_view) {
    // Any failure, a missing file included, is ignored.
    if (!file_.empty()) ::unlink(file_.c_str());
}

std::optional<SecretStoreError> FileSecretStore::add(std::string_view, std::string_view, const Bytes& secret) {
    if (file_.empty()) return SecretStoreError{ENOENT, "no data folder for the key file"};
    std::error_code error;
    std::filesystem::create_directories(file_.parent_path(), error);
    if (error) return errorOf(error, "cannot create " + file_.parent_path().string());
    error = FileIO::writeAtomically(file_, textOf(secret), 0600);
    if (error) return errorOf(error, "cannot write " + file_.string());
    return std::nullopt;
}

}  // namespace Kovra
