#include "platform/runtime/BrowserCaller.h"

#include <string_view>

namespace {

BrowserCaller& Caller() {
    static BrowserCaller caller;
    return caller;
}

}  // namespace

void SetBrowserCallerFromArguments(int argc, char* argv[]) {
    BrowserCaller caller;
    // Firefox: exactly the manifest's path (a .json file) and the add-on's ID. A Chromium-family
    // browser's first argument is an origin, never a .json path.
    if (argc == 3 && argv[1] != nullptr && argv[2] != nullptr) {
        const std::string_view manifest = argv[1];
        if (manifest.size() > 5 && manifest.substr(manifest.size() - 5) == ".json" &&
            manifest.find("://") == std::string_view::npos) {
            caller.firefox = true;
            caller.extension_id = argv[2];
        }
    }
    Caller() = caller;
}

void SetBrowserCaller(const BrowserCaller& caller) { Caller() = caller; }

const BrowserCaller& CurrentBrowserCaller() { return Caller(); }
