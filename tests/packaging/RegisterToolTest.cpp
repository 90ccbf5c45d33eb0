// tessora-register end to end: the real binary in a throwaway home (and a throwaway root for the
// system-wide folders), as a user runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/packaging/ManifestFields.h"
#include "tests/support/Shell.h"
#include "tools/register/Registration.h"

#if !defined(TESSORA_REGISTER_BINARY) || !defined(TESSORA_EXTENSION_ID)
#error "TESSORA_REGISTER_BINARY and TESSORA_EXTENSION_ID must be defined"
#endif

namespace {

namespace fs = std::filesystem;
using packaging_test::ParseManifest;
using test_shell::Quote;

// The checkout's unpacked extension, whose ID the key in browser/extension/manifest.json fixes;
// a build whose CRX is signed with another key (the tests') allows that key's ID first.
constexpr char kOrigin[] = "chrome-extension://ofkngopgnahpfnggkcmklkhddcljbnkp/";
// Holds one origin when the build's extension ID matches the checkout's key, otherwise the build's
// ID first. Vectors compare in order, so Chromium-family manifests must list the origins in
// exactly this order.
const std::vector<std::string> kOrigins =
    std::string(kOrigin) == "chrome-extension://" TESSORA_EXTENSION_ID "/"
        ? std::vector<std::string>{kOrigin}
        : std::vector<std::string>{"chrome-extension://" TESSORA_EXTENSION_ID "/", kOrigin};
// The only entry Firefox manifests may hold in allowed_extensions. It is also the key under
// ExtensionSettings in the policy tests.
constexpr char kGeckoId[] = "host@tessora.org";

class RegisterTool : public testing::Test {
  protected:
    // Only home and the host script are created; the root stays absent, so system-wide installs
    // must create their folders below it themselves.
    RegisterTool() {
        home_ = dir_.path() / "home";
        root_ = dir_.path() / "root";
        host_ = (dir_.path() / "bin" / "tessora-host").string();
        fs::create_directories(home_);
        MakeFile(host_, 0755);
    }

    // One helper gives both executable (0755) and non-executable (0644) hosts, as well as marker
    // files such as "Local State". The mode is set by chmod after writing, so the umask does not
    // decide it.
    static void MakeFile(const fs::path& path, mode_t mode) {
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the file is complete before
        // chmod.
        std::ofstream(path) << "#!/bin/sh\n";
        chmod(path.c_str(), mode);
    }

    // A clean environment: only this home, no browser on PATH; `env` adds NAME=VALUE words.
    int Register(const std::string& args, std::string* output = nullptr,
                 const std::string& env = "") {
        std::string out;
        // env -i drops the test's environment, so the tool sees only HOME, a PATH with no browser
        // and the given env words. args and env are pasted in as they are, so callers quote paths
        // with Quote.
        const int status =
            test_shell::Run("env -i HOME=" + Quote(home_.string()) + " PATH=/nonexistent " + env +
                                " " + TESSORA_REGISTER_BINARY " " + args,
                            &out);
        if (output != nullptr) *output = out;
        return status;
    }
    std::string HostOption() const { return " --host " + Quote(host_); }
    // Always pairs --root with --system; the usage test and the policy test build a bare --root
    // themselves.
    std::string RootOption() const { return " --system --root " + Quote(root_.string()); }

