// Certificate property queries over the platform's certificate contexts.
#include "certificates/CertificateInfo.h"

#include <cstdlib>
#include <cstring>

#include "base/LastError.h"
#include "common/Conversions.h"
#include "common/ResultCodes.h"
#include "common/Trace.h"

// Trace unit tag passed to every FAILED_STEP_W and OK_STEP_W call in this file, so failure and
// success lines from these readers share one label.
static constexpr char kUnit[] = "CertificateChainOperate";

namespace {

// Both encoding bits are passed together to every name-to-text and decode call below, so the
// certificate's names and extensions are read as X.509 ASN.1.
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
// Common name first, values unquoted even when they hold separators.
constexpr DWORD kNameFlags = CERT_NAME_STR_NO_QUOTING_FLAG | CERT_NAME_STR_REVERSE_FLAG;

// The name text of one of the certificate's names, in the two-call form.
HRESULT NameToString(const CERT_NAME_BLOB* pName, DWORD dwStrType, char16_t** ppwszName,
                     DWORD* pdwLength) {
    // Sizes the text with a first call that has no buffer, allocates, then fills it with a second
    // call. The buffer reaches the caller through *ppwszName only on success; on every failure
    // Exit frees it and *ppwszName is left untouched.
    HRESULT hResult = VELK_OK;
    char16_t* lpwszName = nullptr;
    DWORD dwCount = 0;

    // The count includes the terminator, so even an empty name gives 1; 0 can only mean the call
    // failed.
    dwCount = CertNameToStrW(kEncoding, pName, dwStrType | kNameFlags, nullptr, 0);
    if (0 == dwCount) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP_W(kUnit, "CertNameToStr", hResult, "0 == dwCount");
        goto Exit;
    }
    TRACE_INFO("CertNameToStr size: %u", dwCount);

    // One zeroed character more than the reported count, so the text stays terminated even if the
    // second call fills all dwCount characters.
    lpwszName = static_cast<char16_t*>(std::calloc(dwCount + 1, sizeof(char16_t)));
    if (NULL == lpwszName) {
        hResult = E_OUTOFMEMORY;
        FAILED_STEP_W(kUnit, "Dispatch memory failed.", hResult, "NULL == lpwszName");
        goto Exit;
    }
    // This call returns the characters written, terminator included, and that value becomes
    // *pdwLength; a subject "CN=A" gives 5.
    dwCount = CertNameToStrW(kEncoding, pName, dwStrType | kNameFlags, lpwszName, dwCount);
    if (0 == dwCount) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP_W(kUnit, "CertNameToStr", hResult, "0 == dwCount");
        goto Exit;
    }
    hResult = VELK_OK;
    OK_STEP_W(kUnit, "CertNameToStr");
    TRACE_INFO("Name: %s", trace::Text(lpwszName).c_str());

    *ppwszName = lpwszName;
    // Clearing the local pointer hands the buffer to the caller; without it the free at Exit would
    // release the text the caller now holds.
    lpwszName = nullptr;
    if (NULL != pdwLength) *pdwLength = dwCount;

Exit:
    std::free(lpwszName);
    return hResult;
}

