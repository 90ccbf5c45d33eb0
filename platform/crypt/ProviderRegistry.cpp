/*
 * Builds the provider registry from ".conf" files in a system folder and a user folder, each
 * giving name= and library= lines. ProviderFiles lists one folder's files in byte order,
 * ReadProviderFile parses and checks one of them, and ReadProviderRegistry runs both folders,
 * system first, through them. A valid user file whose name a system file already holds takes that
 * entry's place, while a second file with the same name in the same folder is skipped. Every
 * skipped file is kept with its reason. DefaultProviderFolders derives both folders from the
 * environment.
 */
#include "platform/crypt/ProviderRegistry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "common/Trace.h"
#include "common/Utf.h"

namespace {

// Trim strips these from both ends, so a line ending in "\r\n" loses its "\r" and "  name = x \t"
// gives the key "name" and the value "x".
constexpr char kBlanks[] = " \t\r\v\f";
constexpr char kConfSuffix[] = ".conf";
// A provider name travels in a record of 260 UTF-16 units with its terminator.
constexpr size_t kMaxNameUnits = 259;

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// An open file descriptor, closed when it goes out of scope.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }
    explicit operator bool() const { return m_fd >= 0; }

  private:
    int m_fd;
};

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(kBlanks);
    // A line of nothing but blanks trims to the empty string and is then skipped as empty.
    if (first == std::string::npos) return std::string();
    const size_t last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::vector<std::string> ProviderFiles(const std::string& folder) {
    std::vector<std::string> names;
    if (folder.empty()) return names;
    DirPtr dir(opendir(folder.c_str()));
    if (!dir) {
        TRACE_INFO("ProviderRegistry: no folder %s", folder.c_str());
        return names;
    }
    // "." and ".." are also returned by readdir but never end in ".conf". A file named just
    // ".conf" is kept.
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (EndsWith(name, kConfSuffix)) names.push_back(name);
    }
    // Sorting comes before the folder prefix is added, and this order decides which of two
    // same-named files in one folder keeps the name.
    std::sort(names.begin(), names.end());  // std::string compares bytes as unsigned char
    for (std::string& name : names) name = folder + "/" + name;
    return names;
}

// The whole of a regular file, or the reason it cannot be had. POSIX calls rather than streams: the
// host carries no stream or locale machinery for one small file.
static std::string ReadRegularFile(const std::string& path, std::string* content) {
    struct stat status {};
    // stat follows symbolic links, so a link to a regular file is read and a link to nothing fails
    // here.
    if (stat(path.c_str(), &status) != 0) return "cannot be read (a dangling link?)";
    if (!S_ISREG(status.st_mode)) return "is not a regular file";
    FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return "cannot be read";
    char buffer[4096];
    for (;;) {
        const ssize_t count = read(fd.get(), buffer, sizeof buffer);
        // End of file is success: the empty reason tells the caller that content now holds every
        // byte.
        if (count == 0) return std::string();
        // A read interrupted by a signal is retried and is not taken as a failure.
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return "cannot be read";
        content->append(buffer, static_cast<size_t>(count));
    }
}

std::string ReadProviderFile(const std::string& path, ProviderEntry* entry) {
    entry->file = path;
    std::string content;  // an empty file reads as nothing and then lacks name=
    std::string problem = ReadRegularFile(path, &content);
    if (!problem.empty()) return problem;
    bool has_name = false;
    bool has_library = false;
    // A last line without "\n" is still parsed because end falls back to content.size(). start =
    // end + 1 then passes the size and ends the loop.
    for (size_t start = 0; start < content.size();) {
        size_t end = content.find('\n', start);
        if (end == std::string::npos) end = content.size();
        const std::string trimmed = Trim(content.substr(start, end - start));
        start = end + 1;
        if (trimmed.empty() || trimmed[0] == '#') continue;
        const size_t equals = trimmed.find('=');
        if (equals == std::string::npos) continue;  // not a key line: ignored like a comment
        const std::string key = Trim(trimmed.substr(0, equals));
        const std::string value = Trim(trimmed.substr(equals + 1));
        // A later name= line overrides an earlier one, and an empty value clears has_name again.
        if (key == "name") {
            entry->name = value;
            has_name = !value.empty();
        } else if (key == "library") {
            entry->library = value;
            has_library = !value.empty();
        }
    }
    if (!has_name) return "lacks name=";
    if (!has_library) return "lacks library=";
    // "library=libx.so" is rejected here. The name is checked only after the file's own problems,
    // so a missing key is reported before a bad name.
    if (entry->library[0] != '/') return "library= is not an absolute path";
    return ProviderNameProblem(entry->name);
}

std::string ProviderNameProblem(const std::string& name) {
    if (name.empty()) return "the name is empty";
    if (Trim(name) != name) return "the name starts or ends with a blank";
    const std::u16string wide = Utf8ToUtf16String(name);
    // A name whose bytes do not survive the round trip through UTF-16 is rejected.
    if (Utf16ToUtf8String(wide) != name) return "the name is not valid UTF-8";
    // This counts UTF-16 units, so a character beyond the Basic Multilingual Plane uses two of the
    // 259.
    if (wide.size() > kMaxNameUnits) return "the name is longer than 259 characters";
    if (name.find_first_of("\r\n") != std::string::npos) return "the name holds a line break";
    if (name.find("||") != std::string::npos) return "the name holds \"||\"";
    return std::string();
}

ProviderFolders DefaultProviderFolders() {
    ProviderFolders folders;
    folders.system = ProviderSystemDirectory();
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const char* home = std::getenv("HOME");
    // A relative XDG_CONFIG_HOME is invalid (the XDG base directory rules) and is ignored.
    if (config != nullptr && config[0] == '/') {
        folders.user = std::string(config) + "/tessora/providers.d";
    } else if (home != nullptr && home[0] != 0) {
        folders.user = std::string(home) + "/.config/tessora/providers.d";
    }
    return folders;
}

ProviderRegistry ReadProviderRegistry(const ProviderFolders& folders) {
    ProviderRegistry registry;
    const struct {
        const std::string& folder;
        ProviderScope scope;
    } scopes[] = {{folders.system, ProviderScope::kSystem}, {folders.user, ProviderScope::kUser}};
    // System comes before user, so the same-name check below lets a user file take over a system
    // entry, and never the other way round.
    for (const auto& scope : scopes) {
        for (const std::string& path : ProviderFiles(scope.folder)) {
            ProviderEntry entry;
            entry.scope = scope.scope;
            std::string reason = ReadProviderFile(path, &entry);
            auto same_name =
                std::find_if(registry.entries.begin(), registry.entries.end(),
                             [&](const ProviderEntry& other) { return other.name == entry.name; });
            // Only a file that passed its own checks competes for a name. A broken file neither
            // replaces an entry nor blocks one.
            if (reason.empty() && same_name != registry.entries.end()) {
                if (same_name->scope == entry.scope) {
                    // Within one folder the first file in byte order keeps the name.
                    reason = "the name is already registered by " + same_name->file;
                } else {
                    TRACE_INFO("ProviderRegistry: %s replaces %s", entry.file.c_str(),
                               same_name->file.c_str());
                    *same_name = entry;
                    continue;
                }
            }
            if (!reason.empty()) {
                TRACE_ERROR("ProviderRegistry: %s skipped: %s", entry.file.c_str(), reason.c_str());
                registry.skipped.push_back({entry.file, reason});
                continue;
            }
            registry.entries.push_back(std::move(entry));
        }
    }
    return registry;
}
