// tessora-doctor: looks at everything the host needs on this machine and says, one line per
// check, whether it is in order (OK), stops signing (PROBLEM) or is worth knowing (NOTE). Every
// problem is followed by the one command that mends it. It only reads: no database, manifest,
// provider file or trace setting is changed.
//
//   tessora-doctor
//
// Exit status: 0 when no check found a problem, 1 otherwise, 2 usage.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent/GetKeyID.h"
#include "agent/SelectionRules.h"
#include "certificates/CertificateFilters.h"
#include "certificates/CertificateInfo.h"
#include "common/FreePtr.h"
#include "common/ResultCodes.h"
#include "common/Trace.h"
#include "common/Utf.h"
#include "platform/crypt/NssCertPlatform.h"
#include "platform/crypt/ProviderRegistry.h"
#include "platform/crypt/SkfLibrary.h"
#include "platform/runtime/BrowserCaller.h"
#include "platform/window/WindowDialogs.h"
#include "tools/doctor/BrowserProfiles.h"
#include "tools/register/Registration.h"
#include "usbkey/SKFDevice.h"
#include "usbkey/SKFModule.h"

namespace {

namespace registration = tessora::registration;

// The commands this doctor prints register the installed host, unless it was built for another.
#ifndef TESSORA_DOCTOR_HOST_OPTION
#define TESSORA_DOCTOR_HOST_OPTION ""
#endif

// Exit codes beside 0: at least one check found a problem, or arguments other than --help alone
// were given.
constexpr int kExitProblem = 1;
constexpr int kExitUsage = 2;

// Only kProblem changes the exit status; the other two verdicts only inform.
enum class Verdict { kOk, kProblem, kNote };

// Prints each check's line as it comes and remembers whether any was a problem; main reads
// problems() only after every check has run.
class Report {
  public:
    void Line(Verdict verdict, const std::string& text, const std::string& fix = std::string()) {
        const char* word = verdict == Verdict::kOk        ? "OK"
                           : verdict == Verdict::kProblem ? "PROBLEM"
                                                          : "NOTE";
        // The word is padded to 8 columns so the texts line up, and a fix goes on the next line,
        // indented by the same 8 columns under the text.
        std::printf("%-8s %s\n", word, text.c_str());
        if (!fix.empty()) std::printf("%-8s fix: %s\n", "", fix.c_str());
        // Sticky: a later OK line does not clear it.
        if (verdict == Verdict::kProblem) problems_ = true;
    }
    bool problems() const { return problems_; }

  private:
    bool problems_ = false;
};

// One word for sh: the commands are printed to be pasted.
std::string Quote(const std::string& word) {
    // A word made only of these characters, none of them special to sh, is printed bare; an empty
    // word is still quoted so it stays an argument.
    if (word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
                               "/._-+:=,@%") == std::string::npos &&
        !word.empty())
        return word;
    // Otherwise the word is wrapped in single quotes, and each quote inside becomes '\'' (close,
    // escaped quote, reopen), so it's becomes 'it'\''s'.
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    // Comma-separated: {"a", "b"} gives "a, b", and no words give an empty string.
    for (const std::string& word : words) text += (text.empty() ? "" : ", ") + word;
    return text;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string Code(HRESULT code) {
    char text[16];
    // 0x, eight hex digits and the NUL fit in the 16-byte buffer.
    static_cast<void>(std::snprintf(text, sizeof text, "0x%08X", ResultBits(code)));
    return text;
}

// Another process that has one of the database's files open ("NAME (pid N)"), or "". A browser
// keeps them open too without being in the way, so this is asked only once opening has failed:
// SQLite then waited in vain for a lock that process holds.
std::string DatabaseHolder(const std::string& database, pid_t* holder) {
    std::error_code error;
    // Errors go into error_code, so an unreadable /proc yields no holder instead of an exception.
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename().string();
        // Only numeric entries are processes; the doctor itself is skipped so its own open files
        // are never reported as the holder.
        if (pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == std::to_string(getpid()))
            continue;
        std::error_code ignored;
        // A process whose fd folder cannot be listed, usually another user's, is passed over
        // through ignored.
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", ignored)) {
            const std::string target = std::filesystem::read_symlink(fd.path(), ignored).string();
            // Only the two database files count, compared as full path text.
            if (target != database + "/cert9.db" && target != database + "/key4.db") continue;
            std::string name;
            // comm holds the process name; leading whitespace is skipped, and a failed read leaves
            // the name empty, which is shown as "a process".
            std::getline(std::ifstream(process.path() / "comm") >> std::ws, name);
            *holder = static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
            // The first matching process wins, and holder gets its pid for the kill fix.
            return (name.empty() ? "a process" : name) + " (pid " + pid + ")";
        }
    }
    return "";
}