// Finds and decodes one extension of the certificate into a new zeroed buffer (two calls).
HRESULT DecodeExtension(PCCERT_CONTEXT pCertContext, const char* pszOid, HRESULT hMissing,
                        BYTE** ppbDecoded) {
    // hMissing is the result for an absent extension, so each caller reports its own code
    // (VELK_E_NO_SUBJECT_KEY_ID, VELK_E_NO_KEY_USAGE) instead of a platform error.
    HRESULT hResult = VELK_OK;
    PCERT_EXTENSION pExtension = nullptr;
    BYTE* pbDecoded = nullptr;
    DWORD cbDecoded = 0;

    // Searches the certificate's own extension array by OID; an absent extension gives null, not
    // an error from the platform.
    pExtension = CertFindExtension(pszOid, pCertContext->pCertInfo->cExtension,
                                   pCertContext->pCertInfo->rgExtension);
    if (NULL == pExtension) {
        hResult = hMissing;
        FAILED_STEP_W(kUnit, "CertFindExtension", hResult, "NULL == pExtension");
        goto Exit;
    }
    OK_STEP_W(kUnit, "CertFindExtension");

    // With CRYPT_DECODE_NOCOPY_FLAG the decoded structure may point into the certificate's encoded
    // bytes instead of copying them, so the result is usable only while pCertContext lives;
    // callers copy what they keep.
    if (!CryptDecodeObjectEx(kEncoding, pszOid, pExtension->Value.pbData, pExtension->Value.cbData,
                             CRYPT_DECODE_NOCOPY_FLAG, nullptr, nullptr, &cbDecoded)) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP_W(kUnit, "CryptDecodeObjectEx", hResult, "FALSE == bRetCode");
        goto Exit;
    }
    // cbDecoded from the sizing call decides the buffer; the second call receives it as the room
    // available.
    pbDecoded = static_cast<BYTE*>(std::calloc(cbDecoded + 1, 1));
    if (NULL == pbDecoded) {
        hResult = E_OUTOFMEMORY;
        FAILED_STEP_W(kUnit, "Dispatch memory failed.", hResult, "NULL == pbDecoded");
        goto Exit;
    }
    if (!CryptDecodeObjectEx(kEncoding, pszOid, pExtension->Value.pbData, pExtension->Value.cbData,
                             CRYPT_DECODE_NOCOPY_FLAG, nullptr, pbDecoded, &cbDecoded)) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP_W(kUnit, "CryptDecodeObjectEx", hResult, "FALSE == bRetCode");
        goto Exit;
    }
    OK_STEP_W(kUnit, "CryptDecodeObjectEx");
    *ppbDecoded = pbDecoded;
    pbDecoded = nullptr;

Exit:
    std::free(pbDecoded);
    return hResult;
}

// Provider name (PP_NAME) or container name (PP_CONTAINER) of the certificate's private key.
HRESULT GetCertKeyProviderParam(PCCERT_CONTEXT pCertContext, DWORD dwParam, char16_t** ppwszName,
                                DWORD* pdwLength) {
    // Both tables are indexed by the KeyParamStep value (kAcquireKey 0, kReadParam 1, kConvertText
    // 2), so their entries must stay in the enum's order.
    static constexpr const char* kFailedSteps[] = {
        "CryptAcquireCertificatePrivateKey FAILED.",
        "GetProviderInfo FAILED.",
        "UTF8ToUTF16 FAILED.",
    };
    static constexpr const char* kReasons[] = {"FALSE == bRetCode", "FAILED(hResult)",
                                               "FAILED(hResult)"};
    // All three outputs are required here, although ReadCertKeyProviderParam itself accepts a null
    // length; this is why kinds 5 and 10 require pdwLength.
    if (NULL == pCertContext || NULL == ppwszName || NULL == pdwLength) {
        FAILED_STEP_W(kUnit, "Check parameters", E_INVALIDARG, "NULL == pCertContext");
        return E_INVALIDARG;
    }
    // Preset only so the variable has a value; ReadCertKeyProviderParam sets it on each failing
    // path before it is used.
    KeyParamStep eFailed = KeyParamStep::kAcquireKey;
    const HRESULT hResult = ReadCertKeyProviderParam(pCertContext, dwParam, LastErrorRule::kPlain,
                                                     ppwszName, pdwLength, &eFailed);
    if (FAILED(hResult)) {
        const auto nStep = static_cast<size_t>(eFailed);
        FAILED_STEP_W(kUnit, kFailedSteps[nStep], hResult, kReasons[nStep]);
        return hResult;
    }
    OK_STEP_W(kUnit, "UTF8ToUTF16");
    return hResult;
}

// Shared by both validity readers. The length is always reported as sizeof(SYSTEMTIME); a null
// pstTime only reports it. FileTimeToSystemTime does no zone conversion, so the time stays in UTC
// as stored in the certificate.
HRESULT GetValidityBound(const FILETIME& ftTime, SYSTEMTIME* pstTime, DWORD* pdwLength) {
    if (NULL != pdwLength) *pdwLength = sizeof(SYSTEMTIME);
    if (NULL != pstTime) FileTimeToSystemTime(&ftTime, pstTime);
    return VELK_OK;
}

}  // namespace

