// The Debian package as a user gets it: its control data and file list, and its programs run from
// a throwaway root it was extracted into.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/packaging/ManifestFields.h"
#include "tests/support/Shell.h"
#include "tools/nmclient/HostPipe.h"

#if !defined(TESSORA_DEB_DIR) || !defined(TESSORA_SOURCE_DIR) || !defined(TESSORA_VERSION) || \
    !defined(TESSORA_EXTENSION_ID) || !defined(TESSORA_HAS_CRX)
#error "TESSORA_DEB_DIR, TESSORA_SOURCE_DIR, TESSORA_VERSION and the extension's must be defined"
#endif

namespace {

namespace fs = std::filesystem;
using test_shell::Quote;

constexpr int kTimeoutMs = 60000;

// The system-wide manifests, one per folder the browsers read.
const char* const kManifests[] = {
    "/etc/opt/chrome/native-messaging-hosts/org.tessora.host.json",
    "/etc/chromium/native-messaging-hosts/org.tessora.host.json",
    "/etc/opt/edge/native-messaging-hosts/org.tessora.host.json",
    "/usr/lib/mozilla/native-messaging-hosts/org.tessora.host.json",
};

class Package : public testing::Test {
  protected:
    void SetUp() override {
        for (const auto& entry : fs::directory_iterator(TESSORA_DEB_DIR)) {
            if (entry.path().extension() == ".deb") deb_ = entry.path().string();
        }
        ASSERT_FALSE(deb_.empty()) << "no package in " TESSORA_DEB_DIR;
    }

    // dpkg-deb ARGS PACKAGE [MEMBER]
    std::string Dpkg(const std::string& args, const std::string& member = "") const {
        std::string output;
        EXPECT_EQ(test_shell::Run("dpkg-deb " + args + " " + Quote(deb_) + " " + member, &output),
                  0)
            << output;
        return output;
    }
    void Extract() { ASSERT_EQ(test_shell::Run("dpkg-deb -x " + Quote(deb_) + " " + root()), 0); }
    std::string root() const { return Quote(dir_.str()); }

