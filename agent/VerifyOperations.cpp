/*
 * Finds out what a Base64 PKCS#7 text holds and runs the agent's attached and detached signature
 * checks on it. GetPKCS7Type decodes the text, parses the DER and matches the first element's
 * value bytes against kPKCS7Types. VerifyPKCS7Signature converts the signature to UTF-8 and asks
 * GetPKCS7Type for the type. It pairs that type with the caller's algorithm name to choose the SM2
 * or RSA verifier, then turns the signer certificate's validity into text. The two CCryptoAgent
 * methods check their parameters, call it, write the out text and record the result in
 * m_hLastResult.
 */
#include "agent/VerifyOperations.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "agent/CryptoAgent.h"
#include "common/Conversions.h"
#include "common/Oids.h"
#include "common/OpenSslPtr.h"
#include "common/Trace.h"
#include "verification/ASN1EngineEx.h"
#include "verification/CertificateOperations.h"
#include "verification/DataSigning.h"
#include "verification/RSADataSigning.h"
#include "verification/VerifyCommon.h"

static constexpr char kUnit[] = "CryptoAgent";

namespace {

// One row per content type: a traced name, the DER value bytes with their length, and the type
// number handed back.
struct PKCS7TypeEntry {
    const char* pszName;
    const uint8_t* pbyOid;
    // Compared with the parsed element's value length before any bytes are compared, so a longer
    // value that begins with these bytes never matches.
    uint32_t dwOidSize;
    int nType;
};

// contentType identifiers as DER content bytes; the comparison is exact in length.
constexpr PKCS7TypeEntry kPKCS7Types[] = {
    {"RSA_SIGNED_DATA", oid::kDerPkcs7SignedData, sizeof oid::kDerPkcs7SignedData, RSA_SIGNED_DATA},
    {"SM2_SIGNED_DATA", oid::kDerSm2SignedData, sizeof oid::kDerSm2SignedData, SM2_SIGNED_DATA},
    {"RSA_ENVELOPED_DATA", oid::kDerPkcs7EnvelopedData, sizeof oid::kDerPkcs7EnvelopedData,
     RSA_ENVELOPED_DATA},
    {"SM2_ENVELOPED_DATA", oid::kDerSm2EnvelopedData, sizeof oid::kDerSm2EnvelopedData,
     SM2_ENVELOPED_DATA},
};

// The verifiers' plain values as result codes: -1 means the signature did not verify; other
// values follow the last-error rule (87 becomes E_INVALIDARG, 0xA007xxxx codes stay).
HRESULT VerifyResultToHResult(int nResult) {
    return kVerifyFailed == nResult ? NTE_BAD_SIGNATURE : ResultFromRoutineNumber(nResult);
}

// The C runtime's ctime layout, "Www Mmm dd hh:mm:ss yyyy\n" in local time, with the day of the
// month written as two digits; glibc's ctime pads it with a blank instead.
bool CtimeText(int64_t tTime, char* pszText, size_t nTextSize) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The value is used as a time_t as it is, with no range check; localtime_r failing is the only
    // rejection of an out-of-range time.
    const time_t tLocal = static_cast<time_t>(tTime);
    struct tm tmLocal = {};
    if (localtime_r(&tLocal, &tmLocal) == nullptr || tmLocal.tm_wday < 0 || tmLocal.tm_wday > 6 ||
        tmLocal.tm_mon < 0 || tmLocal.tm_mon > 11)
        return false;
    // Example, in a UTC zone, time 0 gives "Thu Jan 01 00:00:00 1970\n": 25 characters, which fits
    // the callers' 64-byte buffers with room for the terminator.
    const int n =
        std::snprintf(pszText, nTextSize, "%s %s %02d %02d:%02d:%02d %d\n", kDays[tmLocal.tm_wday],
                      kMonths[tmLocal.tm_mon], tmLocal.tm_mday, tmLocal.tm_hour, tmLocal.tm_min,
                      tmLocal.tm_sec, tmLocal.tm_year + 1900);
    // snprintf returns the length it wanted, so a value at or above nTextSize means the text was
    // cut and counts as failure.
    return n > 0 && static_cast<size_t>(n) < nTextSize;
}

