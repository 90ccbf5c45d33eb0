// tessora-doctor end to end: the real binary over a working setup of its own (an NSS database with
// keys, Chromium registered with the real tessora-register, a private X server) and over each
// fault a user meets. Every problem must come with a command that, run as printed, mends it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/dialog/DialogTestSupport.h"
#include "tests/support/NssFixture.h"
#include "tests/support/Shell.h"
#include "tests/support/SoftSkfTesting.h"
#include "tests/support/SqliteLock.h"

namespace {

namespace fs = std::filesystem;
using test_shell::Quote;

// Everything the doctor looks at, in one temporary folder.
class DoctorSetup {
  public:
    explicit DoctorSetup(const NssFixture& database) {
        fs::create_directories(home().parent_path());
        fs::copy(database.home(), home(), fs::copy_options::recursive);
        fs::create_directories(config() / "chromium");
        std::ofstream(config() / "chromium" / "Local State") << "{}";
        fs::create_directories(dir_.path() / "run");
        display_ = "DISPLAY=" + dialog_test::ProgramDisplay().name();
    }

    fs::path home() const { return dir_.path() / "home"; }
    fs::path config() const { return dir_.path() / "config"; }
    fs::path database() const { return home() / ".pki" / "nssdb"; }
    void set_display(const std::string& assignment) { display_ = assignment; }
    // From here on commands run as a user whom file modes bind: for root, without its power to
    // override them.
    void BindByFileModes() {
        if (getuid() == 0)
            prefix_ =
                "setpriv --inh-caps=-dac_override,-dac_read_search "
                "--bounding-set=-dac_override,-dac_read_search ";
    }

    // A command as the user would run it in this setup: this HOME, configuration and runtime
    // folder, the project's tools on PATH, nothing else of the person running the tests.
    int Run(const std::string& command, std::string* output) const {
        const std::string env =
            prefix_ + "env -u WAYLAND_DISPLAY -u DISPLAY -u XDG_CACHE_HOME -u SOFTSKF_STATE " +
            display_ + " HOME=" + Quote(home().string()) +
            " XDG_CONFIG_HOME=" + Quote(config().string()) +
            " XDG_RUNTIME_DIR=" + Quote((dir_.path() / "run").string()) +
            " PATH=" + Quote(std::string(TESSORA_TOOL_PATH) + ":/usr/bin:/bin");
        return test_shell::Run(env + " sh -c " + Quote(command), output);
    }
    int Doctor(std::string* output) const { return Run(TESSORA_DOCTOR_PATH, output); }

  private:
    test_shell::TempDir dir_;
    std::string display_;
    std::string prefix_;
};

// The line holding `text`, and the one after it; empty when there is none.
std::pair<std::string, std::string> LineWith(const std::string& output, const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(text) != std::string::npos)
            return {lines[i], i + 1 < lines.size() ? lines[i + 1] : std::string()};
    return {};
}

struct DoctorCase {
    const char* name;
    void (*fault)(DoctorSetup&);
    std::string verdict;    // the start of the line, verdict word and all
    std::string fix;        // the command of the line after it; empty: no fix line
    bool fix_mends = true;  // running the command makes the verdict line go away
};

// ctest shows the case by its name.
void PrintTo(const DoctorCase& c, std::ostream* os) { *os << c.name; }

// Another process's lock on the database (LockDatabase), until the test ends.
std::unique_ptr<test_shell::SqliteLock> g_lock;

class DoctorTest : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        database_ = std::make_unique<NssFixture>();
        ASSERT_TRUE(database_->ok());
    }
    static void TearDownTestSuite() { database_.reset(); }

    void SetUp() override {
        setup_ = std::make_unique<DoctorSetup>(*database_);
        std::string output;
        // Every browser found (Chromium by its profile, others on PATH) is registered.
        ASSERT_EQ(setup_->Run(std::string("tessora-register install --host ") + TESSORA_HOST_PATH,
                              &output),
                  0)
            << output;
    }

    void TearDown() override { g_lock.reset(); }

    static std::unique_ptr<NssFixture> database_;
    std::unique_ptr<DoctorSetup> setup_;
};
std::unique_ptr<NssFixture> DoctorTest::database_;

// Paths and processes inside the setup are only known at run time: "@DB@" stands for the database
// folder, "@PID@" for the process that locks it.
std::string Expand(std::string text, const DoctorSetup& setup) {
    const std::string database = setup.database().string();
    for (size_t at; (at = text.find("@DB@")) != std::string::npos;) text.replace(at, 4, database);
    const std::string pid = g_lock ? std::to_string(g_lock->pid()) : "?";
    for (size_t at; (at = text.find("@PID@")) != std::string::npos;) text.replace(at, 5, pid);
    return text;
}