// dwStrType picks the form, e.g. CERT_X500_NAME_STR or CERT_SIMPLE_NAME_STR from the dispatcher;
// NameToString adds the unquoted, reversed-order flags.
HRESULT GetCertSubject(PCCERT_CONTEXT pCertContext, char16_t** ppwszSubject, DWORD* pdwLength,
                       DWORD dwStrType) {
    TRACE_SCOPE();
    if (NULL == pCertContext || NULL == ppwszSubject) return E_INVALIDARG;
    return NameToString(&pCertContext->pCertInfo->Subject, dwStrType, ppwszSubject, pdwLength);
}

// The issuer is always given in X.500 form, whatever form the subject was asked in.
HRESULT GetCertIssuer(PCCERT_CONTEXT pCertContext, char16_t** ppwszIssuer, DWORD* pdwLength) {
    TRACE_SCOPE();
    if (NULL == pCertContext || NULL == ppwszIssuer) return E_INVALIDARG;
    return NameToString(&pCertContext->pCertInfo->Issuer, CERT_X500_NAME_STR, ppwszIssuer,
                        pdwLength);
}

// Unlike the other string readers, ppwszCN is optional: with a null pointer only the length is
// reported and the buffer is freed at Exit.
HRESULT GetCertCN(PCCERT_CONTEXT pCertContext, char16_t** ppwszCN, DWORD* pdwLength) {
    TRACE_SCOPE();
    HRESULT hResult = VELK_OK;
    char16_t* lpwszCN = nullptr;
    DWORD dwCount = 0;

    if (NULL == pCertContext) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "Check parameters", hResult, "NULL == pCertContext");
        goto Exit;
    }
    // The simple display type lets the platform choose the common name or, without one, another
    // name attribute. When nothing is found the call returns 1 (an empty string), so 0 means
    // failure.
    dwCount =
        CertGetNameStringW(pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    if (0 == dwCount) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP_W(kUnit, "CertGetNameString", hResult, "0 == dwCount");
        goto Exit;
    }
    lpwszCN = static_cast<char16_t*>(std::calloc(dwCount + 1, sizeof(char16_t)));
    if (NULL == lpwszCN) {
        hResult = E_OUTOFMEMORY;
        FAILED_STEP_W(kUnit, "New memory failed.", hResult, "NULL == lpwszCN");
        goto Exit;
    }
    dwCount = CertGetNameStringW(pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, lpwszCN,
                                 dwCount);
    if (0 == dwCount) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP_W(kUnit, "CertGetNameString", hResult, "0 == dwCount");
        goto Exit;
    }
    hResult = VELK_OK;
    OK_STEP_W(kUnit, "CertGetNameString");
    TRACE_INFO("CN: %s", trace::Text(lpwszCN).c_str());
    if (NULL != pdwLength) *pdwLength = dwCount;
    if (NULL != ppwszCN) {
        *ppwszCN = lpwszCN;
        lpwszCN = nullptr;
    }

Exit:
    std::free(lpwszCN);
    return hResult;
}

// The copy keeps the platform's byte order, so a serial 01 02 comes back as {0x02, 0x01}. An empty
// serial still gets a one-byte zeroed buffer and a length of 0.
HRESULT GetCertSerialNumber(PCCERT_CONTEXT pCertContext, BYTE** ppbSerialNumber, DWORD* pdwLength) {
    TRACE_SCOPE();
    HRESULT hResult = VELK_OK;
    BYTE* pbSerial = nullptr;
    DWORD cbSerial = 0;

    if (NULL == pCertContext || NULL == ppbSerialNumber) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "Check parameters", hResult, "NULL == pCertContext");
        goto Exit;
    }
    cbSerial = pCertContext->pCertInfo->SerialNumber.cbData;
    pbSerial = static_cast<BYTE*>(std::calloc(cbSerial + 1, 1));
    if (NULL == pbSerial) {
        hResult = E_OUTOFMEMORY;
        FAILED_STEP_W(kUnit, "Dispatch memory failed.", hResult, "NULL == pbSerial");
        goto Exit;
    }
    // Unchanged: least significant byte first, as the platform keeps integers.
    if (0 != cbSerial)
        std::memcpy(pbSerial, pCertContext->pCertInfo->SerialNumber.pbData, cbSerial);
    TRACE_INFO("Serial number length: %u", cbSerial);
    *ppbSerialNumber = pbSerial;
    pbSerial = nullptr;
    if (NULL != pdwLength) *pdwLength = cbSerial;

