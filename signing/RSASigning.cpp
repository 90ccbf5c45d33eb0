/*
 * Produces a base64 PKCS #7 SignedData for a message, signed with a certificate's private key.
 * SignBinaryData maps the ALG_ID to digest and signature identifiers. CalculateHashandSign then
 * acquires the key's provider, hashes the message in 16 KiB pieces and signs the hash in two
 * calls, one for the size and one for the value. EncapsulatePKCS7 hands the result to
 * AssembleSignedData, which builds the DER from the inside out with CryptEncodeObject and the
 * ASN1Encode helpers and ends in a BSTR. Each step allocates its own buffers, frees them at its
 * Exit label, and hands ownership to the caller only on success.
 */
#include "signing/RSASigning.h"

#include <cstdlib>
#include <cstring>

#include "base/LastError.h"
#include "certificates/CertificateInfo.h"
#include "common/Conversions.h"
#include "common/Oids.h"
#include "common/ResultCodes.h"
#include "common/Trace.h"
#include "common/Utf.h"
#include "platform/crypt/SignerInfoStructType.h"
#include "signing/ASN1Encode.h"

// Unit name for this file's step traces.
static constexpr char kUnit[] = "RSASigning";

namespace {

// Providers hash a message in pieces of at most this size, so a large message is never handed
// to a token in one call.
constexpr DWORD kHashChunkSize = 0x4000;

// version INTEGER 1 of SignedData (RFC 2315, 9.1)
constexpr BYTE kVersionOne[] = {0x02, 0x01, 0x01};

// One row of kAlgorithms: the digest identifier used in digestAlgorithms and the SignerInfo, and
// the signature identifier used as the SignerInfo's encryption algorithm.
struct AlgorithmEntry {
    ALG_ID algId;
    const char* pszDigestOid;
    const char* pszSignatureOid;
};

// SHA-1 is paired with plain rsaEncryption as signature algorithm (RFC 2315, 9.4 allows the
// encryption algorithm alone); the other digests with their with-RSA identifiers.
constexpr AlgorithmEntry kAlgorithms[] = {
    {CALG_MD5, oid::kMd5, oid::kMd5WithRsa},
    {CALG_SHA1, oid::kSha1, oid::kRsaEncryption},
    {CALG_SHA_256, oid::kSha256, oid::kSha256WithRsa},
    {CALG_SHA_384, oid::kSha384, oid::kSha384WithRsa},
    {CALG_SHA_512, oid::kSha512, oid::kSha512WithRsa},
    {CALG_SM3, oid::kSm3, oid::kSm2Signature},
};

// The plain PKCS #7 profile: data is the inner content type, signedData the outer one, and
// EncodeSignerInfo encodes the SignerInfo under the given step name. AssembleSignedData reads only
// these four fields, so another profile changes content types and SignerInfo encoding without
// touching the assembly.
constexpr SIGNED_DATA_PROFILE kPkcs7SignedData = {
    oid::kPkcs7Data,
    oid::kPkcs7SignedData,
    EncodeSignerInfo,
    "EncodeObject(PKCS7_SIGNER_INFO)",
};

}  // namespace

// Runs a linear search of kAlgorithms; on a miss it returns false and leaves both outputs
// unchanged. CALG_SHA1, for example, yields the SHA-1 digest identifier with plain rsaEncryption,
// and CALG_SM3 yields the SM3 digest with the SM2 signature identifier.
bool GetAlgorithmIdentifiers(const char** ppszSignatureOid, const char** ppszDigestOid,
                             ALG_ID algId) {
    for (const AlgorithmEntry& entry : kAlgorithms) {
        if (entry.algId == algId) {
            *ppszSignatureOid = entry.pszSignatureOid;
            *ppszDigestOid = entry.pszDigestOid;
            return true;
        }
    }
    return false;
}