// The signer's validity as "notBefore text;notAfter text" in UTF-16. Failures are logged and give
// no text: the verification result stands regardless.
void GetCertValidityText(const uint8_t* pbyCert, int nCertSize, char16_t** ppwszText) {
    X509* pCert = nullptr;
    if (ConvertCertDataToX509(&pCert, nCertSize, pbyCert) != kPlainOk) {
        FAILED_STEP_W(kUnit, "ConvertCertDataToX509", kVerifyFailed, "VELK_OK != nResult");
        return;
    }
    X509Ptr pX509Cert(pCert);
    OK_STEP_W(kUnit, "ConvertCertDataToX509");

    int64_t tNotBefore = 0;
    int64_t tNotAfter = 0;
    char szNotBefore[64] = {};
    char szNotAfter[64] = {};
    if (GetX509NotBefore(&tNotBefore, pX509Cert.get()) != kPlainOk ||
        !CtimeText(tNotBefore, szNotBefore, sizeof szNotBefore)) {
        FAILED_STEP_W(kUnit, "GetX509NotBefore", kVerifyFailed, "VELK_OK != nResult");
        return;
    }
    OK_STEP_W(kUnit, "GetX509NotBefore");
    if (GetX509NotAfter(&tNotAfter, pX509Cert.get()) != kPlainOk ||
        !CtimeText(tNotAfter, szNotAfter, sizeof szNotAfter)) {
        FAILED_STEP_W(kUnit, "GetX509NotAfter", kVerifyFailed, "VELK_OK != nResult");
        return;
    }
    OK_STEP_W(kUnit, "GetX509NotAfter");

    // One byte for the ';' and one for the terminator. Two 25-character texts give 52 bytes, and
    // the result keeps each text's trailing newline before and after the ';'.
    const size_t nInfoSize = std::strlen(szNotBefore) + std::strlen(szNotAfter) + 2;
    MallocPtr pszInfoContent(static_cast<uint8_t*>(std::calloc(nInfoSize, 1)));
    if (!pszInfoContent) {
        FAILED_STEP_W(kUnit, "New memory", E_OUTOFMEMORY, "!pszInfoContent");
        return;
    }
    char* pszInfo = reinterpret_cast<char*>(pszInfoContent.get());
    static_cast<void>(
        std::snprintf(pszInfo, nInfoSize, "%s;%s", szNotBefore, szNotAfter));  // sized above
    uint32_t dwCharCount = 0;
    const HRESULT hResult = UTF8ToUTF16(pszInfo, ppwszText, &dwCharCount);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "UTF8ToUTF16 (Kernel)", hResult, "FAILED(hResult)");
        // Any partial output of the conversion is released so the caller sees either full text or
        // null.
        std::free(*ppwszText);
        *ppwszText = nullptr;
        return;
    }
    OK_STEP_W(kUnit, "UTF8ToUTF16 (Kernel)");
}

// The out text is written only when it is empty on entry.
void SetOutText(BSTR* pbstrOut, const char16_t* pwszText) {
    // A null text still produces an allocated empty string, so a failed operation leaves "" rather
    // than null when the slot was empty.
    if (pbstrOut != nullptr && *pbstrOut == nullptr)
        *pbstrOut = SysAllocString(pwszText != nullptr ? pwszText : u"");
}

}  // namespace

