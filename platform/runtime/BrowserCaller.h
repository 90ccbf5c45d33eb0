// Which browser started this host, told by the arguments browsers pass to a native messaging host:
// Chromium-family browsers pass the caller's origin ("chrome-extension://ID/"), Firefox passes
// the path of the host's manifest and the calling extension's ID. Recorded once by the host's
// entry; the certificate store reads it to add the store of the Firefox that runs the host.
#pragma once

#include <string>

struct BrowserCaller {
    bool firefox = false;
    std::string extension_id;  // Firefox: the calling add-on's ID
};

// Records the caller from the host's command line (argc and argv as main takes them).
void SetBrowserCallerFromArguments(int argc, char* argv[]);
// Sets the caller directly (tests, tools that act for a browser).
void SetBrowserCaller(const BrowserCaller& caller);
const BrowserCaller& CurrentBrowserCaller();
