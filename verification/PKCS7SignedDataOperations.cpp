/*
 * Walks a decoded PKCS#7 ASN.1 tree to extract what SM2 verification needs: the signer
 * certificate, the raw signature bytes and the content when it is attached. ParsePKCS7Signature
 * checks each level by child counts and tags. It takes the certificate either as the only entry or
 * by matching its serial number against the first SignerInfo. It takes the signature from a plain
 * octet string, from an SM2 Q1 DER blob through Decode_SM2Q1, or from a pair of INTEGERs. Copies
 * are calloc'ed with a spare zero byte, and outputs are set only on success; the tree and every
 * local buffer are released at Exit.
 */
#include "verification/PKCS7SignedDataOperations.h"

#include <cstdlib>
#include <cstring>

#include "common/Oids.h"
#include "common/ResultCodes.h"
#include "common/Trace.h"
#include "verification/ASN1EngineEx.h"
#include "verification/VerifyCommon.h"

static constexpr char kUnit[] = "PKCS7SignedDataOperations";

namespace {

constexpr uint8_t kTagInteger = 0x02;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagSet = 0x31;
// Context-specific constructed tag [0]: the certificates field in SignedData and the authenticated
// attributes in SignerInfo.
constexpr uint8_t kTagContext0 = 0xA0;
// Shorter integers than this cannot come from a 256-bit signature but for a vanishing chance.
constexpr uint32_t kMinRSIntegerSize = 28;
constexpr uint32_t kSM2CoordinateSize = 32;
// Byte bounds for the DER of an SM2 Q1 signature; the decoder is never run on input outside them.
constexpr int kMinSM2Q1Size = 66;
constexpr int kMaxSM2Q1Size = 72;

// Prefix comparison on the element's value; a shorter value fails the length test, so memcmp never
// reads past it.
bool ContentStartsWith(const ASN1DecodeNodeEx* pNode, const uint8_t* pbyPrefix, size_t nSize) {
    return pNode->dwValueLength >= nSize && std::memcmp(pNode->Content(), pbyPrefix, nSize) == 0;
}

// Exact byte equality of two values; differing lengths fail before memcmp is called.
bool SameContent(const ASN1DecodeNodeEx* a, const ASN1DecodeNodeEx* b) {
    return a->dwValueLength == b->dwValueLength &&
           std::memcmp(a->Content(), b->Content(), a->dwValueLength) == 0;
}

// Right-aligns the last (at most) 32 bytes of an integer into one half of r || s: a 33-byte value
// loses its leading sign byte, a shorter one is padded with zeros in front.
void PlaceCoordinate(uint8_t* pbyHalf, const ASN1DecodeNodeEx* pInteger) {
    // Example: a 33-byte r starting with 00 has its last 32 bytes copied to offsets 0 to 31. A
    // 31-byte r is copied to offsets 1 to 31, and offset 0 keeps the zero the caller's calloc
    // left. The half must therefore be zeroed beforehand.
    const uint32_t nSize = pInteger->dwValueLength;
    const uint32_t nCopy = nSize < kSM2CoordinateSize ? nSize : kSM2CoordinateSize;
    std::memcpy(pbyHalf + kSM2CoordinateSize - nCopy, pInteger->Content() + nSize - nCopy, nCopy);
}

// The serial number of a certificate element: tbsCertificate's second element.
const ASN1DecodeNodeEx* CertificateSerial(const ASN1DecodeNodeEx* pCert) {
    // Returns nullptr when the certificate has no first child or that child has fewer than two, so
    // a malformed candidate is skipped rather than indexed.
    if (pCert->vetNodes.empty() || pCert->vetNodes[0]->vetNodes.size() < 2) return nullptr;
    return pCert->vetNodes[0]->vetNodes[1].get();
}

// One zero byte more than the copy, so a copied text content is also NUL-terminated.
uint8_t* CopyBytes(const uint8_t* pbySource, uint32_t nSize) {
    // The size is widened to 64 bits before 1 is added, so a size of UINT32_MAX cannot wrap to 0;
    // a size of 0 still yields a one-byte buffer.
    auto* pbyCopy = static_cast<uint8_t*>(std::calloc(uint64_t{nSize} + 1, 1));
    if (pbyCopy != nullptr && nSize > 0) std::memcpy(pbyCopy, pbySource, nSize);
    return pbyCopy;
}

}  // namespace

