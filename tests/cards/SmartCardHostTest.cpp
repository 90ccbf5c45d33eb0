// Smart cards and Firefox's own store through the real tessora-host: a SoftHSM2 token stands in
// for the card, registered each way users register one; a Firefox profile made by firefox-esr
// holds a certificate of its own. The PIN is typed into the host's prompt on a private X server,
// and every signature is checked with openssl cms.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/Version.h"
#include "tests/dialog/DialogTestSupport.h"
#include "tests/support/HostSession.h"
#include "tests/support/NssFixture.h"
#include "tests/support/Shell.h"
#include "tests/support/SoftHsmCard.h"

namespace {

namespace fs = std::filesystem;
using dialog_test::AnsweringPinPrompts;
using dialog_test::RunCommand;
using dialog_test::WithPerson;
using host_session::HostSession;
using host_session::OpensslVerifies;
using host_session::Response;
using test_shell::Quote;

constexpr char kLabel[] = "Test Card";
constexpr char kPin[] = "246810";
constexpr char kSerial[] = "\"1234\"";  // the card certificate's serial number, 0x1234
constexpr int64_t kCancelled = static_cast<int32_t>(0x800704C7u);
constexpr int64_t kNoAvailableCert = static_cast<int32_t>(0xA0071001u);
// Firefox starts a host with the manifest's path and the calling add-on's ID.
const std::vector<std::string> kFirefoxArguments = {
    "/usr/lib/mozilla/native-messaging-hosts/org.tessora.host.json", "tessora@example.org"};

const std::vector<std::string> kByCardSerial = {"\"\"", "\"\"", kSerial};

enum class Way { kDatabase, kP11Kit, kFirefoxProfile };

struct RouteCase {
    const char* name;
    Way way;
    const char* registered;  // as the doctor names it
    const char* offered;     // the doctor's count of what pages can choose
};
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

// The Firefox profile firefox-esr makes in `home`, with a database of its own; its folder.
std::string MakeFirefoxProfile(const std::string& home) {
    std::string output;
    test_shell::Run(
        "HOME=" + Quote(home) + " timeout 60 firefox-esr --headless --CreateProfile tessora",
        &output);
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator(fs::path(home) / ".config" / "mozilla" / "firefox", error)) {
        if (entry.path().extension() != ".tessora") continue;
        std::string profile = entry.path().string();
        // Firefox makes the database when it first runs; certutil makes the same one.
        test_shell::Run("certutil -N -d " + Quote("sql:" + profile) + " --empty-password", &output);
        return profile;
    }
    return std::string();
}

// A user of this test: a home of their own, with the card registered the given way.
class CardUser {
  public:
    CardUser(const SoftHsmCard& card, Way way) : card_(card), way_(way) {
        fs::create_directories(home());
        std::string output;
        if (way == Way::kDatabase) {
            const std::string db = home() + "/.pki/nssdb";
            fs::create_directories(db);
            ok_ = test_shell::Run("certutil -N -d " + Quote("sql:" + db) + " --empty-password",
                                  &output) == 0 &&
                  card.RegisterInDatabase(db, "My Card");
        } else if (way == Way::kP11Kit) {
            ok_ = card.RegisterWithP11Kit(home(), "testcard");
            OpenToEveryone(dir_.str());
            OpenToEveryone(card.root());
        } else {
            const std::string profile = MakeFirefoxProfile(home());
            ok_ = !profile.empty() && card.RegisterInDatabase(profile, "My Card");
        }
    }

    bool ok() const { return ok_; }
    std::string home() const { return dir_.str() + "/home"; }
    std::vector<std::string> Environment(const std::string& display) const {
        return {"HOME=" + home(),
                "LANG=C",
                "LC_ALL",
                "LC_MESSAGES",
                "XDG_RUNTIME_DIR",
                "XDG_CACHE_HOME",
                "XDG_CONFIG_HOME",
                "WAYLAND_DISPLAY",
                "NO_AT_BRIDGE=1",
                "GSETTINGS_BACKEND=memory",
                card_.Environment(),
                display.empty() ? "DISPLAY" : "DISPLAY=" + display};
    }
    // A host as this user's browser starts it: Firefox with its two arguments; a user whose card
    // p11-kit registers must not be root, for whom p11-kit reads no user configuration.
    std::unique_ptr<HostSession> Host(const std::string& display) const {
        const std::vector<std::string> args =
            way_ == Way::kFirefoxProfile ? kFirefoxArguments : std::vector<std::string>();
        if (way_ != Way::kP11Kit)
            return std::make_unique<HostSession>(Environment(display), TESSORA_HOST_PATH, args);
        std::vector<std::string> command = RunAsUser(TESSORA_HOST_PATH, args);
        const std::string program = command.front();
        command.erase(command.begin());
        return std::make_unique<HostSession>(Environment(display), program, command);
    }
    std::string Doctor() const {
        std::string env =
            "env -u XDG_CONFIG_HOME -u XDG_RUNTIME_DIR -u DISPLAY HOME=" + Quote(home()) + " " +
            card_.Environment() + " ";
        std::string command;
        for (const std::string& word : RunAsUser(TESSORA_DOCTOR_PATH)) command += Quote(word) + " ";
        std::string output;
        test_shell::Run(env + (way_ == Way::kP11Kit ? command : Quote(TESSORA_DOCTOR_PATH)),
                        &output);
        return output;
    }

