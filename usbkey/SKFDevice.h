// Enumerating, connecting and disconnecting SKF (GM/T 0016) devices through a loaded module.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/Types.h"
#include "common/FreePtr.h"
#include "platform/crypt/SkfLibrary.h"

struct SKFModule;

struct SKFDevice {
    SKFModule* pstSKFModule = nullptr;  // holds one reference on the module
    FreePtr<char> pszDeviceName;        // copy of the name it was connected by
    SkfLibrary::Handle hDev;
    // The DEVINFO SerialNumber, up to its first zero byte; null when the library has no
    // SKF_GetDevInfo.
    std::unique_ptr<std::string> pstDevInfo;
    int32_t nRefCount = 0;
};

// These return plain numbers, which their caller converts by the last-error rule
// (ResultFromRoutineNumber): kPlainOk, 87 (ERROR_INVALID_PARAMETER) for a bad module or argument,
// -1 when memory runs out, and otherwise the number of a result code.

// The present devices' names joined by "|", as a new text the caller frees with free().
int SkEnumDevice(SKFModule* pstSKFModule, char** ppszNameList);

// Connects the named device if its state is present and reads its device information.
int SkConnectDevice(SKFDevice** ppstDevice, SKFModule* pstSKFModule, const char* pszDeviceName);

// Releases one reference; the last one disconnects, releases the module reference, frees the
// record and nulls the caller's pointer, also when the library fails to disconnect (its code is
// returned).
int SkDisconnectDevice(SKFDevice** ppstDevice);
