#include "signing/SM2Signing.h"

#include <cstdlib>
#include <cstring>

#include "base/LastError.h"
#include "common/Conversions.h"
#include "common/Oids.h"
#include "common/ResultCodes.h"
#include "common/Trace.h"
#include "platform/crypt/DerLength.h"
#include "signing/ASN1Encode.h"
#include "signing/RSASigning.h"

static constexpr char kUnit[] = "SM2Signing";

namespace {

// r || s as the providers hand it out: two 32-byte values (GM/T 0003 over the 256-bit curve).
constexpr DWORD kSm2CoordinateSize = 32;
constexpr DWORD kSm2RawSignatureSize = 2 * kSm2CoordinateSize;

constexpr SIGNED_DATA_PROFILE kSm2SignedData = {
    oid::kSm2Data,
    oid::kSm2SignedData,
    SM2EncodeSignerInfo,
    "SM2EncodeSignerInfo",
};

// One signature value as a DER INTEGER. X.690 8.3.2 wants the shortest form: leading zero bytes
// go, and a single 00 is put back only before a byte whose top bit is set, so the value stays
// positive. Strict verifiers re-encode the signature and reject any other form. A value of zero
// keeps one byte (02 01 00).
HRESULT EncodeSignatureInteger(const BYTE* pbValue, const char* pszPaddedStep,
                               const char* pszPlainStep, BYTE** ppbElement, DWORD* pcbElement) {
    HRESULT hResult = S_OK;
    BYTE abPadded[kSm2CoordinateSize + 1] = {};
    DWORD dwStart = 0;

    while (dwStart + 1 < kSm2CoordinateSize && pbValue[dwStart] == 0) ++dwStart;
    const DWORD cbValue = kSm2CoordinateSize - dwStart;
    if ((pbValue[dwStart] & 0x80) != 0) {
        std::memcpy(abPadded + 1, pbValue + dwStart, cbValue);
        hResult =
            ASN1Encode(0x02, abPadded, static_cast<int32_t>(cbValue + 1), ppbElement, pcbElement);
        if (hResult != S_OK) {
            FAILED_STEP(kUnit, pszPaddedStep, hResult, "hResult != S_OK");
            return hResult;
        }
        OK_STEP(kUnit, pszPaddedStep);
        return S_OK;
    }
    hResult =
        ASN1Encode(0x02, pbValue + dwStart, static_cast<int32_t>(cbValue), ppbElement, pcbElement);
    if (hResult != S_OK) {
        FAILED_STEP(kUnit, pszPlainStep, hResult, "hResult != S_OK");
        return hResult;
    }
    OK_STEP(kUnit, pszPlainStep);
    return S_OK;
}

}  // namespace

HRESULT SM2SignBinaryDatabyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pContext,
                                            const BYTE* pbMessage, DWORD cbMessage, int bWithSource,
                                            const char* pszSignatureOid, BSTR* pbstrSignature) {
    TRACE_SCOPE_A();
    HRESULT hResult = S_OK;
    BYTE* pbSignature = nullptr;
    DWORD cbSignature = 0;
    BYTE* pbEncryptedDigest = nullptr;
    DWORD cbEncryptedDigest = 0;
    DWORD dwTextLength = 0;
    PCCERT_CONTEXT pCertContext = nullptr;

    if (pContext == nullptr || pContext->pCertContext == nullptr) {
        hResult = E_INVALIDARG;
        FAILED_STEP(kUnit, "Check parameter", hResult, "NULL == pContext");
        goto Exit;
    }

    hResult = SM2CalculateHashandSignbyUnregisteredCert(pContext, pbMessage, cbMessage,
                                                        &pbSignature, &cbSignature);
    if (hResult != S_OK) {
        FAILED_STEP(kUnit, "SM2CalculateHashandSignbyUnregisteredCert", hResult, "hResult != S_OK");
        goto Exit;
    }
    OK_STEP(kUnit, "SM2CalculateHashandSignbyUnregisteredCert");

    hResult =
        SM2EncodeRawSignature(&pbEncryptedDigest, &cbEncryptedDigest, pbSignature, cbSignature);
    if (hResult != S_OK) {
        FAILED_STEP(kUnit, "SM2EncodeRawSignature", hResult, "hResult != S_OK");
        goto Exit;
    }
    OK_STEP(kUnit, "SM2EncodeRawSignature");

    pCertContext = pContext->pCertContext;
    hResult = SM2EncapsulatePKCS7(&pCertContext, oid::kSm3, pszSignatureOid, pbMessage, cbMessage,
                                  pbEncryptedDigest, cbEncryptedDigest, pbstrSignature,
                                  &dwTextLength, bWithSource, kBase64NoCrLf);
    if (hResult != S_OK) {
        FAILED_STEP(kUnit, "SM2EncapsulatePKCS7", hResult, "hResult != S_OK");
        goto Exit;
    }
    OK_STEP(kUnit, "SM2EncapsulatePKCS7");

Exit:
    std::free(pbEncryptedDigest);
    std::free(pbSignature);
    return hResult;
}

