// The provider registry files. The input holds up to four .conf files separated by NUL bytes: the
// first two go to the system folder, the others to the user folder. Every entry taken has a usable
// name and an absolute library path; the enumeration over it (CryptEnumProvidersW) agrees with the
// registry, with sizes asked first as callers do. No library is ever loaded.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/Utf.h"
#include "platform/crypt/ProviderRegistry.h"
#include "platform/crypt/SkfProviders.h"
#include "tests/fuzz/FuzzSupport.h"
#include "tests/support/Shell.h"

namespace {

constexpr size_t kMaxFiles = 4;

// On tmpfs where there is one: the target spends its time in file system calls.
const ProviderFolders& Folders() {
    static const test_shell::TempDir root(std::filesystem::is_directory("/dev/shm") ? "/dev/shm"
                                                                                    : "");
    static const ProviderFolders folders{(root.path() / "system").string(),
                                         (root.path() / "user").string()};
    return folders;
}

std::string FilePath(size_t index) {
    const ProviderFolders& folders = Folders();
    return (index < 2 ? folders.system : folders.user) + "/" +
           std::string(1, static_cast<char>('a' + index)) + ".conf";
}

// The folders stay; each input rewrites the files it holds and removes the others.
void WriteFiles(std::string_view input) {
    for (size_t index = 0; index < kMaxFiles; ++index) {
        if (input.empty() && index > 0) {
            std::filesystem::remove(FilePath(index));
            continue;
        }
        const size_t end = input.find('\0');
        const std::string_view content = input.substr(0, end);
        std::ofstream(FilePath(index), std::ios::binary)
            .write(content.data(), static_cast<std::streamsize>(content.size()));
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_support::PrepareEnvironment();
    for (const std::string& folder : {Folders().system, Folders().user})
        std::filesystem::create_directories(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    WriteFiles(std::string_view(reinterpret_cast<const char*>(data), size));
    const ProviderRegistry registry = ReadProviderRegistry(Folders());
    for (const ProviderEntry& entry : registry.entries) {
        FUZZ_REQUIRE(ProviderNameProblem(entry.name).empty());
        FUZZ_REQUIRE(!entry.library.empty() && entry.library[0] == '/');
    }

    SkfProviders providers(Folders());
    DWORD index = 0;
    for (;; ++index) {
        DWORD type = 0;
        DWORD bytes = 0;
        if (!providers.CryptEnumProvidersW(index, &type, nullptr, &bytes)) break;
        std::vector<char16_t> name(bytes / sizeof(char16_t) + 1, u'\x7777');
        FUZZ_REQUIRE(providers.CryptEnumProvidersW(index, &type, name.data(), &bytes));
        FUZZ_REQUIRE(bytes % sizeof(char16_t) == 0 && bytes >= sizeof(char16_t));
        FUZZ_REQUIRE(name[bytes / sizeof(char16_t) - 1] == 0);
        FUZZ_REQUIRE(Utf16ToUtf8String(name.data()) == registry.entries[index].name);
        FUZZ_REQUIRE(providers.IsRegistered(name.data()));
    }
    FUZZ_REQUIRE(index == registry.entries.size());
    return 0;
}
