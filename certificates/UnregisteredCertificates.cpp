/*
 * Finds certificates stored with keys in providers' containers whose private key the certificate
 * itself cannot reach, and wraps each with its provider name, container name, key spec and a
 * certificate reference of its own. FilterUnregisteredCertificatesfromCSP takes a "||" provider
 * list, or builds one from every installed provider with GetAllCSPName, and runs the per-provider
 * search. That search enumerates containers and tries both key specs through
 * GetUnregisteredCertfromContainer, then applies the shared filter checks through
 * CheckUnregisteredCertficate. Records that pass are appended to the caller's set, which owns them
 * until RemoveAllUnregisteredCertificates releases them. Failures per provider, container or key
 * spec are traced and skipped.
 */
#include "certificates/UnregisteredCertificates.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/LastError.h"
#include "base/WideString.h"
#include "common/Conversions.h"
#include "common/ResultCodes.h"
#include "common/Trace.h"

// Same trace unit tag as the certificate property readers, so both files' lines are grouped
// together.
static constexpr char kUnit[] = "CertificateChainOperate";

namespace {

// A null pointer and an empty string are rejected alike wherever a name is required.
bool IsEmpty(LPCWSTR text) { return text == nullptr || text[0] == 0; }

// The platform's error after a failed call, by the plain rule.
}  // namespace

// Builds a heap record that owns a duplicated certificate reference; callers release it with
// CertFreeUnregisteredCertContext. The names are copied into the record's fixed arrays.
HRESULT CertCreateUnregisteredCertContext(LPCWSTR lpwszContainerName, LPCWSTR lpwszProviderName,
                                          PCCERT_CONTEXT pCertContext, DWORD dwKeySpec,
                                          UNREGISTERED_CERT_CONTEXT** ppContext) {
    TRACE_SCOPE();
    HRESULT hResult = S_OK;
    UNREGISTERED_CERT_CONTEXT* pContext = nullptr;
    size_t nProviderLength = 0;
    size_t nContainerLength = 0;

    if (pCertContext == nullptr || IsEmpty(lpwszProviderName) || IsEmpty(lpwszContainerName) ||
        ppContext == nullptr) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "Check parameter", hResult,
                      "NULL == pCertContext || empty provider or container name");
        goto Exit;
    }
    nProviderLength = WcsLen(lpwszProviderName);
    nContainerLength = WcsLen(lpwszContainerName);
    // The >= test leaves room for the terminator: a name of kUnregisteredNameMax - 1 characters
    // fits, with the terminator in the last slot.
    if (nProviderLength >= kUnregisteredNameMax || nContainerLength >= kUnregisteredNameMax) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "Check parameter", hResult, "name length >= MAX_PATH");
        goto Exit;
    }

    // calloc zeroes both name arrays, so the copies below, which leave out the terminator, still
    // end up terminated.
    pContext =
        static_cast<UNREGISTERED_CERT_CONTEXT*>(std::calloc(1, sizeof(UNREGISTERED_CERT_CONTEXT)));
    if (pContext == nullptr) {
        hResult = E_OUTOFMEMORY;
        FAILED_STEP_W(kUnit, "new UNREGISTERED_CERT_CONTEXT", hResult, "NULL == pContext");
        goto Exit;
    }
    std::memcpy(pContext->wszProviderName, lpwszProviderName, nProviderLength * sizeof(WCHAR));
    std::memcpy(pContext->wszContainerName, lpwszContainerName, nContainerLength * sizeof(WCHAR));
    pContext->dwKeySpec = dwKeySpec;
    // The record takes its own reference, so the caller may release pCertContext right after this
    // call.
    pContext->pCertContext = CertDuplicateCertificateContext(pCertContext);
    if (pContext->pCertContext == nullptr) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP_W(kUnit, "CertDuplicateCertificateContext", hResult,
                      "NULL == pContext->pCertContext");
        if (FAILED(hResult)) goto Exit;
        hResult = E_FAIL;  // a record must hold its certificate
        goto Exit;
    }
    *ppContext = pContext;
    pContext = nullptr;

Exit:
    // Releases a partly built record on any failure path, including one already holding its
    // certificate; after success pContext is null and this does nothing.
    CertFreeUnregisteredCertContext(pContext);
    return hResult;
}

