/*
 * Wraps the SKF library's device calls around the module's reference count. SkEnumDevice turns the
 * library's double-zero-terminated name list into one '|'-joined text. SkConnectDevice checks that
 * a named device is present, connects it and reads its device information into a new record.
 * SkDisconnectDevice drops one reference, and the last one closes the handle and releases the
 * module. A connected record adds one to its module's count, and its last release takes it off
 * again through SKFreeModule. Each function returns a plain number, traces every step as it passes
 * or fails, and stops at the first failure.
 */
#include "usbkey/SKFDevice.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "common/FreePtr.h"
#include "common/ResultCodes.h"
#include "common/Trace.h"
#include "usbkey/SKFModule.h"

// Names this unit in every traced step.
static constexpr char kUnit[] = "SKFDevice";

// Asks the library twice: first for the list's size with a null buffer, then for the list itself
// into a zeroed buffer one byte larger. The caller owns *ppszNameList only on kPlainOk; after the
// argument checks it stays null on every failure.
int SkEnumDevice(SKFModule* pstSKFModule, char** ppszNameList) {
    TRACE_SCOPE_A();
    int nResult = kPlainOk;
    ULONG ulResult = SAR_OK;
    ULONG ulSize = 0;
    size_t nBufferSize = 0;
    char* pszNameList = NULL;
    const SkfLibrary* pLibrary = NULL;

    // A module without a loaded library counts as a bad argument, like a null module.
    if (NULL == pstSKFModule || NULL == pstSKFModule->pLibrary) {
        nResult = static_cast<int>(ERROR_INVALID_PARAMETER);
        FAILED_STEP(kUnit, "Check Parameter(SKFModule)", nResult,
                    "NULL == pstSKFModule || NULL == pstSKFModule->pstEntryPoints");
        goto Exit;
    }
    OK_STEP(kUnit, "Check Parameter(SKFModule)");
    if (NULL == ppszNameList) {
        nResult = static_cast<int>(ERROR_INVALID_PARAMETER);
        FAILED_STEP(kUnit, "Check Parameter(ppszNameList)", nResult, "NULL == ppszNameList");
        goto Exit;
    }
    OK_STEP(kUnit, "Check Parameter(ppszNameList)");
    *ppszNameList = NULL;
    pLibrary = pstSKFModule->pLibrary.get();

    // Entry points are checked per call rather than at load, so a library lacking SKF_EnumDev
    // fails only here.
    if (!pLibrary->Exports(SkfFunction::SKF_EnumDev)) {
        nResult = ResultValue(VELK_E_SKF_FUNCTION_UNAVAILABLE);
        FAILED_STEP(kUnit, "Check function(SKF_EnumDev)", nResult,
                    "NULL == pstEntryPoints->SKF_EnumDev");
        goto Exit;
    }
    OK_STEP(kUnit, "Check function(SKF_EnumDev)");

    // Size query: with a null buffer the library reports in ulSize the bytes the list needs,
    // terminators included.
    ulResult = pLibrary->EnumDeviceList(NULL, &ulSize);
    if (SAR_OK != ulResult) {
        nResult = ResultValue(SkfResultCode(ulResult));
        FAILED_STEP(kUnit, "SKF_EnumDev(BufferSize)", nResult, "SAR_OK != ulResult");
        goto Exit;
    }
    OK_STEP(kUnit, "SKF_EnumDev(BufferSize)");
    TRACE_INFO("SkEnumDevice: name list of %u bytes", ulSize);
    // Two bytes or fewer leave no room for a name before the final two zeros, so no device is
    // reported.
    if (ulSize <= 2) {
        nResult = ResultValue(VELK_E_SKF_DEVICE_UNAVAILABLE);
        FAILED_STEP(kUnit, "Check ulSize", nResult, "ulSize <= 2");
        goto Exit;
    }
    OK_STEP(kUnit, "Check ulSize");

    // One spare zero byte keeps the text terminated whatever the library writes.
    nBufferSize = static_cast<size_t>(ulSize) + 1;
    // calloc returns null rather than throwing when memory runs out, which is reported as -1.
    pszNameList = static_cast<char*>(std::calloc(nBufferSize, 1));
    if (!pszNameList) {
        nResult = -1;
        FAILED_STEP(kUnit, "New memory", nResult, "!pszNameList");
        goto Exit;
    }
    OK_STEP(kUnit, "New memory");

    // The second call passes the buffer with ulSize as its capacity and gets back the bytes
    // written. That second answer is what the list is read by, so the checks on ulSize are made
    // again.
    ulResult = pLibrary->EnumDeviceList(pszNameList, &ulSize);
    if (SAR_OK != ulResult) {
        nResult = ResultValue(SkfResultCode(ulResult));
        FAILED_STEP(kUnit, "SKF_EnumDev(Name)", nResult, "SAR_OK != ulResult");
        goto Exit;
    }
    OK_STEP(kUnit, "SKF_EnumDev(Name)");
    if (ulSize <= 2) {
        nResult = ResultValue(VELK_E_SKF_DEVICE_UNAVAILABLE);
        FAILED_STEP(kUnit, "Check ulSize", nResult, "ulSize <= 2");
        goto Exit;
    }
    // A size beyond the buffer would make the checks below read past it.
    if (ulSize > nBufferSize) {
        nResult = ResultValue(VELK_E_SKF_DATA_FORMAT);
        FAILED_STEP(kUnit, "Check ulSize", nResult, "ulSize > nBufferSize");
        goto Exit;
    }
    OK_STEP(kUnit, "Check ulSize");

    // Both last bytes must be zero. For example "A\0B\0\0" gives ulSize 5, and [4] and [3] are 0.
    // A list ending in a single zero is refused as malformed.
    if (0 != pszNameList[ulSize - 1] || 0 != pszNameList[ulSize - 2]) {
        nResult = ResultValue(VELK_E_SKF_DATA_FORMAT);
        FAILED_STEP(kUnit, "Check name list", nResult,
                    "0 != pszNameList[ulSize -1] || 0 != pszNameList[ulSize -2]");
        goto Exit;
    }
    OK_STEP(kUnit, "Check name list");

    // GM/T 0016 lists are "A\0B\0\0"; the caller gets "A|B".
    for (size_t i = 0; i < ulSize - 2; ++i) {
        if (0 == pszNameList[i]) pszNameList[i] = '|';
    }
    TRACE_INFO("SkEnumDevice: %s", pszNameList);
    *ppszNameList = pszNameList;
    // Ownership has passed to the caller; nulling the local turns the free at Exit into a no-op on
    // success.
    pszNameList = NULL;

Exit:
    // Every failure after the argument checks also ends here, and free of a null pointer does
    // nothing.
    std::free(pszNameList);
    return nResult;
}

