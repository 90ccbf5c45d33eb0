/*
 * Answers GetSignCertInfo by returning one property of the chosen signing certificate as text. The
 * requested name is looked up in kPropertyKinds without regard to letter case. The matching reader
 * gets a ChosenCertificate saying which certificate to read and where its key lives. Each reader
 * returns its text in a buffer freed with free(); on failure it fills a FailedStep that the method
 * writes to its failure line. The caller always receives a BSTR when it passed an out pointer: the
 * property, or an empty text after a failure.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "agent/CryptoAgent.h"
#include "base/LastError.h"
#include "certificates/CertificateFilters.h"
#include "certificates/CertificateInfo.h"
#include "certificates/UnregisteredCertificates.h"
#include "common/Conversions.h"
#include "common/Oids.h"
#include "common/Trace.h"

static constexpr char kUnit[] = "CryptoAgent";

namespace {

// Room for the formatted time; GetValidity sizes its buffer with the same constant.
constexpr size_t kTimeTextMax = 128;

// "%Y-%m-%d %H:%M:%S" of a local wall-clock time. The local fields are
// formatted as they are: turning them back into a calendar time first could
// move the repeated hour at the end of daylight saving by one hour. A year
// before 1900 is shown as the calendar time 0.
void FormatLocalTime(const SYSTEMTIME& stLocal, char16_t* pwszText, size_t cchText) {
    struct tm stTm = {};
    char szText[kTimeTextMax] = {};
    if (stLocal.wYear < 1900) {
        const time_t tZero = 0;
        // If converting time 0 fails, the output buffer is left untouched.
        if (localtime_r(&tZero, &stTm) == nullptr) return;
    } else {
        // The fields are shifted into struct tm's ranges, and the print adds the offsets back; for
        // example, wMonth 12 becomes tm_mon 11 and prints as 12.
        stTm.tm_year = stLocal.wYear - 1900;
        stTm.tm_mon = stLocal.wMonth - 1;
        stTm.tm_mday = stLocal.wDay;
        stTm.tm_hour = stLocal.wHour;
        stTm.tm_min = stLocal.wMinute;
        stTm.tm_sec = stLocal.wSecond;
    }
    // Four-digit years, also before 1000, as the Windows runtime's %Y writes
    // them.
    const int n =
        std::snprintf(szText, sizeof szText, "%04d-%02d-%02d %02d:%02d:%02d", stTm.tm_year + 1900,
                      stTm.tm_mon + 1, stTm.tm_mday, stTm.tm_hour, stTm.tm_min, stTm.tm_sec);
    // A failed or too long print leaves pwszText unchanged. GetValidity's zero-filled buffer then
    // yields an empty text.
    if (n <= 0 || static_cast<size_t>(n) >= cchText) return;
    // i runs up to n inclusive, so the terminating zero is copied too. The printed text is only
    // digits and separators, so widening byte by byte is exact.
    for (int i = 0; i <= n; ++i) pwszText[i] = static_cast<char16_t>(szText[i]);
}

// The certificate a property is read from, and where its key lives.
struct ChosenCertificate {
    PCCERT_CONTEXT pCertContext;                     // the chosen certificate
    PCCERT_CONTEXT pStoreCertContext;                // the personal-store choice, if that is it
    const UNREGISTERED_CERT_CONTEXT* pUnregistered;  // the provider container's, if that is it
};

// Where a property's reading failed: the step and reason of the operation's failure line.
struct FailedStep {
    const char* pszStep;
    const char* pszReason;
};

// Records where the failure happened and passes the result through, so readers can return
// Fail(...) directly.
HRESULT Fail(HRESULT hResult, const char* pszStep, const char* pszReason, FailedStep* pFailed) {
    *pFailed = {pszStep, pszReason};
    return hResult;
}

// A NULL copy is taken to mean out of memory.
HRESULT NewCopy(const char16_t* pwszText, WCHAR** ppwszText, FailedStep* pFailed) {
    *ppwszText = CopyText(pwszText);
    return *ppwszText == nullptr ? Fail(E_OUTOFMEMORY, "New buffer", "!lpwCertInfo", pFailed)
                                 : S_OK;
}

// A text-valued kind of QueryCertContextInfo.
template <int kKind, const char* kStep>
HRESULT QueryText(const ChosenCertificate& chosen, WCHAR** ppwszText, FailedStep* pFailed) {
    DWORD dwLength = 0;
    // The step name is a template argument, so the SubjectDN and IssuerDN entries share this code
    // but report different steps. The returned length is not used.
    const HRESULT hResult = QueryCertContextInfo(chosen.pCertContext, kKind, ppwszText, &dwLength);
    return FAILED(hResult) ? Fail(hResult, kStep, "FAILED(hResult)", pFailed) : hResult;
}
// These step names are namespace-scope arrays because a const char* template argument must point
// to an object with static storage duration.
constexpr char kKernelQueryStep[] = "QueryCertContextInfo (Kernel).";
constexpr char kQueryStep[] = "QueryCertContextInfo";

// The simple display name; unlike the reader, an empty name is refused.
HRESULT GetCommonName(const ChosenCertificate& chosen, WCHAR** ppwszText, FailedStep* pFailed) {
    DWORD dwCertInfoLen = 0;
    const HRESULT hResult =
        QueryCertContextInfo(chosen.pCertContext, CERTINFO_CN, ppwszText, &dwCertInfoLen);
    // Out of memory keeps its own code. Any other failure, and any length of 0 or 1, is reported
    // as VELK_E_QUERY_TYPE_NOT_SUPPORTED.
    if (hResult == E_OUTOFMEMORY) return Fail(hResult, "New buffer", "!lpwCertInfo", pFailed);
    if (FAILED(hResult) || dwCertInfoLen <= 1)
        return Fail(VELK_E_QUERY_TYPE_NOT_SUPPORTED, "CertGetNameString(1)", "dwCertInfoLen <= 1",
                    pFailed);
    return S_OK;
}

HRESULT GetSerialNumber(const ChosenCertificate& chosen, WCHAR** ppwszText, FailedStep* pFailed) {
    BYTE* pbSerialNumber = nullptr;
    DWORD dwSerialNumberLen = 0;
    // The serial comes back as raw bytes and is turned into text. The byte buffer is freed on both
    // paths.
    HRESULT hResult = QueryCertContextInfo(chosen.pCertContext, CERTINFO_SERIAL_NUMBER,
                                           &pbSerialNumber, &dwSerialNumberLen);
    if (FAILED(hResult)) {
        hResult = Fail(hResult, kKernelQueryStep, "FAILED(hResult)", pFailed);
    } else {
        hResult = ConvertBinaryDataToString(ppwszText, dwSerialNumberLen, pbSerialNumber, 1);
        if (FAILED(hResult))
            hResult = Fail(hResult, "ConvertBinaryDataToString", "FAILED(hResult)", pFailed);
    }
    std::free(pbSerialNumber);
    return hResult;
}

// The provider container's name, or the provider of the personal-store certificate's key.
HRESULT GetProviderName(const ChosenCertificate& chosen, WCHAR** ppwszText, FailedStep* pFailed) {
    static constexpr FailedStep kKeySteps[] = {
        {"CryptAcquireCertificatePrivateKey", "FALSE == bRetCode"},
        {"GetProviderInfo", "FAILED(hResult)"},
        {"UTF8ToUTF16 (Kernel)", "FAILED(hResult)"},
    };
    // A container certificate names its provider directly; only a personal-store certificate needs
    // its key acquired.
    if (chosen.pUnregistered != nullptr)
        return NewCopy(chosen.pUnregistered->wszProviderName, ppwszText, pFailed);
    // eFailed tells which key step failed and is cast to an index into kKeySteps, so the enum's
    // order must match the table's order.
    KeyParamStep eFailed = KeyParamStep::kAcquireKey;
    const HRESULT hResult =
        ReadCertKeyProviderParam(chosen.pStoreCertContext, PP_NAME, LastErrorRule::kKeepCustomerBit,
                                 ppwszText, nullptr, &eFailed);
    if (FAILED(hResult)) *pFailed = kKeySteps[static_cast<size_t>(eFailed)];
    return hResult;
}

HRESULT GetCertType(const ChosenCertificate& chosen, WCHAR** ppwszText, FailedStep* pFailed) {
    // The SM2 family is asked first.
    if (CheckCertSignatureAlg(oid::kSm2Family, chosen.pCertContext) == S_OK)
        return NewCopy(u"SM2", ppwszText, pFailed);
    if (CheckCertSignatureAlg(oid::kRsaFamily, chosen.pCertContext) == S_OK)
        return NewCopy(u"RSA", ppwszText, pFailed);
    // A certificate that is in neither family is refused with VELK_E_INVALID_KEY_ALG.
    return Fail(VELK_E_INVALID_KEY_ALG, "Check certificate signature algorithm", "TRUE", pFailed);
}

// A validity bound in local time.
template <int kKind>
HRESULT GetValidity(const ChosenCertificate& chosen, WCHAR** ppwszText, FailedStep* pFailed) {
    SYSTEMTIME stUtc = {};
    SYSTEMTIME stLocal = {};
    DWORD dwTimeLength = 0;
    char16_t wszTime[kTimeTextMax] = {};
    // The bound arrives as a UTC SYSTEMTIME. The nullptr time-zone argument below moves it into
    // the current time zone before formatting.
    HRESULT hResult = QueryCertContextInfo(chosen.pCertContext, kKind, &stUtc, &dwTimeLength);
    if (FAILED(hResult)) return Fail(hResult, kQueryStep, "FAILED(hResult)", pFailed);
    if (0 == SystemTimeToTzSpecificLocalTime(nullptr, &stUtc, &stLocal))
        return Fail(LastErrorAsResult(), "SystemTimeToTzSpecificLocalTime", "0 == bRetCode",
                    pFailed);
    // If formatting fails, wszTime stays all zeros and an empty text is returned with S_OK.
    FormatLocalTime(stLocal, wszTime, kTimeTextMax);
    return NewCopy(wszTime, ppwszText, pFailed);
}

HRESULT GetContent(const ChosenCertificate& chosen, WCHAR** ppwszText, FailedStep* pFailed) {
    char* pszBase64 = nullptr;
    uint32_t dwBase64Length = 0;
    uint32_t dwChars = 0;
    // The whole encoded certificate is Base64-encoded with kBase64NoCrLf, then widened from UTF-8
    // into the out text.
    HRESULT hResult = Base64EncodeEx(kBase64NoCrLf, &pszBase64, chosen.pCertContext->pbCertEncoded,
                                     chosen.pCertContext->cbCertEncoded, &dwBase64Length);
    if (FAILED(hResult) || pszBase64 == nullptr) {
        // A success that produces no output is still a failure, reported as E_OUTOFMEMORY.
        if (SUCCEEDED(hResult)) hResult = E_OUTOFMEMORY;
        hResult = Fail(hResult, "Base64EncodeEx", "FAILED(hResult)", pFailed);
    } else {
        hResult = UTF8ToUTF16(pszBase64, ppwszText, &dwChars);
        if (FAILED(hResult)) hResult = Fail(hResult, "UTF8ToUTF16", "FAILED(hResult)", pFailed);
    }
    std::free(pszBase64);
    return hResult;
}

// The information types a page may ask for, compared without regard to letter case.
struct PropertyKind {
    const char16_t* pwszName;
    HRESULT (*pfnGet)(const ChosenCertificate&, WCHAR**, FailedStep*);
};
// Adding a property means adding a row here. A name absent from the table is answered with
// E_INVALIDARG and the default FailedStep.
constexpr PropertyKind kPropertyKinds[] = {
    {u"SubjectDN", QueryText<CERTINFO_SUBJECT_DN, kKernelQueryStep>},
    {u"SubjectCN", GetCommonName},
    {u"SerialNumber", GetSerialNumber},
    {u"CSPName", GetProviderName},
    {u"CertType", GetCertType},
    {u"IssuerDN", QueryText<CERTINFO_ISSUER_DN, kQueryStep>},
    {u"ValidFrom", GetValidity<CERTINFO_NOT_BEFORE>},
    {u"ValidTo", GetValidity<CERTINFO_NOT_AFTER>},
    {u"CertContent", GetContent},
};

}  // namespace

HRESULT CCryptoAgent::GetSignCertInfo(const char16_t* bstrInfoType, BSTR* pbstrInfoContent) {
    TRACE_SCOPE();
    HRESULT hResult = S_OK;
    PCCERT_CONTEXT pCertContext = nullptr;
    WCHAR* lpwCertInfo = nullptr;
    const PropertyKind* pKind = nullptr;
    // This default is what the failure line shows when the name matches no entry, because no
    // reader runs then.
    FailedStep stFailed = {"check parameter.", "TRUE"};

    // Without an out pointer nothing can be returned, so the method leaves without writing a
    // failure line.
    if (pbstrInfoContent == nullptr) {
        hResult = E_INVALIDARG;
        goto Exit;
    }
    *pbstrInfoContent = nullptr;

    if (NULL == bstrInfoType || 0 == WcsLen(bstrInfoType)) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "Check parameter(bstrInfoType)", hResult,
                      "(NULL == bstrInfoType || 0 == wcslen(bstrInfoType))");
        goto Exit;
    }
    OK_STEP_W(kUnit, "Check parameter(bstrInfoType)");
    // Either slot is enough: SelectCertificate fills m_pCertContext for an RSA choice and
    // m_pUnregisteredSignCertContext for an SM2 one.
    if (NULL == m_pCertContext && NULL == m_pUnregisteredSignCertContext) {
        hResult = VELK_E_CERT_NOT_READY;
        FAILED_STEP_W(kUnit, "Check certificate is ready?", hResult,
                      "NULL == m_pCertContext && NULL == m_pUnregisteredSignCertContext");
        goto Exit;
    }
    OK_STEP_W(kUnit, "Check certificate is ready?");

    TRACE_INFO("CCryptoAgent::GetSignCertInfo: %s", trace::Text(bstrInfoType).c_str());
    // The container's certificate is read only when the SM2 flag and its slot agree; otherwise the
    // store certificate is read.
    pCertContext = (m_bSM2Certificate == 1 && m_pUnregisteredSignCertContext != nullptr)
                       ? m_pUnregisteredSignCertContext->pCertContext
                       : m_pCertContext;
    if (pCertContext == nullptr) {
        // The flag and the slots disagree: nothing trustworthy to describe.
        hResult = VELK_E_CERT_NOT_READY;
        FAILED_STEP_W(kUnit, "Check certificate is ready?", hResult, "NULL == pCertContext");
        goto Exit;
    }

    for (const PropertyKind& kind : kPropertyKinds) {
        if (WcsICmp(bstrInfoType, kind.pwszName) == 0) {
            pKind = &kind;
            break;
        }
    }
    // The agent's pointers are passed as they are. For an SM2 choice pStoreCertContext is null,
    // and for an RSA choice pUnregistered is null.
    hResult = pKind == nullptr
                  ? E_INVALIDARG
                  : pKind->pfnGet({pCertContext, m_pCertContext, m_pUnregisteredSignCertContext},
                                  &lpwCertInfo, &stFailed);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, stFailed.pszStep, hResult, stFailed.pszReason);
        goto Exit;
    }
    // A reader's success code is turned into plain S_OK for the caller.
    hResult = S_OK;

Exit:
    // Only a still-empty out value is filled. An empty text is returned when the reader failed or
    // gave no text.
    if (pbstrInfoContent != nullptr && *pbstrInfoContent == nullptr)
        *pbstrInfoContent =
            SysAllocString(SUCCEEDED(hResult) && lpwCertInfo != nullptr ? lpwCertInfo : u"");
    // The reader's buffer is freed on every path once it has been copied into the BSTR.
    std::free(lpwCertInfo);
    m_hLastResult = hResult;
    return hResult;
}
