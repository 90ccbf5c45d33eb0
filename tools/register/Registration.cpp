/*
 * Registers the host's native messaging manifest with Linux browsers and checks existing
 * registrations. A fixed browser table gives each browser's per-user and system-wide folders, and
 * CurrentEnvironment fills an Environment that ManifestPath joins with them. ManifestText builds
 * the JSON, WriteManifest stores it through a temporary file renamed into place, and
 * RemoveManifest deletes it. ReadManifest sorts a file into absent, unreadable, foreign or present
 * and checks the host executable it names, while TakenManifest applies per-user-before-system
 * precedence. Environment.root prefixes only system-wide paths (the system manifest and the host
 * path a manifest names), never per-user ones.
 */
#include "tools/register/Registration.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace tessora::registration {

namespace {

// Manifests are a few hundred bytes; anything far larger is not one of ours.
constexpr std::streamsize kMaxManifestBytes = std::streamsize{64} * 1024;

// stat follows symbolic links, so a link to a regular file counts; any stat failure gives false.
bool IsRegularFile(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string UserBase(const Browser& browser, const Environment& environment) {
    // Firefox's user_dir and profile_marker start with ".mozilla" under the home folder; the
    // Chromium family's sit under the configuration folder.
    return browser.family == Family::kFirefox ? environment.home : environment.config_home;
}

// A null or non-array item gives false; only string elements are compared, exactly and
// case-sensitively.
bool HasString(const cJSON* array, const char* text) {
    if (!cJSON_IsArray(array)) return false;
    const cJSON* item = nullptr;
    cJSON_ArrayForEach(item, array) {
        if (cJSON_IsString(item) && std::strcmp(item->valuestring, text) == 0) return true;
    }
    return false;
}

// Creates the folders above `path` that do not exist yet. A created folder gets mode 0755 whatever
// the umask, since the browser reads it as the user, not as the one who installs.
bool MakeParents(const std::string& path, std::string* error) {
    // The search starts at index 1 so the leading slash never yields an empty name, and stops at
    // the last slash so the file itself is never created: "/a/b/m.json" tries "/a", then "/a/b".
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string dir = path.substr(0, slash);
        if (mkdir(dir.c_str(), 0755) == 0) {
            // mkdir's mode is reduced by the umask, so the mode is set again.
            chmod(dir.c_str(), 0755);
            continue;
        }
        struct stat info;
        // An existing entry is accepted only if it is a folder; an existing file is reported with
        // ENOTDIR's text rather than EEXIST's.
        if (errno != EEXIST || stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            *error =
                "cannot create " + dir + ": " + std::strerror(errno == EEXIST ? ENOTDIR : errno);
            return false;
        }
    }
    return true;
}

}  // namespace

// The folders are the ones each browser documents (Chrome, Chromium, Microsoft Edge, Firefox).
// Brave, Vivaldi and Opera document none: their Linux builds read the system-wide folder of
// Google Chrome, and Opera also reads Chrome's per-user folder (docs/browser-registration.md).
const std::vector<Browser>& Browsers() {
    // Built once on first call and kept for the program's life, so FindBrowser may return pointers
    // into it. Brave, Vivaldi and Opera share Chrome's system_dir, and Opera also shares its
    // user_dir, so ManifestPath gives one file for several browsers: writing or removing it for
    // one affects the others.
    static const std::vector<Browser> browsers = {
        {"chrome",
         "Google Chrome",
         Family::kChromium,
         "google-chrome/NativeMessagingHosts",
         "/etc/opt/chrome/native-messaging-hosts",
         "google-chrome/Local State",
         {"google-chrome", "google-chrome-stable"}},
        {"chromium",
         "Chromium",
         Family::kChromium,
         "chromium/NativeMessagingHosts",
         "/etc/chromium/native-messaging-hosts",
         "chromium/Local State",
         {"chromium", "chromium-browser"}},
        {"edge",
         "Microsoft Edge",
         Family::kChromium,
         "microsoft-edge/NativeMessagingHosts",
         "/etc/opt/edge/native-messaging-hosts",
         "microsoft-edge/Local State",
         {"microsoft-edge", "microsoft-edge-stable"}},
        {"brave",
         "Brave",
         Family::kChromium,
         "BraveSoftware/Brave-Browser/NativeMessagingHosts",
         "/etc/opt/chrome/native-messaging-hosts",
         "BraveSoftware/Brave-Browser/Local State",
         {"brave-browser", "brave-browser-stable"}},
        {"vivaldi",
         "Vivaldi",
         Family::kChromium,
         "vivaldi/NativeMessagingHosts",
         "/etc/opt/chrome/native-messaging-hosts",
         "vivaldi/Local State",
         {"vivaldi", "vivaldi-stable"}},
        {"opera",
         "Opera",
         Family::kChromium,
         "google-chrome/NativeMessagingHosts",
         "/etc/opt/chrome/native-messaging-hosts",
         "opera/Local State",
         {"opera"}},
        {"firefox",
         "Firefox",
         Family::kFirefox,
         ".mozilla/native-messaging-hosts",
         "/usr/lib/mozilla/native-messaging-hosts",
         ".mozilla/firefox/profiles.ini",
         {"firefox", "firefox-esr"}},
    };
    return browsers;
}