// The parts of the database this user may not read, most often because a certificate tool was
// once run through sudo and left them to root. NSS reports them only as a bad or empty database,
// and moving the database aside would hide the user's keys, so these get their own verdict.
// *foreign is set when one of them belongs to another user.
std::vector<std::string> UnreadableParts(const std::string& database, bool* foreign) {
    std::vector<std::string> parts;
    // A path that cannot be stat-ed, such as a missing file, is not listed; missing files are left
    // to CheckNssDatabase's own branches.
    const auto check = [&](const std::string& path, int mode) {
        struct stat st {};
        if (stat(path.c_str(), &st) != 0 || access(path.c_str(), mode) == 0) return;
        parts.push_back(path);
        // foreign is only ever set, never cleared, so the caller starts it at false.
        if (st.st_uid != getuid()) *foreign = true;
    };
    // The folder needs search permission before its files can be opened at all; only when it has
    // it are the two files checked for reading, so a closed folder is reported alone.
    check(database, X_OK);
    if (parts.empty())
        for (const char* name : {"cert9.db", "key4.db"}) check(database + "/" + name, R_OK);
    return parts;
}

// Names in the state's order, the database's own tokens included.
std::vector<std::string> TokenNames(const NssDatabaseState& state) {
    std::vector<std::string> names;
    for (const NssTokenState& token : state.tokens) names.push_back(token.name);
    return names;
}

void CheckNssDatabase(Report& report, const NssDatabaseState& state) {
    const std::string where = "NSS database " + (state.path.empty() ? "?" : state.path);
    // Quoted once, with the sql: prefix that certutil and pk12util take.
    const std::string database = Quote("sql:" + state.path);
    // Shared by both missing-database fixes and the move-aside fix.
    const std::string create = "certutil -N -d " + database + " --empty-password";
    bool foreign = false;
    const std::vector<std::string> unreadable = UnreadableParts(state.path, &foreign);
    pid_t holder_pid = 0;
    const std::string holder = state.database ? "" : DatabaseHolder(state.path, &holder_pid);
    // Missing means neither file exists; if only one of the two is there, the database is not
    // missing and a failure to open falls to the later branches.
    const bool missing = !Exists(state.path + "/cert9.db") && !Exists(state.path + "/key4.db");
    // Branch order matters: unreadable parts come first because the catch-all below would suggest
    // moving the folder aside, hiding keys that are only unreadable. A holder is tested before
    // that catch-all for the same reason.
    if (!unreadable.empty()) {
        std::string parts;
        for (const std::string& part : unreadable) parts += " " + part;
        // Files owned by another user need sudo chown back to this user; this user's own files
        // only need chmod.
        report.Line(
            Verdict::kProblem,
            where + ": you may not read" + parts + (foreign ? " (owned by another user)" : "") +
                (state.database ? "" : " (" + state.error + ")"),
            (foreign ? "sudo chown -R \"$(id -un)\": " : "chmod -R u+rwX ") + Quote(state.path));
    } else if (!state.database && missing && state.opened) {
        // The tokens registered elsewhere work without it.
        report.Line(Verdict::kNote, where + ": missing; certificates come from the tokens below",
                    "mkdir -p " + Quote(state.path) + " && " + create);
    } else if (!state.database && missing) {
        report.Line(Verdict::kProblem, where + ": missing (" + state.error + ")",
                    "mkdir -p " + Quote(state.path) + " && " + create);
    } else if (!holder.empty()) {
        report.Line(Verdict::kProblem,
                    where + ": held by " + holder + ", cannot be opened (" + state.error + ")",
                    "kill " + std::to_string(holder_pid));
    } else if (!state.database) {
        report.Line(Verdict::kProblem, where + ": cannot be opened (" + state.error + ")",
                    "mv " + Quote(state.path) + " " + Quote(state.path + ".broken") +
                        " && mkdir -p " + Quote(state.path) + " && " + create);
    } else if (state.certificates_with_key == 0) {
        report.Line(Verdict::kProblem,
                    where + ": readable, but no certificate with a private key (" +
                        std::to_string(state.certificates) +
                        " certificates; tokens: " + Joined(TokenNames(state)) + ")",
                    "pk12util -d " + database + " -i YOUR-CERTIFICATE.p12");
    } else {
        report.Line(Verdict::kOk,
                    where + ": readable, " + std::to_string(state.certificates_with_key) +
                        " certificates with a private key (" + std::to_string(state.certificates) +
                        " in all); tokens: " + Joined(TokenNames(state)));
    }
    // Set only when the backend found a Firefox profile to open alongside the database.
    if (!state.firefox_profile.empty())
        report.Line(Verdict::kOk, "Firefox profile " + state.firefox_profile + " (" +
                                      state.firefox_rule + "), opened beside the database");
}

