/*
 * Reports, per browser profile, whether the Tessora extension is present and switched on, reading
 * only JSON and ini files under the user's configuration and home folders. CheckBrowserProfiles
 * walks the Chromium-family table, checking only browsers the registration module knows. It then
 * checks the ordinary Firefox profiles, then each sandboxed install whose folder exists; that adds
 * a note and, for Firefox, checks its own profiles. Chromium profiles come from Local State or a
 * folder scan, with each extension entry read from Preferences. Firefox profiles come from
 * profiles.ini, with each add-on list read from extensions.json. Findings are appended in that
 * order for the caller to print.
 */
#include "tools/doctor/BrowserProfiles.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace tessora::doctor {

namespace {

namespace fs = std::filesystem;
namespace registration = tessora::registration;
using Kind = ProfileFinding::Kind;

// Preferences grow with use; far beyond this is not a profile's.
constexpr std::streamsize kMaxStateBytes = std::streamsize{32} * 1024 * 1024;

// Any kind of file counts, folder or not; a failing stat, for a missing path or an unsearchable
// folder, reads as absent.
bool Exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// cJSON returns null for a null object or a missing name, so lookups chain without checks:
// Member(Member(state, "profile"), "info_cache") is null if the file was unreadable or either key
// is absent.
const cJSON* Member(const cJSON* object, const char* name) {
    return cJSON_GetObjectItemCaseSensitive(object, name);
}

// A Chromium-family browser's folder under the configuration home, the one that holds its
// "Local State" and a folder per profile; and where it reads external extensions for all users.
struct ChromiumBrowser {
    const char* id;  // as registration::Browser::id
    // Relative to environment.config_home; Brave's is two levels deep.
    const char* folder;
    // Absolute system path, prefixed by environment.root when used; null for opera, which then
    // only gets the load-unpacked instruction.
    const char* external_folder;
};
const ChromiumBrowser kChromiumBrowsers[] = {
    {"chrome", "google-chrome", "/usr/share/google-chrome/extensions"},
    {"chromium", "chromium", "/usr/share/chromium/extensions"},
    {"edge", "microsoft-edge", "/usr/share/microsoft-edge/extensions"},
    {"brave", "BraveSoftware/Brave-Browser", "/usr/share/brave/extensions"},
    {"vivaldi", "vivaldi", "/usr/share/vivaldi/extensions"},
    {"opera", "opera", nullptr},
};

// The profile folders "Local State" names, else every sub-folder holding Preferences.
std::vector<std::string> ChromiumProfiles(const std::string& base) {
    std::vector<std::string> profiles;
    const registration::JsonPtr state =
        registration::ReadJsonObject(base + "/Local State", kMaxStateBytes);
    // The member names of info_cache are the profile folder names; names containing a slash are
    // skipped so base + "/" + profile stays one level below base.
    const cJSON* cache = Member(Member(state.get(), "profile"), "info_cache");
    const cJSON* entry = nullptr;
    cJSON_ArrayForEach(entry, cache) {
        if (entry->string != nullptr && std::strchr(entry->string, '/') == nullptr)
            profiles.emplace_back(entry->string);
    }
    // The folder scan below runs only when Local State names no profile; a sub-folder counts when
    // it holds a Preferences file.
    if (!profiles.empty()) return profiles;
    // With the error_code overload a missing base gives an empty iteration instead of an
    // exception, so a browser without a folder yields no profiles.
    std::error_code error;
    for (const auto& dir : fs::directory_iterator(base, error)) {
        if (Exists(dir.path().string() + "/Preferences"))
            profiles.push_back(dir.path().filename().string());
    }
    return profiles;
}

// Our extension's entry in a profile's preferences (Secure Preferences on some builds), under
// any of its IDs.
const cJSON* ChromiumEntry(const std::string& profile, registration::JsonPtr* holder) {
    // Preferences is tried before Secure Preferences, and holder is reassigned for each file. The
    // returned entry points into the document holder owns when the function returns, so the caller
    // must keep holder alive while it uses the entry.
    for (const char* file : {"/Preferences", "/Secure Preferences"}) {
        *holder = registration::ReadJsonObject(profile + file, kMaxStateBytes);
        const cJSON* settings = Member(Member(holder->get(), "extensions"), "settings");
        for (const std::string& id : registration::ChromiumExtensionIds()) {
            const cJSON* entry = Member(settings, id.c_str());
            // Only an object counts as an entry; the first ID that has one wins.
            if (cJSON_IsObject(entry)) return entry;
        }
    }
    return nullptr;
}

// Chromium lists why an extension is off in "disable_reasons" (older builds: "state" 0).
bool ChromiumEnabled(const cJSON* entry) {
    const cJSON* reasons = Member(entry, "disable_reasons");
    // Array form: enabled only when empty, so [] is on and [1] is off; number form: enabled only
    // at 0.
    if (cJSON_IsArray(reasons)) return cJSON_GetArraySize(reasons) == 0;
    if (cJSON_IsNumber(reasons)) return reasons->valueint == 0;
    // With no disable_reasons, a missing or non-numeric state counts as enabled, and only state 0
    // as off.
    const cJSON* state = Member(entry, "state");
    return !cJSON_IsNumber(state) || state->valueint != 0;
}

void CheckChromium(const registration::Browser& browser, const ChromiumBrowser& paths,
                   const registration::Environment& environment,
                   std::vector<ProfileFinding>* findings) {
    const std::string base = environment.config_home + "/" + paths.folder;
    std::string external;
    if (paths.external_folder != nullptr) {
        for (const std::string& id : registration::ChromiumExtensionIds()) {
            const std::string file = environment.root + paths.external_folder + "/" + id + ".json";
            // external.empty() keeps the first existing file across the IDs, so the advice names a
            // single file.
            if (external.empty() && Exists(file)) external = file;
        }
    }
    // The fix for a missing extension: with an external-extension file the browser installs it on
    // restart, otherwise it has to be loaded unpacked by hand.
    const std::string add =
        !external.empty()
            ? "restart " + std::string(browser.label) + ": it installs the extension that " +
                  external + " names"
            : "open chrome://extensions, switch on developer mode, \"Load unpacked\" and choose "
              "/usr/share/tessora/extension";
    for (const std::string& profile : ChromiumProfiles(base)) {
        const std::string label =
            std::string(browser.label) + " profile \"" + profile + "\": the Tessora extension ";
        registration::JsonPtr holder;
        const cJSON* entry = ChromiumEntry(base + "/" + profile, &holder);
        // Three outcomes per profile: no entry, entry switched off, or enabled; each profile adds
        // exactly one finding.
        if (entry == nullptr) {
            findings->push_back({Kind::kProblem, label + "is not installed", add});
        } else if (!ChromiumEnabled(entry)) {
            findings->push_back({Kind::kProblem, label + "is installed but switched off",
                                 "open chrome://extensions in that profile and switch Tessora on"});
        } else {
            findings->push_back({Kind::kOk, label + "is installed and enabled"});
        }
    }
}

// profiles.ini's profile folders: Path=, relative to the ini's folder when IsRelative=1.
std::vector<std::string> FirefoxProfiles(const std::string& base) {
    std::vector<std::string> profiles;
    std::ifstream ini(base + "/profiles.ini");
    std::string path;
    // A section without IsRelative counts as relative.
    bool relative = true;
    // Ends a section: stores its path, if it had one, and resets both values. A section without
    // Path, such as [General], adds nothing, and values never carry into the next section.
    const auto flush = [&] {
        if (!path.empty()) profiles.push_back(relative ? base + "/" + path : path);
        path.clear();
        relative = true;
    };
    for (std::string line; std::getline(ini, line);) {
        // Strips the carriage return of a file written with CRLF line endings.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
            flush();
        } else if (line.rfind("Path=", 0) == 0) {
            path = line.substr(5);
        } else if (line.rfind("IsRelative=", 0) == 0) {
            relative = line.substr(11) != "0";
        }
    }
    // The last section has no header after it, so it is flushed after the loop; a missing
    // profiles.ini reads no lines and yields no profiles.
    flush();
    return profiles;
}