// Linear, exact, case-sensitive match on id; an unknown id gives nullptr.
const Browser* FindBrowser(std::string_view id) {
    for (const Browser& browser : Browsers()) {
        if (id == browser.id) return &browser;
    }
    return nullptr;
}

bool CurrentEnvironment(const std::string& root, Environment* environment, std::string* error) {
    const char* home = std::getenv("HOME");
    // HOME counts only when absolute; otherwise the password database entry for the real user ID
    // is used, and it too must be absolute.
    if (home != nullptr && home[0] == '/') {
        environment->home = home;
    } else {
        const struct passwd* entry = getpwuid(getuid());
        if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/') {
            *error = "no home folder: set HOME";
            return false;
        }
        environment->home = entry->pw_dir;
    }
    // The Chromium family keeps its profile, and the per-user manifests with it, under
    // XDG_CONFIG_HOME when that is an absolute path (the XDG base directory rules).
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative or unset XDG_CONFIG_HOME is ignored: with HOME=/home/u this gives
    // "/home/u/.config".
    environment->config_home =
        (config != nullptr && config[0] == '/') ? config : environment->home + "/.config";
    const char* path = std::getenv("PATH");
    // With PATH unset the list is empty, so InstalledEvidence can only find a profile marker.
    environment->path = path != nullptr ? path : "";
    // root is joined by plain concatenation to absolute paths, so "/stage" gives
    // "/stage/etc/opt/chrome/native-messaging-hosts/...".
    environment->root = root;
    return true;
}

std::string ManifestPath(const Browser& browser, Scope scope, const Environment& environment) {
    if (scope == Scope::kSystem) {
        // With an empty root, Chrome's system path is
        // "/etc/opt/chrome/native-messaging-hosts/org.tessora.host.json".
        return environment.root + browser.system_dir + "/" + kManifestFile;
    }
    // The per-user path ignores root: for Firefox with HOME=/home/u it is
    // "/home/u/.mozilla/native-messaging-hosts/org.tessora.host.json".
    return UserBase(browser, environment) + "/" + browser.user_dir + "/" + kManifestFile;
}

std::string InstalledEvidence(const Browser& browser, const Environment& environment) {
    // Executables are tried in table order, each against every PATH entry in order; the first
    // regular file this user may execute is returned as the evidence.
    for (const char* name : browser.executables) {
        std::stringstream dirs(environment.path);
        // getline on ':' yields empty names for "::" or a trailing colon; they are skipped with
        // relative entries.
        for (std::string dir; std::getline(dirs, dir, ':');) {
            if (dir.empty() || dir[0] != '/') continue;  // never trust the working folder
            std::string candidate = dir + "/" + name;
            if (IsRegularFile(candidate) && access(candidate.c_str(), X_OK) == 0) {
                return candidate;
            }
        }
    }
    // Only when no executable is found does a profile file count, reported with a different
    // wording than a path.
    const std::string marker = UserBase(browser, environment) + "/" + browser.profile_marker;
    if (IsRegularFile(marker)) return "a profile at " + marker;
    return std::string();
}