HRESULT SM2CalculateHashandSignbyUnregisteredCert(const UNREGISTERED_CERT_CONTEXT* pContext,
                                                  const BYTE* pbMessage, DWORD cbMessage,
                                                  BYTE** ppbSignature, DWORD* pcbSignature) {
    TRACE_SCOPE_A();
    HRESULT hResult = S_OK;
    HCRYPTPROV hProv = 0;
    HCRYPTHASH hHash = 0;
    BYTE* pbDigest = nullptr;
    DWORD cbDigest = 0;
    char16_t* pwszDigestText = nullptr;
    BYTE* pbSignature = nullptr;
    DWORD cbSignature = 0;

    if (pContext == nullptr || ppbSignature == nullptr || pcbSignature == nullptr) {
        hResult = E_INVALIDARG;
        FAILED_STEP(kUnit, "Check parameter", hResult, "NULL == pContext");
        goto Exit;
    }
    if (pContext->wszProviderName[0] == 0 || pContext->wszContainerName[0] == 0) {
        // Not refused here: opening the container then fails, and that failure is reported.
        TRACE_ERROR("SM2CalculateHashandSignbyUnregisteredCert: empty provider or container name");
    }

    // Every SM2 provider is opened as PROV_RSA_FULL. The result is not looked at: when the
    // container cannot be opened, creating the hash fails and that code is the one reported.
    if (!CryptAcquireContextW(&hProv, pContext->wszContainerName, pContext->wszProviderName,
                              PROV_RSA_FULL, 0)) {
        TRACE_ERROR("SM2CalculateHashandSignbyUnregisteredCert: CryptAcquireContext failed (%u)",
                    ErrorNumber(GetLastError()));
    }

    // The providers' SM3, whatever digest the request named; the Z value of the signer's
    // identity and public key (GM/T 0003.2) is the provider's business.
    if (!CryptCreateHash(hProv, CALG_SM3, 0, 0, &hHash)) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP(kUnit, "CryptCreateHash", hResult, "FALSE == bRetCode");
        if (FAILED(hResult)) goto Exit;
    } else {
        OK_STEP(kUnit, "CryptCreateHash");
    }

    hResult = HashMessageInPieces(hHash, pbMessage, cbMessage);
    if (FAILED(hResult)) goto Exit;

    // The digest only goes to the trace, but a provider that cannot hand it out ends the
    // operation.
    if (!CryptGetHashParam(hHash, HP_HASHVAL, nullptr, &cbDigest, 0)) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP(kUnit, "CryptGetHashParam", hResult, "FALSE == bRetCode");
        if (FAILED(hResult)) goto Exit;
    }
    if (cbDigest == 0) {
        hResult = E_FAIL;
        FAILED_STEP(kUnit, "CryptGetHashParam", hResult, "0 == dwHashLen");
        goto Exit;
    }
    pbDigest = static_cast<BYTE*>(std::calloc(cbDigest, 1));
    if (pbDigest == nullptr) {
        hResult = E_OUTOFMEMORY;
        FAILED_STEP(kUnit, "New Memory", hResult, "!pbDigest");
        goto Exit;
    }
    if (!CryptGetHashParam(hHash, HP_HASHVAL, pbDigest, &cbDigest, 0)) {
        hResult = LastErrorAsResult(LastErrorRule::kPlain);
        FAILED_STEP(kUnit, "CryptGetHashParam", hResult, "FALSE == bRetCode");
        if (FAILED(hResult)) goto Exit;
    }
    OK_STEP(kUnit, "CryptGetHashParam");
    hResult = ConvertBinaryDataToString(&pwszDigestText, cbDigest, pbDigest, 0);
    if (FAILED(hResult)) {
        FAILED_STEP(kUnit, "FormatStringFromData", hResult, "FAILED(hResult)");
        goto Exit;
    }
    OK_STEP(kUnit, "FormatStringFromData");
    TRACE_INFO("SM2CalculateHashandSignbyUnregisteredCert: digest %s",
               trace::Text(pwszDigestText).c_str());

    hResult = SignHashInTwoCalls(hHash, pContext->dwKeySpec, &pbSignature, &cbSignature);
    if (FAILED(hResult)) goto Exit;

    // Anything but r || s (a DER signature, a padded blob) cannot be placed into the INTEGERs.
    if (cbSignature != kSm2RawSignatureSize) {
        hResult = HRESULT_INVALID_DATA;
        FAILED_STEP(kUnit, "Check SM2 raw signature size", hResult, "64 != dwSignatureLen");
        goto Exit;
    }
    OK_STEP(kUnit, "Check SM2 raw signature size");

    // The provider hands out r and s each least significant byte first; each half turns round
    // on its own.
    SwapByteOrder(pbSignature, kSm2CoordinateSize);
    SwapByteOrder(pbSignature + kSm2CoordinateSize, kSm2CoordinateSize);
    *ppbSignature = pbSignature;
    *pcbSignature = cbSignature;
    pbSignature = nullptr;
    hResult = S_OK;