// The device handle and the record stay owned here until the record is handed out: a handle
// that is not handed out (SKF_GetDevInfo or an allocation failed) is disconnected again rather
// than left open in the library.
int SkConnectDevice(SKFDevice** ppstDevice, SKFModule* pstSKFModule, const char* pszDeviceName) {
    TRACE_SCOPE_A();
    int nResult = kPlainOk;
    ULONG ulResult = SAR_OK;
    // Starts as absent, so only the library's own report of presence lets the connect go ahead.
    ULONG ulDevState = DEV_ABSENT_STATE;
    SkfLibrary::Handle hDev;
    const SkfLibrary* pLibrary = NULL;

    if (NULL == pstSKFModule || NULL == pstSKFModule->pLibrary) {
        nResult = static_cast<int>(ERROR_INVALID_PARAMETER);
        FAILED_STEP(kUnit, "Check Parameter(SKFModule)", nResult,
                    "NULL == pstSKFModule || NULL == pstSKFModule->pstEntryPoints");
        return nResult;
    }
    OK_STEP(kUnit, "Check Parameter(SKFModule)");
    if (NULL == ppstDevice || NULL == pszDeviceName) {
        nResult = static_cast<int>(ERROR_INVALID_PARAMETER);
        FAILED_STEP(kUnit, "Check Parameter(Device)", nResult,
                    "NULL == ppstDevice || NULL == pszDeviceName");
        return nResult;
    }
    OK_STEP(kUnit, "Check Parameter(Device)");
    *ppstDevice = NULL;
    pLibrary = pstSKFModule->pLibrary.get();

    if (!pLibrary->Exports(SkfFunction::SKF_GetDevState) ||
        !pLibrary->Exports(SkfFunction::SKF_ConnectDev)) {
        nResult = ResultValue(VELK_E_SKF_FUNCTION_UNAVAILABLE);
        FAILED_STEP(kUnit, "Check Parameter(Lib)", nResult,
                    "NULL == pstEntryPoints->SKF_GetDevState || NULL == "
                    "pstEntryPoints->SKF_ConnectDev");
        return nResult;
    }
    OK_STEP(kUnit, "Check Parameter(Lib)");

    // The state is asked by name before connecting. Anything other than DEV_PRESENT_STATE fails
    // with device unavailable without opening a handle.
    ulResult = pLibrary->DeviceState(pszDeviceName, &ulDevState);
    if (SAR_OK != ulResult) {
        nResult = ResultValue(SkfResultCode(ulResult));
        FAILED_STEP(kUnit, "SKF_GetDevState", nResult, "SAR_OK != nResult");
        return nResult;
    }
    OK_STEP(kUnit, "SKF_GetDevState");
    if (DEV_PRESENT_STATE != ulDevState) {
        nResult = ResultValue(VELK_E_SKF_DEVICE_UNAVAILABLE);
        FAILED_STEP(kUnit, "Check Device state", nResult, "DEV_PRESENT_STATE != ulDevState");
        return nResult;
    }
    OK_STEP(kUnit, "Check Device state");

    ulResult = pLibrary->Connect(pszDeviceName, &hDev);
    if (SAR_OK != ulResult) {
        nResult = ResultValue(SkfResultCode(ulResult));
        FAILED_STEP(kUnit, "SKF_ConnectDev", nResult, "SAR_OK != nResult");
        return nResult;
    }
    OK_STEP(kUnit, "SKF_ConnectDev");

    std::unique_ptr<std::string> pstDevInfo;
    // Device information is optional: without SKF_GetDevInfo the record keeps a null pstDevInfo.
    // When the function exists, its failure fails the whole connect.
    if (pLibrary->Exports(SkfFunction::SKF_GetDevInfo)) {
        pstDevInfo.reset(new (std::nothrow) std::string());
        if (!pstDevInfo) {
            nResult = -1;
            FAILED_STEP(kUnit, "New memory", nResult, "!pstDevInfo");
            return nResult;
        }
        OK_STEP(kUnit, "New memory");
        ulResult = pLibrary->DeviceInfo(hDev.get(), NULL, pstDevInfo.get());
        if (SAR_OK != ulResult) {
            nResult = ResultValue(SkfResultCode(ulResult));
            FAILED_STEP(kUnit, "SKF_GetDevInfo", nResult, "SAR_OK != nResult");
            return nResult;
        }
        OK_STEP(kUnit, "SKF_GetDevInfo");
    }

    // Allocated with nothrow, so running out of memory gives -1 like the other allocations. The
    // unique_ptr frees the record if copying the name fails below.
    std::unique_ptr<SKFDevice> pstDevice(new (std::nothrow) SKFDevice());
    if (!pstDevice) {
        nResult = -1;
        FAILED_STEP(kUnit, "New memory", nResult, "!pstDevice");
        return nResult;
    }
    // The name is copied, so the record does not depend on the caller's text staying alive.
    pstDevice->pszDeviceName.reset(strdup(pszDeviceName));
    if (!pstDevice->pszDeviceName) {
        nResult = -1;
        FAILED_STEP(kUnit, "New memory", nResult, "!pstDevice->pszDeviceName");
        return nResult;
    }
    OK_STEP(kUnit, "New memory");
    // The fields are filled only after every step that can fail, so a record handed out is
    // complete.
    pstDevice->pstSKFModule = pstSKFModule;
    pstDevice->hDev = std::move(hDev);
    pstDevice->pstDevInfo = std::move(pstDevInfo);
    pstDevice->nRefCount = 1;
    // Raised only on success; the matching decrement is the SKFreeModule in SkDisconnectDevice's
    // last release.
    pstSKFModule->nRefCount++;
    TRACE_INFO("SkConnectDevice: %s connected, module reference count %d", pszDeviceName,
               pstSKFModule->nRefCount);
    *ppstDevice = pstDevice.release();
    return kPlainOk;
}

