/*
 * Builds the fixtures the dialog tests run against: DER certificates from name, serial and date
 * specs, a memory certificate store that owns its handle, and a private Xvfb server whose display
 * number is read back through a pipe and put in DISPLAY. Every X helper goes through RunCommand,
 * which runs a shell command under `timeout`, so WaitForWindow, WindowExists and the geometry
 * readers poll xdotool and parse its text output with LeadingNumber. Screenshot captures the root
 * window to a temporary PNG, loads it into a GdkPixbuf and deletes the file. WithPerson runs a
 * modal call on the calling thread beside a driver thread that waits for the window, acts, then
 * presses Escape until the call returns; AnsweringPinPrompts builds its PIN answers on WithPerson.
 */
#include "tests/dialog/DialogTestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tests/support/TestKeys.h"

namespace dialog_test {

namespace {

// The decimal number at the start of `text` (as xdotool and Xvfb print them), -1 if there is none.
int LeadingNumber(const char* text) {
    char* end = nullptr;
    // strtol skips leading whitespace and stops at the first non-digit, so "208\n" gives 208; end
    // == text means no digit was read, and a value outside the int range also gives -1, so callers
    // see a single failure value.
    const long value = std::strtol(text, &end, 10);
    return end == text || value < INT_MIN || value > INT_MAX ? -1 : static_cast<int>(value);
}

// "C=CN,O=Org,CN=Name", as the shared certificate factory takes names.
std::string NameText(const NameParts& parts) {
    std::string text;
    // Pairs are joined in the order given, with a comma before all but the first, e.g.
    // {{"C","CN"},{"CN","bob"}} gives "C=CN,CN=bob"; only the values go through EscapeNameValue,
    // field names are copied as they are.
    for (const auto& [field, value] : parts) {
        if (!text.empty()) text += ',';
        text += field + '=' + EscapeNameValue(value);
    }
    return text;
}

}  // namespace

// Subject and issuer are flattened to their comma-separated text, serial and validity strings are
// copied unchanged, and no subject key identifier is asked for; the key from MakeSm2Key is a
// temporary that lives only until this call's full expression ends.
std::vector<uint8_t> MakeCertificate(const CertificateSpec& fields) {
    TestCertificateSpec certificate;
    certificate.subject = NameText(fields.subject);
    certificate.issuer = NameText(fields.issuer);
    certificate.serial_bytes = fields.serial;
    certificate.not_before_time = fields.not_before;
    certificate.not_after_time = fields.not_after;
    certificate.subject_key_id = false;
    return MakeTestCertificate(MakeSm2Key().get(), certificate);
}

// store_ is null if the open fails; the destructor closes the handle only when it is not.
MemoryStore::MemoryStore()
    : store_(CertOpenStore(CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0,
                           nullptr)) {}

MemoryStore::~MemoryStore() {
    if (store_ != nullptr) CertCloseStore(store_, 0);
}

// The DER is parsed into a context, added with CERT_STORE_ADD_USE_EXISTING so a certificate
// already present is not added a second time, and the local context is then released because the
// store keeps its own.
void MemoryStore::Add(const std::vector<uint8_t>& der) {
    PCCERT_CONTEXT context = CertCreateCertificateContext(
        X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    if (context == nullptr) throw std::runtime_error("certificate not parsed");
    CertAddCertificateContextToStore(store_, context, CERT_STORE_ADD_USE_EXISTING, nullptr);
    CertFreeCertificateContext(context);
}

PrivateDisplay::PrivateDisplay(int width, int height) {
    int fds[2];
    // Without the pipe no display number can be read, so the object stays not ok() and no server
    // is started.
    if (pipe(fds) != 0) return;
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    pid_ = fork();
    // In the child, standard input, output and error go to /dev/null so the server's messages stay
    // out of the test output, while the pipe's write end stays open for Xvfb to write its display
    // number into; 127 is the exit code when exec fails.
    if (pid_ == 0) {
        close(fds[0]);
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        const std::string fd_text = std::to_string(fds[1]);
        // -displayfd lets the server pick a free display, so parallel tests never collide.
        execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(),
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent closes its copy of the write end, so the read loop below sees end-of-file if Xvfb
    // exits without writing anything.
    close(fds[1]);
    // Bytes are read one at a time up to the first newline, e.g. "99\n" gives "99", a
    // display_number_ of 99 and the name ":99".
    std::string number;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    // An empty answer leaves display_number_ at -1 so ok() is false, while pid_ still lets the
    // destructor reap the child.
    if (number.empty()) return;
    display_number_ = LeadingNumber(number.c_str());
    // DISPLAY has to be set before GTK opens its display, and WAYLAND_DISPLAY is removed so GTK
    // picks this X server rather than a Wayland session.
    setenv("DISPLAY", name().c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    // No accessibility bus or settings daemon runs beside this server: GTK (here and in a host
    // started from here) is told not to look for them.
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GSETTINGS_BACKEND", "memory", 1);
}

PrivateDisplay::~PrivateDisplay() {
    // Only a forked child is signalled, since pid_ is -1 when the pipe or fork failed; waitpid
    // reaps it so no zombie is left behind.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
}

std::string RunCommand(const std::string& command, int timeout_seconds) {
    // The command becomes e.g. "timeout 5 xdotool key Escape 2>/dev/null", so a stuck tool is
    // killed after the limit and only standard output is collected; the exit status is dropped,
    // and an empty string comes back when popen fails or nothing is printed.
    const std::string limited =
        "timeout " + std::to_string(timeout_seconds) + " " + command + " 2>/dev/null";
    std::string out;
    // The X tools are run through the shell for its redirection and `timeout`; every command is
    // the test's own text.
    FILE* pipe = popen(limited.c_str(), "r");  // NOLINT(cert-env33-c)
    if (pipe == nullptr) return out;
    // Output is read in 512-byte blocks until end-of-file, which keeps everything printed before
    // the tool exits or is killed.
    std::array<char, 512> buffer{};
    size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    pclose(pipe);
    return out;
}

namespace {
// xdotool's search arguments: a title is matched whole; "--..." is passed as it is.
std::string SearchArguments(const std::string& title) {
    // rfind at position 0 tests only for a leading "--"; any other title becomes a regular
    // expression anchored at both ends, so "Certificate" does not match a longer title that merely
    // contains it.
    if (title.rfind("--", 0) == 0) return title;
    return "--name '^" + title + "$'";
}
}  // namespace

unsigned long WaitForWindow(const std::string& title, int timeout_seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    // Polls every 100 ms until the deadline, each search itself limited to 5 seconds; strtoul
    // takes the first id xdotool prints and stops at its newline, and 0 means no visible window
    // appeared in time.
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string out =
            RunCommand("xdotool search --onlyvisible " + SearchArguments(title), 5);
        if (!out.empty()) {
            // Give GTK a moment to paint the first frame.
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            return std::strtoul(out.c_str(), nullptr, 10);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
}

bool WindowExists(const std::string& title) {
    // The same search as WaitForWindow, tried once, so it reports only the state at this moment.
    return !RunCommand("xdotool search --onlyvisible " + SearchArguments(title), 5).empty();
}

std::pair<int, int> WindowOrigin(unsigned long window) {
    const std::string out =
        RunCommand("xdotool getwindowgeometry --shell " + std::to_string(window), 5);
    int x = -1;
    int y = -1;
    // getwindowgeometry --shell prints lines such as X=300 and Y=208; each key is found and the
    // number after its two characters parsed, and a missing key leaves -1.
    const size_t px = out.find("X=");
    const size_t py = out.find("Y=");
    if (px != std::string::npos) x = LeadingNumber(out.c_str() + px + 2);
    if (py != std::string::npos) y = LeadingNumber(out.c_str() + py + 2);
    return {x, y};
}

int WindowHeight(unsigned long window) {
    const std::string out =
        RunCommand("xdotool getwindowgeometry --shell " + std::to_string(window), 5);
    const size_t at = out.find("HEIGHT=");
    // 7 is the length of "HEIGHT=", so parsing starts at the first digit.
    return at == std::string::npos ? -1 : LeadingNumber(out.c_str() + at + 7);
}

Screenshot::Screenshot(const std::string& path) {
    // If import fails, the load returns null and ok() is false; the file is removed in either
    // case.
    RunCommand("import -window root " + path, 15);
    pixbuf = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
    unlink(path.c_str());  // the pixels are in memory now
}

Screenshot::~Screenshot() {
    if (pixbuf != nullptr) g_object_unref(pixbuf);
}

uint32_t Screenshot::Pixel(int x, int y) const {
    // A failed capture or coordinates outside the picture give 0xFFFFFFFF, which equals no
    // 0xRRGGBB value because its top byte is set.
    if (pixbuf == nullptr || x < 0 || y < 0 || x >= gdk_pixbuf_get_width(pixbuf) ||
        y >= gdk_pixbuf_get_height(pixbuf))
        return 0xFFFFFFFFu;
    // The pixel's first byte is found through the row stride and the channel count, so both RGB
    // and RGBA captures work; its first three bytes are packed as red, green, blue, e.g. 0xDD,
    // 0xEC, 0xFD give 0xDDECFD.
    const guchar* p = gdk_pixbuf_get_pixels(pixbuf) +
                      static_cast<ptrdiff_t>(y) * gdk_pixbuf_get_rowstride(pixbuf) +
                      static_cast<ptrdiff_t>(x) * gdk_pixbuf_get_n_channels(pixbuf);
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
}

PrivateDisplay& ProgramDisplay() {
    // The function-local static is made on the first call and destroyed at program exit, which
    // signals the server.
    static PrivateDisplay display(1024, 768);
    return display;
}

int AnsweringPinPrompts(const std::function<void()>& call,
                        const std::vector<std::string>& answers) {
    constexpr char kPinCaption[] = "PIN Required";
    int prompts = 0;
    WithPerson(
        call,
        [&](unsigned long) {
            // No wait comes before the first answer because WithPerson has already waited for the
            // caption; each later answer waits up to 5 seconds for another prompt and stops when
            // none comes, so the count is the prompts actually answered.
            for (size_t i = 0; i < answers.size(); ++i) {
                if (i > 0 && WaitForWindow(kPinCaption, 5) == 0) break;
                ++prompts;
                // The answer "Escape" presses the key instead of typing the word.
                if (answers[i] == "Escape") {
                    RunCommand("xdotool key Escape");
                } else {
                    RunCommand("xdotool type --delay 30 " + answers[i]);
                    RunCommand("xdotool key Return");
                }
                // The prompt closes, and a wrong PIN's next prompt opens, before the next answer.
                std::this_thread::sleep_for(std::chrono::milliseconds(600));
            }
        },
        kPinCaption);
    return prompts;
}

void WithPerson(const std::function<void()>& show,
                const std::function<void(unsigned long window)>& person,
                const std::string& caption) {
    // done is atomic because the driver reads it while this thread sets it; the driver captures
    // locals by reference, and the join keeps them alive until it ends.
    std::atomic<bool> done{false};
    std::thread driver([&] {
        const unsigned long window = WaitForWindow(caption);
        if (window != 0) person(window);
        // Up to ten Escapes, 300 ms apart (about 3 seconds), close whatever is still open; if
        // show() has not returned by then the process aborts.
        for (int i = 0; i < 10 && !done; ++i) {
            RunCommand("xdotool key Escape");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        if (!done) {
            std::fprintf(stderr, "The window did not close; ending the test process.\n");
            std::abort();
        }
    });
    // show() blocks until its window closes; setting done then ends the driver's Escape loop.
    show();
    done = true;
    driver.join();
}

int ColorDistance(uint32_t a, uint32_t b) {
    // The worst of the blue, green and red byte differences, e.g. 0xB9D7FC against 0xC2DCFD
    // differs by 9, 5 and 1, giving 9.
    int worst = 0;
    for (int shift : {0, 8, 16}) {
        const int d =
            std::abs(static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF));
        if (d > worst) worst = d;
    }
    return worst;
}

}  // namespace dialog_test