// Every token of a module (a card, a USB token), with where it was registered; a token's
// certificates without a key the host can see are named with the reason.
void CheckTokens(Report& report, const NssDatabaseState& state) {
    for (const NssTokenState& token : state.tokens) {
        if (token.module.empty()) continue;  // NSS's own databases: the lines above
        const std::string label = "Token \"" + token.name + "\" (" + token.module +
                                  ", registered in the " + token.registered + "): ";
        // kOk needs at least one certificate with a key; a token with none is a note, so it does
        // not change the exit status.
        report.Line(token.certificates_with_key > 0 ? Verdict::kOk : Verdict::kNote,
                    label + std::to_string(token.certificates_with_key) +
                        " certificates with a private key (" + std::to_string(token.certificates) +
                        " in all)");
        // Each certificate without a visible key is decoded again only to name it; DER that does
        // not decode is skipped without a line.
        for (const std::vector<uint8_t>& der : token.without_key) {
            PCCERT_CONTEXT context =
                CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                             static_cast<DWORD>(der.size()));
            if (context == nullptr) continue;
            char16_t* subject = nullptr;
            DWORD length = 0;
            const bool named = SUCCEEDED(GetCertSubject(context, &subject, &length, 3));
            const FreePtr<char16_t> owned(subject);
            // The subject falls back to ? when it cannot be read; owned frees the buffer either
            // way.
            const std::string name = named ? Utf16ToUtf8String(subject) : "?";
            // A CA's certificate on a card has no key there, and needs no line.
            const bool signing =
                CheckCertKeyUsage(CERT_DIGITAL_SIGNATURE_KEY_USAGE, context) == S_OK;
            // The context is freed before the continue below, so every path releases it.
            CertFreeCertificateContext(context);
            if (!signing) continue;
            report.Line(
                Verdict::kNote,
                "  " + name +
                    ": not offered, the token shows no key object with this "
                    "certificate's ID without a PIN; list its keys (asks the PIN)",
                "certutil -K -d " + Quote("sql:" + state.path) + " -h " + Quote(token.name));
        }
    }
    // The backend's own PKCS#11 notes come last, one NOTE line each.
    for (const std::string& note : state.notes) report.Line(Verdict::kNote, "PKCS#11: " + note);
}