Exit:
    std::free(pbSignature);
    std::free(pwszDigestText);
    std::free(pbDigest);
    if (hHash != 0) CryptDestroyHash(hHash);
    if (hProv != 0) CryptReleaseContext(hProv, 0);
    return hResult;
}

HRESULT SM2EncodeRawSignature(BYTE** ppbEncoded, DWORD* pcbEncoded, const BYTE* pbSignature,
                              DWORD cbSignature) {
    TRACE_SCOPE_A();
    HRESULT hResult = S_OK;
    BYTE* pbR = nullptr;
    DWORD cbR = 0;
    BYTE* pbS = nullptr;
    DWORD cbS = 0;
    BYTE* pbSequence = nullptr;
    DWORD cbSequence = 0;

    if (pbSignature == nullptr || cbSignature != kSm2RawSignatureSize || ppbEncoded == nullptr ||
        pcbEncoded == nullptr) {
        hResult = HRESULT_INVALID_DATA;
        FAILED_STEP(kUnit, "Check SM2 raw signature size", hResult, "64 != dwSignatureLen");
        goto Exit;
    }
    OK_STEP(kUnit, "Check SM2 raw signature size");

    hResult = EncodeSignatureInteger(pbSignature, "ASN1Encode(1)", "ASN1Encode(2)", &pbR, &cbR);
    if (hResult != S_OK) goto Exit;
    hResult = EncodeSignatureInteger(pbSignature + kSm2CoordinateSize, "ASN1Encode(3)",
                                     "ASN1Encode(4)", &pbS, &cbS);
    if (hResult != S_OK) goto Exit;

    // SM2Signature ::= SEQUENCE { r INTEGER, s INTEGER } (GM/T 0009), inside the OCTET STRING
    // of encryptedDigest.
    hResult = ASN1EncodePieces(0x30, {{pbR, cbR}, {pbS, cbS}}, &pbSequence, &cbSequence);
    if (hResult != S_OK) {
        FAILED_STEP(kUnit, "ASN1Encode(6)", hResult, "hResult != S_OK");
        goto Exit;
    }
    OK_STEP(kUnit, "ASN1Encode(6)");
    hResult =
        ASN1Encode(0x04, pbSequence, static_cast<int32_t>(cbSequence), ppbEncoded, pcbEncoded);
    if (hResult != S_OK) {
        FAILED_STEP(kUnit, "ASN1Encode(7)", hResult, "hResult != S_OK");
        goto Exit;
    }
    OK_STEP(kUnit, "ASN1Encode(7)");

Exit:
    std::free(pbSequence);
    std::free(pbS);
    std::free(pbR);
    return hResult;
}