TEST_F(DoctorTest, GoodSetupIsAllOkWithNotesWhereNothingIsNeeded) {
    std::string output;
    EXPECT_EQ(setup_->Doctor(&output), 0) << output;
    for (const char* line :
         // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): the first line, split in two
         {"OK       NSS database @DB@: readable, 7 certificates with a private key (9 in all); "
          "tokens: NSS Certificate DB",
          "OK       Chromium: registered (", "NOTE     SM2 providers: none registered",
          "NOTE     USB-key library ", "OK       Display: :", "OK       Tracing: off ("}) {
        const std::string expected = Expand(line, *setup_);
        EXPECT_EQ(LineWith(output, expected).first.rfind(expected, 0), 0u) << output;
    }
    EXPECT_EQ(output.find("PROBLEM"), std::string::npos) << output;
}

class DoctorFaultTest : public DoctorTest, public testing::WithParamInterface<DoctorCase> {};

TEST_P(DoctorFaultTest, NamesTheFaultAndTheCommandThatMendsIt) {
    const DoctorCase& c = GetParam();
    c.fault(*setup_);
    if (IsSkipped()) return;
    const std::string verdict = Expand(c.verdict, *setup_), fix = Expand(c.fix, *setup_);
    const auto before = DirectoryChecksums(setup_->database().string());
    std::string output;
    const int status = setup_->Doctor(&output);
    EXPECT_EQ(DirectoryChecksums(setup_->database().string()), before);  // the doctor only reads

    const auto [line, next] = LineWith(output, verdict);
    ASSERT_EQ(line.rfind(verdict, 0), 0u) << output;
    EXPECT_EQ(status, verdict.rfind("PROBLEM", 0) == 0 ? 1 : 0) << output;
    if (fix.empty()) return;
    EXPECT_EQ(next, std::string(9, ' ') + "fix: " + fix) << output;
    if (!c.fix_mends) return;
    ASSERT_EQ(setup_->Run(fix, &output), 0) << output;
    setup_->Doctor(&output);
    EXPECT_EQ(LineWith(output, verdict).first, "") << output;
}

void RemoveDatabase(DoctorSetup& setup) { fs::remove_all(setup.home() / ".pki"); }

void CorruptCertificateFile(DoctorSetup& setup) {
    std::ofstream(setup.database() / "cert9.db", std::ios::trunc) << std::string(4096, 'Z');
}

void LockDatabase(DoctorSetup& setup) {
    g_lock = std::make_unique<test_shell::SqliteLock>((setup.database() / "cert9.db").string(),
                                                      (setup.home() / "locked").string());
    ASSERT_TRUE(g_lock->held());
}

// Files left unreadable to their owner.
void UnreadableDatabaseFiles(DoctorSetup& setup) {
    for (const char* name : {"cert9.db", "key4.db"})
        fs::permissions(setup.database() / name, fs::perms::none);
    setup.BindByFileModes();
}

// What a certificate tool run through sudo leaves behind: the files belong to another user.
void DatabaseOfAnotherUser(DoctorSetup& setup) {
    if (getuid() != 0) GTEST_SKIP() << "giving files away needs root";
    for (const char* name : {"cert9.db", "key4.db"}) {
        ASSERT_EQ(chown((setup.database() / name).c_str(), 65534, 65534), 0);
        fs::permissions(setup.database() / name, fs::perms::owner_read | fs::perms::owner_write);
    }
    setup.BindByFileModes();
}

void EmptyDatabase(DoctorSetup& setup) {
    fs::remove_all(setup.database());
    fs::create_directories(setup.database());
    std::string output;
    setup.Run("certutil -N -d " + Quote("sql:" + setup.database().string()) + " --empty-password",
              &output);
}

void UnregisterChromium(DoctorSetup& setup) {
    fs::remove(setup.config() / "chromium" / "NativeMessagingHosts" / "org.tessora.host.json");
}

void RegisterBrokenProvider(DoctorSetup& setup) {
    fs::create_directories(setup.config() / "tessora" / "providers.d");
    std::ofstream(setup.config() / "tessora" / "providers.d" / "broken.conf")
        << "name = Broken Key\nlibrary = /nonexistent/libbroken_skf.so\n";
}

void NoDisplay(DoctorSetup& setup) { setup.set_display(""); }

void UnreachableDisplay(DoctorSetup& setup) { setup.set_display("DISPLAY=:4999"); }