HRESULT GetPKCS7Type(const char* pszBase64PKCS7, uint32_t dwBase64PKCS7Size, int* pnType) {
    TRACE_SCOPE();
    // Every local is declared before the first goto so that no jump to Exit skips an
    // initialization; each pointer starts null so Exit can release it on any path.
    HRESULT hResult = S_OK;
    uint8_t* pbyPKCS7 = nullptr;
    uint32_t dwPKCS7Size = 0;
    ASN1DecodeNodeEx* pP7DecodeNode = nullptr;
    const uint8_t* pbyP7ContentTypeNode = nullptr;
    uint32_t dwP7ContentTypeNodeSize = 0;
    uint8_t* pbyP7ContentTypeOid = nullptr;
    int nRet = 0;
    int nType = 0;

    // Cleared first so every failure path leaves 0 in the caller's variable.
    if (pnType != nullptr) *pnType = 0;
    if (NULL == pszBase64PKCS7 || 0 == dwBase64PKCS7Size) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "Check parameter(lpwBase64PKCS7&dwBase64PKCS7Len)", hResult,
                      "(NULL == pszBase64PKCS7 || 0 == dwBase64PKCS7Size)");
        goto Exit;
    }
    OK_STEP_W(kUnit, "Check parameter(lpwBase64PKCS7&dwBase64PKCS7Len)");

    // The decoder allocates pbyPKCS7, which Exit releases with free.
    hResult = Base64DecodeEx(static_cast<int32_t>(dwBase64PKCS7Size), &pbyPKCS7, pszBase64PKCS7,
                             &dwPKCS7Size);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "Base64DecodeEx", hResult, "FAILED(hResult)");
        goto Exit;
    }
    OK_STEP_W(kUnit, "Base64DecodeEx");

    // At most 255 elements, as the content type has always been read: a signature that carries
    // several certificates is not taken. Every failure, an unreadable outermost header as much as
    // a bad element further in, is 0x8007000D; the step keeps its traced name.
    nRet = DecodeASN1MemoryEx(pbyPKCS7, pbyPKCS7 != nullptr ? dwPKCS7Size : 0, &pP7DecodeNode,
                              kASN1ElementLimits);
    if (0 != nRet) {
        hResult = HRESULT_INVALID_DATA;
        FAILED_STEP_W(kUnit, "DecodeASN1Memory", hResult, "0 != nRet");
        goto Exit;
    }
    OK_STEP_W(kUnit, "DecodeASN1Memory");

    // The outermost element must have exactly two children; only the first one's value is used to
    // decide the type.
    if (pP7DecodeNode->vetNodes.size() != 2) {
        hResult = HRESULT_INVALID_DATA;
        FAILED_STEP_W(kUnit, "Check PKCS#7 nodes number.", hResult,
                      "pP7DecodeNode->vetNodes.size() != 2");
        goto Exit;
    }
    OK_STEP_W(kUnit, "Check PKCS#7 nodes number.");

    // The parser bounds every element by its parent, so the content lies inside the input.
    pbyP7ContentTypeNode = pP7DecodeNode->vetNodes[0]->Content();
    dwP7ContentTypeNodeSize = pP7DecodeNode->vetNodes[0]->dwValueLength;
    if ((NULL == pbyP7ContentTypeNode || 0 == dwP7ContentTypeNodeSize)) {
        hResult = HRESULT_INVALID_DATA;
        FAILED_STEP_W(kUnit, "Check No.0 node of PKCS#7.", hResult,
                      "(NULL == pbyP7ContentTypeNode || 0 == dwP7ContentTypeNodeSize)");
        goto Exit;
    }
    OK_STEP_W(kUnit, "Check No.0 node of PKCS#7.");
    // The identifier is copied to a buffer of its own before matching; the copy is released at
    // Exit.
    pbyP7ContentTypeOid = static_cast<uint8_t*>(std::calloc(dwP7ContentTypeNodeSize, 1));
    if (!pbyP7ContentTypeOid) {
        hResult = E_OUTOFMEMORY;
        FAILED_STEP_W(kUnit, "New memory", hResult, "!pbyP7ContentTypeOid");
        goto Exit;
    }
    std::memcpy(pbyP7ContentTypeOid, pbyP7ContentTypeNode, dwP7ContentTypeNodeSize);

    // The first row whose length and bytes both match wins, and its number and traced name are
    // used.
    for (const PKCS7TypeEntry& entry : kPKCS7Types) {
        if (entry.dwOidSize == dwP7ContentTypeNodeSize &&
            0 == std::memcmp(entry.pbyOid, pbyP7ContentTypeOid, entry.dwOidSize)) {
            nType = entry.nType;
            TRACE_INFO("GetPKCS7Type: %s", entry.pszName);
            break;
        }
    }
    // Table numbers run from 1 to 4, so 0 here means no row matched.
    if (0 == nType) {
        hResult = HRESULT_INVALID_DATA;
        FAILED_STEP_W(kUnit, "Unsupported PKCS#7 content type.", hResult, "TRUE");
        goto Exit;
    }
    if (pnType != nullptr) *pnType = nType;

