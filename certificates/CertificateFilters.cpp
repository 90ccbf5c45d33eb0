// Certificate filters and extraction of certificates from stores.
#include "certificates/CertificateFilters.h"

#include <cstdlib>
#include <cstring>

#include "base/LastError.h"
#include "base/WideString.h"
#include "certificates/CertificateInfo.h"
#include "common/Conversions.h"
#include "common/ResultCodes.h"
#include "common/Trace.h"

// Unit name passed to every FAILED_STEP_W and OK_STEP_W trace in this file.
static constexpr char kUnit[] = "CertificateChainOperate";

namespace {

// A longer value is cut, not rejected: a 300-character piece keeps its first 255 characters, so
// the substring test then looks for that shorter prefix.
constexpr size_t kMaxFilterValue = 255;  // characters kept of one filter value

// The matching rule of the name checks: an empty list passes; otherwise one value must be empty
// or a case-insensitive substring of the certificate's text.
HRESULT MatchAny(const char16_t* lpwszText, const std::vector<std::u16string>& vtrValues) {
    // Example: values {"Bank", ""} pass any certificate, because the empty value matches before
    // the text is looked at; {"Bank"} alone passes a subject containing "bank" in any case.
    for (const std::u16string& strValue : vtrValues) {
        if (strValue.empty() || NULL != StrStrIW(lpwszText, strValue.c_str())) return VELK_OK;
    }
    return E_FAIL;
}

// The first n filter bytes against the certificate's n bytes; never reads past the filter's
// known size.
HRESULT CompareLeadingBytes(const BYTE* pbFilter, DWORD cbAvailable, const BYTE* pbCert,
                            DWORD cbCert) {
    // A zero cbAvailable means the filter's size is unknown and no bound is checked; with
    // cbAvailable 20, a 21-byte certificate value fails at once, while 20 or fewer bytes go on to
    // the compare.
    if (0 != cbAvailable && cbCert > cbAvailable) return E_FAIL;
    // Only cbCert bytes are compared, so a zero-length certificate value passes any filter, and a
    // longer filter passes when its leading bytes match.
    if (0 != cbCert && 0 != std::memcmp(pbFilter, pbCert, cbCert)) return E_FAIL;
    return VELK_OK;
}

// A failed property query: the platform's last error itself (CRYPT_E_NOT_FOUND without the
// property); one that is not negative must fail the check all the same.
HRESULT PropertyError() {
    // Read first, before any other call can overwrite the thread's last error.
    const PlatformError eError = GetLastError();
    const HRESULT hError = PlatformErrorAsResult(eError);
    if (FAILED(hError)) return hError;
    return ERROR_SUCCESS == eError ? E_FAIL : HRESULT_FROM_WIN32(eError);
}

// Appends a reference of its own to the set. A failed duplication with a negative code is the
// result (it stops the run); any other failure only skips the certificate.
HRESULT AppendDuplicate(PCCERT_CONTEXT pCertContext, CertificateSet& vtrOut) {
    // The duplicate is a separate reference that the set owns, so the caller can release the
    // source context or close its store without affecting the set.
    PCCERT_CONTEXT pDuplicate = CertDuplicateCertificateContext(pCertContext);
    if (NULL == pDuplicate) {
        const HRESULT hDuplicate = HRESULT_FROM_WIN32(GetLastError());
        FAILED_STEP_W(kUnit, "CertDuplicateCertificateContext", hDuplicate, "NULL == pDuplicate");
        // A non-negative code means the certificate is left out and the caller's loop goes on.
        return FAILED(hDuplicate) ? hDuplicate : VELK_OK;
    }
    vtrOut.push_back(pDuplicate);
    return VELK_OK;
}

}  // namespace

// Splits on '#' and appends to whatever the vector already holds. Example: "A##B#" gives "A", "",
// "B", ""; an empty string gives one empty value and NULL gives none, and in both of those cases
// MatchAny lets every certificate through.
void ParseFilters(const char16_t* lpwszFilter, std::vector<std::u16string>& vtrFilters) {
    TRACE_SCOPE();
    if (NULL == lpwszFilter) return;
    const char16_t* pwszPiece = lpwszFilter;
    for (;;) {
        const char16_t* pwszHash = pwszPiece;
        while (0 != *pwszHash && u'#' != *pwszHash) ++pwszHash;
        size_t nLength = static_cast<size_t>(pwszHash - pwszPiece);
        if (nLength > kMaxFilterValue) nLength = kMaxFilterValue;
        // Empty pieces are kept too, and each empty value matches any certificate in MatchAny.
        vtrFilters.emplace_back(pwszPiece, nLength);
        TRACE_INFO("Filter value: %s", trace::Text(vtrFilters.back().c_str()).c_str());
        // Tested after the push so the last piece, empty after a trailing '#', is still added.
        if (0 == *pwszHash) break;
        pwszPiece = pwszHash + 1;
    }
}

