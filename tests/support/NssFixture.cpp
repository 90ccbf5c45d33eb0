/*
 * Builds an NSS database for tests by running the make-nssdb script on the fixture's root folder
 * with a password. It then reads back the DER certificates the script leaves under certs, and
 * fingerprints every file of a folder with SHA-256 so a test can compare the database before and
 * after an operation. ScopedHome points HOME at a folder for its lifetime.
 */
#include "tests/support/NssFixture.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>

#include "base/Ascii.h"

using test_shell::Quote;

NssFixture::NssFixture(const std::string& password) {
    const std::string command =
        Quote(TESSORA_MAKE_NSSDB) + " " + Quote(root_) + " " + Quote(password) + " >/dev/null 2>&1";
    // Only an exit status of 0 marks the fixture usable; the script's output is discarded, so a
    // failure shows only as ok_ false.
    ok_ = std::system(command.c_str()) == 0;  // NOLINT(cert-env33-c): fixture script, quoted
}

std::vector<uint8_t> NssFixture::Certificate(const std::string& name) const {
    const std::string der =
        test_shell::ReadFile(std::filesystem::path(root_) / "certs" / (name + ".der"));
    return std::vector<uint8_t>(der.begin(), der.end());
}

std::map<std::string, std::string> NssFixture::Checksums() const {
    return DirectoryChecksums(database_dir());
}

// Not recursive, and keyed by file name. An unreadable folder yields an empty map, and an
// unreadable file is hashed as empty content.
std::map<std::string, std::string> DirectoryChecksums(const std::string& dir) {
    std::map<std::string, std::string> sums;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ignored)) {
        const std::string bytes = test_shell::ReadFile(entry.path());
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
        std::string hex;
        AppendHex(hex, digest, length);
        sums[entry.path().filename().string()] = hex;
    }
    return sums;
}

ScopedHome::ScopedHome(const std::string& home) {
    // Records whether HOME existed at all, so the destructor can tell an unset HOME, which it
    // removes again, from one to restore.
    if (const char* previous = std::getenv("HOME")) {
        previous_ = previous;
        had_previous_ = true;
    }
    setenv("HOME", home.c_str(), 1);
}

ScopedHome::~ScopedHome() {
    if (had_previous_)
        setenv("HOME", previous_.c_str(), 1);
    else
        unsetenv("HOME");
}
