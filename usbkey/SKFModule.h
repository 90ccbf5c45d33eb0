// A loaded SKF (GM/T 0016) library with a reference count shared with the devices connected
// through it, and the choice of the one present device. The library itself, its entry points and
// its handles belong to the SKF gateway (platform/crypt/SkfLibrary.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/Types.h"
#include "common/FreePtr.h"
#include "platform/crypt/SkfLibrary.h"

struct SKFModule {
    FreePtr<char> pszLibPath;              // UTF-8
    int32_t nRefCount = 0;                 // 1 after loading, +1 per connected device
    std::unique_ptr<SkfLibrary> pLibrary;  // the loaded library and its entry points
};

struct SKFDevice;

// Loads the library at the full path; no entry point is required yet.
HRESULT SKLoadModule(const char16_t* lpwLibPath, SKFModule** ppstSKFModule);

// Releases one reference; the last one unloads the library, frees the record and nulls the
// caller's pointer.
void SKFreeModule(SKFModule** ppstSKFModule);

// The single present device, connected, with its device information.
HRESULT SKGetDevice(SKFModule* pstSKFModule, SKFDevice** ppstDevice);

// The entry points that reading a key's serial number calls and the library does not export
// (SKF_EnumDev, SKF_GetDevState, SKF_ConnectDev, SKF_GetDevInfo), for tessora-doctor.
std::vector<std::string> SkMissingEntryPoints(const SKFModule* pstSKFModule);
