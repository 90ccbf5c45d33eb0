/*
 * Lets the user choose the signing certificate and keeps it in the agent. Personal-store
 * candidates are filtered by the page's subject, issuer and serial filters plus
 * SetPersonalStoreRules. When SetSM2CSPList has stored a list, the providers' key containers add
 * further candidates, filtered for the SM2 family. All candidates are shown in one dialog. An SM2
 * choice is kept as a copy of its container record in m_pUnregisteredSignCertContext, an RSA
 * choice as the store context in m_pCertContext. m_bSM2Certificate tells the signing and
 * information functions which one to use.
 */
#include <cstdlib>
#include <cstring>
#include <vector>

#include "agent/CryptoAgent.h"
#include "agent/SelectionRules.h"
#include "certificates/CertificateFilters.h"
#include "certificates/CertificateInfo.h"
#include "certificates/UnregisteredCertificates.h"
#include "common/Conversions.h"
#include "common/Trace.h"
#include "platform/runtime/Resources.h"
#include "platform/window/CertificateDialogs.h"

static constexpr char kUnit[] = "CryptoAgent";

namespace {

// Lengths are compared first, so memcmp never reads past the shorter encoding.
bool SameEncoding(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
    return a->cbCertEncoded == b->cbCertEncoded &&
           std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

}  // namespace

HRESULT CCryptoAgent::SelectCertificate(const char16_t* SubjectDNFilter,
                                        const char16_t* IssuerDNFilter, const char16_t* SNFilter,
                                        VARIANT_BOOL* pbResult) {
    TRACE_SCOPE();
    HRESULT hResult = S_OK;
    CERTIFICATE_FILTER stFilter = {};
    CertificateSet vtrCertificateSet;
    UnregisteredCertificateSet vtrUnregisteredSet;
    uint8_t* pbSerialNumber = nullptr;
    uint32_t dwSerialNumberCount = 0;
    PCCERT_CONTEXT pstSelectedCert = nullptr;
    UNREGISTERED_CERT_CONTEXT* pUnregisteredCopy = nullptr;
    WCHAR* lpwszSubject = nullptr;
    DWORD dwSubjectLength = 0;
    CUSTOM_CRYPTUI_SELECTCERTIFICATE_STRUCT stRequest = {};

    TRACE_INFO(
        "CCryptoAgent::SelectCertificate: SubjectDNFilter %s, "
        "IssuerDNFilter %s, SNFilter %s",
        trace::Text(SubjectDNFilter).c_str(), trace::Text(IssuerDNFilter).c_str(),
        trace::Text(SNFilter).c_str());
    // The result flag turns true only once a certificate is actually kept.
    if (pbResult != nullptr) *pbResult = VARIANT_FALSE;

    // Forget the previous choice first: after any failure no certificate is held.
    ReleaseChosenCertificate();

    // An absent or empty serial filter leaves pbSerialNumber null and cbSerialNumber 0, so no
    // serial is compared.
    if (SNFilter != nullptr && SNFilter[0] != 0) {
        hResult = ConvertStringToBinaryData(&dwSerialNumberCount, SNFilter, &pbSerialNumber);
        if (FAILED(hResult)) {
            FAILED_STEP_W(kUnit, "ConvertStringToBinaryData", hResult, "FAILED(hResult)");
            goto Exit;
        }
        OK_STEP_W(kUnit, "ConvertStringToBinaryData");
        TRACE_INFO("CCryptoAgent::SelectCertificate: serial filter of %u bytes",
                   dwSerialNumberCount);
    }

    stFilter.lpwszSubjectDNFilter = SubjectDNFilter;
    stFilter.lpwszIssuerDNFilter = IssuerDNFilter;
    // For example, a 3-byte converted serial gives cbSerialNumber 3 + 4 = 7 below.
    stFilter.pbSerialNumber = pbSerialNumber;
    // The converted serial is followed by four zero bytes; the comparison may use them, no more.
    if (pbSerialNumber != nullptr) stFilter.cbSerialNumber = dwSerialNumberCount + 4;
    // lpszSignatureAlgOID set here is overwritten with the SM2 family before the container search,
    // which reuses the same filter.
    SetPersonalStoreRules(stFilter);
    hResult = FilterCertificatesfromLocalStore(&stFilter, vtrCertificateSet);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "FilterCertificatesfromLocalStore", hResult, "FAILED(hResult)");
        goto Exit;
    }
    OK_STEP_W(kUnit, "FilterCertificatesfromLocalStore");
    TRACE_INFO("CCryptoAgent::SelectCertificate: %zu personal-store candidates",
               vtrCertificateSet.size());

    if (m_lpwszSM2CSPList != nullptr && m_lpwszSM2CSPList[0] != 0) {
        stFilter.lpszSignatureAlgOID = oid::kSm2Family;
        hResult =
            FilterUnregisteredCertificatesfromCSP(m_lpwszSM2CSPList, &stFilter, vtrUnregisteredSet);
        if (FAILED(hResult)) {
            FAILED_STEP_W(kUnit, "FilterUnregisteredCertificatesfromCSP", hResult,
                          "FAILED(hResult)");
            goto Exit;
        }
        OK_STEP_W(kUnit, "FilterUnregisteredCertificatesfromCSP");
        TRACE_INFO("CCryptoAgent::SelectCertificate: %zu container candidates",
                   vtrUnregisteredSet.size());
        // Each container certificate is duplicated into the dialog's list, so the set holds its
        // own reference for every entry. A failed duplicate is simply left out.
        for (UNREGISTERED_CERT_CONTEXT* pRecord : vtrUnregisteredSet) {
            PCCERT_CONTEXT pDuplicate = CertDuplicateCertificateContext(pRecord->pCertContext);
            if (pDuplicate != nullptr) vtrCertificateSet.push_back(pDuplicate);
        }
    }

    // Having no candidate at all is a failure even when both searches succeeded.
    if (vtrCertificateSet.size() == 0) {
        hResult = VELK_E_NO_AVAILABLE_CERT;
        FAILED_STEP_W(kUnit, "Check certificate count", hResult, "vtrCertificateSet.size() == 0");
        goto Exit;
    }
    OK_STEP_W(kUnit, "Check certificate count");

    stRequest.basic.dwVariant = 0;
    stRequest.basic.hInstance = g_hInstance;
    stRequest.basic.dwForceDialog = 0;
    stRequest.basic.dwUseOwner = 1;
    // The dialog is owned by whichever window is in the foreground at the time of the call.
    stRequest.basic.hwndOwner = GetForegroundWindow();
    hResult = CustomCryptUIDlgSelectCertificate(&stRequest, &pstSelectedCert, vtrCertificateSet);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "CustomCryptUIDlgSelectCertificate", hResult, "FAILED(hResult)");
        goto Exit;
    }
    OK_STEP_W(kUnit, "CustomCryptUIDlgSelectCertificate");

    // The subject is read only for the trace below, but a failure here still aborts the selection.
    hResult =
        QueryCertContextInfo(pstSelectedCert, CERTINFO_SUBJECT_DN, &lpwszSubject, &dwSubjectLength);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "QueryCertContextInfo", hResult, "FAILED(hResult)");
        goto Exit;
    }
    OK_STEP_W(kUnit, "QueryCertContextInfo");
    TRACE_INFO("CCryptoAgent::SelectCertificate: chose %s", trace::Text(lpwszSubject).c_str());

    // SM2 is checked before RSA; a certificate in neither family is refused.
    if (CheckCertSignatureAlg(oid::kSm2Family, pstSelectedCert) == S_OK) {
        m_bSM2Certificate = 1;
        // The container record is found by comparing encodings, because the chosen context may be
        // the duplicate added above rather than the record's own.
        for (UNREGISTERED_CERT_CONTEXT* pRecord : vtrUnregisteredSet) {
            if (SameEncoding(pRecord->pCertContext, pstSelectedCert)) {
                hResult = CertDuplicateUnregisteredCertContext(pRecord, &pUnregisteredCopy);
                if (FAILED(hResult)) {
                    FAILED_STEP_W(kUnit, "CertDuplicateUnregisteredCertContext", hResult,
                                  "FAILED(hResult)");
                    goto Exit;
                }
                break;
            }
        }
        if (pUnregisteredCopy == nullptr) {
            // Without its container the key cannot be reached; never keep an SM2
            // choice as a plain store certificate.
            m_bSM2Certificate = 0;
            hResult = VELK_E_INVALID_KEY_ALG;
            FAILED_STEP_W(kUnit, "Check certificate signature algorithm", hResult,
                          "NULL == pUnregisteredCopy");
            goto Exit;
        }
        // For an SM2 choice only the container copy is kept. The store context is released and
        // m_pCertContext stays null.
        CertFreeCertificateContext(pstSelectedCert);
        pstSelectedCert = nullptr;
    } else if (CheckCertSignatureAlg(oid::kRsaFamily, pstSelectedCert) == S_OK) {
        m_bSM2Certificate = 0;
    } else {
        hResult = VELK_E_INVALID_KEY_ALG;
        FAILED_STEP_W(kUnit, "Check certificate signature algorithm", hResult, "TRUE");
        goto Exit;
    }
    OK_STEP_W(kUnit, "Check certificate signature algorithm");

    // Ownership moves to the agent. The locals are cleared so that Exit does not release what is
    // now held.
    m_pUnregisteredSignCertContext = pUnregisteredCopy;
    pUnregisteredCopy = nullptr;
    m_pCertContext = pstSelectedCert;
    pstSelectedCert = nullptr;
    if (pbResult != nullptr) *pbResult = VARIANT_TRUE;
    hResult = S_OK;

Exit:
    // Exit releases both candidate sets, an unkept container copy, the serial and subject buffers,
    // and an unkept selected context.
    RemoveAllCertificates(vtrCertificateSet);
    RemoveAllUnregisteredCertificates(vtrUnregisteredSet);
    CertFreeUnregisteredCertContext(pUnregisteredCopy);
    std::free(pbSerialNumber);
    std::free(lpwszSubject);
    if (pstSelectedCert != nullptr) CertFreeCertificateContext(pstSelectedCert);
    m_hLastResult = hResult;
    return hResult;
}
