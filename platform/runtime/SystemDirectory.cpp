/*
 * Answers the CSIDL_SYSTEM folder query with the build-time library directory, converted to UTF-16
 * and copied with its terminator.
 */
#include "platform/runtime/SystemDirectory.h"

#include <cstring>
#include <string>

#include "base/LastError.h"
#include "common/ResultCodes.h"
#include "common/Utf.h"

BOOL SHGetSpecialFolderPathW(void* /*hwndOwner*/, char16_t* lpszPath, int csidl, BOOL /*fCreate*/) {
    if (lpszPath == nullptr || csidl != CSIDL_SYSTEM) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const char* directory = SystemLibraryDirectory();
    const std::u16string wide =
        Utf8ToUtf16String(directory != nullptr ? directory : std::string_view());
    // The terminator must also fit, so a path of exactly 260 characters already fails.
    if (wide.empty() || wide.size() >= MAX_PATH) {
        SetLastError(ERROR_INTERNAL_ERROR);
        return FALSE;
    }
    std::memcpy(lpszPath, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    return TRUE;
}