Exit:
    std::free(pbSerial);
    return hResult;
}

// With a null ppbKeyID the call only tests whether the extension exists. Otherwise it decodes the
// extension and copies the identifier bytes into a buffer the caller frees.
HRESULT GetCertSubjectKeyID(PCCERT_CONTEXT pCertContext, BYTE** ppbKeyID, DWORD* pdwLength) {
    TRACE_SCOPE();
    HRESULT hResult = VELK_OK;
    PCERT_EXTENSION pExtension = nullptr;
    BYTE* pbDecoded = nullptr;
    BYTE* pbKeyID = nullptr;
    const CRYPT_DATA_BLOB* pBlob = nullptr;

    if (NULL == pCertContext) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "Check parameters", hResult, "NULL == pCertContext");
        goto Exit;
    }
    if (NULL == ppbKeyID) {
        // Only asked whether the extension is there.
        pExtension =
            CertFindExtension(szOID_SUBJECT_KEY_IDENTIFIER, pCertContext->pCertInfo->cExtension,
                              pCertContext->pCertInfo->rgExtension);
        if (NULL == pExtension) {
            hResult = VELK_E_NO_SUBJECT_KEY_ID;
            FAILED_STEP_W(kUnit, "CertFindExtension", hResult, "NULL == pExtension");
        }
        goto Exit;
    }
    // The decoded buffer starts with a CRYPT_DATA_BLOB whose pbData may point into the certificate
    // (no-copy decode), so the bytes are copied out before pbDecoded is freed at Exit.
    hResult = DecodeExtension(pCertContext, szOID_SUBJECT_KEY_IDENTIFIER, VELK_E_NO_SUBJECT_KEY_ID,
                              &pbDecoded);
    if (FAILED(hResult)) goto Exit;
    pBlob = reinterpret_cast<const CRYPT_DATA_BLOB*>(pbDecoded);
    pbKeyID = static_cast<BYTE*>(std::calloc(pBlob->cbData + 1, 1));
    if (NULL == pbKeyID) {
        hResult = E_OUTOFMEMORY;
        FAILED_STEP_W(kUnit, "Dispatch memory failed.", hResult, "NULL == pbKeyID");
        goto Exit;
    }
    if (0 != pBlob->cbData) std::memcpy(pbKeyID, pBlob->pbData, pBlob->cbData);
    TRACE_INFO("Subject key identifier length: %u", pBlob->cbData);
    if (NULL != pdwLength) *pdwLength = pBlob->cbData;
    *ppbKeyID = pbKeyID;
    pbKeyID = nullptr;

Exit:
    std::free(pbKeyID);
    std::free(pbDecoded);
    return hResult;
}

// A missing extension fails with VELK_E_NO_KEY_USAGE rather than giving 0, so callers can tell "no
// extension" from "no bits set". For example, a first byte of 0xA0 gives digitalSignature plus
// keyEncipherment.
HRESULT GetCertKeyUsage(PCCERT_CONTEXT pCertContext, DWORD* pdwKeyUsage, DWORD* pdwLength) {
    TRACE_SCOPE();
    HRESULT hResult = VELK_OK;
    BYTE* pbDecoded = nullptr;
    const CRYPT_BIT_BLOB* pBits = nullptr;

    if (NULL == pCertContext || NULL == pdwKeyUsage) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "Check parameters", hResult, "NULL == pCertContext");
        goto Exit;
    }
    hResult = DecodeExtension(pCertContext, szOID_KEY_USAGE, VELK_E_NO_KEY_USAGE, &pbDecoded);
    if (FAILED(hResult)) goto Exit;
    pBits = reinterpret_cast<const CRYPT_BIT_BLOB*>(pbDecoded);
    // The first byte holds digitalSignature to encipherOnly; decipherOnly (the second byte) is
    // not reported. A bit string without bytes asserts no usage at all.
    *pdwKeyUsage = 0 != pBits->cbData ? pBits->pbData[0] : 0;
    TRACE_INFO("Key usage: 0x%02x", *pdwKeyUsage);
    // The length is the size of the DWORD written, not the length of the encoded bit string.
    if (NULL != pdwLength) *pdwLength = sizeof(DWORD);