HRESULT CheckCertSubjectName(PCCERT_CONTEXT pCertContext, DWORD dwStrType,
                             const std::vector<std::u16string>& vtrSubjects) {
    TRACE_SCOPE();
    HRESULT hResult = VELK_OK;
    char16_t* lpwszSubject = nullptr;

    // No subject values means the check passes without reading the subject at all.
    if (vtrSubjects.empty()) goto Exit;
    // The subject is rendered in the dwStrType string form, so filter values only match text
    // written the way that form prints names.
    hResult = GetCertSubject(pCertContext, &lpwszSubject, nullptr, dwStrType);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "GetCertSubjectName", hResult, "FAILED(hResult)");
        goto Exit;
    }
    hResult = MatchAny(lpwszSubject, vtrSubjects);
    TRACE_INFO("Subject %s: 0x%08x", trace::Text(lpwszSubject).c_str(), ResultBits(hResult));

Exit:
    // lpwszSubject starts null, so this is harmless on the early exits.
    std::free(lpwszSubject);
    return hResult;
}

HRESULT CheckCertIssuer(PCCERT_CONTEXT pCertContext,
                        const std::vector<std::u16string>& vtrIssuers) {
    TRACE_SCOPE();
    HRESULT hResult = VELK_OK;
    char16_t* lpwszIssuer = nullptr;

    // Same pattern as the subject check, against the issuer's text.
    if (vtrIssuers.empty()) goto Exit;
    hResult = GetCertIssuer(pCertContext, &lpwszIssuer, nullptr);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "GetCertIssuer", hResult, "FAILED(hResult)");
        goto Exit;
    }
    hResult = MatchAny(lpwszIssuer, vtrIssuers);
    TRACE_INFO("Issuer %s: 0x%08x", trace::Text(lpwszIssuer).c_str(), ResultBits(hResult));

Exit:
    std::free(lpwszIssuer);
    return hResult;
}

HRESULT CheckCSPName(PCCERT_CONTEXT pCertContext, const std::vector<std::u16string>& vtrCSPNames) {
    TRACE_SCOPE();
    HRESULT hResult = VELK_OK;
    CRYPT_KEY_PROV_INFO* pKeyProvInfo = nullptr;
    DWORD cbKeyProvInfo = 0;

    // An empty list passes even certificates that have no key provider property.
    if (vtrCSPNames.empty()) goto Exit;
    // The platform's own error is the result; one that is not negative still fails the check.
    if (!CertGetCertificateContextProperty(pCertContext, CERT_KEY_PROV_INFO_PROP_ID, nullptr,
                                           &cbKeyProvInfo)) {
        hResult = PropertyError();
        FAILED_STEP_W(kUnit, "CertGetCertificateContextProperty(size)", hResult,
                      "FALSE == bRetCode");
        goto Exit;
    }
    // The first query only gave the size; the buffer is zero-filled and one byte longer before the
    // second query fills it.
    pKeyProvInfo = static_cast<CRYPT_KEY_PROV_INFO*>(std::calloc(cbKeyProvInfo + 1, 1));
    if (NULL == pKeyProvInfo) {
        hResult = E_OUTOFMEMORY;
        FAILED_STEP_W(kUnit, "new(PCRYPT_KEY_PROV_INFO)", hResult, "NULL == pKeyProvInfo");
        goto Exit;
    }
    if (!CertGetCertificateContextProperty(pCertContext, CERT_KEY_PROV_INFO_PROP_ID, pKeyProvInfo,
                                           &cbKeyProvInfo)) {
        hResult = PropertyError();
        FAILED_STEP_W(kUnit, "CertGetCertificateContextProperty", hResult, "FALSE == bRetCode");
        goto Exit;
    }
    // A missing provider name is matched as empty text, which only an empty filter value passes.
    hResult = MatchAny(pKeyProvInfo->pwszProvName != nullptr ? pKeyProvInfo->pwszProvName : u"",
                       vtrCSPNames);
    TRACE_INFO("Provider %s: 0x%08x", trace::Text(pKeyProvInfo->pwszProvName).c_str(),
               ResultBits(hResult));

Exit:
    std::free(pKeyProvInfo);
    return hResult;
}