// What SelectCertificate would offer, counted by the same code: the personal store through the
// production platform, with the selection's own rules. A certificate with a key that the rules
// leave out is named with the reason (once, reasons being the same in every browser).
size_t CountOffered(Report* report) {
    CertificateSet store;
    // A store that cannot be read counts as zero offered, with no lines.
    if (FAILED(ExtractCertificatesFromLocalStore(store))) return 0;
    CERTIFICATE_FILTER filter = {};
    SetPersonalStoreRules(filter);
    CertificateSet offered;
    const HRESULT result = FilterCertificates(&filter, offered, store);
    // A failing filter also counts as zero; offered is emptied right after, since only its size is
    // needed.
    const size_t count = SUCCEEDED(result) ? offered.size() : 0;
    RemoveAllCertificates(offered);
    for (PCCERT_CONTEXT context : store) {
        // With a null report the loop ends at once, so the second count for Firefox adds no
        // repeated lines.
        if (report == nullptr) break;
        HCRYPTPROV provider = 0;
        DWORD key_spec = 0;
        // Only certificates with a private key are explained; acquiring the key is just a test, so
        // the handle is released at once.
        if (!CryptAcquireCertificatePrivateKey(context, 0, nullptr, &provider, &key_spec, nullptr))
            continue;  // certificates without a key: CA and other people's certificates
        CryptReleaseContext(provider, 0);
        std::string why;
        // Only the first failing rule is named, so a non-RSA certificate is not also reported for
        // its key usage; a certificate left out for any other reason gets no line.
        if (CheckCertSignatureAlg(oid::kRsaFamily, context) != S_OK)
            why =
                "not an RSA certificate (SM2 certificates are used from USB keys, registered "
                "with tessora-providers)";
        else if (CheckCertKeyUsage(CERT_DIGITAL_SIGNATURE_KEY_USAGE, context) != S_OK)
            why =
                "its key usage does not allow signatures (digitalSignature); ask the issuer for "
                "a signing certificate";
        if (why.empty()) continue;
        char16_t* subject = nullptr;
        DWORD length = 0;
        const bool named = SUCCEEDED(GetCertSubject(context, &subject, &length, 3));
        const FreePtr<char16_t> owned(subject);
        report->Line(Verdict::kNote, "  " +
                                         (named ? Utf16ToUtf8String(subject) : std::string("?")) +
                                         ": not offered, " + why);
    }
    // The store and the platform's resources are released before returning, so each call opens the
    // store itself.
    RemoveAllCertificates(store);
    ReleaseCertPlatformResources();
    return count;
}

// Counted as each browser's host would: Firefox adds its profile's store.
void CheckOffered(Report& report, bool firefox_profile) {
    // Chromium-family first, with a default caller; only this count names the certificates left
    // out.
    SetBrowserCaller(BrowserCaller{});
    const size_t chromium = CountOffered(&report);
    std::string text = "Certificates a page can choose (RSA, for signing, with a private key): " +
                       std::to_string(chromium) + " in Chromium-family browsers";
    // Without a Firefox profile the Firefox count is taken to equal the Chromium one and left out
    // of the text.
    size_t firefox = chromium;
    if (firefox_profile) {
        BrowserCaller caller;
        caller.firefox = true;
        SetBrowserCaller(caller);
        firefox = CountOffered(nullptr);
        text += ", " + std::to_string(firefox) + " in Firefox";
    }
    // Zero in every browser is a note, not a problem, so an empty store alone does not make the
    // doctor exit with 1.
    report.Line(chromium + firefox > 0 ? Verdict::kOk : Verdict::kNote, text);
}