Exit:
    std::free(pbDecoded);
    return hResult;
}

// PP_NAME: the provider that holds the certificate's private key.
HRESULT GetCertProviderName(PCCERT_CONTEXT pCertContext, char16_t** ppwszName, DWORD* pdwLength) {
    TRACE_SCOPE();
    return GetCertKeyProviderParam(pCertContext, PP_NAME, ppwszName, pdwLength);
}

// PP_CONTAINER: the key container name within that provider.
HRESULT GetCertContainerName(PCCERT_CONTEXT pCertContext, char16_t** ppwszName, DWORD* pdwLength) {
    TRACE_SCOPE();
    return GetCertKeyProviderParam(pCertContext, PP_CONTAINER, ppwszName, pdwLength);
}

// NotAfter, the last moment of validity.
HRESULT GetCertToDate(PCCERT_CONTEXT pCertContext, SYSTEMTIME* pstTime, DWORD* pdwLength) {
    TRACE_SCOPE();
    if (NULL == pCertContext) return E_INVALIDARG;
    return GetValidityBound(pCertContext->pCertInfo->NotAfter, pstTime, pdwLength);
}

// NotBefore, the first moment of validity.
HRESULT GetCertFromDate(PCCERT_CONTEXT pCertContext, SYSTEMTIME* pstTime, DWORD* pdwLength) {
    TRACE_SCOPE();
    if (NULL == pCertContext) return E_INVALIDARG;
    return GetValidityBound(pCertContext->pCertInfo->NotBefore, pstTime, pdwLength);
}

// Acquires the certificate's private key handle, reads the parameter as bytes, and converts them
// to UTF-16. The provider handle and the byte buffer are released at Exit on every path; the text
// buffer survives only on success.
HRESULT ReadCertKeyProviderParam(PCCERT_CONTEXT pCertContext, DWORD dwParam, LastErrorRule eRule,
                                 char16_t** ppwszText, DWORD* pdwLength,
                                 KeyParamStep* peFailedStep) {
    HRESULT hResult = VELK_OK;
    HCRYPTPROV hProv = 0;
    DWORD dwKeySpec = 0;
    BYTE* pbValue = nullptr;
    DWORD cbValue = 0;
    char16_t* lpwszText = nullptr;
    uint32_t dwCharCount = 0;

    if (!CryptAcquireCertificatePrivateKey(pCertContext, 0, nullptr, &hProv, &dwKeySpec, nullptr)) {
        hResult = LastErrorAsResult(eRule);
        *peFailedStep = KeyParamStep::kAcquireKey;
        goto Exit;
    }
    // pbValue is freed at Exit after success and failure alike, which matches GetProviderInfo's
    // rule that a non-null buffer belongs to the caller even when the call failed.
    hResult = GetProviderInfo(hProv, dwParam, &pbValue, &cbValue);
    if (FAILED(hResult)) {
        *peFailedStep = KeyParamStep::kReadParam;
        goto Exit;
    }
    // The parameter bytes are read as NUL-terminated UTF-8; the spare zeroed byte GetProviderInfo
    // allocates guarantees that terminator.
    hResult = UTF8ToUTF16(reinterpret_cast<const char*>(pbValue), &lpwszText, &dwCharCount);
    if (FAILED(hResult)) {
        *peFailedStep = KeyParamStep::kConvertText;
        goto Exit;
    }
    *ppwszText = lpwszText;
    lpwszText = nullptr;
    if (pdwLength != nullptr) *pdwLength = dwCharCount;

Exit:
    std::free(pbValue);
    std::free(lpwszText);
    if (0 != hProv) CryptReleaseContext(hProv, 0);
    return hResult;
}

