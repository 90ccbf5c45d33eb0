/*
 * Loads an SKF library into a reference-counted module record and frees it when the last reference
 * goes. It also reports which needed entry points the library lacks, and picks the single present
 * device to connect. SKLoadModule starts the count at 1; each device connected through
 * SkConnectDevice adds one, which SkDisconnectDevice takes off again through SKFreeModule.
 * SKGetDevice chains SkEnumDevice, a split on '|' and SkConnectDevice, and turns their plain
 * numbers into HRESULTs with ResultFromRoutineNumber.
 */
#include "usbkey/SKFModule.h"

#include <cstdlib>
#include <new>
#include <vector>

#include "base/WideString.h"
#include "common/Conversions.h"
#include "common/FreePtr.h"
#include "common/ResultCodes.h"
#include "common/Trace.h"
#include "usbkey/SKFDevice.h"

static constexpr char kUnit[] = "SKFModule";

// The library and the record stay owned here until the record is handed out, so every early
// return releases what was made.
HRESULT SKLoadModule(const char16_t* lpwLibPath, SKFModule** ppstSKFModule) {
    TRACE_SCOPE();
    HRESULT hResult = S_OK;
    char* pszUtf8Path = NULL;

    // An empty path is refused along with a null one, before anything is converted.
    if (NULL == lpwLibPath || 0 == WcsLen(lpwLibPath)) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "lpwLibPath", hResult,
                      "NULL == lpwLibPath || 0 == (INT)wcslen(lpwLibPath)");
        return hResult;
    }
    OK_STEP_W(kUnit, "lpwLibPath");
    if (NULL == ppstSKFModule) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "ppstSKFModule", hResult, "NULL == ppstSKFModule");
        return hResult;
    }
    OK_STEP_W(kUnit, "ppstSKFModule");
    *ppstSKFModule = NULL;

    // The converted text is taken into a FreePtr at once, so every return below releases it. A
    // failed conversion passes its own HRESULT on.
    hResult = UTF16ToUTF8(lpwLibPath, &pszUtf8Path, NULL);
    FreePtr<char> pszLibPath(pszUtf8Path);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "UTF16ToUTF8", hResult, "FAILED(hResult)");
        return hResult;
    }
    OK_STEP_W(kUnit, "UTF16ToUTF8");
    TRACE_INFO("SKLoadModule: %s", pszLibPath.get());

    // The gateway loads the library and resolves the entry points its calls use; whether one is
    // required is decided by the function that calls it.
    std::unique_ptr<SkfLibrary> pLibrary = SkfLibrary::Load(pszLibPath.get(), &hResult);
    // Load reports its failure through hResult, which is returned as it stands.
    if (!pLibrary) {
        FAILED_STEP_W(kUnit, "LoadLibraryW", hResult, "NULL == hMoudle");
        return hResult;
    }
    OK_STEP_W(kUnit, "LoadLibraryW");

    std::unique_ptr<SKFModule> pstSKFModule(new (std::nothrow) SKFModule());
    if (!pstSKFModule) {
        hResult = E_OUTOFMEMORY;
        FAILED_STEP_W(kUnit, "New buffer", hResult, "!pstSKFModule");
        return hResult;
    }
    OK_STEP_W(kUnit, "New buffer");
    // The path moves into the record only once nothing else can fail, so the record is handed out
    // complete.
    pstSKFModule->pszLibPath = std::move(pszLibPath);
    pstSKFModule->nRefCount = 1;
    pstSKFModule->pLibrary = std::move(pLibrary);
    *ppstSKFModule = pstSKFModule.release();
    return S_OK;
}

void SKFreeModule(SKFModule** ppstSKFModule) {
    TRACE_SCOPE();
    SKFModule* pstSKFModule = NULL;

    // A null pointer, a null record or a record without a library is left alone, so freeing again
    // through a pointer already nulled does nothing.
    if (NULL == ppstSKFModule || NULL == *ppstSKFModule || NULL == (*ppstSKFModule)->pLibrary) {
        return;
    }
    pstSKFModule = *ppstSKFModule;
    TRACE_INFO("SKFreeModule: %s, reference count %d",
               trace::Text(pstSKFModule->pszLibPath.get()).c_str(), pstSKFModule->nRefCount);
    // Shared: only the count drops, for example from 2 to 1, and the caller's pointer stays valid.
    if (pstSKFModule->nRefCount >= 2) {
        pstSKFModule->nRefCount--;
        return;
    }
    // Unloads the library; every device handle went with its device before.
    delete pstSKFModule;
    *ppstSKFModule = NULL;
}