// A failed structure check: logged with its step and reason "true".
#define REQUIRE_FORMAT(condition, step)                                    \
    do {                                                                   \
        if (!(condition)) {                                                \
            FAILED_STEP(kUnit, step, VELK_E_INVALID_PKCS7_FORMAT, "true"); \
            nResult = ResultValue(VELK_E_INVALID_PKCS7_FORMAT);            \
            goto Exit;                                                     \
        }                                                                  \
        OK_STEP(kUnit, step);                                              \
    } while (0)

// On success sets each output: the certificate and its size, the raw signature and its size, and
// the source data and its size. The certificate locals stay null and 0 when no certificate was
// copied, and the source locals stay null and 0 when the content is detached. On failure no output
// is written. Structural faults return VELK_E_INVALID_PKCS7_FORMAT; decode and allocation faults
// return kVerifyFailed.
int ParsePKCS7Signature(uint8_t** ppbyCert, int* pnCertSize, const uint8_t* pbyDER, int nDERSize,
                        uint8_t** ppbyRawSignature, int* pnRawSignatureSize,
                        uint8_t** ppbySourceData, int* pnSourceDataSize) {
    TRACE_SCOPE_A();
    int nResult = kPlainOk;
    ASN1DecodeNodeEx* pPKCS7 = nullptr;
    uint8_t* pbyCert = nullptr;
    uint8_t* pbyRawSignature = nullptr;
    uint8_t* pbySourceData = nullptr;
    uint32_t nCertSize = 0;
    uint32_t nSourceDataSize = 0;
    int nRawSignatureSize = 0;
    const ASN1DecodeNodeEx* pSignedData = nullptr;
    const ASN1DecodeNodeEx* pSignerInfos = nullptr;
    const ASN1DecodeNodeEx* pSignerInfo = nullptr;
    const ASN1DecodeNodeEx* pSignature = nullptr;
    // Every local is declared before the first goto, because C++ does not allow a jump past an
    // initialisation into its scope.
    size_t k = 0;

    // A non-positive size is passed as 0 rather than being cast to a huge unsigned value.
    nResult =
        DecodeASN1MemoryEx(pbyDER, nDERSize > 0 ? static_cast<uint32_t>(nDERSize) : 0, &pPKCS7);
    if (kPlainOk != nResult || NULL == pPKCS7) {
        FAILED_STEP(kUnit, "DecodeASN1MemoryEx", nResult, "VELK_OK != nResult || NULL == pPKCS7");
        // Any decoder code is replaced by kVerifyFailed, so the caller sees one code for all input
        // that cannot be decoded.
        nResult = kVerifyFailed;
        goto Exit;
    }
    OK_STEP(kUnit, "DecodeASN1MemoryEx");

    // ContentInfo must hold contentType and [0], whose first child is SignedData; SignedData needs
    // at least five elements, counting its version, digestAlgorithms, contentInfo and signerInfos.
    REQUIRE_FORMAT(pPKCS7->vetNodes.size() >= 2, "Check PKCS#7 nodes");
    REQUIRE_FORMAT(pPKCS7->vetNodes[1]->vetNodes.size() >= 1, "Check PKCS#7 'content [0]' nodes");
    pSignedData = pPKCS7->vetNodes[1]->vetNodes[0].get();
    REQUIRE_FORMAT(pSignedData->vetNodes.size() >= 5, "Check PKCS#7 'signedData' nodes");

    // contentInfo with a [0] element: the content is attached.
    if (pSignedData->vetNodes[2]->vetNodes.size() >= 2) {
        // The second child of contentInfo is the [0] wrapper, and its first child is the content
        // element. An element with exactly one child, such as an OCTET STRING wrapping another
        // element, is stepped into once.
        const ASN1DecodeNodeEx* pWrapper = pSignedData->vetNodes[2]->vetNodes[1].get();
        REQUIRE_FORMAT(!pWrapper->vetNodes.empty(), "Check PKCS#7 nodes");
        const ASN1DecodeNodeEx* pContent = pWrapper->vetNodes[0].get();
        if (pContent->vetNodes.size() == 1) pContent = pContent->vetNodes[0].get();
        // The spare zero byte lets text content be used as a C string; an empty content still gets
        // a one-byte buffer.
        nSourceDataSize = pContent->dwValueLength;
        pbySourceData = CopyBytes(pContent->Content(), nSourceDataSize);
        if (NULL == pbySourceData) {
            FAILED_STEP(kUnit, "New memory", kVerifyFailed, "!pbySourceData");
            nResult = kVerifyFailed;
            goto Exit;
        }
    }

    // signerInfos is taken from the end of SignedData, because the optional certificates and crls
    // before it shift its index.
    pSignerInfos = pSignedData->vetNodes.back().get();
    REQUIRE_FORMAT(pSignerInfos->bTag == kTagSet && !pSignerInfos->vetNodes.empty(),
                   "Check PKCS#7 'signerInfos' nodes");
    // Only the first SignerInfo is used.
    pSignerInfo = pSignerInfos->vetNodes[0].get();
    REQUIRE_FORMAT(pSignerInfo->vetNodes.size() >= 5, "Check PKCS#7 'signerInfo' nodes");

    // Index 3 is the certificates field when it is tagged [0]; otherwise no certificate is copied.
    if (pSignedData->vetNodes[3]->bTag == kTagContext0) {
        const ASN1DecodeNodeEx* pCertificates = pSignedData->vetNodes[3].get();
        const ASN1DecodeNodeEx* pCertFound = nullptr;
        // The value of a [0] holding one certificate is that certificate's whole encoding, with
        // its tag and length.
        if (pCertificates->vetNodes.size() == 1) {
            nCertSize = pCertificates->dwValueLength;
            pbyCert = CopyBytes(pCertificates->Content(), nCertSize);
        } else {
            // With several certificates the signer is found by serial number, so the SignerInfo
            // version must be an INTEGER with a dwLengthFieldSize of 1 and a first value byte of
            // 1.
            const ASN1DecodeNodeEx* pVersion = pSignerInfo->vetNodes[0].get();
            REQUIRE_FORMAT(pVersion->bTag == kTagInteger && pVersion->dwLengthFieldSize == 1 &&
                               pVersion->dwValueLength >= 1 && pVersion->Content()[0] == 1,
                           "Check PKCS#7 'signerInfo/version' node");
            const auto& issuerAndSerial = pSignerInfo->vetNodes[1]->vetNodes;
            const ASN1DecodeNodeEx* pSerial =
                issuerAndSerial.size() >= 2 ? issuerAndSerial[1].get() : nullptr;
            // The first certificate whose serial bytes equal the SignerInfo's serial wins; only
            // the serial is compared, not the issuer.
            for (size_t i = 0; pSerial != nullptr && i < pCertificates->vetNodes.size(); ++i) {
                const ASN1DecodeNodeEx* pCandidate = pCertificates->vetNodes[i].get();
                const ASN1DecodeNodeEx* pCandidateSerial = CertificateSerial(pCandidate);
                if (pCandidateSerial != nullptr && SameContent(pCandidateSerial, pSerial)) {
                    pCertFound = pCandidate;
                    break;
                }
            }
            // No match leaves the certificate empty; the key step then fails.
            if (pCertFound != nullptr) {
                // The whole element, tag and length included, is copied, which gives the same
                // bytes as the single-certificate branch.
                nCertSize = pCertFound->dwTotalLength;
                pbyCert = CopyBytes(pCertFound->Element(), nCertSize);
            }
        }
        // A null copy counts as an allocation failure only when a copy was attempted; an unmatched
        // serial leaves pbyCert null without an error.
        if ((pCertificates->vetNodes.size() == 1 || pCertFound != nullptr) && NULL == pbyCert) {
            FAILED_STEP(kUnit, "New memory", kVerifyFailed, "!pbyCert");
            nResult = kVerifyFailed;
            goto Exit;
        }
    }

    // The signature follows the optional [0] authenticated attributes.
    k = (pSignerInfo->vetNodes.size() >= 6 && pSignerInfo->vetNodes[3]->bTag == kTagContext0) ? 5
                                                                                              : 4;
    // Example: version, sid, digestAlgorithm, [0] attributes, digestEncryptionAlgorithm, signature
    // puts the signature at 5, and without the [0] it sits at 4. The earlier check for at least
    // five children guarantees index 4, and the size test guarantees index 5.
    pSignature = pSignerInfo->vetNodes[k].get();
    // An OCTET STRING signature is read according to the outer contentType: the PKCS#7 signedData
    // OID keeps its bytes as they are, the SM2 signedData OID decodes them as a DER r, s pair, and
    // any other OID is a format error.
    if (pSignature->bTag == kTagOctetString) {
        const ASN1DecodeNodeEx* pContentType = pPKCS7->vetNodes[0].get();
        if (ContentStartsWith(pContentType, oid::kDerPkcs7SignedData,
                              sizeof oid::kDerPkcs7SignedData)) {
            // The length is not checked here; VerifySignature_Raw rejects any size other than
            // SM2_RAW_RS_SIZE.
            nRawSignatureSize = static_cast<int>(pSignature->dwValueLength);
            pbyRawSignature = CopyBytes(pSignature->Content(), pSignature->dwValueLength);
            if (NULL == pbyRawSignature) {
                FAILED_STEP(kUnit, "New memory", kVerifyFailed, "!pbyRawSignature");
                nResult = kVerifyFailed;
                goto Exit;
            }
        } else if (ContentStartsWith(pContentType, oid::kDerSm2SignedData,
                                     sizeof oid::kDerSm2SignedData)) {
            nResult = Decode_SM2Q1(pSignature->Content(), &pbyRawSignature,
                                   static_cast<int>(pSignature->dwValueLength), &nRawSignatureSize);
            if (kPlainOk != nResult) {
                FAILED_STEP(kUnit, "Decode_SM2Q1", nResult, "VELK_OK != nResult");
                goto Exit;
            }
            OK_STEP(kUnit, "Decode_SM2Q1");
        } else {
            REQUIRE_FORMAT(false, "Check PKCS#7 'contentType' nodes");
        }
    } else {
        const ASN1DecodeNodeEx* pR = nullptr;
        const ASN1DecodeNodeEx* pS = nullptr;
        // A SEQUENCE of exactly two children is taken as r and s. Otherwise r and s must be two
        // INTEGERs at k and k+1 that end the SignerInfo.
        if (pSignature->bTag == kTagSequence && pSignature->vetNodes.size() == 2) {
            pR = pSignature->vetNodes[0].get();
            pS = pSignature->vetNodes[1].get();
        } else {
            REQUIRE_FORMAT(pSignerInfo->vetNodes.size() == k + 2 &&
                               pSignerInfo->vetNodes[k]->bTag == kTagInteger &&
                               pSignerInfo->vetNodes[k + 1]->bTag == kTagInteger,
                           "Check PKCS#7 'signature' nodes");
            pR = pSignerInfo->vetNodes[k].get();
            pS = pSignerInfo->vetNodes[k + 1].get();
        }
        const uint32_t nRawSingatureRSize = pR->dwValueLength;
        const uint32_t nRawSingatureSSize = pS->dwValueLength;
        // Both halves must be at least 28 bytes long; PlaceCoordinate then right-aligns each one
        // into a 32-byte half.
        if (nRawSingatureRSize < kMinRSIntegerSize || nRawSingatureSSize < kMinRSIntegerSize) {
            FAILED_STEP(kUnit, "Check R/S size >= 28", VELK_E_INVALID_PKCS7_FORMAT,
                        "(nRawSingatureRSize < 28 || nRawSingatureSSize < 28)");
            nResult = ResultValue(VELK_E_INVALID_PKCS7_FORMAT);
            goto Exit;
        }
        OK_STEP(kUnit, "Check R/S size >= 28");
        // Zeroed so that short integers get zero padding in front.
        pbyRawSignature = static_cast<uint8_t*>(std::calloc(SM2_RAW_RS_SIZE, 1));
        if (NULL == pbyRawSignature) {
            FAILED_STEP(kUnit, "New memory", kVerifyFailed, "!pbyRawSignature");
            nResult = kVerifyFailed;
            goto Exit;
        }
        PlaceCoordinate(pbyRawSignature, pR);
        PlaceCoordinate(pbyRawSignature + kSM2CoordinateSize, pS);
        nRawSignatureSize = SM2_RAW_RS_SIZE;
    }

    // Outputs are set only here, after every check has passed.
    HandOut(ppbyCert, pbyCert);
    if (pnCertSize != nullptr) *pnCertSize = static_cast<int>(nCertSize);
    HandOut(ppbyRawSignature, pbyRawSignature);
    if (pnRawSignatureSize != nullptr) *pnRawSignatureSize = nRawSignatureSize;
    HandOut(ppbySourceData, pbySourceData);
    if (pnSourceDataSize != nullptr) *pnSourceDataSize = static_cast<int>(nSourceDataSize);

Exit:
    // delete and free do nothing on null, so every early jump can land here.
    delete pPKCS7;
    std::free(pbyCert);
    std::free(pbyRawSignature);
    std::free(pbySourceData);
    return nResult;
}