HRESULT CheckCertKeyUsage(DWORD dwKeyUsage, PCCERT_CONTEXT pCertContext) {
    TRACE_SCOPE();
    HRESULT hResult = VELK_OK;
    DWORD dwCertKeyUsage = 0;

    // A zero requested usage skips the check without reading the certificate.
    if (0 == dwKeyUsage) goto Exit;
    hResult = GetCertKeyUsage(pCertContext, &dwCertKeyUsage, nullptr);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "GetCertKeyUsage FAILED", hResult, "FAILED(hResult)");
        goto Exit;
    }
    // One shared bit is enough: requested 0xC0 against a certificate's 0x40 passes, against 0x20
    // it gives VELK_E_INVALID_CERT_USAGE.
    if (0 == (dwKeyUsage & dwCertKeyUsage)) hResult = VELK_E_INVALID_CERT_USAGE;
    TRACE_INFO("Key usage 0x%02x against 0x%02x: 0x%08x", dwCertKeyUsage, dwKeyUsage,
               ResultBits(hResult));

Exit:
    return hResult;
}

HRESULT CheckCertSubjectKeyID(const BYTE* pbSubjectKeyID, PCCERT_CONTEXT pCertContext,
                              DWORD cbAvailable) {
    TRACE_SCOPE();
    HRESULT hResult = VELK_OK;
    BYTE* pbCertKeyID = nullptr;
    DWORD cbCertKeyID = 0;

    // Without a filter identifier the check passes, whatever cbAvailable holds.
    if (NULL == pbSubjectKeyID) goto Exit;
    hResult = GetCertSubjectKeyID(pCertContext, &pbCertKeyID, &cbCertKeyID);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "GetCertSubjectKeyID", hResult, "FAILED(hResult)");
        goto Exit;
    }
    hResult = CompareLeadingBytes(pbSubjectKeyID, cbAvailable, pbCertKeyID, cbCertKeyID);
    TRACE_INFO("Subject key identifier: 0x%08x", ResultBits(hResult));

Exit:
    std::free(pbCertKeyID);
    return hResult;
}

HRESULT CheckCertSerialNumber(PCCERT_CONTEXT pCertContext, const BYTE* pbSerialNumber,
                              DWORD cbAvailable) {
    TRACE_SCOPE();
    HRESULT hResult = VELK_OK;
    BYTE* pbCertSerial = nullptr;
    DWORD cbCertSerial = 0;

    // A null filter serial number passes every certificate.
    if (NULL == pbSerialNumber) goto Exit;
    hResult =
        QueryCertContextInfo(pCertContext, CERTINFO_SERIAL_NUMBER, &pbCertSerial, &cbCertSerial);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "QueryCertContextInfo", hResult, "FAILED(hResult)");
        goto Exit;
    }
    // Both least significant byte first; the filter's own length plays no part.
    hResult = CompareLeadingBytes(pbSerialNumber, cbAvailable, pbCertSerial, cbCertSerial);
    TRACE_INFO("Serial number: 0x%08x", ResultBits(hResult));

Exit:
    std::free(pbCertSerial);
    return hResult;
}

HRESULT CheckCertTimeValidity(const FILETIME* pftCheckTime, PCCERT_CONTEXT pCertContext) {
    TRACE_SCOPE();
    SYSTEMTIME stTime = {};

    // No check time means the check passes, even before the certificate is tested for null.
    if (NULL == pftCheckTime) return VELK_OK;
    if (NULL == pCertContext) return E_INVALIDARG;
    // The time is only converted when info tracing is on; a failed conversion just drops the log
    // line.
    if (trace::IsEnabled(trace::kFlagInfo) && FileTimeToSystemTime(pftCheckTime, &stTime)) {
        TRACE_INFO("Check time: %04u-%02u-%02u %02u:%02u:%02u", stTime.wYear, stTime.wMonth,
                   stTime.wDay, stTime.wHour, stTime.wMinute, stTime.wSecond);
    }
    // Any non-zero result, whether the time lies before or after the validity period, fails the
    // check.
    if (0 != CertVerifyTimeValidity(pftCheckTime, pCertContext->pCertInfo)) return E_FAIL;
    return VELK_OK;
}

HRESULT CheckCertSignatureAlg(const char* lpszSignatureAlgOID, PCCERT_CONTEXT pCertContext) {
    TRACE_SCOPE();
    // A null OID passes every certificate; an empty one passes any certificate whose OID is not
    // null, since strncmp then compares zero characters. Example: "1.2" matches "1.2.3" and also
    // "1.23".
    if (NULL == lpszSignatureAlgOID) return VELK_OK;
    if (NULL == pCertContext) return E_INVALIDARG;
    const char* pszCertOid = pCertContext->pCertInfo->SignatureAlgorithm.pszObjId;
    TRACE_INFO("Signature algorithm: %s", pszCertOid != nullptr ? pszCertOid : "NULL");
    // A plain prefix test, no boundary at a dot.
    if (NULL == pszCertOid ||
        0 != std::strncmp(pszCertOid, lpszSignatureAlgOID, std::strlen(lpszSignatureAlgOID)))
        return E_FAIL;
    return VELK_OK;
}

