/*
 * Wraps dlopen, dlsym and dlclose and turns their failures into platform error numbers left in the
 * last error, with the loader's text sent to the trace. LoadSystemModule builds a path from the
 * executable's own location and hands it to LoadSharedLibrary. GetProcAddress and FreeLibrary take
 * the handle that LoadSharedLibrary returned. Before each loader call the pending dlerror text is
 * cleared, so a message read after a failure belongs to that call.
 */
#include "platform/runtime/SharedLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/LastError.h"
#include "common/ResultCodes.h"
#include "common/Trace.h"

namespace {

// An HMODULE is the dlopen handle itself, only retyped; no wrapper object is allocated or freed.
void* ToDl(HMODULE hModule) { return static_cast<void*>(hModule); }

// The loader's own message; dlerror() also clears it for the next call.
const char* TakeLoaderMessage() {
    const char* message = dlerror();
    return message != nullptr ? message : "(no loader message)";
}

}  // namespace

HMODULE LoadSharedLibrary(const char* pszPath) {
    if (pszPath == nullptr || *pszPath == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // dlopen reports only a text. Whether the file is there at all is asked first, so a missing
    // library is told apart from one that is present but unusable.
    struct stat file_status {};
    // Any stat failure, not only a missing file (for example a directory that cannot be searched),
    // is reported as ERROR_MOD_NOT_FOUND.
    if (stat(pszPath, &file_status) != 0) {
        const int stat_errno = errno;
        TRACE_ERROR("LoadSharedLibrary: %s: not found (errno %d)", pszPath, stat_errno);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    dlerror();
    void* handle = dlopen(pszPath, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* message = TakeLoaderMessage();
        TRACE_ERROR("LoadSharedLibrary: %s", message);
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    // Success sets the last error to 0 explicitly, so a caller reading it after a successful load
    // sees no leftover code.
    SetLastError(ERROR_SUCCESS);
    return static_cast<HMODULE>(handle);
}

HMODULE LoadSystemModule(const char* pszFileName) {
    // readlink neither terminates its output nor says whether it truncated, hence the fixed
    // 4096-byte buffer and the length check below.
    std::string strPath(4096, '\0');
    ssize_t nLength = 0;
    size_t nSlash = std::string::npos;

    if (pszFileName == nullptr || *pszFileName == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    nLength = readlink("/proc/self/exe", strPath.data(), strPath.size());
    // A result that fills the whole buffer may have been cut short, so it fails just like an error
    // from readlink.
    if (nLength <= 0 || static_cast<size_t>(nLength) >= strPath.size()) {
        TRACE_ERROR("LoadSystemModule: the executable's path is unknown (errno %d)", errno);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    strPath.resize(static_cast<size_t>(nLength));
    nSlash = strPath.rfind('/');
    // Keeps the executable's folder: /usr/bin/tessora-host gives /usr/bin, and then
    // /usr/bin/../lib/tessora/<name>; a path without a slash leaves an empty prefix.
    strPath.resize(nSlash == std::string::npos ? 0 : nSlash);
    strPath += "/../lib/tessora/";
    strPath += pszFileName;
    TRACE_INFO("LoadSystemModule: %s", strPath.c_str());
    return LoadSharedLibrary(strPath.c_str());
}

void* GetProcAddress(HMODULE hModule, const char* pszName) {
    if (hModule == nullptr || pszName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    dlerror();
    void* address = dlsym(ToDl(hModule), pszName);
    if (address == nullptr) {
        // The message is only taken to clear it, so the next loader call starts with no stale
        // text.
        TakeLoaderMessage();
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return address;
}

BOOL FreeLibrary(HMODULE hModule) {
    if (hModule == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dlclose(ToDl(hModule)) != 0) {
        TRACE_ERROR("FreeLibrary: %s", TakeLoaderMessage());
        // A refusal from dlclose is reported as ERROR_INVALID_PARAMETER, the same code as a null
        // handle.
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}