// Turns the DER of a SEQUENCE of two elements into a raw r || s buffer of SM2_RAW_RS_SIZE bytes. A
// bad size, a failed decode, a wrong child count or a failed allocation each returns
// kVerifyFailed. Parameter order: input pointer, output pointer, input size, output size.
int Decode_SM2Q1(const uint8_t* pbyDER, uint8_t** ppbyRawSignature, int nDERSize,
                 int* pnRawSignatureSize) {
    TRACE_SCOPE_A();
    int nResult = kPlainOk;
    ASN1DecodeNodeEx* pNodeSM2Q1 = nullptr;
    uint8_t* pbyRawSignature = nullptr;

    if (nDERSize < kMinSM2Q1Size || nDERSize > kMaxSM2Q1Size) {
        FAILED_STEP(kUnit, "Invalid SM2 Q1 signature size.", kVerifyFailed,
                    "(nDERSize < 66 || nDERSize > 72)");
        nResult = kVerifyFailed;
        goto Exit;
    }
    nResult = DecodeASN1MemoryEx(pbyDER, static_cast<uint32_t>(nDERSize), &pNodeSM2Q1);
    if (kPlainOk != nResult || NULL == pNodeSM2Q1) {
        FAILED_STEP(kUnit, "DecodeASN1MemoryEx", kVerifyFailed,
                    "VELK_OK != nResult || NULL == pNodeSM2Q1");
        nResult = kVerifyFailed;
        goto Exit;
    }
    if (pNodeSM2Q1->vetNodes.size() != 2) {
        FAILED_STEP(kUnit, "Invalid SM2 Q1 signature nodes number.", kVerifyFailed,
                    "pNodeSM2Q1->vetNodes.size() != 2");
        nResult = kVerifyFailed;
        goto Exit;
    }
    // Zeroed so that shorter integers are padded in front.
    pbyRawSignature = static_cast<uint8_t*>(std::calloc(SM2_RAW_RS_SIZE, 1));
    if (NULL == pbyRawSignature) {
        FAILED_STEP(kUnit, "New memory", kVerifyFailed, "!pbyRawSignature");
        nResult = kVerifyFailed;
        goto Exit;
    }
    // Any integer length is taken here: the size check above already bounds the encoding.
    PlaceCoordinate(pbyRawSignature, pNodeSM2Q1->vetNodes[0].get());
    PlaceCoordinate(pbyRawSignature + kSM2CoordinateSize, pNodeSM2Q1->vetNodes[1].get());
    HandOut(ppbyRawSignature, pbyRawSignature);
    if (pnRawSignatureSize != nullptr) *pnRawSignatureSize = SM2_RAW_RS_SIZE;

Exit:
    delete pNodeSM2Q1;
    std::free(pbyRawSignature);
    return nResult;
}
