/*
 * Reads the serial number of the connected USB key and returns it as the key ID. GetLibraryPath
 * builds the full path of the key library in the system library directory. GetKeyID loads that
 * library for this call only, takes the device from it and converts the serial number from UTF-8
 * to UTF-16. It then disconnects the device and frees the module again. Nothing is kept in the
 * agent between calls except the result code in m_hLastResult.
 */
#include "agent/GetKeyID.h"

#include <cstdlib>
#include <cstring>

#include "agent/CryptoAgent.h"
#include "base/WideString.h"
#include "common/Conversions.h"
#include "common/ResultCodes.h"
#include "common/Trace.h"
#include "platform/runtime/SystemDirectory.h"
#include "usbkey/SKFDevice.h"
#include "usbkey/SKFModule.h"

static constexpr char kUnit[] = "CryptoAgent";
static constexpr char16_t lpwLibName[] = u"libVELK_UKEY_GMAPI.so";

// Builds directory + '/' + library name in a calloc'ed buffer. On any failure after the pointer
// check, *lpwLibPath stays NULL and nothing is left allocated.
HRESULT GetLibraryPath(char16_t** lpwLibPath) {
    TRACE_SCOPE();
    HRESULT hResult = S_OK;
    char16_t wszSystemDirectory[MAX_PATH] = {};
    char16_t* lpwPath = NULL;
    size_t nDirectoryLength = 0;
    const size_t nNameLength = WcsLen(lpwLibName);
    BOOL bResult = FALSE;

    // A NULL out pointer is the only case in which nothing is written back.
    if (NULL == lpwLibPath) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "lpwLibPath", hResult, "NULL == lpwLibPath");
        goto Exit;
    }
    *lpwLibPath = NULL;

    // Any failure of the directory lookup is reported as HRESULT_INTERNAL_ERROR, not as a system
    // code.
    bResult = SHGetSpecialFolderPathW(NULL, wszSystemDirectory, CSIDL_SYSTEM, FALSE);
    if (bResult == FALSE) {
        hResult = HRESULT_INTERNAL_ERROR;
        FAILED_STEP_W(kUnit, "SHGetSpecialFolderPathW", hResult, "bResult == FALSE");
        goto Exit;
    }
    OK_STEP_W(kUnit, "SHGetSpecialFolderPathW");
    TRACE_INFO("GetLibraryPath: system directory %s", trace::Text(wszSystemDirectory).c_str());

    nDirectoryLength = WcsLen(wszSystemDirectory);
    // Two extra units hold the '/' separator and the terminator; for example, a directory of 12
    // units and the 21-unit name take 35 units.
    lpwPath =
        static_cast<char16_t*>(std::calloc(nDirectoryLength + nNameLength + 2, sizeof(char16_t)));
    if (!lpwPath) {
        hResult = E_OUTOFMEMORY;
        FAILED_STEP_W(kUnit, "New buffer", hResult, "!lpwLibPath");
        goto Exit;
    }
    OK_STEP_W(kUnit, "New buffer");
    // The directory's own terminator is not copied. The separator takes its place, and the name's
    // terminator ends the whole path.
    std::memcpy(lpwPath, wszSystemDirectory, nDirectoryLength * sizeof(char16_t));
    lpwPath[nDirectoryLength] = u'/';
    std::memcpy(lpwPath + nDirectoryLength + 1, lpwLibName, (nNameLength + 1) * sizeof(char16_t));
    TRACE_INFO("GetLibraryPath: %s", trace::Text(lpwPath).c_str());
    *lpwLibPath = lpwPath;

Exit:
    return hResult;
}

// The key type is accepted and not looked at: there is one kind of key.
HRESULT CCryptoAgent::GetKeyID(const char16_t* bstrKeyType, BSTR* pbstrKeyID) {
    TRACE_SCOPE();
    HRESULT hResult = S_OK;
    char16_t* lpwLibPath = NULL;
    SKFModule* pstSKFModule = NULL;
    SKFDevice* pstDevice = NULL;
    const char* pszSerialNumber = NULL;
    char16_t* lpwszKeyID = NULL;

    if (NULL != pbstrKeyID) *pbstrKeyID = NULL;
    TRACE_INFO("CCryptoAgent::GetKeyID: key type %s", trace::Text(bstrKeyType).c_str());

    // The library is located and loaded anew on each call.
    hResult = GetLibraryPath(&lpwLibPath);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "GetLibraryPath", hResult, "FAILED(hResult)");
        goto Exit;
    }
    OK_STEP_W(kUnit, "GetLibraryPath");

    hResult = SKLoadModule(lpwLibPath, &pstSKFModule);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "SKLoadModule", hResult, "FAILED(hResult)");
        goto Exit;
    }
    OK_STEP_W(kUnit, "SKLoadModule");

    hResult = SKGetDevice(pstSKFModule, &pstDevice);
    if (S_OK != hResult) {
        // Any result other than S_OK, success codes included, is remapped through ResultValue and
        // ResultFromRoutineNumber before it is reported.
        hResult = ResultFromRoutineNumber(ResultValue(hResult));
        FAILED_STEP_W(kUnit, "SKGetDevice", hResult, "S_OK != hResult");
        goto Exit;
    }
    OK_STEP_W(kUnit, "SKGetDevice");

    // A library without SKF_GetDevInfo connects the device but has no serial number to give.
    if (NULL == pstDevice->pstDevInfo) {
        hResult = VELK_E_SKF_FUNCTION_UNAVAILABLE;
        FAILED_STEP_W(kUnit, "Check DevInfo", hResult, "NULL == pstDevice->pstDevInfo");
        goto Exit;
    }
    OK_STEP_W(kUnit, "Check DevInfo");

    // SerialNumber is 32 bytes of text, terminated early by a zero byte or not at all; the device
    // holds it up to that zero byte.
    pszSerialNumber = pstDevice->pstDevInfo->c_str();
    TRACE_INFO("CCryptoAgent::GetKeyID: serial number %s", pszSerialNumber);

    // The NULL length argument means only the converted text is wanted. lpwszKeyID is freed at
    // Exit after it has been copied into the BSTR.
    hResult = UTF8ToUTF16(pszSerialNumber, &lpwszKeyID, NULL);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "UTF8ToUTF16", hResult, "FAILED(hResult)");
        goto Exit;
    }
    OK_STEP_W(kUnit, "UTF8ToUTF16");

Exit:
    // The caller always receives a string: the serial number, or the empty text after a failure.
    if (NULL != pbstrKeyID) {
        *pbstrKeyID = SysAllocString(SUCCEEDED(hResult) && NULL != lpwszKeyID ? lpwszKeyID : u"");
    }
    // Cleanup runs on every path, and the device is disconnected before the module it came from is
    // freed.
    std::free(lpwLibPath);
    std::free(lpwszKeyID);
    if (NULL != pstDevice) SkDisconnectDevice(&pstDevice);
    SKFreeModule(&pstSKFModule);
    // Failures and success alike are recorded for GetLastErrorDesc.
    m_hLastResult = hResult;
    return hResult;
}