    test_shell::TempDir dir_;
    fs::path home_;
    fs::path root_;
    std::string host_;
};

// One browser: where its per-user and system-wide manifests live, and whether its manifest is
// Firefox's kind.
struct BrowserCase {
    const char* name;
    const char* user_folder;    // below HOME
    const char* system_folder;  // below the root
    bool firefox;
};

// Brave, Vivaldi and Opera share Chrome's system folder, and Opera also shares Chrome's per-user
// folder. SharedManifestStaysForTheOtherInstalledBrowser depends on that shared per-user file.
const BrowserCase kBrowsers[] = {
    {"chrome", ".config/google-chrome/NativeMessagingHosts",
     "etc/opt/chrome/native-messaging-hosts", false},
    {"chromium", ".config/chromium/NativeMessagingHosts", "etc/chromium/native-messaging-hosts",
     false},
    {"edge", ".config/microsoft-edge/NativeMessagingHosts", "etc/opt/edge/native-messaging-hosts",
     false},
    {"brave", ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
     "etc/opt/chrome/native-messaging-hosts", false},
    {"vivaldi", ".config/vivaldi/NativeMessagingHosts", "etc/opt/chrome/native-messaging-hosts",
     false},
    {"opera", ".config/google-chrome/NativeMessagingHosts", "etc/opt/chrome/native-messaging-hosts",
     false},
    {"firefox", ".mozilla/native-messaging-hosts", "usr/lib/mozilla/native-messaging-hosts", true},
};

// Lets gtest print a browser's name in failure messages instead of the struct's raw bytes.
void PrintTo(const BrowserCase& c, std::ostream* os) { *os << c.name; }

class EachBrowser : public RegisterTool, public testing::WithParamInterface<BrowserCase> {};

TEST_P(EachBrowser, InstallStatusUninstallPerUserAndSystemWide) {
    const BrowserCase& c = GetParam();
    struct Scope {
        fs::path manifest;
        std::string options;
    };
    // The per-user scope takes no extra options; the system scope adds --system --root.
    const Scope scopes[] = {
        {home_ / c.user_folder / "org.tessora.host.json", ""},
        {root_ / c.system_folder / "org.tessora.host.json", RootOption()},
    };
    const std::string browser = std::string(" --browser ") + c.name;
    for (const Scope& scope : scopes) {
        SCOPED_TRACE(scope.manifest.string());
        std::string output;
        // Stops at a failed install, since every later check reads the manifest it should have
        // written.
        ASSERT_EQ(Register("install" + browser + scope.options + HostOption(), &output), 0)
            << output;
        const auto manifest = ParseManifest(test_shell::ReadFile(scope.manifest));
        ASSERT_TRUE(manifest.parsed);
        EXPECT_EQ(manifest.name, "org.tessora.host");
        EXPECT_EQ(manifest.path, host_);
        EXPECT_EQ(manifest.type, "stdio");
        const std::vector<std::string> none;
        // Chromium-family manifests carry origins and Firefox's carry add-on IDs; in each case the
        // other list must be empty.
        EXPECT_EQ(manifest.allowed_origins, c.firefox ? none : kOrigins);
        EXPECT_EQ(manifest.allowed_extensions,
                  c.firefox ? std::vector<std::string>{kGeckoId} : none);
        struct stat info;
        ASSERT_EQ(stat(scope.manifest.c_str(), &info), 0);
        // Only the permission bits are compared, so file type bits do not matter.
        EXPECT_EQ(info.st_mode & 0777, 0644u);

        // With --root the host is looked for below the root, where this one is not.
        const std::string host_line = scope.options.empty() ? "host " + host_ + " (executable)"
                                                            : "host " + host_ + " (missing)";
        EXPECT_EQ(Register("status" + browser + scope.options, &output),
                  scope.options.empty() ? 0 : 3);
        EXPECT_NE(output.find(scope.manifest.string() + ": " + host_line), std::string::npos)
            << output;

        ASSERT_EQ(Register("uninstall" + browser + scope.options, &output), 0) << output;
        EXPECT_FALSE(fs::exists(scope.manifest));
        EXPECT_EQ(Register("status" + browser + scope.options, &output), 3);
        EXPECT_NE(output.find(scope.manifest.string() + ": no manifest"), std::string::npos)
            << output;
    }
}

// Names each instance after its browser, so a failure reads as, for example,
// Browsers/EachBrowser.InstallStatusUninstallPerUserAndSystemWide/chrome.
INSTANTIATE_TEST_SUITE_P(Browsers, EachBrowser, testing::ValuesIn(kBrowsers),
                         [](const testing::TestParamInfo<BrowserCase>& info) {
                             return std::string(info.param.name);
                         });

// The exit code is 2 for usage errors, 1 for failures, 3 for a missing or broken registration and
// 0 otherwise.
TEST_F(RegisterTool, ExitStatusTellsUsageFailureAndMissingRegistration) {
    MakeFile(dir_.path() / "plain", 0644);
    struct Case {
        std::string args;
        int status;
        const char* expected;  // text the output must hold
    };
    // An uninstall given --host and a --root without --system are usage errors. With an empty home
    // no browser is found, and \xff makes the host path invalid UTF-8. Uninstalling when nothing
    // is installed still exits 0.
    const Case cases[] = {
        {"", 2, "usage: tessora-register"},
        {"register --browser chrome", 2, "usage:"},
        {"install --browser netscape", 2, "unknown browser 'netscape'"},
        {"install --browser", 2, "usage:"},
        {"uninstall --browser chrome" + HostOption(), 2, "usage:"},
        {"status --root " + Quote(root_.string()), 2, "usage:"},
        {"install" + HostOption(), 1, "no browser found"},
        {"install --browser chrome --host " + Quote((dir_.path() / "none").string()), 1,
         "does not exist"},
        {"install --browser chrome --host " + Quote((dir_.path() / "plain").string()), 1,
         "is not executable"},
        {"install --browser chrome --host " + Quote(dir_.str() + "/bad\xff"), 1, "not UTF-8"},
        {"uninstall --browser chrome", 0, ""},
        {"status --browser chrome", 3, "Google Chrome: not found"},
        {"status", 3, "Firefox: not found"},
    };
    for (const Case& c : cases) {
        std::string output;
        EXPECT_EQ(Register(c.args, &output), c.status) << c.args << "\n" << output;
        // find("") returns 0, so the row with empty expected text checks only its status.
        EXPECT_NE(output.find(c.expected), std::string::npos) << c.args << "\n" << output;
    }
}

TEST_F(RegisterTool, StatusReportsABrokenRegistration) {
    const fs::path manifest = home_ / ".config/chromium/NativeMessagingHosts/org.tessora.host.json";
    // Confirms an install works before any breakage; each row installs again.
    ASSERT_EQ(Register("install --browser chromium" + HostOption()), 0);

    struct Case {
        const char* what;
        std::function<void()> breakage;
        const char* expected;
    };
    const Case cases[] = {
        {"host removed", [&] { fs::remove(host_); }, "(missing)"},
        {"host not executable", [&] { MakeFile(host_, 0644); }, "(not executable)"},
        {"not JSON", [&] { std::ofstream(manifest) << "{\"name\": "; }, "not readable JSON"},
        {"another extension",
         [&] {
             // A well-formed manifest whose only origin is some other extension's.
             std::ofstream(manifest)
                 << R"({"name":"org.tessora.host","path":"/bin/sh",)"
                 << R"("type":"stdio","allowed_origins":["chrome-extension://x/"]})";
         },
         "does not let the Tessora extension start"},
    };
    for (const Case& c : cases) {
        // Each row restores an executable host and reinstalls, so breakages do not pile up; for
        // example, the row after "host removed" needs the host back.
        MakeFile(host_, 0755);
        ASSERT_EQ(Register("install --browser chromium" + HostOption()), 0);
        c.breakage();
        std::string output;
        // Every kind of breakage must give status 3, not just a different message.
        EXPECT_EQ(Register("status --browser chromium", &output), 3) << c.what;
        EXPECT_NE(output.find(c.expected), std::string::npos) << c.what << "\n" << output;
    }
}

// Without --browser, install registers the browsers this user has (a profile they left, with
// XDG_CONFIG_HOME moving the Chromium family's), and status judges only those.
TEST_F(RegisterTool, DefaultsToTheBrowsersFound) {
    // A configuration folder outside home, passed as XDG_CONFIG_HOME.
    const fs::path config = dir_.path() / "config";
    // A "Local State" file makes a Vivaldi profile appear, and profiles.ini a Firefox one.
    MakeFile(config / "vivaldi/Local State", 0644);
    MakeFile(home_ / ".mozilla/firefox/profiles.ini", 0644);
    const std::string xdg = "XDG_CONFIG_HOME=" + Quote(config.string());

    std::string output;
    ASSERT_EQ(Register("install" + HostOption(), &output, xdg), 0) << output;
    EXPECT_TRUE(fs::exists(config / "vivaldi/NativeMessagingHosts/org.tessora.host.json"));
    EXPECT_TRUE(fs::exists(home_ / ".mozilla/native-messaging-hosts/org.tessora.host.json"));
    // No manifest for undetected browsers, and no ~/.config at all, since XDG_CONFIG_HOME replaces
    // it.
    EXPECT_FALSE(fs::exists(config / "google-chrome")) << output;
    EXPECT_FALSE(fs::exists(home_ / ".config")) << output;

    // Status judges only the browsers found, both registered, so it exits 0.
    EXPECT_EQ(Register("status", &output, xdg), 0) << output;
    EXPECT_NE(output.find("Vivaldi: installed (a profile at " + config.string()), std::string::npos)
        << output;
}

// Opera reads Google Chrome's per-user manifest: unregistering one browser leaves the other
// registered while it is installed.
TEST_F(RegisterTool, SharedManifestStaysForTheOtherInstalledBrowser) {
    const fs::path manifest =
        home_ / ".config/google-chrome/NativeMessagingHosts/org.tessora.host.json";
    ASSERT_EQ(Register("install --browser chrome" + HostOption()), 0);
    // Opera's profile appears only after Chrome's manifest is written.
    MakeFile(home_ / ".config/opera/Local State", 0644);

    std::string output;
    EXPECT_EQ(Register("uninstall --browser chrome", &output), 0);
    EXPECT_TRUE(fs::exists(manifest)) << output;
    EXPECT_NE(output.find("which Opera reads too"), std::string::npos) << output;
    EXPECT_EQ(Register("status --browser opera"), 0);

    // Naming both browsers that read the shared file removes it.
    EXPECT_EQ(Register("uninstall --browser chrome --browser opera", &output), 0);
    EXPECT_FALSE(fs::exists(manifest)) << output;
}

// The manifest is JSON: quotes, backslashes and non-ASCII letters of the host's path survive.
TEST_F(RegisterTool, HostPathIsWrittenAsJsonText) {
    // A space, a quote, a backslash and non-ASCII letters; Quote keeps the path one shell word.
    const std::string odd = dir_.str() + "/we \"ird\\ 签名/tessora-host";
    MakeFile(odd, 0755);
    ASSERT_EQ(Register("install --browser firefox --host " + Quote(odd)), 0);
    const auto manifest = ParseManifest(
        test_shell::ReadFile(home_ / ".mozilla/native-messaging-hosts/org.tessora.host.json"));
    EXPECT_EQ(manifest.path, odd);
    EXPECT_EQ(Register("status --browser firefox"), 0);
}

}  // namespace

