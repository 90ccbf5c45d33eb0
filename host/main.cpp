#include "host/TessoraHost.h"
#include "platform/runtime/BrowserCaller.h"
#include "platform/window/WindowDialogs.h"

int main(int argc, char* argv[]) {
    // The browser's own arguments say which browser asks; the design's entry reads none.
    SetBrowserCallerFromArguments(argc, argv);
    InstallWindowSystemDialogs();
    return wmain(argc, argv);
}