void CheckBrowsers(Report& report) {
    registration::Environment environment;
    std::string error;
    // Without an environment neither registration nor profiles can be checked, so the function
    // stops after one problem line whose fix sets HOME.
    if (!registration::CurrentEnvironment("", &environment, &error)) {
        report.Line(Verdict::kProblem, "Browsers: " + error, "export HOME=/home/$(id -un)");
        return;
    }
    bool any = false;
    for (const registration::Browser& browser : registration::Browsers()) {
        const std::string evidence = registration::InstalledEvidence(browser, environment);
        // Browsers with no sign of being installed get no line at all.
        if (evidence.empty()) continue;
        any = true;
        std::string path;
        const registration::ManifestReport manifest =
            registration::TakenManifest(browser, environment, false, &path);
        const std::string label = std::string(browser.label) + ": ";
        // TESSORA_DOCTOR_HOST_OPTION is pasted onto the command unchanged, so a build for another
        // host defines it with its own leading space.
        const std::string fix = std::string("tessora-register install --browser ") + browser.id +
                                TESSORA_DOCTOR_HOST_OPTION;
        using State = registration::ManifestReport::State;
        // Works() is tested before the state, so the branches below see only failing manifests;
        // the last branch covers kUnreadable and every other failing state.
        if (manifest.Works()) {
            report.Line(Verdict::kOk,
                        label + "registered (" + path + ", host " + manifest.host_path + ")");
        } else if (manifest.state == State::kAbsent) {
            report.Line(Verdict::kProblem, label + "not registered (no manifest)", fix);
        } else if (manifest.state == State::kPresent) {
            report.Line(
                Verdict::kProblem,
                label + "registered, but its host " + manifest.host_path +
                    (manifest.host == registration::HostState::kMissing ? " is missing"
                                                                        : " is not executable") +
                    " (" + path + ")",
                fix);
        } else {
            report.Line(Verdict::kProblem,
                        label + "the manifest " + path +
                            (manifest.state == State::kUnreadable
                                 ? " is not readable JSON"
                                 : " does not let the Tessora extension start the host"),
                        fix);
        }
    }
    // The note appears only when no browser showed evidence; the profile findings still follow.
    if (!any)
        report.Line(Verdict::kNote,
                    "Browsers: none found (no profile and no browser on PATH); register one by "
                    "name with tessora-register install --browser NAME");
    // The extension in each browser profile (tools/doctor/BrowserProfiles.h).
    using Kind = tessora::doctor::ProfileFinding::Kind;
    for (const auto& finding : tessora::doctor::CheckBrowserProfiles(environment)) {
        // Profile kinds map one to one onto verdicts, so a profile problem also sets the exit
        // status.
        report.Line(finding.kind == Kind::kOk        ? Verdict::kOk
                    : finding.kind == Kind::kProblem ? Verdict::kProblem
                                                     : Verdict::kNote,
                    finding.text, finding.fix);
    }
}

void CheckProviders(Report& report) {
    const ProviderRegistry registry = ReadProviderRegistry(DefaultProviderFolders());
    // A note only when there is neither an entry nor a skipped file; a registry holding only
    // skipped files gets just their problem lines.
    if (registry.entries.empty() && registry.skipped.empty())
        report.Line(Verdict::kNote,
                    "SM2 providers: none registered (needed only to sign with USB keys)");
    for (const ProviderEntry& entry : registry.entries) {
        HRESULT error = S_OK;
        const std::string label = "SM2 provider \"" + entry.name + "\": " + entry.library;
        // The remove fix adds --system for a provider registered system-wide, matching where it
        // was found.
        const std::string remove = "tessora-providers remove " + Quote(entry.name) +
                                   (entry.scope == ProviderScope::kSystem ? " --system" : "");
        // Loading is tried first; only when it fails does the file's existence decide between
        // missing and not loadable, with error carrying the load's result code.
        if (SkfLibrary::Load(entry.library, &error) != nullptr)
            report.Line(Verdict::kOk, label + " loads");
        else if (!Exists(entry.library))
            report.Line(Verdict::kProblem, label + " is missing (" + entry.file + ")", remove);
        else
            report.Line(Verdict::kProblem,
                        label + " does not load (" + Code(error) + ", " + entry.file + ")", remove);
    }
    // Each file the registry skipped gets a problem whose fix deletes that file.
    for (const SkippedProviderFile& skipped : registry.skipped)
        report.Line(Verdict::kProblem,
                    "SM2 provider file " + skipped.file + " is skipped: " + skipped.reason,
                    "rm " + Quote(skipped.file));
}