// Reached on success and failure alike; free and delete do nothing with null, so the paths that
// stopped early release only what they got.
Exit:
    std::free(pbyPKCS7);
    delete pP7DecodeNode;
    std::free(pbyP7ContentTypeOid);
    return hResult;
}

namespace {

// The signature is checked before the type, so when both are empty the trace names only the
// signature.
HRESULT CheckSignatureParameters(const char16_t* bstrSignature, const char16_t* bstrSignatureType) {
    if (NULL == bstrSignature || 0 == WcsLen(bstrSignature)) {
        FAILED_STEP_W(kUnit, "Check parameter(Signature)", E_INVALIDARG,
                      "(NULL == bstrSignature || 0 == wcslen(bstrSignature))");
        return E_INVALIDARG;
    }
    OK_STEP_W(kUnit, "Check parameter(Signature)");
    if (NULL == bstrSignatureType || 0 == WcsLen(bstrSignatureType)) {
        FAILED_STEP_W(kUnit, "Check parameter(bstrSignatureType)", E_INVALIDARG,
                      "(NULL == bstrSignatureType || 0 == wcslen(bstrSignatureType))");
        return E_INVALIDARG;
    }
    OK_STEP_W(kUnit, "Check parameter(bstrSignatureType)");
    return S_OK;
}

// Both operations after their parameter checks: the content type, the verifier that fits it and
// the algorithm name, then the signer's validity text. A null message means attached content.
HRESULT VerifyPKCS7Signature(const char16_t* bstrSignature, const char16_t* bstrSignatureType,
                             const char* pszSourceMsg, uint32_t dwSourceMsgSize,
                             char16_t** ppwszInfoContent) {
    HRESULT hResult = S_OK;
    int nResult = kPlainOk;
    char* pszSignature = nullptr;
    uint32_t dwSignatureSize = 0;
    int nPKCS7Type = 0;
    bool bSM2 = false;
    uint8_t* pbySignCert = nullptr;
    int nSignCertSize = 0;
    const auto* pbySourceMsg = reinterpret_cast<const uint8_t*>(pszSourceMsg);
    const int nSourceMsgSize = static_cast<int>(dwSourceMsgSize);

    // The verifiers and GetPKCS7Type take the Base64 text as 8-bit bytes, so the UTF-16 input is
    // converted once and the same buffer is passed to both.
    hResult = UTF16ToUTF8(bstrSignature, &pszSignature, &dwSignatureSize);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "UTF16ToUTF8(Signature)", hResult, "FAILED(hResult)");
        goto Exit;
    }
    OK_STEP_W(kUnit, "UTF16ToUTF8(Signature)");

    hResult = GetPKCS7Type(pszSignature, dwSignatureSize, &nPKCS7Type);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "GetPKCS7Type", hResult, "FAILED(hResult)");
        goto Exit;
    }
    OK_STEP_W(kUnit, "GetPKCS7Type");

    // Only two pairings pass: SM2 signed data with "SM2", or RSA signed data with "RSA", compared
    // with ASCII case folded. For example, "rsa" with RSA signed data passes, while SM2 signed
    // data with "RSA" and either enveloped type are rejected.
    bSM2 = SM2_SIGNED_DATA == nPKCS7Type && 0 == WcsICmp(bstrSignatureType, u"SM2");
    if (!bSM2 && !(RSA_SIGNED_DATA == nPKCS7Type && 0 == WcsICmp(bstrSignatureType, u"RSA"))) {
        hResult = VELK_E_INVALID_SIGN_TYPE;
        FAILED_STEP_W(kUnit, "Invalid PKCS#7 content type.", hResult, "TRUE");
        goto Exit;
    }
    // The attached operation passes null; the detached one always passes a non-empty message,
    // because its caller has already rejected an empty one.
    if (NULL == pszSourceMsg) {
        // The SM2 and RSA verifiers take their arguments in different orders; each call matches
        // its own signature, and both hand back an allocated signer certificate and its size.
        nResult = bSM2 ? VerifySignature_PKCS7Attached(&pbySignCert, &nSignCertSize, pszSignature,
                                                       static_cast<int>(dwSignatureSize))
                       : RSA_VerifyDataSignature_PKCS7Attached(pszSignature, &nSignCertSize,
                                                               &pbySignCert);
    } else {
        nResult =
            bSM2 ? VerifySignature_PKCS7Detached(pbySourceMsg, &pbySignCert, pszSignature,
                                                 static_cast<int>(dwSignatureSize), nSourceMsgSize,
                                                 &nSignCertSize)
                 : RSA_VerifyDataSignature_PKCS7Detached(pszSignature, &pbySignCert, pbySourceMsg,
                                                         nSourceMsgSize, &nSignCertSize);
    }
    // A verifier's nonzero value is turned into a result code; -1 becomes NTE_BAD_SIGNATURE.
    if (kPlainOk != nResult) {
        hResult = VerifyResultToHResult(nResult);
        FAILED_STEP_W(kUnit, bSM2 ? "SM2 verify" : "RSA verify", hResult, "VELK_OK != nResult");
        goto Exit;
    }
    OK_STEP_W(kUnit, bSM2 ? "SM2 verify" : "RSA verify");

    // Called only after a successful check; its failures leave hResult at success and the out text
    // null.
    GetCertValidityText(pbySignCert, nSignCertSize, ppwszInfoContent);