// Reverses the bytes in place: 01 02 03 04 becomes 04 03 02 01, and with an odd count the middle
// byte stays where it is. A null pointer or fewer than 2 bytes does nothing, which also keeps
// cbData - 1 from wrapping.
void SwapByteOrder(BYTE* pbData, DWORD cbData) {
    if (pbData == nullptr || cbData < 2) return;
    for (DWORD i = 0, j = cbData - 1; i < j; ++i, --j) {
        const BYTE b = pbData[i];
        pbData[i] = pbData[j];
        pbData[j] = b;
    }
}

// Signs first, then wraps the signature. A non-zero bWithSource embeds the message in the
// SignedData; zero leaves it detached. The base64 has no line breaks. A null pbstrSignature is
// refused only in AssembleSignedData, after the signing has already run.
HRESULT SignBinaryData(BSTR* pbstrSignature, const BYTE* pbMessage, PCCERT_CONTEXT* ppCertContext,
                       DWORD cbMessage, ALG_ID algId, int bWithSource) {
    TRACE_SCOPE_A();
    HRESULT hResult = S_OK;
    const char* pszSignatureOid = nullptr;
    const char* pszDigestOid = nullptr;
    BYTE* pbSignature = nullptr;
    DWORD cbSignature = 0;
    DWORD dwTextLength = 0;

    if (!GetAlgorithmIdentifiers(&pszSignatureOid, &pszDigestOid, algId)) {
        TRACE_ERROR("SignBinaryData: ALG_ID 0x%04x has no algorithm identifiers", algId);
        // An unmapped algorithm is refused before the private key is acquired.
        hResult = NTE_BAD_ALGID;
        goto Exit;
    }

    hResult = CalculateHashandSign(ppCertContext, pbMessage, cbMessage, algId, &pbSignature,
                                   &cbSignature);
    if (hResult != S_OK) {
        FAILED_STEP(kUnit, "CalculateHashandSign", hResult, "hResult != S_OK");
        goto Exit;
    }
    OK_STEP(kUnit, "CalculateHashandSign");

    hResult = EncapsulatePKCS7(ppCertContext, pszDigestOid, pszSignatureOid, pbMessage, cbMessage,
                               pbSignature, cbSignature, pbstrSignature, &dwTextLength, bWithSource,
                               kBase64NoCrLf);
    if (hResult != S_OK) {
        FAILED_STEP(kUnit, "EncapsulatePKCS7", hResult, "hResult != S_OK");
        goto Exit;
    }
    OK_STEP(kUnit, "EncapsulatePKCS7");

Exit:
    // The encoding holds its own copy of the signature, so this buffer is released on every path.
    std::free(pbSignature);
    return hResult;
}