HRESULT SM2EncodeOID(const char* pszOid, BYTE** ppbEncoded, DWORD* pcbEncoded) {
    // The same AlgorithmIdentifier { oid, NULL } as the RSA digestAlgorithms entry.
    return EncodeDigestAlgorithmIdentifier(pszOid, ppbEncoded, pcbEncoded);
}

HRESULT SM2EncodeSignerInfo(const CMSG_SIGNER_INFO* pSignerInfo, BYTE** ppbEncoded,
                            DWORD* pcbEncoded) {
    TRACE_SCOPE_A();
    HRESULT hResult = S_OK;
    CMSG_SIGNER_INFO stSignerInfo = {};
    DWORD cbHeader = 0;
    uint8_t abLength[kMaxDerLengthOctets];
    size_t cbLength = 0;

    if (pSignerInfo == nullptr || pSignerInfo->SerialNumber.pbData == nullptr ||
        pSignerInfo->SerialNumber.cbData == 0 || ppbEncoded == nullptr || pcbEncoded == nullptr) {
        hResult = E_INVALIDARG;
        FAILED_STEP(kUnit, "Check parameter", hResult, "NULL == pSignerInfo");
        goto Exit;
    }

    // The record carries encryptedDigest as the whole OCTET STRING element that
    // SM2EncodeRawSignature made; the SignerInfo encoder takes its content. The element must be
    // exactly 04, the DER length of the rest, and the rest.
    stSignerInfo = *pSignerInfo;
    // As GM/T 0010 writes it, whatever else the record holds: version 1, NULL parameters, no
    // attributes.
    stSignerInfo.dwVersion = 1;
    stSignerInfo.HashAlgorithm.Parameters = {};
    stSignerInfo.HashEncryptionAlgorithm.Parameters = {};
    stSignerInfo.AuthAttrs = {};
    stSignerInfo.UnauthAttrs = {};
    if (pSignerInfo->EncryptedHash.pbData != nullptr && pSignerInfo->EncryptedHash.cbData >= 2 &&
        pSignerInfo->EncryptedHash.pbData[0] == 0x04) {
        const BYTE bFirst = pSignerInfo->EncryptedHash.pbData[1];
        cbHeader = 2 + ((bFirst & 0x80) != 0 ? (bFirst & 0x7F) : 0);
    }
    if (cbHeader != 0 && cbHeader <= pSignerInfo->EncryptedHash.cbData)
        cbLength = WriteDerLength(pSignerInfo->EncryptedHash.cbData - cbHeader, abLength);
    if (cbHeader == 0 || cbLength != cbHeader - 1 ||
        std::memcmp(abLength, pSignerInfo->EncryptedHash.pbData + 1, cbLength) != 0) {
        hResult = E_INVALIDARG;
        FAILED_STEP(kUnit, "Check parameter", hResult, "EncryptedHash is no OCTET STRING element");
        goto Exit;
    }
    stSignerInfo.EncryptedHash.pbData = pSignerInfo->EncryptedHash.pbData + cbHeader;
    stSignerInfo.EncryptedHash.cbData = pSignerInfo->EncryptedHash.cbData - cbHeader;

    hResult = EncodeSignerInfo(&stSignerInfo, ppbEncoded, pcbEncoded);
    if (hResult != S_OK) {
        FAILED_STEP(kUnit, "ASN1Encode(SignerInfo)", hResult, "hResult != S_OK");
        goto Exit;
    }
    OK_STEP(kUnit, "ASN1Encode(SignerInfo)");

Exit:
    return hResult;
}

HRESULT SM2EncapsulatePKCS7(PCCERT_CONTEXT* ppCertContext, const char* pszDigestOid,
                            const char* pszSignatureOid, const BYTE* pbMessage, DWORD cbMessage,
                            const BYTE* pbEncryptedDigest, DWORD cbEncryptedDigest, BSTR* pbstrText,
                            DWORD* pdwTextLength, int bAttach, DWORD dwBase64Flags) {
    TRACE_SCOPE_A();
    return AssembleSignedData(kSm2SignedData, ppCertContext, pszDigestOid, pszSignatureOid,
                              pbMessage, cbMessage, pbEncryptedDigest, cbEncryptedDigest, pbstrText,
                              pdwTextLength, bAttach, dwBase64Flags);
}