std::vector<std::string> SkMissingEntryPoints(const SKFModule* pstSKFModule) {
    std::vector<std::string> vtrMissing;
    if (NULL == pstSKFModule || NULL == pstSKFModule->pLibrary) return vtrMissing;
    // SKF_DisConnectDev is left out: without it the serial number is still read, and the failed
    // disconnect only adds its code to a released device.
    for (SkfFunction function : {SkfFunction::SKF_EnumDev, SkfFunction::SKF_GetDevState,
                                 SkfFunction::SKF_ConnectDev, SkfFunction::SKF_GetDevInfo}) {
        // Each missing function is reported by its name, in the order listed above.
        if (!pstSKFModule->pLibrary->Exports(function))
            vtrMissing.push_back(SkfFunctionName(function));
    }
    return vtrMissing;
}

HRESULT SKGetDevice(SKFModule* pstSKFModule, SKFDevice** ppstDevice) {
    TRACE_SCOPE();
    HRESULT hResult = S_OK;
    int nResult = kPlainOk;
    char* pszNameList = NULL;
    std::vector<char*> vtrDeviceNameSet;
    SKFDevice* pstDevice = NULL;

    if (NULL == pstSKFModule) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "pstSKFModule", hResult, "NULL == pstSKFModule");
        goto Exit;
    }
    OK_STEP_W(kUnit, "pstSKFModule");
    if (NULL == ppstDevice) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "ppstDevice", hResult, "NULL == ppstDevice");
        goto Exit;
    }
    OK_STEP_W(kUnit, "ppstDevice");
    *ppstDevice = NULL;

    // From here the name list belongs to this function and is freed at Exit on every path.
    nResult = SkEnumDevice(pstSKFModule, &pszNameList);
    if (kPlainOk != nResult) {
        hResult = ResultFromRoutineNumber(nResult);
        FAILED_STEP_W(kUnit, "SkEnumDevice", hResult, "VELK_OK != nResult");
        goto Exit;
    }
    OK_STEP_W(kUnit, "SkEnumDevice");

    // The pieces are released by FreeStringList at Exit. SkConnectDevice copies the name it keeps,
    // so the record outlives them.
    nResult = SplitString(pszNameList, "|", vtrDeviceNameSet);
    if (kPlainOk != nResult) {
        hResult = ResultFromRoutineNumber(nResult);
        FAILED_STEP_W(kUnit, "SplitString", hResult, "VELK_OK != nResult");
        goto Exit;
    }
    OK_STEP_W(kUnit, "SplitString");

    // Only exactly one device is accepted. None and several fail with different codes, so the
    // caller is never left to choose.
    if (0 == vtrDeviceNameSet.size()) {
        hResult = HRESULT_TOO_MANY_OPEN_FILES;
        FAILED_STEP_W(kUnit, "Check Device count(0)", hResult, "0 == vtrDeviceNameSet.size()");
        goto Exit;
    }
    if (1 != vtrDeviceNameSet.size()) {
        hResult = VELK_E_DEVICE_NOT_UNIQUE;
        FAILED_STEP_W(kUnit, "Check Device count(0)", hResult, "1 != vtrDeviceNameSet.size()");
        goto Exit;
    }
    OK_STEP_W(kUnit, "Check Device count(0)");

    nResult = SkConnectDevice(&pstDevice, pstSKFModule, vtrDeviceNameSet[0]);
    if (kPlainOk != nResult) {
        hResult = ResultFromRoutineNumber(nResult);
        FAILED_STEP_W(kUnit, "SkConnectDevice", hResult, "VELK_OK != nResult");
        goto Exit;
    }
    OK_STEP_W(kUnit, "SkConnectDevice");
    *ppstDevice = pstDevice;
    pstDevice = NULL;

Exit:
    std::free(pszNameList);
    FreeStringList(vtrDeviceNameSet);
    // A device is disconnected here only if it was connected but not handed out; on success it was
    // nulled above.
    if (NULL != pstDevice) SkDisconnectDevice(&pstDevice);
    return hResult;
}