int SkDisconnectDevice(SKFDevice** ppstDevice) {
    TRACE_SCOPE_A();
    int nResult = kPlainOk;
    ULONG ulResult = SAR_OK;
    // A null ppstDevice is folded into a null record, so both fail with the same parameter error.
    SKFDevice* pstDevice = NULL == ppstDevice ? NULL : *ppstDevice;
    const SkfLibrary* pLibrary = NULL;

    if (NULL == pstDevice || NULL == pstDevice->pstSKFModule) {
        nResult = static_cast<int>(ERROR_INVALID_PARAMETER);
        FAILED_STEP(kUnit, "Check Parameter(SKFModule)", nResult,
                    "NULL == pstDevice || NULL == pstDevice->pstSKFModule");
        goto Exit;
    }
    OK_STEP(kUnit, "Check Parameter(SKFModule)");
    // A shared record only loses a reference: the handle, the module and the caller's pointer are
    // left as they are, and the result is kPlainOk. For example, nRefCount 2 becomes 1, and the
    // next call disconnects.
    if (pstDevice->nRefCount >= 2) {
        pstDevice->nRefCount--;
        goto Exit;
    }

    pLibrary = pstDevice->pstSKFModule->pLibrary.get();
    // A missing library or disconnect entry point becomes the result but does not stop the release
    // below.
    if (NULL == pLibrary || !pLibrary->Exports(SkfFunction::SKF_DisConnectDev)) {
        nResult = ResultValue(VELK_E_SKF_FUNCTION_UNAVAILABLE);
        FAILED_STEP(kUnit, "Check function(DisconnectDev)", nResult,
                    "NULL == pstEntryPoints || NULL == pstEntryPoints->SKF_DisConnectDev");
    } else {
        OK_STEP(kUnit, "Check function(DisconnectDev)");
        // The close goes through the gateway's static call on the handle. Its code becomes the
        // result, but the teardown still follows.
        ulResult = SkfLibrary::Close(&pstDevice->hDev);
        if (SAR_OK != ulResult) {
            nResult = ResultValue(SkfResultCode(ulResult));
            FAILED_STEP(kUnit, "SKF_DisConnectDev", nResult, "SAR_OK != nResult");
        } else {
            OK_STEP(kUnit, "SKF_DisConnectDev");
        }
    }

    // The last reference is released even when the library could not close its handle (a key
    // pulled out reports SAR_DEVICE_REMOVED here): the handle is of no further use, and keeping
    // the record would keep the library loaded for the rest of the process. The handle goes
    // before the module reference, which may unload the library.
    pstDevice->hDev.reset();
    // SKFreeModule may free the module, so nothing here touches the module after this call.
    SKFreeModule(&pstDevice->pstSKFModule);
    pstDevice->nRefCount = 0;
    delete pstDevice;
    *ppstDevice = NULL;

Exit:
    return nResult;
}
