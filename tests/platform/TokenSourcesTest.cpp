// Where the store's tokens come from besides the user's database: which browser started the host,
// which Firefox profile is that browser's, and which security devices the profile lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "platform/crypt/NssTokenSources.h"
#include "platform/runtime/BrowserCaller.h"
#include "tests/support/Shell.h"

namespace {

namespace fs = std::filesystem;

// Each case is run as a host command line with "tessora-host" as the program name. Only the
// manifest path ending in ".json" followed by an extension id expects Firefox. Two words that are
// not such a pair ("notes.txt" plus an id), a single chrome-extension origin, or that origin with
// a "--parent-window" flag all expect not-Firefox.
TEST(BrowserCallerTest, FirefoxIsToldByItsTwoArguments) {
    struct Case {
        std::vector<std::string> args;
        bool firefox;
    };
    const Case cases[] = {
        {{"/usr/lib/mozilla/native-messaging-hosts/org.tessora.host.json", "ext@example.org"},
         true},
        {{"chrome-extension://abcdefghijklmnopabcdefghijklmnop/"}, false},
        {{"chrome-extension://abcdefghijklmnop/", "--parent-window=0"}, false},
        {{}, false},
        {{"notes.txt", "ext@example.org"}, false},
    };
    for (const Case& c : cases) {
        // The program name comes first, so argc counts it and the case's own arguments start at
        // argv[1], as in a real main().
        std::vector<std::string> words = {"tessora-host"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        argv.reserve(words.size() + 1);
        // The argv entries point into the strings held by words, so words must stay alive and
        // unresized until SetBrowserCallerFromArguments returns.
        for (std::string& word : words) argv.push_back(word.data());
        // A terminating null pointer follows the last argument, as in a real argv; the argc passed
        // below does not count it.
        argv.push_back(nullptr);
        SetBrowserCallerFromArguments(static_cast<int>(words.size()), argv.data());
        // The streamed word count tells which case failed, since the cases have no names.
        EXPECT_EQ(CurrentBrowserCaller().firefox, c.firefox) << words.size();
    }
    // The browser caller is process-wide state, so it is reset to a default-constructed value to
    // keep the last case's result out of later tests.
    SetBrowserCaller(BrowserCaller{});
}

// A Firefox folder: files by path relative to home, "P:dir" makes a profile folder (with cert9.db).
struct ProfileCase {
    const char* name;
    // Pairs of a path relative to home and that file's text; for a "P:" path the text is not
    // written.
    std::vector<std::pair<std::string, std::string>> files;
    std::string expected;  // relative to home; empty: none
};
// gtest prints a failing parameter with this, so the case name is shown instead of the struct's
// bytes.
void PrintTo(const ProfileCase& c, std::ostream* os) { *os << c.name; }

class FirefoxProfileTest : public testing::TestWithParam<ProfileCase> {};

TEST_P(FirefoxProfileTest, FollowsFirefoxsOwnRules) {
    // The temporary folder stands in for the user's home for this case only.
    test_shell::TempDir dir;
    const fs::path& home = dir.path();
    for (const auto& [path, text] : GetParam().files) {
        // rfind from position 0 matches only at the start, so this is a starts-with test for "P:".
        if (path.rfind("P:", 0) == 0) {
            fs::create_directories(home / path.substr(2));
            // An empty cert9.db is enough to count as a profile's database; the
            // ProfileWithoutDatabase case lists a profile with no folder and expects nothing
            // found.
            test_shell::WriteFile(home / path.substr(2) / "cert9.db", "");
            continue;
        }
        // Parent folders of the ini files are made first, because WriteFile is given only the file
        // path.
        fs::create_directories((home / path).parent_path());
        test_shell::WriteFile(home / path, text);
    }
    // With XDG_CONFIG_HOME unset, the XDG-style folder is expected under home/.config, which is
    // where kXdg places it.
    unsetenv("XDG_CONFIG_HOME");
    std::string how;
    const std::string found = FindFirefoxProfile(0, home.string(), &how);
    // An empty expectation means no profile; otherwise the full path under this case's home is
    // expected.
    EXPECT_EQ(found, GetParam().expected.empty() ? "" : (home / GetParam().expected).string());
    // The explanation is filled in exactly when a profile is found, and it is printed to help
    // diagnose a failure.
    EXPECT_EQ(how.empty(), found.empty()) << how;
}

// Relative to home; the trailing slash lets a name be appended by plain string concatenation.
const char kXdg[] = ".config/mozilla/firefox/";
// Two profiles, with Default=1 on aaaa.default. Without any install information that profile wins
// (DefaultOne), and bbbb.default-esr wins only when an install entry names it.
const std::string kTwoProfiles =
    "[Profile0]\nName=default-esr\nIsRelative=1\nPath=bbbb.default-esr\n\n"
    "[Profile1]\nName=default\nIsRelative=1\nPath=aaaa.default\nDefault=1\n\n"
    "[General]\nStartWithLastProfile=1\nVersion=2\n";

// Each case's name becomes its test name, so names must be unique valid identifiers.
INSTANTIATE_TEST_SUITE_P(
    Rules, FirefoxProfileTest,
    testing::Values(
        // Debian's firefox-esr: installs.ini names the installation's profile, profiles.ini marks
        // another with Default=1; installs.ini wins.
        ProfileCase{"InstallsIniWins",
                    {{std::string(kXdg) + "profiles.ini", kTwoProfiles},
                     {std::string(kXdg) + "installs.ini",
                      "[3B6073811A6ABF12]\nDefault=bbbb.default-esr\nLocked=1\n"},
                     {std::string("P:") + kXdg + "aaaa.default", ""},
                     {std::string("P:") + kXdg + "bbbb.default-esr", ""}},
                    std::string(kXdg) + "bbbb.default-esr"},
        ProfileCase{"InstallSectionOfProfilesIni",
                    {{std::string(kXdg) + "profiles.ini",
                      "[Install3B6073811A6ABF12]\nDefault=bbbb.default-esr\n\n" + kTwoProfiles},
                     {std::string("P:") + kXdg + "aaaa.default", ""},
                     {std::string("P:") + kXdg + "bbbb.default-esr", ""}},
                    std::string(kXdg) + "bbbb.default-esr"},
        ProfileCase{"DefaultOne",
                    {{std::string(kXdg) + "profiles.ini", kTwoProfiles},
                     {std::string("P:") + kXdg + "aaaa.default", ""},
                     {std::string("P:") + kXdg + "bbbb.default-esr", ""}},
                    std::string(kXdg) + "aaaa.default"},
        ProfileCase{"TheOnlyProfile",
                    {{std::string(kXdg) + "profiles.ini",
                      "[Profile0]\nName=tessora\nIsRelative=1\nPath=cccc.tessora\n"},
                     {std::string("P:") + kXdg + "cccc.tessora", ""}},
                    std::string(kXdg) + "cccc.tessora"},
        // Older Firefox keeps ~/.mozilla/firefox, and a Firefox that finds it goes on using it.
        ProfileCase{"LegacyFolderFirst",
                    {{".mozilla/firefox/profiles.ini",
                      "[Profile0]\nName=old\nIsRelative=1\nPath=dddd.old\n"},
                     {"P:.mozilla/firefox/dddd.old", ""},
                     {std::string(kXdg) + "profiles.ini",
                      "[Profile0]\nName=new\nIsRelative=1\nPath=eeee.new\n"},
                     {std::string("P:") + kXdg + "eeee.new", ""}},
                    ".mozilla/firefox/dddd.old"},
        // A profile Firefox never ran has no database yet: nothing to open.
        ProfileCase{"ProfileWithoutDatabase",
                    {{std::string(kXdg) + "profiles.ini",
                      "[Profile0]\nName=new\nIsRelative=1\nPath=ffff.new\n"}},
                    ""},
        ProfileCase{"NoFirefox", {}, ""}),
    [](const testing::TestParamInfo<ProfileCase>& info) { return std::string(info.param.name); });

// Four modules are listed: NSS's internal one (empty library, internal flags), the libnssckbi
// roots, p11-kit trust and OpenSC. Only OpenSC is expected back.
TEST(FirefoxProfileModulesTest, ListsTheSecurityDevicesButNssOwnAndTheRoots) {
    test_shell::TempDir dir;
    test_shell::WriteFile(
        dir.path() / "pkcs11.txt",
        "library=\nname=NSS Internal PKCS #11 Module\nparameters=configdir='sql:/x' "
        "certPrefix='' keyPrefix='' secmod='secmod.db' flags=optimizeSpace \n"
        "NSS=Flags=internal,critical trustOrder=75 cipherOrder=100\n\n"
        "library=libnssckbi.so\nname=Root Certs\nNSS=trustOrder=100\n\n"
        "library=/usr/lib/x86_64-linux-gnu/pkcs11/p11-kit-trust.so\nname=p11-kit trust\n\n"
        "library=/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so\nname=OpenSC\n"
        "NSS=slotParams={0x00000001=[slotFlags=PublicCerts]}\n");
    // The argument is the profile folder, the one holding pkcs11.txt.
    const std::vector<TokenModule> modules = FirefoxProfileModules(dir.str());
    // ASSERT rather than EXPECT, so that modules[0] below is never read from an empty vector.
    ASSERT_EQ(modules.size(), 1u);
    EXPECT_EQ(modules[0].name, "OpenSC");
    EXPECT_EQ(modules[0].library, "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so");
    // The value after "NSS=" is kept as the flags text, braces and all.
    EXPECT_EQ(modules[0].nss_flags, "slotParams={0x00000001=[slotFlags=PublicCerts]}");
    EXPECT_EQ(modules[0].registered, "Firefox profile");
}

}  // namespace