// Returns the signature over the message's hash in a new calloc'ed buffer, most significant byte
// first. The hash is created in the provider that holds the certificate's key and signed with the
// key spec that the acquisition reported, so both calls use the same key.
HRESULT CalculateHashandSign(PCCERT_CONTEXT* ppCertContext, const BYTE* pbMessage, DWORD cbMessage,
                             ALG_ID algId, BYTE** ppbSignature, DWORD* pcbSignature) {
    TRACE_SCOPE_A();
    HRESULT hResult = S_OK;
    HCRYPTPROV hProv = 0;
    HCRYPTHASH hHash = 0;
    DWORD dwKeySpec = 0;
    BYTE* pbProviderName = nullptr;
    DWORD cbProviderName = 0;
    BYTE* pbSignature = nullptr;
    DWORD cbSignature = 0;

    if (ppCertContext == nullptr || *ppCertContext == nullptr || ppbSignature == nullptr ||
        pcbSignature == nullptr) {
        FAILED_STEP(kUnit, "Check parameter", E_INVALIDARG, "NULL == pCertContext");
        hResult = E_INVALIDARG;
        goto Exit;
    }

    if (!CryptAcquireCertificatePrivateKey(*ppCertContext, 0, nullptr, &hProv, &dwKeySpec,
                                           nullptr)) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP(kUnit, "CryptAcquireCertificatePrivateKey", hResult, "FALSE == bRetCode");
        if (FAILED(hResult)) goto Exit;
    } else {
        OK_STEP(kUnit, "CryptAcquireCertificatePrivateKey");
    }

    // Only for the trace: which provider holds the key.
    if (SUCCEEDED(GetProviderInfo(hProv, PP_NAME, &pbProviderName, &cbProviderName)) &&
        pbProviderName != nullptr) {
        TRACE_INFO("CalculateHashandSign: provider %s, key spec %u",
                   reinterpret_cast<const char*>(pbProviderName), dwKeySpec);
    }

    // algId must name a hash that the key's provider implements; the same ALG_ID picked the
    // identifiers in SignBinaryData.
    if (!CryptCreateHash(hProv, algId, 0, 0, &hHash)) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP(kUnit, "CryptCreateHash", hResult, "FALSE == bRetCode");
        if (FAILED(hResult)) goto Exit;
    } else {
        OK_STEP(kUnit, "CryptCreateHash");
    }

    hResult = HashMessageInPieces(hHash, pbMessage, cbMessage);
    if (FAILED(hResult)) goto Exit;

    hResult = SignHashInTwoCalls(hHash, dwKeySpec, &pbSignature, &cbSignature);
    if (FAILED(hResult)) goto Exit;
    if (cbSignature == 0) {
        // A provider that reports success without a size gives nothing to sign into.
        hResult = E_FAIL;
        FAILED_STEP(kUnit, "CryptSignHash", hResult, "0 == dwSignatureLen");
        goto Exit;
    }

    // The provider hands the signature out least significant byte first; PKCS #1 and the
    // encryptedDigest of RFC 2315 want it most significant first.
    SwapByteOrder(pbSignature, cbSignature);
    *ppbSignature = pbSignature;
    *pcbSignature = cbSignature;
    // Cleared so that the free at Exit keeps the buffer that now belongs to the caller.
    pbSignature = nullptr;
    hResult = S_OK;

Exit:
    // The hash is destroyed before the provider context it was created in is released.
    if (hHash != 0) CryptDestroyHash(hHash);
    if (hProv != 0) CryptReleaseContext(hProv, 0);
    std::free(pbProviderName);
    std::free(pbSignature);
    return hResult;
}

// Uses the two-call CryptEncodeObject pattern. The first call, with a null buffer, reports the
// size; the second encodes into a calloc'ed buffer of that size and stores the actual length,
// which the caller receives with the buffer and frees.
HRESULT EncodeObject(const void* pvStructInfo, DWORD* pcbEncoded, CRYPT_STRUCT_TYPE lpszStructType,
                     BYTE** ppbEncoded) {
    HRESULT hResult = S_OK;
    DWORD cbEncoded = 0;
    BYTE* pbEncoded = nullptr;

    if (!CryptEncodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, lpszStructType, pvStructInfo,
                           nullptr, &cbEncoded)) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP(kUnit, "CryptEncodeObject - get length", hResult, "FALSE == bRetCode");
        if (FAILED(hResult)) goto Exit;
        // When the size query fails without a failing error code, a reported size still lets the
        // encoding go on; with no size there is nothing to encode into.
        if (cbEncoded == 0) hResult = E_FAIL;
        if (FAILED(hResult)) goto Exit;
    }
    OK_STEP(kUnit, "CryptEncodeObject - get length");

    pbEncoded = static_cast<BYTE*>(std::calloc(cbEncoded, 1));
    if (pbEncoded == nullptr) {
        hResult = E_OUTOFMEMORY;
        FAILED_STEP(kUnit, "New Memory", hResult, "!pbEncoded");
        goto Exit;
    }
    if (!CryptEncodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, lpszStructType, pvStructInfo,
                           pbEncoded, &cbEncoded)) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP(kUnit, "CryptEncodeObject - get value", hResult, "FALSE == bRetCode");
        if (FAILED(hResult)) goto Exit;
        // Failure with no error number: nothing trustworthy was written.
        hResult = E_FAIL;
        goto Exit;
    }
    OK_STEP(kUnit, "CryptEncodeObject - get value");
    *ppbEncoded = pbEncoded;
    *pcbEncoded = cbEncoded;
    pbEncoded = nullptr;
    hResult = S_OK;