// The source is checked again and a new record is built through the create path, so the copy holds
// its own certificate reference and can be freed independently of the source. The container name
// comes first, matching the create function's parameter order.
HRESULT CertDuplicateUnregisteredCertContext(const UNREGISTERED_CERT_CONTEXT* pSource,
                                             UNREGISTERED_CERT_CONTEXT** ppContext) {
    TRACE_SCOPE();
    if (pSource == nullptr || pSource->pCertContext == nullptr ||
        pSource->wszProviderName[0] == 0 || pSource->wszContainerName[0] == 0) {
        FAILED_STEP_W(kUnit, "Check parameter", E_INVALIDARG, "NULL == pSource");
        return E_INVALIDARG;
    }
    return CertCreateUnregisteredCertContext(pSource->wszContainerName, pSource->wszProviderName,
                                             pSource->pCertContext, pSource->dwKeySpec, ppContext);
}

// Accepts null, so every cleanup path can call it without checking first.
void CertFreeUnregisteredCertContext(UNREGISTERED_CERT_CONTEXT* pContext) {
    if (pContext == nullptr) return;
    if (pContext->pCertContext != nullptr) CertFreeCertificateContext(pContext->pCertContext);
    std::free(pContext);
}

// Frees every record and empties the vector, so it can be called on the set again later.
void RemoveAllUnregisteredCertificates(UnregisteredCertificateSet& vtrSet) {
    for (UNREGISTERED_CERT_CONTEXT* pContext : vtrSet) CertFreeUnregisteredCertContext(pContext);
    vtrSet.clear();
}

// Joins the installed providers' names with "||", the same separator the provider filter uses:
// providers "A" and "B" give "A||B". With no providers the result is an allocated empty string and
// S_OK. The caller frees the result with free.
HRESULT GetAllCSPName(WCHAR** ppwszAllCSPName) {
    TRACE_SCOPE();
    HRESULT hResult = S_OK;
    std::u16string strList;
    WCHAR* pwstrProvName = nullptr;
    DWORD dwIndex = 0;
    DWORD dwProvType = 0;
    DWORD cbProvName = 0;

    if (ppwszAllCSPName == nullptr) return E_INVALIDARG;
    for (;; ++dwIndex) {
        cbProvName = 0;
        // The sizing call reports the name's size in bytes, terminator included;
        // ERROR_NO_MORE_ITEMS marks the end of the enumeration.
        if (!CryptEnumProvidersW(dwIndex, nullptr, 0, &dwProvType, nullptr, &cbProvName)) {
            if (GetLastError() == ERROR_NO_MORE_ITEMS) break;
            continue;  // this index cannot be read; the next one may
        }
        // Room for the reported bytes and a terminator, whatever the provider reported.
        pwstrProvName =
            static_cast<WCHAR*>(std::calloc(cbProvName / sizeof(WCHAR) + 1, sizeof(WCHAR)));
        if (pwstrProvName == nullptr) {
            hResult = E_OUTOFMEMORY;
            FAILED_STEP_W(kUnit, "New buffer", hResult, "!pwstrProvName");
            goto Exit;
        }
        if (!CryptEnumProvidersW(dwIndex, nullptr, 0, &dwProvType, pwstrProvName, &cbProvName)) {
            hResult = LastErrorAsResult();
            FAILED_STEP_W(kUnit, "CryptEnumProviders", hResult, "!bResult");
            goto Exit;
        }
        if (!strList.empty()) strList += u"||";
        strList += pwstrProvName;
        std::free(pwstrProvName);
        pwstrProvName = nullptr;
    }

    *ppwszAllCSPName = static_cast<WCHAR*>(std::calloc(strList.size() + 1, sizeof(WCHAR)));
    if (*ppwszAllCSPName == nullptr) {
        hResult = E_OUTOFMEMORY;
        FAILED_STEP_W(kUnit, "New buffer", hResult, "!*pbstrAllCSPName");
        goto Exit;
    }
    std::memcpy(*ppwszAllCSPName, strList.data(), strList.size() * sizeof(WCHAR));
    TRACE_INFO("GetAllCSPName: %s", trace::Text(*ppwszAllCSPName).c_str());

Exit:
    std::free(pwstrProvName);
    return hResult;
}