  private:
    test_shell::TempDir dir_;
    const SoftHsmCard& card_;
    Way way_;
    bool ok_ = false;
};

std::string DisplayName() { return dialog_test::ProgramDisplay().name(); }

class SmartCardTest : public testing::Test {
  protected:
    static void SetUpTestSuite() { card_ = new SoftHsmCard(kLabel, kPin, "Card Signer", 0x1234); }
    static void TearDownTestSuite() {
        delete card_;
        card_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(dialog_test::ProgramDisplay().ok()) << "Xvfb did not start";
        ASSERT_TRUE(card_->ok()) << "make-card.sh failed";
    }
    static SoftHsmCard* card_;
};
SoftHsmCard* SmartCardTest::card_ = nullptr;

class CardRouteTest : public SmartCardTest, public testing::WithParamInterface<RouteCase> {};

// However the card is registered, its certificate is offered without a PIN (a host without a
// display could not ask for one), is named after the token, signs with SHA-1 and SHA-256,
// attached and detached, after one PIN, and the doctor counts it where it was registered.
TEST_P(CardRouteTest, IsOfferedWithoutAPinAndSignsAfterOne) {
    CardUser user(*card_, GetParam().way);
    ASSERT_TRUE(user.ok());
    {
        auto host = user.Host("");
        EXPECT_EQ(host->Call("SelectCertificate", kByCardSerial).errorcode, 0);
        EXPECT_EQ(host->Call("GetSignCertInfo", {"\"CSPName\""}).result, kLabel);
        EXPECT_EQ(host->Call("GetSignCertInfo", {"\"SubjectCN\""}).result, "Card Signer");
        EXPECT_EQ(host->Finish(), 0);
    }
    auto host = user.Host(DisplayName());
    ASSERT_EQ(host->Call("SelectCertificate", kByCardSerial).errorcode, 0);
    const std::string message = "Pay 100 to account 7";
    struct Form {
        const char* digest;
        bool attached;
    };
    bool first = true;
    for (const Form& form : {Form{"SHA-256", true}, Form{"SHA-256", false}, Form{"SHA-1", true},
                             Form{"SHA-1", false}}) {
        const std::vector<std::string> params = {"\"" + message + "\"",
                                                 std::string("\"") + form.digest + "\"",
                                                 form.attached ? "true" : "false"};
        Response signed_data;
        if (first) {
            // The PIN is asked once, when the key is first used.
            const int prompts = AnsweringPinPrompts(
                [&] { signed_data = host->Call("SignMsgPKCS7", params); }, {kPin});
            EXPECT_EQ(prompts, 1);
            first = false;
        } else {
            signed_data = host->Call("SignMsgPKCS7", params);
        }
        ASSERT_EQ(signed_data.errorcode, 0) << form.digest << " " << form.attached;
        EXPECT_TRUE(OpensslVerifies(signed_data.result, message, form.attached))
            << form.digest << " " << form.attached;
    }
    EXPECT_EQ(host->Finish(), 0);

    const std::string doctor = user.Doctor();
    EXPECT_NE(doctor.find("Token \"" + std::string(kLabel) + "\" (" + card_->library() +
                          ", registered in the " + GetParam().registered +
                          "): 1 certificates with a private key (1 in all)"),
              std::string::npos)
        << doctor;
    EXPECT_NE(doctor.find(std::string("Certificates a page can choose (RSA, for signing, with a "
                                      "private key): ") +
                          GetParam().offered),
              std::string::npos)
        << doctor;
}