Exit:
    std::free(pbEncoded);
    return hResult;
}

// The result is a complete DER AlgorithmIdentifier in a new buffer, ready to be wrapped in the
// digestAlgorithms SET.
HRESULT EncodeDigestAlgorithmIdentifier(const char* pszOid, BYTE** ppbEncoded, DWORD* pcbEncoded) {
    // AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters NULL }: the digest
    // identifiers carry NULL parameters (RFC 3370 2.1, RFC 5754 2).
    static constexpr BYTE kNullParameters[] = {0x05, 0x00};
    CRYPT_ALGORITHM_IDENTIFIER stAlgorithm = {};
    stAlgorithm.pszObjId = const_cast<char*>(pszOid);
    // 05 00 is the DER NULL (tag 05, length 0), supplied as already-encoded parameters.
    stAlgorithm.Parameters.cbData = sizeof kNullParameters;
    stAlgorithm.Parameters.pbData = const_cast<BYTE*>(kNullParameters);
    const HRESULT hResult =
        EncodeObject(&stAlgorithm, pcbEncoded, X509_ALGORITHM_IDENTIFIER, ppbEncoded);
    if (hResult != S_OK) FAILED_STEP(kUnit, "EncodeObject", hResult, "hResult != S_OK");
    return hResult;
}

// Has the shape the profile expects, so it can serve as pfnEncodeSignerInfo in kPkcs7SignedData.
HRESULT EncodeSignerInfo(const CMSG_SIGNER_INFO* pSignerInfo, BYTE** ppbEncoded,
                         DWORD* pcbEncoded) {
    return EncodeObject(pSignerInfo, pcbEncoded, PKCS7_SIGNER_INFO, ppbEncoded);
}

// Feeds the message to the hash in kHashChunkSize pieces; dwOffset never exceeds cbMessage, so the
// subtraction cannot wrap. For 0x9000 bytes, the loop hashes 0x4000 bytes at offsets 0 and 0x4000,
// and the tail hashes 0x1000 bytes at 0x8000. An empty message makes no CryptHashData call at all.
HRESULT HashMessageInPieces(HCRYPTHASH hHash, const BYTE* pbMessage, DWORD cbMessage) {
    HRESULT hResult = S_OK;
    DWORD dwOffset = 0;

    while (cbMessage - dwOffset >= kHashChunkSize) {
        if (!CryptHashData(hHash, pbMessage + dwOffset, kHashChunkSize, 0)) {
            hResult = LastErrorAsResult(LastErrorRule::kPlain);
            FAILED_STEP(kUnit, "CryptHashData", hResult, "FALSE == bRetCode");
            if (FAILED(hResult)) return hResult;
        }
        dwOffset += kHashChunkSize;
    }
    if (cbMessage > dwOffset) {
        if (!CryptHashData(hHash, pbMessage + dwOffset, cbMessage - dwOffset, 0)) {
            hResult = LastErrorAsResult(LastErrorRule::kPlain);
            FAILED_STEP(kUnit, "CryptHashData", hResult, "FALSE == bRetCode");
            if (FAILED(hResult)) return hResult;
        }
    }
    OK_STEP(kUnit, "CryptHashData");
    return S_OK;
}

