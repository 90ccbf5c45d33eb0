/*
 * Lets the caller pick one certificate from a candidate list. CustomCryptUIDlgSelectCertificate
 * returns a duplicate of a lone candidate unless the request forces a dialog. Otherwise it copies
 * the candidates into a memory store and calls CustomCryptUIDlgSelectCertificateFromStore, which
 * turns the request union into dialog parameters for RunSelectCertificateDialog. That function
 * delegates to a process-wide runner installed through SetSelectCertificateDialogRunner. Failures
 * travel back through the thread's last error and become an HRESULT, with E_FAIL used when no code
 * was left.
 */
#include "platform/window/CertificateDialogs.h"

#include "base/LastError.h"
#include "common/ResultCodes.h"
#include "common/Trace.h"

static constexpr char kUnit[] = "CertificateDialogs";

namespace {

// A plain global: SetSelectCertificateDialogRunner swaps it, and RunSelectCertificateDialog reads
// it again on every call.
SelectCertificateDialogRunner g_pfnDialogRunner = nullptr;

// Field 3 of either layout, read only as a switch: a forced dialog or a caption.
bool IsDialogForced(const CUSTOM_CRYPTUI_SELECTCERTIFICATE_STRUCT* pRequest) {
    if (pRequest == nullptr) return false;
    // In the extended layout the third field is szTitle, so any non-null title forces the dialog;
    // every variant other than 1 is read through the basic layout here.
    if (pRequest->dwVariant == 1) return pRequest->extended.szTitle != nullptr;
    return pRequest->basic.dwForceDialog != 0;
}

}  // namespace

// Both return null, so an owner window exists only when the request sets dwUseOwner to 1.
HWND GetForegroundWindow() { return nullptr; }
HWND GetActiveWindow() { return nullptr; }

SelectCertificateDialogRunner SetSelectCertificateDialogRunner(
    SelectCertificateDialogRunner runner) {
    // Handing back the old runner lets a test put it back after installing its own.
    SelectCertificateDialogRunner previous = g_pfnDialogRunner;
    g_pfnDialogRunner = runner;
    return previous;
}

HRESULT CustomCryptUIDlgSelectCertificate(const CUSTOM_CRYPTUI_SELECTCERTIFICATE_STRUCT* pRequest,
                                          PCCERT_CONTEXT* ppSelectedCert,
                                          std::vector<PCCERT_CONTEXT> vtrCertificates) {
    TRACE_SCOPE();
    HRESULT hResult = VELK_OK;
    HCERTSTORE hCacheCertStore = nullptr;
    PCCERT_CONTEXT pstSelectedCert = nullptr;

    // With one candidate and no forced dialog no store is made and no dialog runs; zero candidates
    // still take the dialog path, with an empty store.
    if (!IsDialogForced(pRequest) && vtrCertificates.size() == 1) {
        // A new reference that the caller owns; the vector's own references are left untouched.
        pstSelectedCert = CertDuplicateCertificateContext(vtrCertificates[0]);
        if (pstSelectedCert == nullptr) {
            hResult = LastErrorAsResult();
            FAILED_STEP_W(kUnit, "CertDuplicateCertificateContext", hResult,
                          "pstSelectedCert == NULL");
            // A failed call that leaves no error number must not read as success.
            if (hResult == VELK_OK) hResult = E_FAIL;
            goto Exit;
        }
        OK_STEP_W(kUnit, "CertDuplicateCertificateContext");
        *ppSelectedCert = pstSelectedCert;
        goto Exit;
    }

    hCacheCertStore = CertOpenStore(CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                    0, 0, nullptr);
    if (hCacheCertStore == nullptr) {
        hResult = LastErrorAsResult();
        FAILED_STEP_W(kUnit, "CertOpenStore", hResult, "hCacheCertStore == NULL");
        if (hResult == VELK_OK) hResult = E_FAIL;
        goto Exit;
    }
    OK_STEP_W(kUnit, "CertOpenStore");

    // Identical certificates are stored once, so each shows as one row.
    for (PCCERT_CONTEXT pCertificate : vtrCertificates) {
        if (!CertAddCertificateContextToStore(hCacheCertStore, pCertificate,
                                              CERT_STORE_ADD_USE_EXISTING, nullptr)) {
            hResult = LastErrorAsResult();
            FAILED_STEP_W(kUnit, "CertAddCertificateContextToStore", hResult, "bRetCode == FALSE");
            if (hResult == VELK_OK) hResult = E_FAIL;
            goto Exit;
        }
    }
    OK_STEP_W(kUnit, "CertAddCertificateContextToStore");

    pstSelectedCert = CustomCryptUIDlgSelectCertificateFromStore(pRequest, hCacheCertStore);
    if (pstSelectedCert == nullptr) {
        hResult = LastErrorAsResult();
        FAILED_STEP_W(kUnit, "CustomCryptUIDlgSelectCertificateFromStore", hResult,
                      "pstSelectedCert == NULL");
        // No certificate and no code: nothing was chosen, which must not read as success.
        if (hResult == VELK_OK) hResult = E_FAIL;
        goto Exit;
    }
    OK_STEP_W(kUnit, "CustomCryptUIDlgSelectCertificateFromStore");
    *ppSelectedCert = pstSelectedCert;

// Every path ends here; *ppSelectedCert was written only on the two successful paths above, so a
// failure leaves the caller's pointer as it was.
Exit:
    // The dialog keeps its own references, so closing the store leaves the choice valid.
    if (hCacheCertStore != nullptr) CertCloseStore(hCacheCertStore, 0);
    return hResult;
}