INSTANTIATE_TEST_SUITE_P(
    Registrations, CardRouteTest,
    testing::Values(RouteCase{"NssDatabaseWithoutFlags", Way::kDatabase, "database",
                              "1 in Chromium-family browsers"},
                    RouteCase{"P11KitUserModule", Way::kP11Kit, "p11-kit",
                              "1 in Chromium-family browsers"},
                    RouteCase{"FirefoxSecurityDevice", Way::kFirefoxProfile, "Firefox profile",
                              "0 in Chromium-family browsers, 1 in Firefox"}),
    [](const testing::TestParamInfo<RouteCase>& info) { return std::string(info.param.name); });

TEST_F(SmartCardTest, AWrongPinAsksAgainAndCancelGivesTheCancelCode) {
    CardUser user(*card_, Way::kDatabase);
    ASSERT_TRUE(user.ok());
    const std::vector<std::string> sign = {"\"text\"", "\"SHA-256\"", "true"};
    {
        auto host = user.Host(DisplayName());
        ASSERT_EQ(host->Call("SelectCertificate", kByCardSerial).errorcode, 0);
        Response signed_data;
        const int prompts = AnsweringPinPrompts(
            [&] { signed_data = host->Call("SignMsgPKCS7", sign); }, {"135790", kPin});
        EXPECT_EQ(prompts, 2);
        EXPECT_EQ(signed_data.errorcode, 0);
        EXPECT_EQ(host->Finish(), 0);
    }
    auto host = user.Host(DisplayName());
    ASSERT_EQ(host->Call("SelectCertificate", kByCardSerial).errorcode, 0);
    Response cancelled;
    AnsweringPinPrompts([&] { cancelled = host->Call("SignMsgPKCS7", sign); }, {"Escape"});
    EXPECT_EQ(cancelled.errorcode, kCancelled);
    EXPECT_EQ(host->Call("GetVersion", {}).result, kProductVersion);
    EXPECT_EQ(host->Finish(), 0);
}

// The design's dialog lists keys on hardware first: with the card beside the database's own
// certificates, the first row (Return picks it) is the card's.
TEST_F(SmartCardTest, ACardBesideSoftwareCertificatesComesFirstInTheDialog) {
    NssFixture nss;
    ASSERT_TRUE(nss.ok());
    ASSERT_TRUE(card_->RegisterInDatabase(nss.database_dir(), "My Card"));
    std::vector<std::string> env = {"HOME=" + nss.home(),
                                    "LANG=C",
                                    "LC_ALL",
                                    "LC_MESSAGES",
                                    "XDG_RUNTIME_DIR",
                                    "XDG_CACHE_HOME",
                                    "WAYLAND_DISPLAY",
                                    "NO_AT_BRIDGE=1",
                                    "GSETTINGS_BACKEND=memory",
                                    card_->Environment(),
                                    "DISPLAY=" + DisplayName()};
    HostSession host(env);
    Response selected;
    WithPerson(
        [&] {
            selected = host.Call("SelectCertificate", {"\"\"", "\"\"", "\"\""});
        },
        [](unsigned long) { RunCommand("xdotool key Return"); });
    ASSERT_EQ(selected.errorcode, 0);
    EXPECT_EQ(host.Call("GetSignCertInfo", {"\"CSPName\""}).result, kLabel);
    EXPECT_EQ(host.Finish(), 0);
}

// A card pulled out between the choice and the signature gets a coded answer; the host serves on
// and signs once the card is back.
TEST_F(SmartCardTest, APulledCardIsCodedAndSignsAgainWhenBack) {
    SoftHsmCard card("Pulled Card", kPin, "Card Signer", 0x1234);
    ASSERT_TRUE(card.ok());
    CardUser user(card, Way::kDatabase);
    ASSERT_TRUE(user.ok());
    auto host = user.Host(DisplayName());
    ASSERT_EQ(host->Call("SelectCertificate", kByCardSerial).errorcode, 0);
    const std::vector<std::string> sign = {"\"text\"", "\"SHA-256\"", "false"};
    ASSERT_TRUE(card.Pull());
    Response pulled;
    AnsweringPinPrompts([&] { pulled = host->Call("SignMsgPKCS7", sign); }, {kPin});
    EXPECT_LT(pulled.errorcode, 0);
    EXPECT_EQ(host->Call("GetVersion", {}).result, kProductVersion);
    ASSERT_TRUE(card.PutBack());
    Response back;
    AnsweringPinPrompts([&] { back = host->Call("SignMsgPKCS7", sign); }, {kPin});
    EXPECT_EQ(back.errorcode, 0);
    EXPECT_TRUE(OpensslVerifies(back.result, "text", false));
    EXPECT_EQ(host->Finish(), 0);
}

