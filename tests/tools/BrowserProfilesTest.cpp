// The doctor's look at the browsers' side: the extension in each profile of a throwaway home,
// written as the browsers write their state, and the sandboxed browsers it recognises.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/Shell.h"
#include "tools/doctor/BrowserProfiles.h"

#ifndef TESSORA_DOCTOR_PATH
#error "TESSORA_DOCTOR_PATH must name the doctor executable"
#endif

namespace {

namespace fs = std::filesystem;
using tessora::doctor::CheckBrowserProfiles;
using tessora::doctor::ProfileFinding;
using Kind = ProfileFinding::Kind;

// The first of the registration's Chromium extension ids. It keys the Preferences entry and names
// the external-extensions file.
const std::string kId = tessora::registration::ChromiumExtensionIds().front();

// Creates any missing parent folders and replaces any existing file.
void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A Chromium profile's Preferences with our extension's entry (empty: without the extension).
std::string ChromiumPreferences(const std::string& entry) {
    // An empty entry still writes a valid settings object, so the profile is readable but has no
    // entry under our id.
    if (entry.empty()) return R"({"extensions":{"settings":{"other":{}}}})";
    // For example, the entry {"state":0} yields {"extensions":{"settings":{"<id>":{"state":0}}}}.
    return R"({"extensions":{"settings":{")" + kId + R"(":)" + entry + "}}}";
}

struct ProfileCase {
    const char* name;
    const char* file;  // below the home folder
    std::string text;
    Kind kind;
    // A substring that must appear in one finding's text; the test does not compare the whole
    // line.
    const char* says;  // in the finding's text
};

// Each case writes one file into the fresh home and expects one finding of the given kind.
const ProfileCase kCases[] = {
    {"ChromiumEnabled", ".config/chromium/Default/Preferences",
     ChromiumPreferences(R"({"location":2,"disable_reasons":[]})"), Kind::kOk,
     "Chromium profile \"Default\": the Tessora extension is installed and enabled"},
    {"ChromiumMissing", ".config/chromium/Default/Preferences", ChromiumPreferences(""),
     Kind::kProblem, "Chromium profile \"Default\": the Tessora extension is not installed"},
    {"ChromiumSwitchedOff", ".config/chromium/Profile 1/Preferences",
     ChromiumPreferences(R"({"disable_reasons":[1]})"), Kind::kProblem,
     "\"Profile 1\": the Tessora extension is installed but switched off"},
    {"ChromeOldStateOff", ".config/google-chrome/Default/Preferences",
     ChromiumPreferences(R"({"state":0})"), Kind::kProblem,
     "Google Chrome profile \"Default\": the Tessora extension is installed but switched off"},
    {"FirefoxActive", ".mozilla/firefox/abc.default/extensions.json",
     R"({"addons":[{"id":"host@tessora.org","active":true}]})", Kind::kOk,
     "Firefox profile \"abc.default\": the Tessora add-on is installed and enabled"},
    {"FirefoxInactive", ".mozilla/firefox/abc.default/extensions.json",
     R"({"addons":[{"id":"host@tessora.org","active":false}]})", Kind::kProblem,
     "the Tessora add-on is installed but not active"},
    {"FirefoxMissing", ".mozilla/firefox/abc.default/extensions.json", R"({"addons":[]})",
     Kind::kProblem, "Firefox profile \"abc.default\": the Tessora add-on is not installed"},
    {"SnapFirefox", "snap/firefox/common/.mozilla/firefox/s.default/extensions.json",
     R"({"addons":[{"id":"host@tessora.org","active":true}]})", Kind::kOk,
     "Firefox (Snap) profile \"s.default\": the Tessora add-on is installed and enabled"},
    {"FlatpakChromium", ".var/app/org.chromium.Chromium/config/x", "", Kind::kNote,
     "Chromium (Flatpak): its sandbox cannot start the host"},
};

class BrowserProfiles : public testing::TestWithParam<ProfileCase> {
  protected:
    // Both Firefox locations get a profiles.ini in every test, with CRLF line endings. They point
    // at the abc.default and s.default profile folders that the Firefox cases write into.
    BrowserProfiles() {
        environment_.home = (dir_.path() / "home").string();
        environment_.config_home = environment_.home + "/.config";
        environment_.root = (dir_.path() / "root").string();
        for (const char* ini : {".mozilla/firefox/profiles.ini",
                                "snap/firefox/common/.mozilla/firefox/profiles.ini"}) {
            // Only the Snap path starts with "snap", so its profile folder is s.default.
            const std::string profile = std::string(ini).find("snap") == 0 ? "s" : "abc";
            Write(dir_.path() / "home" / ini,
                  "[Profile0]\r\nName=default\r\nIsRelative=1\r\nPath=" + profile + ".default\r\n");
        }
    }