void CheckFirefox(const std::string& label, const std::string& base,
                  const registration::Environment& environment,
                  std::vector<ProfileFinding>* findings) {
    // Whether the add-on package for the enterprise policy is installed decides which fix is
    // suggested.
    const bool policy = Exists(environment.root + "/usr/share/tessora/tessora.xpi");
    for (const std::string& profile : FirefoxProfiles(base)) {
        const std::string name = fs::path(profile).filename().string();
        const std::string text = label + " profile \"" + name + "\": the Tessora add-on ";
        const registration::JsonPtr state =
            registration::ReadJsonObject(profile + "/extensions.json", kMaxStateBytes);
        const cJSON* found = nullptr;
        const cJSON* addon = nullptr;
        // The loop visits every add-on without stopping, so found is the last one with the
        // matching id; a missing or unreadable extensions.json leaves it null.
        cJSON_ArrayForEach(addon, Member(state.get(), "addons")) {
            const cJSON* id = Member(addon, "id");
            if (cJSON_IsString(id) &&
                std::strcmp(id->valuestring, registration::kFirefoxExtension) == 0)
                found = addon;
        }
        if (found == nullptr) {
            findings->push_back({Kind::kProblem, text + "is not installed",
                                 policy ? "restart Firefox: the enterprise policy installs it"
                                        : "install the add-on signed for Tessora (see "
                                          "/usr/share/doc/tessora/browser-registration.md)"});
        } else if (!cJSON_IsTrue(Member(found, "active"))) {
            findings->push_back({Kind::kProblem, text + "is installed but not active",
                                 "open about:addons in that profile and switch Tessora on"});
        } else {
            findings->push_back({Kind::kOk, text + "is installed and enabled"});
        }
    }
}