PCCERT_CONTEXT CustomCryptUIDlgSelectCertificateFromStore(
    const CUSTOM_CRYPTUI_SELECTCERTIFICATE_STRUCT* pRequest, HCERTSTORE hCertStore) {
    TRACE_SCOPE();
    SELECT_CERTIFICATE_DIALOG_PARAM stParam = {};
    PCCERT_CONTEXT pstSelectedCert = nullptr;
    PlatformError dwErrorCode = ERROR_SUCCESS;

    // Only variants 0 and 1 are accepted; a null request or any other variant is rejected before
    // either layout is read.
    if (pRequest == nullptr || (pRequest->dwVariant != 0 && pRequest->dwVariant != 1)) {
        FAILED_STEP_W(kUnit, "Check parameter", E_INVALIDARG,
                      "NULL == pRequest || dwVariant out of range");
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    // Both layouts begin with dwVariant and hInstance, so reading basic.hInstance gives the same
    // field for either variant.
    stParam.hInstance = pRequest->basic.hInstance;
    stParam.hCertStore = hCertStore;
    // The default owner is the null active window; only a dwUseOwner of exactly 1 replaces it.
    stParam.hwndOwner = GetActiveWindow();
    // The basic layout carries no texts, so the caption and button texts stay null; szHeading is
    // left null for both variants.
    if (pRequest->dwVariant == 0) {
        if (pRequest->basic.dwUseOwner == 1) stParam.hwndOwner = pRequest->basic.hwndOwner;
    } else {
        if (pRequest->extended.dwUseOwner == 1) stParam.hwndOwner = pRequest->extended.hwndOwner;
        stParam.szTitle = pRequest->extended.szTitle;
        stParam.szOKText = pRequest->extended.szOKText;
        stParam.szCancelText = pRequest->extended.szCancelText;
    }
    TRACE_INFO("CustomCryptUIDlgSelectCertificateFromStore: store %p, owner %p",
               static_cast<void*>(hCertStore), static_cast<void*>(stParam.hwndOwner));

    RunSelectCertificateDialog(&stParam, &pstSelectedCert, &dwErrorCode);
    // Set even on success, where the code is 0, so the caller always reads this dialog's outcome
    // rather than an older error.
    SetLastError(dwErrorCode);
    return pstSelectedCert;
}

int RunSelectCertificateDialog(const SELECT_CERTIFICATE_DIALOG_PARAM* pParam,
                               PCCERT_CONTEXT* ppSelectedCert, PlatformError* pdwErrorCode) {
    TRACE_SCOPE();
    // Remains -1 when no runner is installed, which the next step treats as a dialog that could
    // not be made.
    int nModalResult = -1;
    PCCERT_CONTEXT pstSelectedCert = nullptr;
    PlatformError dwErrorCode = ERROR_SUCCESS;

    if (g_pfnDialogRunner != nullptr)
        nModalResult = g_pfnDialogRunner(pParam, &pstSelectedCert, &dwErrorCode);
    // No runner gives -1 with code 0, which becomes ERROR_TLW_WITH_WSCHILD; a runner returning -1
    // with its own code keeps that code, and a cancel with code 0 stays 0.
    if (nModalResult == -1 && dwErrorCode == ERROR_SUCCESS) dwErrorCode = ERROR_TLW_WITH_WSCHILD;
    TRACE_INFO("RunSelectCertificateDialog: modal result %d, code 0x%08x", nModalResult,
               ErrorNumber(dwErrorCode));
    *ppSelectedCert = pstSelectedCert;
    *pdwErrorCode = dwErrorCode;
    return nModalResult;
}
