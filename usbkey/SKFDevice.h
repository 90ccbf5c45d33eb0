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

// The present devices' names joined by "|", as a new text the caller frees with free().
// Plain error numbers (87) for a bad module; result codes otherwise.
HRESULT SkEnumDevice(SKFModule* pstSKFModule, char** ppszNameList);

// Connects the named device if its state is present and reads its device information.
HRESULT SkConnectDevice(SKFDevice** ppstDevice, SKFModule* pstSKFModule, const char* pszDeviceName);

// Releases one reference; the last one disconnects, releases the module reference, frees the
// record and nulls the caller's pointer, also when the library fails to disconnect (its code is
// returned).
HRESULT SkDisconnectDevice(SKFDevice** ppstDevice);