// The first call passes a null buffer to learn the size. The second fills a calloc'ed buffer of
// that size and may lower cbSignature to what was actually written. A reported size of 0 skips the
// allocation and returns S_OK with a null buffer, which CalculateHashandSign turns into E_FAIL.
HRESULT SignHashInTwoCalls(HCRYPTHASH hHash, DWORD dwKeySpec, BYTE** ppbSignature,
                           DWORD* pcbSignature) {
    HRESULT hResult = S_OK;
    BYTE* pbSignature = nullptr;
    DWORD cbSignature = 0;

    if (!CryptSignHashW(hHash, dwKeySpec, nullptr, 0, nullptr, &cbSignature)) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP(kUnit, "CryptSignHash", hResult, "FALSE == bRetCode");
        if (FAILED(hResult)) goto Exit;
    }
    if (cbSignature != 0) {
        pbSignature = static_cast<BYTE*>(std::calloc(cbSignature, 1));
        if (pbSignature == nullptr) {
            hResult = E_OUTOFMEMORY;
            FAILED_STEP(kUnit, "New Memory", hResult, "!pbSignature");
            goto Exit;
        }
        if (!CryptSignHashW(hHash, dwKeySpec, nullptr, 0, pbSignature, &cbSignature)) {
            hResult = LastErrorAsResult(LastErrorRule::kPlain);
            FAILED_STEP(kUnit, "CryptSignHash", hResult, "FALSE == bRetCode");
            if (FAILED(hResult)) goto Exit;
        }
    }
    OK_STEP(kUnit, "CryptSignHash");
    *ppbSignature = pbSignature;
    *pcbSignature = cbSignature;
    pbSignature = nullptr;
    hResult = S_OK;

Exit:
    std::free(pbSignature);
    return hResult;
}

// Binds AssembleSignedData to the plain PKCS #7 profile and passes every argument through
// unchanged.
HRESULT EncapsulatePKCS7(PCCERT_CONTEXT* ppCertContext, const char* pszDigestOid,
                         const char* pszSignatureOid, const BYTE* pbMessage, DWORD cbMessage,
                         const BYTE* pbSignature, DWORD cbSignature, BSTR* pbstrText,
                         DWORD* pdwTextLength, int bAttach, DWORD dwBase64Flags) {
    TRACE_SCOPE_A();
    return AssembleSignedData(kPkcs7SignedData, ppCertContext, pszDigestOid, pszSignatureOid,
                              pbMessage, cbMessage, pbSignature, cbSignature, pbstrText,
                              pdwTextLength, bAttach, dwBase64Flags);
}