    std::string deb_;
    test_shell::TempDir dir_;
};

TEST_F(Package, ControlNamesThePackageItsLibrariesAndConffiles) {
    const std::string control = Dpkg("--field");
    EXPECT_NE(control.find("Package: tessora\n"), std::string::npos) << control;
    EXPECT_NE(control.find("Version: " TESSORA_VERSION "\n"), std::string::npos) << control;
    const size_t depends = control.find("Depends: ");
    ASSERT_NE(depends, std::string::npos) << control;
    const std::string line = control.substr(depends, control.find('\n', depends) - depends);
    // The libraries, and the tools the docs and the doctor's fixes tell people to run.
    for (const char* library : {"libnss3", "libssl3", "libcjson1", "libgtk-3-0", "libgcr-ui-3-1",
                                "libnss3-tools", "openssl"}) {
        EXPECT_NE(line.find(library), std::string::npos) << library << "\n" << line;
    }
    // dpkg keeps these on remove and deletes them on purge.
    EXPECT_EQ(Dpkg("--info", "conffiles"),
              "/etc/chromium/native-messaging-hosts/org.tessora.host.json\n"
              "/etc/opt/chrome/native-messaging-hosts/org.tessora.host.json\n"
              "/etc/opt/edge/native-messaging-hosts/org.tessora.host.json\n");
}

TEST_F(Package, HoldsTheProgramsTheExtensionAndEveryManifest) {
    const std::string contents = Dpkg("--contents");
    std::vector<std::string> expected = {"./usr/bin/tessora-host",
                                         "./usr/bin/tessora-register",
                                         "./usr/bin/tessora-verify",
                                         "./usr/bin/tessora-trace",
                                         "./usr/bin/tessora-nmclient",
                                         "./usr/bin/tessora-doctor",
                                         "./usr/lib/tessora/libtessora-window.so",
                                         "./usr/lib/tessora/libtessora-nss.so"};
    for (const char* manifest : kManifests) expected.push_back("." + std::string(manifest));
    if (fs::exists(TESSORA_SOURCE_DIR "/browser/extension/manifest.json")) {
        expected.push_back("./usr/share/tessora/extension/manifest.json");
    }
    if (fs::exists(TESSORA_SOURCE_DIR "/browser/extension/manifest.firefox.json")) {
        expected.push_back("./usr/share/tessora/extension-firefox/manifest.json");
    }
    if (fs::exists(TESSORA_SOURCE_DIR "/browser/tessora.js")) {
        expected.push_back("./usr/share/tessora/tessora.js");
    }
    for (const std::string& path : expected) {
        EXPECT_NE(contents.find(" " + path + "\n"), std::string::npos) << path << "\n" << contents;
    }
    // Chromium would warn about a file it does not know in an extension's folder.
    EXPECT_EQ(contents.find("extension/manifest.firefox.json"), std::string::npos) << contents;
}

// Packed with a key, the extension is in every Chromium-family external-extensions folder, and
// the package's manifests, its extension and the CRX agree on the key's ID; without one the
// package holds no CRX.
TEST_F(Package, ChromiumExternalExtensionFollowsTheKey) {
    Extract();
    const std::string crx = dir_.str() + "/usr/share/tessora/tessora.crx";
    const fs::path external = dir_.path() / "usr/share/chromium/extensions" /
                              (std::string(TESSORA_EXTENSION_ID) + ".json");
    if (!TESSORA_HAS_CRX) {
        EXPECT_FALSE(fs::exists(crx));
        EXPECT_FALSE(fs::exists(external));
        return;
    }
    ASSERT_TRUE(fs::exists(crx));
    EXPECT_EQ(test_shell::ReadFile(crx).substr(0, 8), std::string("Cr24\x03\0\0\0", 8));
    const std::string text = test_shell::ReadFile(external);
    EXPECT_NE(text.find(R"("external_crx": "/usr/share/tessora/tessora.crx")"), std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("external_version": ")" TESSORA_VERSION "\""), std::string::npos)
        << text;
    for (const char* folder : {"google-chrome", "microsoft-edge", "brave", "vivaldi"}) {
        EXPECT_EQ(test_shell::ReadFile(dir_.path() / "usr/share" / folder / "extensions" /
                                       external.filename()),
                  text)
            << folder;
    }
    // The ID of the key in the unpacked extension's manifest is the one the CRX is signed for.
    std::string id;
    ASSERT_EQ(test_shell::Run("python3 " TESSORA_SOURCE_DIR "/packaging/crx3.py id --manifest " +
                                  root() + "/usr/share/tessora/extension/manifest.json",
                              &id),
              0)
        << id;
    EXPECT_EQ(id.substr(0, id.find(' ')), TESSORA_EXTENSION_ID);
    for (const char* manifest : kManifests) {
        const auto fields =
            packaging_test::ParseManifest(test_shell::ReadFile(dir_.str() + manifest));
        if (fields.allowed_origins.empty()) continue;  // Firefox's
        EXPECT_EQ(fields.allowed_origins.front(), "chrome-extension://" TESSORA_EXTENSION_ID "/")
            << manifest;
    }
}

// lintian, Debian's package checker, as a packager runs it: no error and no warning. The
// overrides the package ships carry their reasons.
TEST_F(Package, LintianFindsNoErrorOrWarning) {
    std::string output;
    EXPECT_EQ(test_shell::Run(
                  "lintian --fail-on error,warning --tag-display-limit 0 " + Quote(deb_), &output),
              0)
        << output;
    output.insert(0, "\n");
    EXPECT_EQ(output.find("\nE: "), std::string::npos) << output;
    EXPECT_EQ(output.find("\nW: "), std::string::npos) << output;
}

// Every ELF file in the package has Debian's hardening: PIE, the strong stack protector,
// fortified libc calls, read-only relocations and immediate binding. Stack clash protection and
// control-flow protection are not in Debian 12's default flags. A module's libc calls may all
// have sizes known only at run time, which hardening-check reports as "only unprotected
// functions" however the module was compiled, so a module's fortify line is not held against it.
TEST_F(Package, EveryBinaryIsHardened) {
    Extract();
    int checked = 0;
    for (const char* folder : {"/usr/bin", "/usr/lib/tessora"}) {
        for (const auto& entry : fs::directory_iterator(dir_.str() + folder)) {
            if (test_shell::ReadFile(entry.path()).substr(0, 4) !=
                "\x7f"
                "ELF")
                continue;
            const bool module = entry.path().extension() == ".so";
            std::string output;
            EXPECT_EQ(test_shell::Run(std::string("hardening-check --nocfprotection ") +
                                          (module ? "--nofortify " : "") + Quote(entry.path()),
                                      &output),
                      0)
                << output;
            ++checked;
        }
    }
    EXPECT_GE(checked, 9);
}

// Each command answers --help on standard output with exit code 0, and a wrong argument with its
// usage on standard error and a non-zero code. (The host takes the browser's arguments and
// ignores them.)
TEST_F(Package, EveryCommandAnswersHelpAndRefusesWrongArguments) {
    Extract();
    for (const char* command :
         {"tessora-register", "tessora-verify", "tessora-trace", "tessora-providers",
          "tessora-doctor", "tessora-softtoken", "tessora-nmclient"}) {
        SCOPED_TRACE(command);
        const std::string program = Quote(dir_.str() + "/usr/bin/" + command);
        const std::string errors = dir_.str() + "/stderr";
        std::string out;
        EXPECT_EQ(test_shell::Run("(" + program + " --help 2>" + Quote(errors) + ")", &out), 0);
        EXPECT_EQ(out.rfind("usage: ", 0), 0u) << out;
        EXPECT_EQ(test_shell::ReadFile(errors), "");

        EXPECT_NE(
            test_shell::Run("(" + program + " --no-such-option 2>" + Quote(errors) + ")", &out), 0);
        EXPECT_EQ(out, "");
        EXPECT_NE(test_shell::ReadFile(errors).find("usage: "), std::string::npos)
            << test_shell::ReadFile(errors);
    }
}

TEST_F(Package, ExtractedHostAnswersGetVersion) {
    Extract();
    tessora::HostPipe host;
    ASSERT_TRUE(host.Start(dir_.str() + "/usr/bin/tessora-host",
                           {"HOME=/nonexistent", "XDG_RUNTIME_DIR=/nonexistent", "XDG_CACHE_HOME",
                            "DISPLAY", "WAYLAND_DISPLAY", "LC_ALL=C.UTF-8"}));
    std::string response;
    ASSERT_TRUE(
        host.WriteFrame(R"({"function":"GetVersion","params":[],"randomId":"v"})", kTimeoutMs));
    ASSERT_EQ(host.ReadFrame(&response, kTimeoutMs), tessora::HostPipe::ReadStatus::kFrame);
    EXPECT_NE(response.find(std::string(R"("result":")") + TESSORA_VERSION + "\""),
              std::string::npos)
        << response;
    EXPECT_EQ(host.Finish(kTimeoutMs), 0) << host.errors();
}

// The packaged manifests name the installed host, which the extracted tree holds; the extracted
// command registers the host beside it when none is named.
TEST_F(Package, ExtractedRegisterSeesThePackagedManifests) {
    Extract();
    const std::string tool = dir_.str() + "/usr/bin/tessora-register";
    std::string output;
    EXPECT_EQ(
        test_shell::Run(Quote(tool) + " status --system --browser all --root " + root(), &output),
        0)
        << output;
    for (const char* manifest : kManifests) {
        EXPECT_NE(output.find(dir_.str() + manifest + ": host /usr/bin/tessora-host (executable)"),
                  std::string::npos)
            << manifest << "\n"
            << output;
        const auto fields =
            packaging_test::ParseManifest(test_shell::ReadFile(dir_.str() + manifest));
        EXPECT_EQ(fields.path, "/usr/bin/tessora-host") << manifest;
    }

    fs::create_directories(dir_.path() / "home");
    ASSERT_EQ(test_shell::Run("env -i HOME=" + Quote(dir_.str() + "/home") + " " + Quote(tool) +
                                  " install --browser chromium",
                              &output),
              0)
        << output;
    const auto fields = packaging_test::ParseManifest(test_shell::ReadFile(
        dir_.path() / "home/.config/chromium/NativeMessagingHosts/org.tessora.host.json"));
    EXPECT_EQ(fields.path, dir_.str() + "/usr/bin/tessora-host");
}

}  // namespace