// Opens the named container, takes the key pair of dwKeySpec, and reads the encoded certificate
// stored with that key (KP_CERTIFICATE). It then builds a context and returns a record only if the
// certificate cannot reach a private key by itself.
HRESULT GetUnregisteredCertfromContainer(LPCWSTR lpwszProviderName, LPCWSTR lpwszContainerName,
                                         DWORD dwKeySpec, UNREGISTERED_CERT_CONTEXT** ppContext) {
    TRACE_SCOPE();
    HRESULT hResult = S_OK;
    HCRYPTPROV hProv = 0;
    HCRYPTPROV hKeyProv = 0;
    HCRYPTKEY hKey = 0;
    DWORD dwFoundKeySpec = 0;
    BYTE* pbCertificate = nullptr;
    DWORD cbCertificate = 0;
    PCCERT_CONTEXT pCertContext = nullptr;
    UNREGISTERED_CERT_CONTEXT* pContext = nullptr;

    if (IsEmpty(lpwszProviderName) || IsEmpty(lpwszContainerName) || ppContext == nullptr) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "Check parameter", hResult,
                      "NULL == lpwszProviderName || NULL == lpwszContainerName");
        goto Exit;
    }

    if (!CryptAcquireContextW(&hProv, lpwszContainerName, lpwszProviderName, PROV_RSA_FULL, 0)) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP_W(kUnit, "CryptAcquireContext", hResult, "FALSE == bRetCode");
        if (FAILED(hResult)) goto Exit;
    }
    // If the last error reads as success after a failure, E_FAIL is used instead, so a missing key
    // is never reported as S_OK; the same replacement follows each later step.
    if (!CryptGetUserKey(hProv, dwKeySpec, &hKey) || hKey == 0) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP_W(kUnit, "CryptGetUserKey", hResult, "FALSE == bRetCode || NULL == hKey");
        if (hResult == S_OK) hResult = E_FAIL;  // without a key there is nothing to read
        goto Exit;
    }
    // Sizing call; a certificate length of 0 is treated as failure, like a failed call.
    if (!CryptGetKeyParam(hKey, KP_CERTIFICATE, nullptr, &cbCertificate, 0) || cbCertificate == 0) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP_W(kUnit, "CryptGetKeyParam(KP_CERTIFICATE)1", hResult,
                      "FALSE == bRetCode || 0 == dwCertLen");
        if (hResult == S_OK) hResult = E_FAIL;
        goto Exit;
    }
    pbCertificate = static_cast<BYTE*>(std::calloc(cbCertificate + 1, 1));
    if (pbCertificate == nullptr) {
        hResult = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
        FAILED_STEP_W(kUnit, "new", hResult, "NULL == pbCertificate");
        goto Exit;
    }
    if (!CryptGetKeyParam(hKey, KP_CERTIFICATE, pbCertificate, &cbCertificate, 0) ||
        cbCertificate == 0) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP_W(kUnit, "CryptGetKeyParam(KP_CERTIFICATE)2", hResult,
                      "FALSE == bRetCode || 0 == dwCertLen");
        if (hResult == S_OK) hResult = E_FAIL;
        goto Exit;
    }
    pCertContext = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                pbCertificate, cbCertificate);
    if (pCertContext == nullptr) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP_W(kUnit, "CertCreateCertificateContext", hResult, "NULL == pCertContext");
        if (hResult == S_OK) hResult = E_FAIL;
        goto Exit;
    }

    // A certificate that already reaches its key by itself is a registered one; the personal
    // store search offers it, so it is not returned a second time from here.
    if (CryptAcquireCertificatePrivateKey(pCertContext, 0, nullptr, &hKeyProv, &dwFoundKeySpec,
                                          nullptr)) {
        // This result tells the per-provider search to skip the certificate; that search traces it
        // and does not add a record.
        hResult = VELK_E_CERT_ALREADY_REGISTERED;
        FAILED_STEP_W(kUnit, "CryptAcquireCertificatePrivateKey", hResult, "TRUE == bRetCode");
        goto Exit;
    }

    hResult = CertCreateUnregisteredCertContext(lpwszContainerName, lpwszProviderName, pCertContext,
                                                dwKeySpec, &pContext);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "CertCreateUnregisteredCertContext", hResult, "FAILED(hResult)");
        goto Exit;
    }
    *ppContext = pContext;
    pContext = nullptr;
    hResult = S_OK;