void TraceToFile(DoctorSetup& setup) {
    std::string output;
    setup.Run("tessora-trace on error,info && tessora-trace sink /tmp/doctor-test.log", &output);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, DoctorFaultTest,
    testing::Values(
        DoctorCase{"MissingDatabase", RemoveDatabase,
                   "PROBLEM  NSS database @DB@: missing (@DB@/cert9.db: No such file or directory)",
                   "mkdir -p @DB@ && certutil -N -d sql:@DB@ --empty-password"},
        DoctorCase{"CorruptDatabase", CorruptCertificateFile,
                   "PROBLEM  NSS database @DB@: cannot be opened (SEC_ERROR_BAD_DATABASE: ",
                   "mv @DB@ @DB@.broken && mkdir -p @DB@ && certutil -N -d sql:@DB@ "
                   "--empty-password"},
        DoctorCase{"DatabaseLockedByAnotherProcess", LockDatabase,
                   "PROBLEM  NSS database @DB@: held by python3 (pid @PID@), cannot be opened "
                   "(SEC_ERROR_BAD_DATABASE: ",
                   "kill @PID@"},
        DoctorCase{"UnreadableDatabaseFiles", UnreadableDatabaseFiles,
                   "PROBLEM  NSS database @DB@: you may not read @DB@/cert9.db @DB@/key4.db (",
                   "chmod -R u+rwX @DB@"},
        DoctorCase{"DatabaseOfAnotherUser", DatabaseOfAnotherUser,
                   "PROBLEM  NSS database @DB@: you may not read @DB@/cert9.db @DB@/key4.db "
                   "(owned by another user) (",
                   "sudo chown -R \"$(id -un)\": @DB@", false},
        DoctorCase{"DatabaseWithoutKeys", EmptyDatabase,
                   "PROBLEM  NSS database @DB@: readable, but no certificate with a private key",
                   "pk12util -d sql:@DB@ -i YOUR-CERTIFICATE.p12", false},
        DoctorCase{"UnregisteredBrowser", UnregisterChromium,
                   "PROBLEM  Chromium: not registered (no manifest)",
                   "tessora-register install --browser chromium --host " TESSORA_HOST_PATH},
        DoctorCase{"BrokenProvider", RegisterBrokenProvider,
                   "PROBLEM  SM2 provider \"Broken Key\": /nonexistent/libbroken_skf.so is missing",
                   "tessora-providers remove 'Broken Key'"},
        DoctorCase{"NoDisplay", NoDisplay,
                   "PROBLEM  Display: neither DISPLAY nor WAYLAND_DISPLAY is set",
                   "export DISPLAY=:0", false},
        DoctorCase{"UnreachableDisplay", UnreachableDisplay,
                   "PROBLEM  Display: DISPLAY=:4999: no display could be opened",
                   "export DISPLAY=:0", false},
        DoctorCase{"TraceOn", TraceToFile,
                   "NOTE     Tracing: on, flags 0x5, into /tmp/doctor-test.log", "", false}),
    [](const testing::TestParamInfo<DoctorCase>& info) { return std::string(info.param.name); });

// The USB-key line says what GetKeyID would answer: softskf as the USB-key library in the library
// folder of the doctor's working folder, with the keys its state file plugs in.
struct UsbKeyCase {
    const char* name;
    const char* library;
    std::string keys;
    std::string line;
};

void PrintTo(const UsbKeyCase& c, std::ostream* os) { *os << c.name; }

class DoctorUsbKeyTest : public DoctorTest, public testing::WithParamInterface<UsbKeyCase> {};

TEST_P(DoctorUsbKeyTest, SaysWhatGetKeyIdWouldAnswer) {
    const UsbKeyCase& c = GetParam();
    const test_shell::TempDir dir;
    fs::create_directories(dir.path() / TEST_SYSTEM_LIBDIR);
    fs::copy_file(c.library, dir.path() / TEST_SYSTEM_LIBDIR / "libVELK_UKEY_GMAPI.so");
    const softskf_testing::StateFile state(dir.path() / "state");
    state.Write(c.keys);

    std::string output;
    const int status = setup_->Run("cd " + Quote(dir.path().string()) + " && SOFTSKF_STATE=" +
                                       Quote(state.path().string()) + " " + TESSORA_DOCTOR_PATH,
                                   &output);
    EXPECT_EQ(
        LineWith(output, "USB-key library").first,
        c.line.substr(0, 9) +
            "USB-key library " TEST_SYSTEM_LIBDIR "/libVELK_UKEY_GMAPI.so: " + c.line.substr(9))
        << output;
    EXPECT_EQ(status, c.line.rfind("PROBLEM", 0) == 0 ? 1 : 0) << output;
    EXPECT_EQ(state.Unloads(), state.Loads());
    EXPECT_EQ(state.UnloadsWithOpenHandles(), 0);
}

const std::string kKey1 = softskf_testing::Device("KEY1", "4A31000123");

INSTANTIATE_TEST_SUITE_P(
    Keys, DoctorUsbKeyTest,
    testing::Values(
        UsbKeyCase{"OneKey", SOFTSKF_LIBRARY, kKey1,
                   "OK       loads; key KEY1 plugged in, key ID 4A31000123"},
        UsbKeyCase{"NoKey", SOFTSKF_LIBRARY, "", "NOTE     loads; no USB key plugged in"},
        UsbKeyCase{"TwoKeys", SOFTSKF_LIBRARY,
                   kKey1 + softskf_testing::Device("KEY2", "4A31000124"),
                   "NOTE     loads; keys present: KEY1, KEY2; GetKeyID reads one key only and "
                   "answers 0xA0071601 until all but one are unplugged"},
        // Found with no key plugged in too, where GetKeyID would not get as far.
        UsbKeyCase{
            "GetDevInfoMissing", SOFTSKF_NO_GETDEVINFO_LIBRARY, "",
            "PROBLEM  loads, but does not export SKF_GetDevInfo, which reading a key's serial "
            "number needs (GetKeyID answers 0xA0074003); install the key vendor's complete "
            "SKF library"}),
    [](const testing::TestParamInfo<UsbKeyCase>& info) { return info.param.name; });

}  // namespace