// Releases a module of the USB-key loader when the check is done with it.
struct SkfModuleRelease {
    // SKFreeModule takes the pointer's address; unique_ptr calls this only for a non-null module.
    void operator()(SKFModule* module) const { SKFreeModule(&module); }
};

// What GetKeyID would answer here, found by the functions GetKeyID itself calls: the library of
// the system library folder, the entry points it needs, and the one key it reads.
void CheckUsbKeyLibrary(Report& report) {
    char16_t* raw_path = nullptr;
    // Without a path nothing more can be checked, and that is a problem, unlike a path whose file
    // is absent.
    if (FAILED(GetLibraryPath(&raw_path))) {
        report.Line(Verdict::kProblem, "USB-key library: no path in the system library folder");
        return;
    }
    const FreePtr<char16_t> owned(raw_path);
    const std::string path = Utf16ToUtf8String(raw_path);
    const std::string label = "USB-key library " + path;
    // An absent library is only a note, since it matters just for reading a serial number.
    if (!Exists(path)) {
        report.Line(Verdict::kNote,
                    label + ": not installed (needed only to read a USB key's serial number)");
        return;
    }
    SKFModule* loaded = nullptr;
    const HRESULT load_error = SKLoadModule(raw_path, &loaded);
    // Owned from here on, so every return below frees the module, whether or not the load filled
    // in loaded.
    const std::unique_ptr<SKFModule, SkfModuleRelease> module(loaded);
    if (FAILED(load_error)) {
        report.Line(Verdict::kProblem,
                    label + ": does not load (" + Code(load_error) +
                        "); install the libraries it lacks, which this lists",
                    "ldd " + Quote(path) + " | grep 'not found'");
        return;
    }
    // Loading is not enough: a library lacking these entry points makes GetKeyID fail, so their
    // names are listed.
    const std::vector<std::string> missing = SkMissingEntryPoints(module.get());
    if (!missing.empty()) {
        report.Line(Verdict::kProblem,
                    label + ": loads, but does not export " + Joined(missing) +
                        ", which reading a key's serial number needs (GetKeyID answers " +
                        Code(VELK_E_SKF_FUNCTION_UNAVAILABLE) +
                        "); install the key vendor's complete SKF library");
        return;
    }
    SKFDevice* device = nullptr;
    // Asks for the device as GetKeyID would; each result code gets its own line.
    const HRESULT code = SKGetDevice(module.get(), &device);
    if (code == S_OK) {
        report.Line(Verdict::kOk, label + ": loads; key " + device->pszDeviceName.get() +
                                      " plugged in, key ID " + *device->pstDevInfo);
        // The device is disconnected only on success, the one case in which it was handed back.
        SkDisconnectDevice(&device);
    } else if (code == VELK_E_SKF_DEVICE_UNAVAILABLE) {
        report.Line(Verdict::kNote, label + ": loads; no USB key plugged in");
    } else if (code == VELK_E_DEVICE_NOT_UNIQUE) {
        char* raw_names = nullptr;
        // The result is ignored: a null list simply gives an empty list of keys.
        static_cast<void>(SkEnumDevice(module.get(), &raw_names));
        const FreePtr<char> names(raw_names);
        std::string keys;
        // Names come separated by '|' and are printed with commas, so "A|B" becomes "A, B".
        for (const char* c = names ? names.get() : ""; *c != 0; ++c)
            keys += *c == '|' ? std::string(", ") : std::string(1, *c);
        report.Line(Verdict::kNote, label + ": loads; keys present: " + keys +
                                        "; GetKeyID reads one key only and answers " + Code(code) +
                                        " until all but one are unplugged");
    } else {
        report.Line(Verdict::kNote, label + ": loads, but GetKeyID cannot read the key (" +
                                        Code(code) + "); unplug the key and plug it in again");
    }
}