// Browsers in a sandbox see neither the system's manifests nor its host; only some reach it.
struct Sandboxed {
    // Relative to environment.home; its existence alone marks the sandboxed install.
    const char* folder;  // below the home folder
    const char* label;
    const char* verdict;
    // Null for the Chromium family, whose profiles are not inspected inside the sandbox.
    const char* firefox_profiles;  // below the home folder, when it is a Firefox
};
const Sandboxed kSandboxed[] = {
    {"snap/firefox", "Firefox (Snap)",
     "reaches the host through the WebExtensions portal of Ubuntu's xdg-desktop-portal, which "
     "asks you once before it starts the host",
     "snap/firefox/common/.mozilla/firefox"},
    {".var/app/org.mozilla.firefox", "Firefox (Flatpak)",
     "from version 157 reaches the host through xdg-native-messaging-proxy, once that service "
     "is installed outside the sandbox, the Flatpak may talk to "
     "org.freedesktop.NativeMessagingProxy and the preference "
     "widget.use-xdg-desktop-portal.native-messaging-proxy is 1; earlier versions cannot",
     ".var/app/org.mozilla.firefox/.mozilla/firefox"},
    {"snap/chromium", "Chromium (Snap)",
     "its sandbox cannot start the host; use Debian's chromium package", nullptr},
    {".var/app/org.chromium.Chromium", "Chromium (Flatpak)",
     "its sandbox cannot start the host; use Debian's chromium package", nullptr},
    {".var/app/com.google.Chrome", "Google Chrome (Flatpak)",
     "its sandbox cannot start the host; use Google's .deb package", nullptr},
    {".var/app/com.microsoft.Edge", "Microsoft Edge (Flatpak)",
     "its sandbox cannot start the host; use Microsoft's .deb package", nullptr},
    {".var/app/com.brave.Browser", "Brave (Flatpak)",
     "its sandbox cannot start the host; use Brave's .deb package", nullptr},
    {".var/app/com.vivaldi.Vivaldi", "Vivaldi (Flatpak)",
     "its sandbox cannot start the host; use Vivaldi's .deb package", nullptr},
    {".var/app/com.opera.Opera", "Opera (Flatpak)",
     "its sandbox cannot start the host; use Opera's .deb package", nullptr},
};

}  // namespace

std::vector<ProfileFinding> CheckBrowserProfiles(const registration::Environment& environment) {
    std::vector<ProfileFinding> findings;
    for (const ChromiumBrowser& paths : kChromiumBrowsers) {
        // Chromium-family entries the registration module does not know are skipped.
        const registration::Browser* browser = registration::FindBrowser(paths.id);
        if (browser != nullptr) CheckChromium(*browser, paths, environment, &findings);
    }
    // Ordinary Firefox profiles are checked whether or not Firefox is installed; without a
    // profiles.ini this adds nothing.
    CheckFirefox("Firefox", environment.home + "/.mozilla/firefox", environment, &findings);
    for (const Sandboxed& sandboxed : kSandboxed) {
        // A sandboxed install is reported only when its folder exists below home.
        if (!Exists(environment.home + "/" + sandboxed.folder)) continue;
        findings.push_back({Kind::kNote, std::string(sandboxed.label) + ": " + sandboxed.verdict});
        if (sandboxed.firefox_profiles != nullptr) {
            // Sandboxed Firefox profiles carry the sandbox's label, so their findings read apart
            // from those of the ordinary install.
            CheckFirefox(sandboxed.label, environment.home + "/" + sandboxed.firefox_profiles,
                         environment, &findings);
        }
    }
    return findings;
}

}  // namespace tessora::doctor