// Runs the checks in a fixed order and stops at the first result other than VELK_OK, so later
// checks never run for a certificate that already failed; a non-negative code other than VELK_OK
// stops the chain just the same.
HRESULT CheckCertificateAgainstFilter(PCCERT_CONTEXT pCertContext,
                                      const CERTIFICATE_FILTER& stFilter,
                                      const std::vector<std::u16string>& vtrSubjects,
                                      const std::vector<std::u16string>& vtrIssuers) {
    // Subjects are always compared in the X.500 string form here, whatever form other callers of
    // CheckCertSubjectName use.
    HRESULT hResult = CheckCertSubjectName(pCertContext, CERT_X500_NAME_STR, vtrSubjects);
    if (VELK_OK == hResult) hResult = CheckCertIssuer(pCertContext, vtrIssuers);
    if (VELK_OK == hResult) hResult = CheckCertKeyUsage(stFilter.dwKeyUsage, pCertContext);
    if (VELK_OK == hResult)
        hResult =
            CheckCertSubjectKeyID(stFilter.pbSubjectKeyID, pCertContext, stFilter.cbSubjectKeyID);
    if (VELK_OK == hResult)
        hResult =
            CheckCertSerialNumber(pCertContext, stFilter.pbSerialNumber, stFilter.cbSerialNumber);
    if (VELK_OK == hResult) hResult = CheckCertTimeValidity(stFilter.pftCheckTime, pCertContext);
    if (VELK_OK == hResult)
        hResult = CheckCertSignatureAlg(stFilter.lpszSignatureAlgOID, pCertContext);
    return hResult;
}

// Releases each reference the set holds and then empties it, so the set can be reused or dropped
// without a second release.
void RemoveAllCertificates(CertificateSet& vtrSet) {
    for (PCCERT_CONTEXT pCertContext : vtrSet) {
        if (NULL != pCertContext) CertFreeCertificateContext(pCertContext);
    }
    vtrSet.clear();
}

HRESULT FilterCertificates(const CERTIFICATE_FILTER* pFilter, CertificateSet& vtrOut,
                           const CertificateSet& vtrIn) {
    TRACE_SCOPE();
    // An all-zero filter gives empty lists, zero usage and null pointers, so every check passes,
    // the private key is not checked and every input certificate is kept.
    static const CERTIFICATE_FILTER kNoFilter = {};
    HRESULT hResult = VELK_OK;
    const CERTIFICATE_FILTER* pUsed = NULL != pFilter ? pFilter : &kNoFilter;
    std::vector<std::u16string> vtrSubjects;
    std::vector<std::u16string> vtrIssuers;
    std::vector<std::u16string> vtrCSPNames;

    // Subject and issuer use the '#' split above; the CSP names go through SplitStrings instead.
    ParseFilters(pUsed->lpwszSubjectDNFilter, vtrSubjects);
    ParseFilters(pUsed->lpwszIssuerDNFilter, vtrIssuers);
    SplitStrings(pUsed->lpwszCSPNameFilter, vtrCSPNames);
    TRACE_INFO(
        "Filter: subject %s, issuer %s, CSP %s, key usage 0x%02x, private key %s, "
        "signature algorithm %s",
        trace::Text(pUsed->lpwszSubjectDNFilter).c_str(),
        trace::Text(pUsed->lpwszIssuerDNFilter).c_str(),
        trace::Text(pUsed->lpwszCSPNameFilter).c_str(), pUsed->dwKeyUsage,
        1 == pUsed->bCheckPrivateKey ? "TRUE" : "FALSE",
        trace::Text(pUsed->lpszSignatureAlgOID).c_str());

    // Input references are only read; the output gets duplicates, and the caller still owns vtrIn.
    for (PCCERT_CONTEXT pCertContext : vtrIn) {
        HRESULT hCheck =
            CheckCertificateAgainstFilter(pCertContext, *pUsed, vtrSubjects, vtrIssuers);
        if (VELK_OK == hCheck) hCheck = CheckCSPName(pCertContext, vtrCSPNames);
        // A failing check, whatever its code, only drops this certificate; the run goes on.
        if (VELK_OK != hCheck) continue;

        // Only the exact value 1 turns the key check on; any other value leaves it off.
        if (1 == pUsed->bCheckPrivateKey) {
            HCRYPTPROV hProv = 0;
            DWORD dwKeySpec = 0;
            const BOOL bRetCode = CryptAcquireCertificatePrivateKey(pCertContext, 0, nullptr,
                                                                    &hProv, &dwKeySpec, nullptr);
            // Taken before CryptReleaseContext so the release cannot replace the error that is
            // traced.
            const HRESULT hAcquire = HRESULT_FROM_WIN32(GetLastError());
            // The handle is released at once; acquiring it is only the test that the private key
            // can be reached.
            if (0 != hProv) CryptReleaseContext(hProv, 0);
            if (TRUE != bRetCode) {
                FAILED_STEP_W(kUnit, "CryptAcquireCertificatePrivateKey", hAcquire,
                              "TRUE != bRetCode");
                continue;
            }
        }

        // Only a negative duplication failure ends the run, and it empties vtrOut entirely,
        // including any entries the caller put there before the call.
        hResult = AppendDuplicate(pCertContext, vtrOut);
        if (FAILED(hResult)) {
            RemoveAllCertificates(vtrOut);
            goto Exit;
        }
    }
    TRACE_INFO("Certificates kept: %zu of %zu", vtrOut.size(), vtrIn.size());

Exit:
    return hResult;
}