void CheckDisplay(Report& report) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable set to an empty string counts as unset.
    const bool named = (x11 != nullptr && *x11 != 0) || (wayland != nullptr && *wayland != 0);
    if (!named) {
        report.Line(Verdict::kProblem,
                    "Display: neither DISPLAY nor WAYLAND_DISPLAY is set, so no dialog can be "
                    "shown (run tessora-doctor in the desktop session the browser runs in)",
                    "export DISPLAY=:0");
        return;
    }
    std::string display;
    std::string problem;
    std::string named_as;
    // Names each variable that is set, for the problem text, for example "DISPLAY=:0
    // WAYLAND_DISPLAY=wayland-0".
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && *value != 0)
            named_as += (named_as.empty() ? "" : " ") + std::string(variable) + "=" + value;
    }
    // CheckWindowDisplay fills display on success and problem on failure.
    if (CheckWindowDisplay(&display, &problem))
        report.Line(Verdict::kOk, "Display: " + display + " (the dialog can be shown)");
    else
        report.Line(Verdict::kProblem, "Display: " + named_as + ": " + problem,
                    "export DISPLAY=:0");
}

void CheckTrace(Report& report) {
    const std::string control = trace::ControlFilePath();
    const trace::ControlSettings settings = trace::ReadControlFile(control);
    // Flags 0 means tracing is off, an OK state; any other value is a note, never a problem.
    if (settings.flags == 0) {
        report.Line(Verdict::kOk, "Tracing: off (" + control + ")");
        return;
    }
    char flags[16];
    // The flags are printed in hex without padding, for example 0x5.
    static_cast<void>(std::snprintf(flags, sizeof flags, "0x%X", settings.flags));
    report.Line(Verdict::kNote, std::string("Tracing: on, flags ") + flags + ", into " +
                                    (settings.sink_file.empty() ? std::string("the system log")
                                                                : settings.sink_file) +
                                    " (" + control + "); tessora-trace off switches it off");
}

}  // namespace

int main(int argc, char** argv) {
    // Any argument stops the checks; only a single --help exits with 0.
    if (argc > 1) {
        // --help alone is a question, answered on standard output; anything else is a mistake.
        const bool help = argc == 2 && std::strcmp(argv[1], "--help") == 0;
        std::fprintf(help ? stdout : stderr,
                     "usage: tessora-doctor\n"
                     "  checks the NSS database, the browsers' registration and whether each\n"
                     "  browser profile has the Tessora extension, the SM2 providers, the USB-key\n"
                     "  library, the display and the trace settings\n");
        return help ? 0 : kExitUsage;
    }
    Report report;
    bool firefox_profile = false;
    {
        // The backend alone first, for the database and its tokens (the Firefox profile's too),
        // then shut down again: the counts below open the store the way each host does.
        BrowserCaller firefox;
        // The caller is set to Firefox before the platform is built, so the description includes a
        // Firefox profile's store when one exists.
        firefox.firefox = true;
        SetBrowserCaller(firefox);
        NssCertPlatform platform;
        const NssDatabaseState state = platform.DescribeDatabase();
        // Released before the checks below, which open the store again under their own callers.
        platform.ReleaseResources();
        // CheckOffered takes its separate Firefox count only when a profile was found here.
        firefox_profile = !state.firefox_profile.empty();
        CheckNssDatabase(report, state);
        CheckTokens(report, state);
    }
    // The checks run and print in this order; each reports through report, and none stops the ones
    // after it.
    CheckOffered(report, firefox_profile);
    CheckBrowsers(report);
    CheckProviders(report);
    CheckUsbKeyLibrary(report);
    CheckDisplay(report);
    CheckTrace(report);
    // 1 when any line was a problem, otherwise 0.
    return report.problems() ? kExitProblem : 0;
}