// Builds SignedData from the inside out. Each part is encoded into its own buffer, the parts are
// concatenated under one SEQUENCE, and that SEQUENCE is wrapped in the outer ContentInfo and
// base64-encoded. A missing certificate or output pointer fails before anything is allocated, and
// any later failure leaves *pbstrText unchanged.
HRESULT AssembleSignedData(const SIGNED_DATA_PROFILE& stProfile, PCCERT_CONTEXT* ppCertContext,
                           const char* pszDigestOid, const char* pszSignatureOid,
                           const BYTE* pbMessage, DWORD cbMessage, const BYTE* pbEncryptedHash,
                           DWORD cbEncryptedHash, BSTR* pbstrText, DWORD* pdwTextLength,
                           int bAttach, DWORD dwBase64Flags) {
    HRESULT hResult = S_OK;
    PCCERT_CONTEXT pCert = nullptr;
    BYTE* pbAlgorithm = nullptr;
    DWORD cbAlgorithm = 0;
    BYTE* pbDigestAlgorithms = nullptr;
    DWORD cbDigestAlgorithms = 0;
    BYTE* pbOctets = nullptr;
    DWORD cbOctets = 0;
    BYTE* pbContentInfo = nullptr;
    DWORD cbContentInfo = 0;
    BYTE* pbCertificates = nullptr;
    DWORD cbCertificates = 0;
    BYTE* pbSignerInfo = nullptr;
    DWORD cbSignerInfo = 0;
    BYTE* pbSignerInfos = nullptr;
    DWORD cbSignerInfos = 0;
    BYTE* pbSignedData = nullptr;
    DWORD cbSignedData = 0;
    BYTE* pbOuter = nullptr;
    DWORD cbOuter = 0;
    char* pszBase64 = nullptr;
    uint32_t dwBase64Length = 0;
    BSTR bstrText = nullptr;
    CRYPT_DATA_BLOB stMessage = {};
    CRYPT_CONTENT_INFO stContentInfo = {};
    CMSG_SIGNER_INFO stSignerInfo = {};
    CRYPT_CONTENT_INFO stOuterInfo = {};

    if (ppCertContext == nullptr || *ppCertContext == nullptr || pbstrText == nullptr) {
        hResult = E_INVALIDARG;
        FAILED_STEP(kUnit, "Check parameter", hResult, "NULL == pCertContext");
        goto Exit;
    }
    pCert = *ppCertContext;

    // digestAlgorithms: SET OF one AlgorithmIdentifier with NULL parameters.
    hResult = EncodeDigestAlgorithmIdentifier(pszDigestOid, &pbAlgorithm, &cbAlgorithm);
    if (hResult != S_OK) goto Exit;
    // The encoded algorithm becomes the single member of a SET (tag 0x31).
    hResult = ASN1Encode(0x31, pbAlgorithm, static_cast<int32_t>(cbAlgorithm), &pbDigestAlgorithms,
                         &cbDigestAlgorithms);
    if (hResult != S_OK) {
        FAILED_STEP(kUnit, "ASN1Encode(digestAlgorithms SET)", hResult, "hResult != S_OK");
        goto Exit;
    }
    OK_STEP(kUnit, "ASN1Encode(digestAlgorithms SET)");

    // contentInfo: data, with the message as [0] OCTET STRING only when attached; detached
    // signatures leave the content out entirely (RFC 2315, 7).
    if (bAttach != 0) {
        stMessage.cbData = cbMessage;
        stMessage.pbData = const_cast<BYTE*>(pbMessage);
        // X509_OCTET_STRING turns the raw message into a DER OCTET STRING, which becomes the
        // content of the inner ContentInfo.
        hResult = EncodeObject(&stMessage, &cbOctets, X509_OCTET_STRING, &pbOctets);
        if (hResult != S_OK) goto Exit;
    }
    stContentInfo.pszObjId = const_cast<char*>(stProfile.pszDataContentOid);
    // When detached, cbOctets is 0 and pbOctets is null, so the ContentInfo carries only its
    // content type.
    stContentInfo.Content.cbData = cbOctets;
    stContentInfo.Content.pbData = pbOctets;
    hResult = EncodeObject(&stContentInfo, &cbContentInfo, PKCS_CONTENT_INFO, &pbContentInfo);
    if (hResult != S_OK) goto Exit;

    // certificates [0] IMPLICIT: the signer's certificate only, byte for byte.
    hResult = ASN1Encode(0xA0, pCert->pbCertEncoded, static_cast<int32_t>(pCert->cbCertEncoded),
                         &pbCertificates, &cbCertificates);
    if (hResult != S_OK) {
        FAILED_STEP(kUnit, "ASN1Encode(certificates CONTENT)", hResult, "hResult != S_OK");
        goto Exit;
    }
    OK_STEP(kUnit, "ASN1Encode(certificates CONTENT)");

    // signerInfos: one SignerInfo without attributes.
    stSignerInfo.dwVersion = 1;
    // Issuer and serial number are the certificate's own blobs, so the certificate must stay alive
    // until the SignerInfo is encoded.
    stSignerInfo.Issuer = pCert->pCertInfo->Issuer;
    stSignerInfo.SerialNumber = pCert->pCertInfo->SerialNumber;
    stSignerInfo.HashAlgorithm.pszObjId = const_cast<char*>(pszDigestOid);
    // Only the identifiers are set; the algorithm parameters stay empty from the zero
    // initialisation.
    stSignerInfo.HashEncryptionAlgorithm.pszObjId = const_cast<char*>(pszSignatureOid);
    stSignerInfo.EncryptedHash.cbData = cbEncryptedHash;
    stSignerInfo.EncryptedHash.pbData = const_cast<BYTE*>(pbEncryptedHash);
    hResult = stProfile.pfnEncodeSignerInfo(&stSignerInfo, &pbSignerInfo, &cbSignerInfo);
    if (hResult != S_OK) {
        FAILED_STEP(kUnit, stProfile.pszSignerInfoStep, hResult, "hResult != S_OK");
        goto Exit;
    }
    OK_STEP(kUnit, stProfile.pszSignerInfoStep);
    // The encoded SignerInfo becomes the single member of the signerInfos SET.
    hResult = ASN1Encode(0x31, pbSignerInfo, static_cast<int32_t>(cbSignerInfo), &pbSignerInfos,
                         &cbSignerInfos);
    if (hResult != S_OK) {
        FAILED_STEP(kUnit, "ASN1Encode(SignerInfo SET)", hResult, "hResult != S_OK");
        goto Exit;
    }
    OK_STEP(kUnit, "ASN1Encode(SignerInfo SET)");

    // SignedData ::= SEQUENCE { version, digestAlgorithms, contentInfo, certificates,
    // signerInfos } (RFC 2315, 9.1; no crls).
    hResult = ASN1EncodePieces(0x30,
                               {{kVersionOne, sizeof kVersionOne},
                                {pbDigestAlgorithms, cbDigestAlgorithms},
                                {pbContentInfo, cbContentInfo},
                                {pbCertificates, cbCertificates},
                                {pbSignerInfos, cbSignerInfos}},
                               &pbSignedData, &cbSignedData);
    if (hResult != S_OK) {
        FAILED_STEP(kUnit, "ASN1Encode(All data SEQUENCE)", hResult, "hResult != S_OK");
        goto Exit;
    }
    OK_STEP(kUnit, "ASN1Encode(All data SEQUENCE)");

    stOuterInfo.pszObjId = const_cast<char*>(stProfile.pszSignedDataContentOid);
    stOuterInfo.Content.cbData = cbSignedData;
    stOuterInfo.Content.pbData = pbSignedData;
    // PKCS_CONTENT_INFO places the SignedData SEQUENCE as the content of a ContentInfo typed
    // signedData. This outer encoding is what gets base64-encoded.
    hResult = EncodeObject(&stOuterInfo, &cbOuter, PKCS_CONTENT_INFO, &pbOuter);
    if (hResult != S_OK) goto Exit;

    hResult = Base64EncodeEx(dwBase64Flags, &pszBase64, pbOuter, cbOuter, &dwBase64Length);
    if (hResult != S_OK || pszBase64 == nullptr) {
        // S_OK without any text still counts as a failure and is reported as out of memory.
        if (hResult == S_OK) hResult = E_OUTOFMEMORY;
        FAILED_STEP(kUnit, "Base64EncodeEx", hResult, "FAILED(hResult)");
        goto Exit;
    }
    // Base64 is ASCII, so widening is one unit per character.
    bstrText = SysAllocStringLen(nullptr, dwBase64Length);
    if (bstrText == nullptr) {
        hResult = E_OUTOFMEMORY;
        FAILED_STEP(kUnit, "New Memory", hResult, "!bstrText");
        goto Exit;
    }
    Utf8ToUtf16(std::string_view(pszBase64, dwBase64Length), bstrText);
    bstrText[dwBase64Length] = 0;
    *pbstrText = bstrText;
    bstrText = nullptr;
    // The length is optional; it counts UTF-16 units, which here equal the base64 characters.
    if (pdwTextLength != nullptr) *pdwTextLength = dwBase64Length;

Exit:
    // Each pointer handed to the caller was set to null above, so on success these frees touch
    // only scratch buffers; free and SysFreeString do nothing with null.
    SysFreeString(bstrText);
    std::free(pszBase64);
    std::free(pbOuter);
    std::free(pbSignedData);
    std::free(pbSignerInfos);
    std::free(pbSignerInfo);
    std::free(pbCertificates);
    std::free(pbContentInfo);
    std::free(pbOctets);
    std::free(pbDigestAlgorithms);
    std::free(pbAlgorithm);
    return hResult;
}