// Appends a duplicate of every certificate in the store to vtrOut; the store itself stays open and
// belongs to the caller.
HRESULT ExtractCertificatesFromStore(HCERTSTORE hStore, CertificateSet& vtrOut) {
    TRACE_SCOPE();
    HRESULT hResult = VELK_OK;
    PCCERT_CONTEXT pCertContext = nullptr;

    if (NULL == hStore) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "Check parameters", hResult, "NULL == hStore");
        goto Exit;
    }
    // CertEnumCertificatesInStore releases the context passed in, so when the loop ends with NULL
    // no enumerated context is still held.
    while (NULL != (pCertContext = CertEnumCertificatesInStore(hStore, pCertContext))) {
        hResult = AppendDuplicate(pCertContext, vtrOut);
        if (FAILED(hResult)) {
            // On an early exit the current context was not released by a further enumeration call,
            // so it is freed here.
            CertFreeCertificateContext(pCertContext);
            goto Exit;
        }
    }
    TRACE_INFO("Certificates in store: %zu", vtrOut.size());

Exit:
    // Any failure leaves vtrOut empty, including entries the caller had put there.
    if (FAILED(hResult)) RemoveAllCertificates(vtrOut);
    return hResult;
}

HRESULT ExtractCertificatesFromLocalStore(CertificateSet& vtrOut) {
    TRACE_SCOPE();
    HRESULT hResult = VELK_OK;
    HCERTSTORE hStore = nullptr;

    // Opens the current user's "MY" system store read-only.
    hStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                           CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY");
    if (NULL == hStore) {
        hResult = HRESULT_FROM_WIN32(GetLastError());
        // A last error that is not negative would read as success, so E_INVALIDARG is returned
        // instead and the caller sees a failure.
        if (!FAILED(hResult)) hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "CertOpenStore", hResult, "NULL == hStore");
        goto Exit;
    }
    OK_STEP_W(kUnit, "CertOpenStore");
    hResult = ExtractCertificatesFromStore(hStore, vtrOut);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "ExtractCertificatesFromStore FAILED.", hResult, "FAILED(hResult)");
        goto Exit;
    }

Exit:
    // Closed on every path once it was opened; the set holds its own duplicates, which do not
    // depend on the store staying open.
    if (NULL != hStore && !CertCloseStore(hStore, 0)) RemoveAllCertificates(vtrOut);
    return hResult;
}

// Extraction goes into a local set, so a failed extraction leaves vtrOut as the caller gave it.
HRESULT FilterCertificatesfromLocalStore(const CERTIFICATE_FILTER* pFilter,
                                         CertificateSet& vtrOut) {
    TRACE_SCOPE();
    HRESULT hResult = VELK_OK;
    CertificateSet vtrAll;

    hResult = ExtractCertificatesFromLocalStore(vtrAll);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "ExtractCertificatesFromLocalStore", hResult, "FAILED(hResult)");
        goto Exit;
    }
    hResult = FilterCertificates(pFilter, vtrOut, vtrAll);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "FilterCertificates", hResult, "FAILED(hResult)");
        // On failure vtrOut ends empty, whatever it held before the call.
        RemoveAllCertificates(vtrOut);
    }

Exit:
    // Always released, on success too: vtrOut holds its own duplicates, so the kept certificates
    // stay valid.
    RemoveAllCertificates(vtrAll);
    return hResult;
}