// The Firefox policy the maintainer scripts write: our add-on's entry goes in and out of the
// administrator's policies file, whose other entries (and an own entry for our add-on) stay.
struct PolicyCase {
    const char* name;
    const char* before;  // the file's text, or null for no file
    int install_status;
    // False means the administrator's own entry for our add-on stays in place of ours.
    bool ours_after_install;  // our entry is the one in the file after install
    int uninstall_status;
};

// Compared as parsed JSON with cJSON_Compare, so member order and spacing in the file do not
// matter.
constexpr char kOurEntry[] =
    R"({"installation_mode":"normal_installed","install_url":"file:///usr/share/tessora/tessora.xpi"})";

const PolicyCase kPolicyCases[] = {
    {"NoFile", nullptr, 0, true, 0},
    {"OtherPolicies",
     R"({"policies":{"DisableTelemetry":true,"ExtensionSettings":{"other@x":{"installation_mode":"blocked"}}}})",
     0, true, 0},
    {"AdministratorsOwnEntry",
     R"({"policies":{"ExtensionSettings":{"host@tessora.org":{"installation_mode":"blocked"}}}})",
     0, false, 0},
    // A file it cannot take apart is left as it is; there is nothing of ours to take out of one
    // whose "policies" is no object.
    {"NotJson", "{not json", 1, false, 1},
    {"PoliciesNotAnObject", R"({"policies":[]})", 1, false, 0},
};