namespace {

// Whether the manifest's list names our extension (for the Chromium family, any of its IDs).
bool AllowsOurExtension(const cJSON* allowed, Family family) {
    // For the Chromium family, a manifest naming any one of the allowed IDs counts, so one listing
    // only the checkout's ID is still ours.
    if (family == Family::kFirefox) return HasString(allowed, kFirefoxExtension);
    for (const std::string& id : ChromiumExtensionIds()) {
        if (HasString(allowed, ChromiumOrigin(id).c_str())) return true;
    }
    return false;
}

}  // namespace

const std::vector<std::string>& ChromiumExtensionIds() {
    // Initialised once; the second ID is added only when it differs, so the list holds one or two
    // entries and never a duplicate.
    static const std::vector<std::string> ids = [] {
        std::vector<std::string> list = {TESSORA_EXTENSION_ID};
        if (list.front() != TESSORA_EXTENSION_SOURCE_ID)
            list.emplace_back(TESSORA_EXTENSION_SOURCE_ID);
        return list;
    }();
    return ids;
}

std::string ChromiumOrigin(const std::string& id) { return "chrome-extension://" + id + "/"; }

std::string ManifestText(Family family, const std::string& host_path) {
    // The children added below belong to this object, so deleting it through JsonPtr frees the
    // whole tree on every return.
    JsonPtr manifest(cJSON_CreateObject());
    if (manifest == nullptr) return std::string();
    cJSON* allowed = nullptr;
    // The && chain stops at the first failed addition; allowed is assigned inside the chain and is
    // non-null only when built is true.
    const bool built =
        cJSON_AddStringToObject(manifest.get(), "name", kHostName) != nullptr &&
        cJSON_AddStringToObject(manifest.get(), "description", "Tessora signing host") != nullptr &&
        cJSON_AddStringToObject(manifest.get(), "path", host_path.c_str()) != nullptr &&
        cJSON_AddStringToObject(manifest.get(), "type", "stdio") != nullptr &&
        (allowed = cJSON_AddArrayToObject(manifest.get(), family == Family::kFirefox
                                                              ? "allowed_extensions"
                                                              : "allowed_origins")) != nullptr;
    // An empty string is the only failure signal, so callers must treat empty text as an error.
    if (!built) return std::string();
    std::vector<std::string> names;
    if (family == Family::kFirefox) {
        names.emplace_back(kFirefoxExtension);
    } else {
        for (const std::string& id : ChromiumExtensionIds()) names.push_back(ChromiumOrigin(id));
    }
    for (const std::string& name : names) {
        if (!cJSON_AddItemToArray(allowed, cJSON_CreateString(name.c_str()))) return std::string();
    }
    // cJSON_Print gives indented text that must be released with cJSON_free; a newline is appended
    // to end the file.
    char* printed = cJSON_Print(manifest.get());
    if (printed == nullptr) return std::string();
    std::string text = std::string(printed) + "\n";
    cJSON_free(printed);
    return text;
}

JsonPtr ReadJsonObject(const std::string& path, std::streamsize max_bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    // One byte more than the limit is requested: a file of exactly max_bytes passes, while one
    // byte over reads max_bytes + 1 and is rejected.
    std::string text(static_cast<size_t>(max_bytes) + 1, '\0');
    in.read(text.data(), max_bytes + 1);
    // A file shorter than the buffer sets eof and fail but not bad, so gcount gives its true
    // length and only bad counts as a read error.
    text.resize(static_cast<size_t>(in.gcount()));
    if (in.bad() || text.size() > static_cast<size_t>(max_bytes)) return nullptr;
    JsonPtr json(cJSON_ParseWithLength(text.data(), text.size()));
    // Parse failures and valid JSON that is not an object (an array, a number) both give null.
    return cJSON_IsObject(json.get()) ? std::move(json) : nullptr;
}

HostState CheckHost(const std::string& root, const std::string& path) {
    // path is the absolute "path" from a manifest, so root "/stage" and "/usr/bin/h" give
    // "/stage/usr/bin/h".
    const std::string full = root + path;
    struct stat info;
    // Any stat failure, not only a missing file, reports kMissing; stat follows links.
    if (stat(full.c_str(), &info) != 0) return HostState::kMissing;
    // access checks with the real user ID; a folder is reported as not executable.
    if (!S_ISREG(info.st_mode) || access(full.c_str(), X_OK) != 0) {
        return HostState::kNotExecutable;
    }
    return HostState::kUsable;
}