Exit:
    std::free(pszSignature);
    // The signer certificate is released on every path, including when a verifier fails after
    // allocating it.
    std::free(pbySignCert);
    return hResult;
}

}  // namespace

HRESULT CCryptoAgent::VerifyMsgSignaturePKCS7Attached(const char16_t* bstrSignature,
                                                      const char16_t* bstrSignatureType,
                                                      BSTR* pbstrOut) {
    // OpenSSL is prepared before any step that decodes or verifies.
    PrepareOpenSsl();
    TRACE_SCOPE();
    char16_t* pwszInfoContent = nullptr;
    HRESULT hResult = CheckSignatureParameters(bstrSignature, bstrSignatureType);
    if (SUCCEEDED(hResult))
        hResult =
            VerifyPKCS7Signature(bstrSignature, bstrSignatureType, nullptr, 0, &pwszInfoContent);
    // Runs on failure too, so a caller whose slot was empty always gets a string back, empty when
    // nothing was produced.
    SetOutText(pbstrOut, pwszInfoContent);
    std::free(pwszInfoContent);
    // Kept on the agent so that a later call can read the outcome of this operation.
    m_hLastResult = hResult;
    return hResult;
}

HRESULT CCryptoAgent::VerifyMsgSignaturePKCS7Detached(const char16_t* bstrSignature,
                                                      const char16_t* bstrSignatureType,
                                                      const char16_t* bstrSourceMsg,
                                                      BSTR* pbstrOut) {
    PrepareOpenSsl();
    TRACE_SCOPE();
    HRESULT hResult = S_OK;
    char* pszSourceMsg = nullptr;
    uint32_t dwSourceMsgSize = 0;
    char16_t* pwszInfoContent = nullptr;

    hResult = CheckSignatureParameters(bstrSignature, bstrSignatureType);
    if (FAILED(hResult)) goto Exit;
    // A detached signature needs the signed bytes, so an empty message fails here before either
    // text is converted.
    if (NULL == bstrSourceMsg || 0 == WcsLen(bstrSourceMsg)) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "Check parameter(Signature)", hResult,
                      "(NULL == bstrSourceMsg || 0 == wcslen(bstrSourceMsg))");
        goto Exit;
    }
    OK_STEP_W(kUnit, "Check parameter(Signature)");

    // The message is converted before the signature.
    hResult = UTF16ToUTF8(bstrSourceMsg, &pszSourceMsg, &dwSourceMsgSize);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "UTF16ToUTF8(SourceMsg)", hResult, "FAILED(hResult)");
        goto Exit;
    }
    OK_STEP_W(kUnit, "UTF16ToUTF8(SourceMsg)");
    hResult = VerifyPKCS7Signature(bstrSignature, bstrSignatureType, pszSourceMsg, dwSourceMsgSize,
                                   &pwszInfoContent);

Exit:
    // Every path, including the early parameter failures, ends here so the out text, both buffers
    // and m_hLastResult are handled the same way.
    SetOutText(pbstrOut, pwszInfoContent);
    std::free(pszSourceMsg);
    std::free(pwszInfoContent);
    m_hLastResult = hResult;
    return hResult;
}
