// tessora-nmclient [--full] [--timeout SECONDS] HOST [JSON ...]: talks to a native messaging host
// the way the browser does. Each JSON request (the arguments, or one per line on standard input)
// goes to the host as one frame; the request and the decoded response are printed, and finally
// the host's exit code.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tools/nmclient/HostPipe.h"

namespace {

// Long enough for a person to answer a dialog or a PIN prompt the host shows.
constexpr int kDefaultTimeoutSeconds = 10 * 60;

constexpr char kUsage[] =
    "usage: tessora-nmclient [--full] [--timeout SECONDS] HOST [JSON ...]\n"
    "Sends each JSON request (or each line of standard input) to HOST as a native messaging\n"
    "frame and prints the request and the decoded response.\n"
    "\n"
    "  --full             print every response whole (long ones are shortened otherwise)\n"
    "  --timeout SECONDS  how long to wait for each response (default 600)\n"
    "\n"
    "Like a browser, tessora-nmclient keeps the host's input open while the host works: each\n"
    "request is sent once the previous response has come back, and the input is closed only\n"
    "after the last response (the requests from standard input are all read first, so the end\n"
    "of this program's own input closes nothing early). A host whose input ends while it shows\n"
    "the selection dialog or a PIN prompt takes it as the browser going away and closes the\n"
    "window as cancelled (0x800704C7). That happens here only when a response does not come in\n"
    "time: tessora-nmclient then closes the host's input and exits with status 1.\n";

// Long texts are cut for the terminal, at a UTF-8 character boundary.
std::string Shorten(const std::string& text) {
    constexpr size_t kShown = 300;
    if (text.size() <= 4 * kShown) return text;
    size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " bytes)";
}

int Usage(FILE* out, int status) {
    std::fputs(kUsage, out);
    return status;
}

}  // namespace

int main(int argc, char* argv[]) {
    bool full = false;
    int timeout_seconds = kDefaultTimeoutSeconds;
    int arg = 1;
    for (; arg < argc && argv[arg][0] == '-'; ++arg) {
        const std::string option = argv[arg];
        if (option == "--help" || option == "-h") return Usage(stdout, 0);
        if (option == "--full") {
            full = true;
        } else if (option == "--timeout" && arg + 1 < argc) {
            char* end = nullptr;
            const long seconds = std::strtol(argv[++arg], &end, 10);
            if (*end != 0 || seconds <= 0 || seconds > 24L * 3600) return Usage(stderr, 2);
            timeout_seconds = static_cast<int>(seconds);
        } else {
            return Usage(stderr, 2);
        }
    }
    if (arg >= argc) return Usage(stderr, 2);
    const std::string program = argv[arg];
    std::vector<std::string> requests(argv + arg + 1, argv + argc);
    if (requests.empty()) {
        for (std::string line; std::getline(std::cin, line);)
            if (!line.empty()) requests.push_back(line);
    }
    const int timeout_ms = timeout_seconds * 1000;
    auto shown = [full](const std::string& text) { return full ? text : Shorten(text); };

    tessora::HostPipe host;
    if (!host.Start(program)) {
        std::fprintf(stderr, "tessora-nmclient: cannot start %s\n", program.c_str());
        return 1;
    }
    int status = 0;
    for (const std::string& request : requests) {
        std::printf("→ %s\n", shown(request).c_str());
        static_cast<void>(std::fflush(stdout));  // the echo on a terminal, before the wait
        std::string response;
        auto read = tessora::HostPipe::ReadStatus::kEnd;
        if (host.WriteFrame(request, timeout_ms)) read = host.ReadFrame(&response, timeout_ms);
        if (read == tessora::HostPipe::ReadStatus::kFrame) {
            std::printf("← %s\n", shown(response).c_str());
            continue;
        }
        if (read == tessora::HostPipe::ReadStatus::kSentinel) {
            std::printf("← FF FF FF FF (the response was too long to send)\n");
        } else if (read == tessora::HostPipe::ReadStatus::kTimeout) {
            std::printf("← (no response within %d s)\n", timeout_seconds);
            status = 1;
        } else {
            std::printf("← (the host closed its output)\n");
            status = 1;
        }
        break;
    }
    const int exit_code = host.Finish(timeout_ms);
    if (!host.errors().empty()) std::printf("host wrote to stderr:\n%s\n", host.errors().c_str());
    if (exit_code < 0) {
        std::printf("the host did not exit in time\n");
        return 1;
    }
    std::printf("host exit code %d\n", exit_code);
    return status;
}