ManifestReport ReadManifest(const std::string& manifest_path, Family family,
                            const std::string& root) {
    ManifestReport report;
    struct stat info;
    // Any stat failure leaves the default kAbsent.
    if (stat(manifest_path.c_str(), &info) != 0) return report;
    // Set before reading so that an oversized, unreadable or unparsable file returns kUnreadable.
    report.state = ManifestReport::State::kUnreadable;
    const JsonPtr manifest = ReadJsonObject(manifest_path, kMaxManifestBytes);
    if (manifest == nullptr) return report;
    const cJSON* name = cJSON_GetObjectItemCaseSensitive(manifest.get(), "name");
    const cJSON* type = cJSON_GetObjectItemCaseSensitive(manifest.get(), "type");
    const cJSON* path = cJSON_GetObjectItemCaseSensitive(manifest.get(), "path");
    const cJSON* allowed = cJSON_GetObjectItemCaseSensitive(
        manifest.get(), family == Family::kFirefox ? "allowed_extensions" : "allowed_origins");
    // All four checks must pass; cJSON_IsString is false for a missing key, and "path" must be
    // absolute.
    const bool ours = cJSON_IsString(name) && std::strcmp(name->valuestring, kHostName) == 0 &&
                      cJSON_IsString(type) && std::strcmp(type->valuestring, "stdio") == 0 &&
                      cJSON_IsString(path) && path->valuestring[0] == '/' &&
                      AllowsOurExtension(allowed, family);
    if (!ours) {
        report.state = ManifestReport::State::kForeign;
        return report;
    }
    report.state = ManifestReport::State::kPresent;
    // Stored without root; CheckHost adds root itself.
    report.host_path = path->valuestring;
    report.host = CheckHost(root, report.host_path);
    return report;
}

ManifestReport TakenManifest(const Browser& browser, const Environment& environment,
                             bool system_only, std::string* path) {
    // The per-user scope goes first unless system_only.
    std::vector<Scope> scopes = {Scope::kSystem};
    if (!system_only) scopes.insert(scopes.begin(), Scope::kUser);
    ManifestReport report;
    for (const Scope scope : scopes) {
        *path = ManifestPath(browser, scope, environment);
        report = ReadManifest(*path, browser.family, environment.root);
        // Any non-absent result stops the search, so an unreadable or foreign per-user file
        // shadows the system-wide one; if all are absent, *path ends as the system-wide path tried
        // last.
        if (report.state != ManifestReport::State::kAbsent) break;
    }
    return report;
}

bool WriteManifest(const std::string& path, const std::string& text, std::string* error) {
    if (!MakeParents(path, error)) return false;
    // The temporary file sits beside the target, so rename stays within one file system, and the
    // process ID keeps concurrent writers apart.
    const std::string temporary = path + ".tmp." + std::to_string(getpid());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    // The mode passed to open is reduced by the umask, so it is set again; if that fails nothing
    // is written.
    bool written = fchmod(fd, 0644) == 0;  // readable by every user whatever the umask
    // Partial writes continue from done, an interrupted write is retried, and a zero-byte write
    // counts as failure.
    for (size_t done = 0; written && done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<size_t>(n);
    }
    // errno is saved before close or rename can overwrite it.
    int failure = written ? 0 : errno;
    // A close error replaces the result only when writing succeeded, keeping the first error's
    // cause.
    if (close(fd) != 0 && written) {
        written = false;
        failure = errno;
    }
    // rename replaces any existing manifest in one step.
    if (written && rename(temporary.c_str(), path.c_str()) != 0) {
        written = false;
        failure = errno;
    }
    if (!written) {
        *error = "cannot write " + path + ": " + std::strerror(failure);
        // The temporary file is removed on every failure after it was created.
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool RemoveManifest(const std::string& path, std::string* error) {
    // ENOENT counts as success, so removing an absent manifest, or removing twice, succeeds.
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    *error = "cannot remove " + path + ": " + std::strerror(errno);
    return false;
}

}  // namespace tessora::registration
