// The entry points of libtessora-window.so (WindowDialogs.h).
#include <type_traits>

#include "dialog/SelectCertificateDlg.h"
#include "platform/window/PinPromptWindow.h"
#include "platform/window/WindowDialogs.h"
#include "platform/window/WindowSystem.h"

extern "C" {

// Exported unmangled with default visibility, so the symbol stays visible outside the library;
// arguments go unchanged to RunWindowSelectCertificateDialog.
__attribute__((visibility("default"))) int TessoraWindowSelectCertificate(
    const SELECT_CERTIFICATE_DIALOG_PARAM* pParam, PCCERT_CONTEXT* ppSelectedCert,
    PlatformError* pdwErrorCode) {
    return RunWindowSelectCertificateDialog(pParam, ppSelectedCert, pdwErrorCode);
}

__attribute__((visibility("default"))) PinPromptResult TessoraWindowPromptForPin(
    const PinPromptRequest* request, std::string* pin) {
    // A null request counts as cancelled instead of being dereferenced.
    if (request == nullptr) return PinPromptResult::kCancelled;
    return ShowPinPromptWindow(*request, pin);
}

__attribute__((visibility("default"))) int TessoraWindowCheckDisplay(std::string* display) {
    const std::string name = window_system::ConnectedDisplayName();
    if (display != nullptr) *display = name;
    // The name is copied out even when empty; 1 means a display name was found, 0 none.
    return name.empty() ? 0 : 1;
}

}  // extern "C"

// The build fails if an exported signature stops matching the function-pointer type it is called
// through.
static_assert(
    std::is_same_v<decltype(&TessoraWindowSelectCertificate), SelectCertificateDialogRunner>);
static_assert(std::is_same_v<decltype(&TessoraWindowPromptForPin), WindowPinPromptFn>);
static_assert(std::is_same_v<decltype(&TessoraWindowCheckDisplay), WindowCheckDisplayFn>);