// Uses the two-call form: size, allocate, read. A reported size of 0 returns E_FAIL with no trace
// line. The buffer is stored in *ppbData before the second read, so if that read fails the caller
// still holds it and must free it.
HRESULT GetProviderInfo(HCRYPTPROV hProv, DWORD dwParam, BYTE** ppbData, DWORD* pdwLength) {
    TRACE_SCOPE();
    HRESULT hResult = VELK_OK;
    DWORD cbData = 0;

    if (NULL == ppbData) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "Check parameters", hResult, "NULL == ppbData");
        goto Exit;
    }
    if (!CryptGetProvParam(hProv, dwParam, nullptr, &cbData, 0)) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP_W(kUnit, "CryptGetProvParam", hResult, "FALSE == bRetCode");
        goto Exit;
    }
    TRACE_INFO("Provider parameter %u size: %u", dwParam, cbData);
    if (0 == cbData) {
        hResult = E_FAIL;
        goto Exit;
    }
    *ppbData = static_cast<BYTE*>(std::calloc(cbData + 1, 1));
    if (NULL == *ppbData) {
        hResult = E_OUTOFMEMORY;
        FAILED_STEP_W(kUnit, "New Memory", hResult, "NULL == *ppbData");
        goto Exit;
    }
    if (!CryptGetProvParam(hProv, dwParam, *ppbData, &cbData, 0)) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP_W(kUnit, "CryptGetProvParam", hResult, "FALSE == bRetCode");
        goto Exit;
    }
    OK_STEP_W(kUnit, "CryptGetProvParam");
    if (NULL != pdwLength) *pdwLength = cbData;

Exit:
    return hResult;
}

// Picks the reader by kind and casts pvData to what that reader expects. SUBJECT_DN and
// SUBJECT_SIMPLE differ only in the string type. Any other number, including 0 or 12, returns
// VELK_E_QUERY_TYPE_NOT_SUPPORTED without touching pvData.
HRESULT QueryCertContextInfo(PCCERT_CONTEXT pCertContext, int nInfoType, void* pvData,
                             DWORD* pdwLength) {
    TRACE_SCOPE();
    switch (nInfoType) {
        case CERTINFO_SUBJECT_DN:
            return GetCertSubject(pCertContext, static_cast<char16_t**>(pvData), pdwLength,
                                  CERT_X500_NAME_STR);
        case CERTINFO_SUBJECT_SIMPLE:
            return GetCertSubject(pCertContext, static_cast<char16_t**>(pvData), pdwLength,
                                  CERT_SIMPLE_NAME_STR);
        case CERTINFO_ISSUER_DN:
            return GetCertIssuer(pCertContext, static_cast<char16_t**>(pvData), pdwLength);
        case CERTINFO_SERIAL_NUMBER:
            return GetCertSerialNumber(pCertContext, static_cast<BYTE**>(pvData), pdwLength);
        case CERTINFO_PROVIDER_NAME:
            return GetCertProviderName(pCertContext, static_cast<char16_t**>(pvData), pdwLength);
        case CERTINFO_NOT_AFTER:
            return GetCertToDate(pCertContext, static_cast<SYSTEMTIME*>(pvData), pdwLength);
        case CERTINFO_NOT_BEFORE:
            return GetCertFromDate(pCertContext, static_cast<SYSTEMTIME*>(pvData), pdwLength);
        case CERTINFO_SUBJECT_KEY_ID:
            return GetCertSubjectKeyID(pCertContext, static_cast<BYTE**>(pvData), pdwLength);
        case CERTINFO_KEY_USAGE:
            return GetCertKeyUsage(pCertContext, static_cast<DWORD*>(pvData), pdwLength);
        case CERTINFO_CONTAINER_NAME:
            return GetCertContainerName(pCertContext, static_cast<char16_t**>(pvData), pdwLength);
        case CERTINFO_CN:
            return GetCertCN(pCertContext, static_cast<char16_t**>(pvData), pdwLength);
        default:
            return VELK_E_QUERY_TYPE_NOT_SUPPORTED;
    }
}