class FirefoxPolicy : public RegisterTool, public testing::WithParamInterface<PolicyCase> {};

TEST_P(FirefoxPolicy, InstallAddsOnlyOurEntryAndUninstallRestoresTheFile) {
    const PolicyCase& c = GetParam();
    const fs::path file = root_ / "etc/firefox/policies/policies.json";
    if (c.before != nullptr) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << c.before;
    }
    const std::string root = " --root " + Quote(root_.string());
    std::string output;
    EXPECT_EQ(Register("firefox-policy install" + root, &output), c.install_status) << output;
    // JsonPtr owns the tree; text that does not parse gives a null pointer.
    const auto parse = [](const std::string& text) {
        return tessora::registration::JsonPtr(cJSON_Parse(text.c_str()));
    };
    if (c.install_status == 0) {
        const auto after = parse(test_shell::ReadFile(file));
        // cJSON_GetObjectItemCaseSensitive returns null for a null parent, so any missing level
        // gives a null entry, which never compares equal to ours.
        const cJSON* entry = cJSON_GetObjectItemCaseSensitive(
            cJSON_GetObjectItemCaseSensitive(
                cJSON_GetObjectItemCaseSensitive(after.get(), "policies"), "ExtensionSettings"),
            "host@tessora.org");
        const auto ours = parse(kOurEntry);
        EXPECT_EQ(cJSON_Compare(entry, ours.get(), true) != 0, c.ours_after_install) << output;
        // Installing twice changes nothing.
        const std::string once = test_shell::ReadFile(file);
        EXPECT_EQ(Register("firefox-policy install" + root), 0);
        EXPECT_EQ(test_shell::ReadFile(file), once);
    } else {
        // A refused install must leave the file byte for byte.
        EXPECT_EQ(test_shell::ReadFile(file), c.before);
    }

    EXPECT_EQ(Register("firefox-policy uninstall" + root, &output), c.uninstall_status) << output;
    if (c.before == nullptr) {
        // With no file to start with, uninstall must remove the file and every folder install
        // made, up to etc/firefox.
        EXPECT_FALSE(fs::exists(root_ / "etc/firefox")) << "left behind";
    } else {
        const auto before = parse(c.before);
        const auto after = parse(test_shell::ReadFile(file));
        // Parsed trees are compared, so uninstall may change formatting but not content; text that
        // never parsed must stay byte for byte.
        if (before != nullptr) {
            EXPECT_TRUE(cJSON_Compare(before.get(), after.get(), true))
                << test_shell::ReadFile(file);
        } else {
            EXPECT_EQ(test_shell::ReadFile(file), c.before);
        }
    }
}

// Names each instance after its file case, such as
// Files/FirefoxPolicy.InstallAddsOnlyOurEntryAndUninstallRestoresTheFile/NotJson.
INSTANTIATE_TEST_SUITE_P(Files, FirefoxPolicy, testing::ValuesIn(kPolicyCases),
                         [](const testing::TestParamInfo<PolicyCase>& info) {
                             return std::string(info.param.name);
                         });