Exit:
    std::free(pbCertificate);
    if (pCertContext != nullptr) CertFreeCertificateContext(pCertContext);
    // The key is destroyed before the provider handles are released, since the key handle belongs
    // to hProv.
    if (hKey != 0) CryptDestroyKey(hKey);
    CertFreeUnregisteredCertContext(pContext);
    if (hKeyProv != 0) CryptReleaseContext(hKeyProv, 0);
    if (hProv != 0) CryptReleaseContext(hProv, 0);
    return hResult;
}

// A null filter is replaced by a value-initialized record, whose null and 0 members switch every
// check off. Any result other than S_OK, even another success code, becomes E_FAIL, so callers
// compare only against S_OK.
HRESULT CheckUnregisteredCertficate(PCCERT_CONTEXT pCertContext,
                                    const CERTIFICATE_FILTER* pFilter) {
    TRACE_SCOPE();
    static const CERTIFICATE_FILTER kNoFilter = {};
    const CERTIFICATE_FILTER* pUsed = pFilter != nullptr ? pFilter : &kNoFilter;
    std::vector<std::u16string> vtrSubjects;
    std::vector<std::u16string> vtrIssuers;
    HRESULT hResult = S_OK;

    ParseFilters(pUsed->lpwszSubjectDNFilter, vtrSubjects);
    ParseFilters(pUsed->lpwszIssuerDNFilter, vtrIssuers);
    // The provider-name and private-key checks do not apply: the provider is known and the
    // key is reached through the container, not through the certificate.
    hResult = CheckCertificateAgainstFilter(pCertContext, *pUsed, vtrSubjects, vtrIssuers);
    if (hResult != S_OK) {
        FAILED_STEP_W(kUnit, "Check certificate", hResult, "hResult != S_OK");
        return E_FAIL;
    }
    return S_OK;
}

// Opens the provider without a container (verify context) only to enumerate its container names.
// Each container is tried with AT_KEYEXCHANGE, then AT_SIGNATURE, so one container can give two
// records. Rejected or failing key specs are traced, and the function returns S_OK after
// enumeration.
HRESULT FilterUnregisteredCertificatesfromSpecifiedCSP(LPCWSTR lpwszProviderName,
                                                       const CERTIFICATE_FILTER* pFilter,
                                                       UnregisteredCertificateSet& vtrSet) {
    TRACE_SCOPE();
    static constexpr DWORD kKeySpecs[] = {AT_KEYEXCHANGE, AT_SIGNATURE};
    HRESULT hResult = S_OK;
    HCRYPTPROV hProv = 0;
    BYTE* pbContainerName = nullptr;
    DWORD cbMaxContainerName = 0;
    DWORD cbContainerName = 0;
    WCHAR* pwszContainerName = nullptr;
    uint32_t dwChars = 0;
    UNREGISTERED_CERT_CONTEXT* pContext = nullptr;
    DWORD dwFlags = CRYPT_FIRST;

    if (IsEmpty(lpwszProviderName)) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "Check parameter", hResult, "NULL == lpwszProviderName");
        goto Exit;
    }
    TRACE_INFO("FilterUnregisteredCertificatesfromSpecifiedCSP: provider %s",
               trace::Text(lpwszProviderName).c_str());

    if (!CryptAcquireContextW(&hProv, nullptr, lpwszProviderName, PROV_RSA_FULL,
                              CRYPT_VERIFYCONTEXT)) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP_W(kUnit, "CryptAcquireContext", hResult, "FALSE == bRetCode");
        if (hResult == S_OK) hResult = E_FAIL;
        goto Exit;
    }
    OK_STEP_W(kUnit, "CryptAcquireContext");
    // The CRYPT_FIRST call with no buffer gives the longest container name's size; a single buffer
    // of that size is reused for every name.
    if (!CryptGetProvParam(hProv, PP_ENUMCONTAINERS, nullptr, &cbMaxContainerName, CRYPT_FIRST)) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP_W(kUnit, "CryptGetProvParam", hResult, "FALSE == bRetCode");
        // A provider without containers reports no more items: nothing to search, not a fault.
        if (GetLastError() == ERROR_NO_MORE_ITEMS) hResult = S_OK;
        goto Exit;
    }
    pbContainerName = static_cast<BYTE*>(std::calloc(cbMaxContainerName + 1, 1));
    if (pbContainerName == nullptr) {
        hResult = HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY);
        FAILED_STEP_W(kUnit, "new ContainerName", hResult, "NULL == pbContainerName");
        goto Exit;
    }

    // The loop's first call uses CRYPT_FIRST again, which restarts the enumeration after the
    // sizing call; every later call uses CRYPT_NEXT.
    for (;; dwFlags = CRYPT_NEXT) {
        // The whole buffer is cleared so a shorter name does not keep the tail of the previous
        // one, and the length is reset because each call overwrites it.
        std::memset(pbContainerName, 0, cbMaxContainerName + 1);
        cbContainerName = cbMaxContainerName;
        if (!CryptGetProvParam(hProv, PP_ENUMCONTAINERS, pbContainerName, &cbContainerName,
                               dwFlags)) {
            // Any failure here ends the enumeration, not only the end of the list; the result is
            // set to S_OK after the loop either way.
            break;  // normally ERROR_NO_MORE_ITEMS
        }
        hResult = UTF8ToUTF16(reinterpret_cast<const char*>(pbContainerName), &pwszContainerName,
                              &dwChars);
        if (FAILED(hResult)) {
            FAILED_STEP_W(kUnit, "UTF8ToUTF16", hResult, "FAILED(hResult)");
            goto Exit;
        }
        for (DWORD dwKeySpec : kKeySpecs) {
            hResult = GetUnregisteredCertfromContainer(lpwszProviderName, pwszContainerName,
                                                       dwKeySpec, &pContext);
            if (hResult == S_OK && pContext != nullptr &&
                CheckUnregisteredCertficate(pContext->pCertContext, pFilter) == S_OK) {
                vtrSet.push_back(pContext);
                pContext = nullptr;
            } else {
                TRACE_INFO(
                    "FilterUnregisteredCertificatesfromSpecifiedCSP: container %s key "
                    "spec %u not taken (0x%08x)",
                    trace::Text(pwszContainerName).c_str(), dwKeySpec, ResultBits(hResult));
            }
            // After a record is taken, pContext is already null and this does nothing; otherwise
            // it releases a record that failed the filter.
            CertFreeUnregisteredCertContext(pContext);
            pContext = nullptr;
        }
        std::free(pwszContainerName);
        pwszContainerName = nullptr;
    }
    // Results from individual containers and key specs never reach the caller; only a setup
    // failure above is returned.
    hResult = S_OK;

