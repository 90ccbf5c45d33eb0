#include "platform/crypt/NssTokenSources.h"

#define P11_KIT_FUTURE_UNSTABLE_API  // p11_kit_set_progname
#include <dlfcn.h>
#include <link.h>
#include <p11-kit/p11-kit.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// p11-kit's enable-in and disable-in name programs; the host's rules are the ones that count,
// also when the doctor or a test asks in its own process.
constexpr char kHostProgramName[] = "tessora-host";

struct ModulesRelease {
    void operator()(CK_FUNCTION_LIST** modules) const { p11_kit_modules_release(modules); }
};
using ModulesPtr = std::unique_ptr<CK_FUNCTION_LIST*, ModulesRelease>;
struct FreeText {
    void operator()(char* text) const { std::free(text); }
};
using TextPtr = std::unique_ptr<char, FreeText>;

std::string Taken(char* text) {
    TextPtr owned(text);
    return owned ? std::string(owned.get()) : std::string();
}

std::string BaseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool IsFile(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// "key=value" lines of an ini file, by section.
using IniFile = std::vector<std::pair<std::string, std::map<std::string, std::string>>>;

IniFile ReadIni(const fs::path& path) {
    IniFile sections;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            sections.emplace_back(line.substr(1, line.size() - 2),
                                  std::map<std::string, std::string>());
        } else if (const size_t eq = line.find('='); eq != std::string::npos && !sections.empty()) {
            sections.back().second[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return sections;
}

// A profile path of an ini file: relative to the Firefox folder unless IsRelative=0.
std::string ProfilePath(const fs::path& root, const std::map<std::string, std::string>& section,
                        const std::string& key) {
    const auto path = section.find(key);
    if (path == section.end() || path->second.empty()) return std::string();
    const auto relative = section.find("IsRelative");
    const bool is_relative = key != "Path" || relative == section.end() || relative->second != "0";
    return is_relative ? (root / path->second).string() : path->second;
}

bool IsProfile(const std::string& dir) {
    return !dir.empty() && IsFile(fs::path(dir) / "cert9.db");
}

// The profile whose database the browser process holds open: Firefox keeps its profile's
// cert9.db (and the lock file .parentlock) open for as long as it runs.
std::string RunningProfile(pid_t pid) {
    if (pid <= 1) return std::string();
    std::error_code error;
    const fs::path fds = fs::path("/proc") / std::to_string(pid) / "fd";
    std::string locked;
    for (const auto& fd : fs::directory_iterator(fds, error)) {
        std::error_code ignored;
        const fs::path target = fs::read_symlink(fd.path(), ignored);
        const std::string name = target.filename().string();
        if (name == "cert9.db") return target.parent_path().string();
        if (name == ".parentlock") locked = target.parent_path().string();
    }
    return IsProfile(locked) ? locked : std::string();
}

}  // namespace

std::vector<TokenModule> P11KitModules(std::vector<std::string>* skipped, std::string* error) {
    std::vector<TokenModule> found;
    p11_kit_be_quiet();  // its messages would go to the browser's log; ours go to the trace
    p11_kit_set_progname(kHostProgramName);
    // Unmanaged: only the configuration and the libraries are wanted here, not p11-kit's
    // wrappers; nothing is initialised, NSS does that when it loads the module itself.
    ModulesPtr modules(p11_kit_modules_load(nullptr, P11_KIT_MODULE_UNMANAGED));
    if (!modules) {
        const char* message = p11_kit_message();
        *error = message != nullptr ? message : "p11-kit could not load its configuration";
        return found;
    }
    for (CK_FUNCTION_LIST** module = modules.get(); *module != nullptr; ++module) {
        TokenModule entry;
        entry.name = Taken(p11_kit_module_get_name(*module));
        entry.library = Taken(p11_kit_module_get_filename(*module));
        entry.registered = "p11-kit";
        const std::string trust = Taken(p11_kit_config_option(*module, "trust-policy"));
        const std::string file = BaseName(entry.library);
        if (trust == "yes" || file == "p11-kit-trust.so") {
            skipped->push_back(entry.name + ": p11-kit's trust module (CA certificates, no keys)");
        } else if (file == "p11-kit-proxy.so" || file == "p11-kit-client.so") {
            skipped->push_back(entry.name + ": p11-kit's own proxy");
        } else if (entry.library.empty()) {
            skipped->push_back(entry.name + ": no library");
        } else {
            found.push_back(std::move(entry));
        }
    }
    return found;
}

std::string FindFirefoxProfile(pid_t browser_pid, const std::string& home, std::string* how) {
    std::string profile = RunningProfile(browser_pid);
    if (!profile.empty()) {
        *how = "the profile the running Firefox has open";
        return profile;
    }
    if (home.empty()) return std::string();
    fs::path root = fs::path(home) / ".mozilla" / "firefox";
    if (!IsFile(root / "profiles.ini")) {
        const char* xdg = std::getenv("XDG_CONFIG_HOME");
        const fs::path config =
            xdg != nullptr && xdg[0] == '/' ? fs::path(xdg) : fs::path(home) / ".config";
        root = config / "mozilla" / "firefox";
    }
    // installs.ini: the profile each installation of Firefox uses, which wins over the profile
    // marked Default=1 in profiles.ini (that one is the choice of older versions).
    for (const auto& [name, section] : ReadIni(root / "installs.ini")) {
        profile = ProfilePath(root, section, "Default");
        if (IsProfile(profile)) {
            *how = "installs.ini";
            return profile;
        }
    }
    const IniFile profiles = ReadIni(root / "profiles.ini");
    for (const auto& [name, section] : profiles) {
        if (name.rfind("Install", 0) != 0) continue;
        profile = ProfilePath(root, section, "Default");
        if (IsProfile(profile)) {
            *how = "profiles.ini (installation default)";
            return profile;
        }
    }
    std::string only;
    int count = 0;
    for (const auto& [name, section] : profiles) {
        if (name.rfind("Profile", 0) != 0) continue;
        profile = ProfilePath(root, section, "Path");
        if (!IsProfile(profile)) continue;
        const auto is_default = section.find("Default");
        if (is_default != section.end() && is_default->second == "1") {
            *how = "profiles.ini (Default=1)";
            return profile;
        }
        if (count++ == 0) only = profile;
    }
    if (count == 1) *how = "profiles.ini (the only profile)";
    return count == 1 ? only : std::string();
}

std::vector<TokenModule> FirefoxProfileModules(const std::string& profile_dir) {
    std::vector<TokenModule> modules;
    std::ifstream in(fs::path(profile_dir) / "pkcs11.txt");
    TokenModule entry;
    bool any = false;
    const auto finish = [&] {
        const std::string file = BaseName(entry.library);
        // Without a library it is NSS's own module (the profile's database, opened apart).
        if (any && !entry.library.empty() && file != "libnssckbi.so" &&
            file != "p11-kit-trust.so") {
            entry.registered = "Firefox profile";
            modules.push_back(entry);
        }
        entry = TokenModule();
        any = false;
    };
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            finish();
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        any = true;
        if (key == "library") entry.library = value;
        if (key == "name") entry.name = value;
        if (key == "parameters") entry.parameters = value;
        if (key == "NSS") entry.nss_flags = value;
    }
    finish();
    return modules;
}

std::string ModuleIdentity(const std::string& library) {
    std::error_code error;
    std::string path = library;
    if (library.find('/') == std::string::npos) {
        // A bare name is found by the loader's search; a module NSS has loaded is found among the
        // loaded libraries without loading anything.
        void* handle = dlopen(library.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (handle == nullptr) return library;
        struct link_map* map = nullptr;
        if (dlinfo(handle, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr)
            path = map->l_name;
        dlclose(handle);
    }
    const fs::path real = fs::canonical(path, error);
    return error ? path : real.string();
}