// Two tabs, two hosts, one card: once each has logged in, both sign at the same moment, many
// times; each signature is made or coded, and neither host hangs.
TEST_F(SmartCardTest, TwoHostsSignWithOneCardAtOnce) {
    CardUser user(*card_, Way::kDatabase);
    ASSERT_TRUE(user.ok());
    const std::vector<std::string> sign = {"\"text\"", "\"SHA-256\"", "true"};
    std::unique_ptr<HostSession> hosts[2] = {user.Host(DisplayName()), user.Host(DisplayName())};
    for (auto& host : hosts) {
        ASSERT_EQ(host->Call("SelectCertificate", kByCardSerial).errorcode, 0);
        Response first;
        AnsweringPinPrompts([&] { first = host->Call("SignMsgPKCS7", sign); }, {kPin});
        ASSERT_EQ(first.errorcode, 0);
    }
    auto signs = [&](HostSession& host) {
        int made = 0;
        for (int i = 0; i < 10; ++i) {
            const Response response = host.Call("SignMsgPKCS7", sign);
            if (!response.framed) return -1;  // no answer in time, or the host died
            if (response.errorcode == 0) ++made;
        }
        return made;
    };
    auto other = std::async(std::launch::async, [&] { return signs(*hosts[1]); });
    const int made = signs(*hosts[0]);
    const int other_made = other.get();
    EXPECT_GE(made, 0);
    EXPECT_GE(other_made, 0);
    EXPECT_GT(made + other_made, 0);
    for (auto& host : hosts) EXPECT_EQ(host->Finish(), 0);
}

// Firefox's own certificates: a profile made by firefox-esr holds one imported with pk12util. The
// host offers it when Firefox runs the host, not when another browser does; a certificate in
// both the profile and ~/.pki/nssdb is offered once (one candidate: no dialog is needed).
TEST(FirefoxStoreTest, OfferedOnlyWhenFirefoxRunsTheHostAndOnceWhenInBothStores) {
    test_shell::TempDir dir;
    const std::string home = dir.str() + "/home";
    const std::string profile = MakeFirefoxProfile(home);
    ASSERT_FALSE(profile.empty());
    std::string output;
    const std::string p12 = dir.str() + "/mine.p12";
    ASSERT_EQ(test_shell::Run(
                  "(cd " + Quote(dir.str()) +
                      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem "
                      "-subj '/C=CN/O=Fox Org/CN=Fox Signer' -days 30 -set_serial 0x4F58 "
                      "-addext keyUsage=critical,digitalSignature && openssl pkcs12 -export "
                      "-inkey k.pem -in c.pem -name fox -passout pass:p12 -out " +
                      Quote(p12) + " && pk12util -i " + Quote(p12) + " -d " +
                      Quote("sql:" + profile) + " -W p12)",
                  &output),
              0)
        << output;
    const std::vector<std::string> env = {"HOME=" + home,    "LANG=C",  "XDG_CONFIG_HOME",
                                          "XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY"};
    const std::vector<std::string> by_serial = {"\"\"", "\"\"", "\"4F58\""};
    {
        HostSession chromium(env, TESSORA_HOST_PATH, {"chrome-extension://abcdefghijklmnop/"});
        EXPECT_EQ(chromium.Call("SelectCertificate", by_serial).errorcode, kNoAvailableCert);
        EXPECT_EQ(chromium.Finish(), 0);
    }
    {
        HostSession firefox(env, TESSORA_HOST_PATH, kFirefoxArguments);
        EXPECT_EQ(firefox.Call("SelectCertificate", by_serial).errorcode, 0);
        EXPECT_EQ(firefox.Call("GetSignCertInfo", {"\"SubjectCN\""}).result, "Fox Signer");
        const Response signed_data =
            firefox.Call("SignMsgPKCS7", {"\"fox\"", "\"SHA-256\"", "true"});
        EXPECT_EQ(signed_data.errorcode, 0);
        EXPECT_TRUE(OpensslVerifies(signed_data.result, "fox", true));
        EXPECT_EQ(firefox.Finish(), 0);
    }
    const std::string db = home + "/.pki/nssdb";
    fs::create_directories(db);
    ASSERT_EQ(test_shell::Run("certutil -N -d " + Quote("sql:" + db) +
                                  " --empty-password && pk12util -i " + Quote(p12) + " -d " +
                                  Quote("sql:" + db) + " -W p12",
                              &output),
              0)
        << output;
    HostSession both(env, TESSORA_HOST_PATH, kFirefoxArguments);
    EXPECT_EQ(both.Call("SelectCertificate", by_serial).errorcode, 0);
    EXPECT_EQ(both.Finish(), 0);
}

}  // namespace