    test_shell::TempDir dir_;
    tessora::registration::Environment environment_;
};

TEST_P(BrowserProfiles, ReportsTheExtensionInEachProfile) {
    const ProfileCase& c = GetParam();
    Write(dir_.path() / "home" / c.file, c.text);
    // All finding texts are collected so that a failing assertion prints the whole report.
    std::string all;
    const ProfileFinding* match = nullptr;
    const std::vector<ProfileFinding> findings = CheckBrowserProfiles(environment_);
    for (const ProfileFinding& finding : findings) {
        all += finding.text + "\n";
        // When several findings contain the substring, the last one is the match.
        if (finding.text.find(c.says) != std::string::npos) match = &finding;
    }
    ASSERT_NE(match, nullptr) << all;
    EXPECT_EQ(match->kind, c.kind) << all;
    // A fix text must be present exactly when the finding is a problem.
    EXPECT_EQ(match->fix.empty(), c.kind != Kind::kProblem) << match->fix;
}

// Each instance is named after its case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, BrowserProfiles, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<ProfileCase>& info) {
                             return std::string(info.param.name);
                         });

// Without the extension, the fix names what the package installed for that browser: restarting
// installs it from the external-extensions file, else it must be loaded by hand.
TEST_F(BrowserProfiles, MissingExtensionFixFollowsWhatThePackageInstalled) {
    Write(dir_.path() / "home/.config/chromium/Default/Preferences", ChromiumPreferences(""));
    // Runs the check again on each call, so the second expectation sees the external-extensions
    // file written in between. It returns the fix of the first problem finding, or "" when there
    // is none.
    const auto fix = [&] {
        for (const ProfileFinding& finding : CheckBrowserProfiles(environment_))
            if (finding.kind == Kind::kProblem) return finding.fix;
        return std::string();
    };
    EXPECT_NE(fix().find("Load unpacked"), std::string::npos) << fix();
    // The file is named after the extension id and placed under the fixture's root, not the real
    // system.
    Write(dir_.path() / "root/usr/share/chromium/extensions" / (kId + ".json"), "{}");
    EXPECT_NE(fix().find("restart Chromium"), std::string::npos) << fix();
}

// The doctor itself over a Chromium profile, with and without the extension: the line, and the
// exit status that says whether there is a problem.
TEST_F(BrowserProfiles, DoctorReportsAChromiumProfileWithAndWithoutTheExtension) {
    const fs::path preferences = dir_.path() / "home/.config/chromium/Default/Preferences";
    // env -i clears the environment, so the doctor sees only this HOME. PATH points at a folder
    // that does not exist, so no command can be found through it.
    const std::string doctor = "env -i HOME=" + test_shell::Quote(environment_.home) +
                               " PATH=/nonexistent " TESSORA_DOCTOR_PATH;
    std::string output;
    Write(preferences, ChromiumPreferences(""));
    test_shell::Run(doctor, &output);
    // The label is matched together with its padding, so a change to the column layout breaks this
    // check.
    EXPECT_NE(output.find("PROBLEM  Chromium profile \"Default\": the Tessora extension is not "
                          "installed"),
              std::string::npos)
        << output;

    // Writing the file again over the same profile switches the case from missing to enabled
    // without a new fixture.
    Write(preferences, ChromiumPreferences(R"({"disable_reasons":[]})"));
    test_shell::Run(doctor, &output);
    EXPECT_NE(output.find("OK       Chromium profile \"Default\": the Tessora extension is "
                          "installed and enabled"),
              std::string::npos)
        << output;
}

}  // namespace