Exit:
    CertFreeUnregisteredCertContext(pContext);
    std::free(pwszContainerName);
    std::free(pbContainerName);
    if (hProv != 0) CryptReleaseContext(hProv, 0);
    return hResult;
}

// With a null list, every installed provider is searched. If that list cannot be built, the
// caller's whole set is emptied and released, including records added before this call, and the
// error is returned. Each provider's own result is only traced, so S_OK follows the loop.
HRESULT FilterUnregisteredCertificatesfromCSP(LPCWSTR lpwszCSPList,
                                              const CERTIFICATE_FILTER* pFilter,
                                              UnregisteredCertificateSet& vtrSet) {
    TRACE_SCOPE();
    HRESULT hResult = S_OK;
    WCHAR* pwszAllCSPName = nullptr;
    std::vector<std::u16string> vtrProviders;

    if (lpwszCSPList == nullptr) {
        hResult = GetAllCSPName(&pwszAllCSPName);
        if (FAILED(hResult)) {
            FAILED_STEP_W(kUnit, "GetAllCSPName", hResult, "FAILED(hResult)");
            RemoveAllUnregisteredCertificates(vtrSet);
            goto Exit;
        }
        lpwszCSPList = pwszAllCSPName;
    }
    SplitStrings(lpwszCSPList, vtrProviders);
    for (const std::u16string& strProvider : vtrProviders) {
        // The platform's own providers keep no certificates in their containers for us.
        if (strProvider.find(u"Microsoft") != std::u16string::npos) {
            TRACE_INFO("FilterUnregisteredCertificatesfromCSP: skipped %s",
                       trace::Text(strProvider.c_str()).c_str());
            continue;
        }
        const HRESULT hProviderResult =
            FilterUnregisteredCertificatesfromSpecifiedCSP(strProvider.c_str(), pFilter, vtrSet);
        TRACE_INFO("FilterUnregisteredCertificatesfromCSP: %s gave 0x%08x",
                   trace::Text(strProvider.c_str()).c_str(), ResultBits(hProviderResult));
    }
    hResult = S_OK;

Exit:
    std::free(pwszAllCSPName);
    return hResult;
}
