/*
 * Verifies RSA PKCS#7 signatures through OpenSSL, with the content either carried in the structure
 * or supplied by the caller. Each DER entry point decodes with d2i_PKCS7 and checks that OpenSSL
 * knows every digest algorithm. It then runs PKCS7_verify with fixed flags and, on success, copies
 * out the first signer's certificate and, for attached content, the verified bytes. These copies
 * are calloc'ed buffers that the caller releases with free. The Base64 entry points measure the
 * text with strlen, decode it and delegate; OpenSSL objects are held in smart pointers, so each
 * return releases them.
 */
#include "verification/RSADataSigning.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>

#include <cstdlib>
#include <cstring>

#include "common/Conversions.h"
#include "common/OpenSslPtr.h"
#include "common/ResultCodes.h"
#include "common/Trace.h"
#include "verification/VerifyCommon.h"

static constexpr char kUnit[] = "RSADataSigning";

namespace {

// The signature is checked with the certificate inside the structure; the chain is not verified,
// so an expired signer or one from an unknown authority still verifies.
constexpr int kDetachedVerifyFlags = PKCS7_NOVERIFY | PKCS7_DETACHED | PKCS7_NOATTR;
// The attached flags leave out PKCS7_DETACHED because the content comes from the structure itself.
constexpr int kAttachedVerifyFlags = PKCS7_NOVERIFY | PKCS7_NOATTR;
static_assert(kDetachedVerifyFlags == 0x160 && kAttachedVerifyFlags == 0x120);

Pkcs7Ptr DecodePKCS7(const uint8_t* pbyDER, int nDERSize) {
    ERR_clear_error();  // the failure lines quote OpenSSL's latest error: make it this call's
    // d2i_PKCS7 advances the cursor, so a copy is passed and pbyDER is left untouched.
    const unsigned char* pbyCursor = pbyDER;
    // A null or non-positive input never reaches the decoder and is reported as a decode failure.
    Pkcs7Ptr p7(pbyDER != nullptr && nDERSize > 0 ? d2i_PKCS7(nullptr, &pbyCursor, nDERSize)
                                                  : nullptr);
    if (!p7)
        FAILED_STEP_OPENSSL(kUnit, "d2i_PKCS7", kVerifyFailed, "NULL == p7");
    else
        OK_STEP(kUnit, "d2i_PKCS7");
    return p7;
}

// The first signer's certificate, DER-encoded into a new malloc'ed buffer.
int GetSignerCertificate(PKCS7* p7, uint8_t** ppbyCert, int* pnCertSize) {
    // With no extra certificates passed, the signers are looked up in the structure's own
    // certificate list. The stack is owned here, but the certificates in it belong to p7.
    X509StackPtr pSigners(PKCS7_get0_signers(p7, nullptr, 0));
    if (!pSigners) {
        FAILED_STEP_OPENSSL(kUnit, "PKCS7_get0_signers", kVerifyFailed, "NULL == pSigners");
        return kVerifyFailed;
    }
    OK_STEP(kUnit, "PKCS7_get0_signers");
    X509* pSignerCert =
        sk_X509_num(pSigners.get()) > 0 ? sk_X509_value(pSigners.get(), 0) : nullptr;
    if (!pSignerCert) {
        FAILED_STEP_OPENSSL(kUnit, "sk_X509_value", kVerifyFailed, "NULL == pSignerCert");
        return kVerifyFailed;
    }
    OK_STEP(kUnit, "sk_X509_value");
    // i2d_X509 runs twice: first with a null output to learn the size, then into the buffer, and
    // the second call must write exactly that many bytes.
    const int nDERSignCertSize = i2d_X509(pSignerCert, nullptr);
    MallocPtr pbyCert(nDERSignCertSize > 0 ? static_cast<uint8_t*>(std::calloc(
                                                 static_cast<size_t>(nDERSignCertSize), 1))
                                           : nullptr);
    unsigned char* pbyCursor = pbyCert.get();
    if (nDERSignCertSize <= 0 || !pbyCert ||
        i2d_X509(pSignerCert, &pbyCursor) != nDERSignCertSize) {
        FAILED_STEP_OPENSSL(kUnit, "i2d_X509", kVerifyFailed, "nDERSignCertSize <= 0");
        return kVerifyFailed;
    }
    // From here the buffer belongs to the caller through *ppbyCert, so ppbyCert must not be null;
    // both callers check it first.
    OK_STEP(kUnit, "i2d_X509");
    *ppbyCert = pbyCert.release();
    if (pnCertSize != nullptr) *pnCertSize = nDERSignCertSize;
    return kPlainOk;
}

// OpenSSL 3.0's PKCS7_verify leaks the digest BIO chain it has begun when a digest algorithm
// turns out to be one it does not know, so every digest algorithm of the SignedData (RFC 2315,
// 9.1: the digestAlgorithms set and each SignerInfo's) is resolved first. An unknown one cannot
// verify: it is answered like a bad signature.
int CheckDigestAlgorithms(PKCS7* p7) {
    if (!PKCS7_type_is_signed(p7) || p7->d.sign == nullptr) return kPlainOk;  // PKCS7_verify says
    const STACK_OF(X509_ALGOR)* pDigestAlgorithms = p7->d.sign->md_algs;
    for (int i = 0; i < sk_X509_ALGOR_num(pDigestAlgorithms); ++i) {
        // The algorithm is looked up by object; an OID with no digest known to OpenSSL gives
        // nullptr.
        if (nullptr == EVP_get_digestbyobj(sk_X509_ALGOR_value(pDigestAlgorithms, i)->algorithm)) {
            FAILED_STEP(kUnit, "EVP_get_digestbyobj(digestAlgorithms)", NTE_BAD_SIGNATURE,
                        "NULL == pDigest");
            return ResultValue(NTE_BAD_SIGNATURE);
        }
    }
    STACK_OF(PKCS7_SIGNER_INFO)* pSignerInfos = PKCS7_get_signer_info(p7);
    for (int i = 0; i < sk_PKCS7_SIGNER_INFO_num(pSignerInfos); ++i) {
        const PKCS7_SIGNER_INFO* pSignerInfo = sk_PKCS7_SIGNER_INFO_value(pSignerInfos, i);
        // A SignerInfo without a digest algorithm is refused in the same way.
        if (nullptr == pSignerInfo->digest_alg ||
            nullptr == EVP_get_digestbyobj(pSignerInfo->digest_alg->algorithm)) {
            FAILED_STEP(kUnit, "EVP_get_digestbyobj(SignerInfo)", NTE_BAD_SIGNATURE,
                        "NULL == pDigest");
            return ResultValue(NTE_BAD_SIGNATURE);
        }
    }
    OK_STEP(kUnit, "EVP_get_digestbyobj");
    return kPlainOk;
}

}  // namespace

// Verifies a DER PKCS#7 against external content and, only when ppbyCert is non-null, returns the
// signer certificate. A decode or setup failure gives kVerifyFailed, and a bad signature or an
// unknown digest gives NTE_BAD_SIGNATURE as an int.
int RSA_VerifyDataSignature_DERPKCS7Detached(uint8_t** ppbyCert, int* pnCertSize,
                                             const uint8_t* pbyDER, int nDERSize,
                                             const uint8_t* pbySourceData, int nSourceDataSize) {
    TRACE_SCOPE_A();
    Pkcs7Ptr p7 = DecodePKCS7(pbyDER, nDERSize);
    if (!p7) return kVerifyFailed;
    // A negative size would make OpenSSL measure the content as a C string.
    BioPtr pBioSourceData(nSourceDataSize >= 0 ? BIO_new_mem_buf(pbySourceData, nSourceDataSize)
                                               : nullptr);
    if (!pBioSourceData) {
        FAILED_STEP_OPENSSL(kUnit, "BIO_new_mem_buf", kVerifyFailed, "NULL == pBioSourceData");
        return kVerifyFailed;
    }
    OK_STEP(kUnit, "BIO_new_mem_buf");
    // Whatever code the digest check returns, the result here is NTE_BAD_SIGNATURE.
    if (kPlainOk != CheckDigestAlgorithms(p7.get())) return ResultValue(NTE_BAD_SIGNATURE);
    // No certificate store is given, so the signer is found among the certificates inside p7.
    const int nResult = PKCS7_verify(p7.get(), nullptr, nullptr, pBioSourceData.get(), nullptr,
                                     kDetachedVerifyFlags);
    if (1 != nResult) {
        FAILED_STEP_OPENSSL(kUnit, "PKCS7_verify", NTE_BAD_SIGNATURE, "1 != nResult");
        return ResultValue(NTE_BAD_SIGNATURE);
    }
    OK_STEP(kUnit, "PKCS7_verify");
    // The certificate is fetched only after the signature has passed, and its failure code becomes
    // the result.
    if (ppbyCert != nullptr) return GetSignerCertificate(p7.get(), ppbyCert, pnCertSize);
    return kPlainOk;
}

// Verifies a PKCS#7 that carries its content, then copies out the verified content and the signer
// certificate. Either output is skipped when its pointer is null. A certificate failure returns
// before *ppbySourceData is written.
int RSA_VerifyDataSignature_DERPKCS7Attached(uint8_t** ppbySourceData, uint8_t** ppbyCert,
                                             const uint8_t* pbyDER, int nDERSize,
                                             int* pnSourceDataSize, int* pnCertSize) {
    TRACE_SCOPE_A();
    Pkcs7Ptr p7 = DecodePKCS7(pbyDER, nDERSize);
    if (!p7) return kVerifyFailed;
    // PKCS7_verify writes the content it has verified into this memory BIO.
    BioPtr pBioSourceData(BIO_new(BIO_s_mem()));
    if (!pBioSourceData) {
        FAILED_STEP_OPENSSL(kUnit, "BIO_new", kVerifyFailed, "NULL == pBioSourceData");
        return kVerifyFailed;
    }
    OK_STEP(kUnit, "BIO_new");
    if (kPlainOk != CheckDigestAlgorithms(p7.get())) return ResultValue(NTE_BAD_SIGNATURE);
    const int nResult = PKCS7_verify(p7.get(), nullptr, nullptr, nullptr, pBioSourceData.get(),
                                     kAttachedVerifyFlags);
    if (1 != nResult) {
        FAILED_STEP_OPENSSL(kUnit, "PKCS7_verify", NTE_BAD_SIGNATURE, "1 != nResult");
        return ResultValue(NTE_BAD_SIGNATURE);
    }
    OK_STEP(kUnit, "PKCS7_verify");

    MallocPtr pbySourceData;
    long nSourceDataSize = 0;
    if (ppbySourceData != nullptr) {
        char* pbyVerified = nullptr;
        // BIO_get_mem_data points into the BIO's own storage, so the bytes are copied before the
        // BIO is freed on return.
        nSourceDataSize = BIO_get_mem_data(pBioSourceData.get(), &pbyVerified);
        // One spare zero byte keeps an empty content a valid allocation.
        pbySourceData.reset(
            static_cast<uint8_t*>(std::calloc(static_cast<size_t>(nSourceDataSize) + 1, 1)));
        if (!pbySourceData) {
            FAILED_STEP(kUnit, "New memory", kVerifyFailed, "!pbySourceData");
            return kVerifyFailed;
        }
        OK_STEP(kUnit, "New memory");
        if (nSourceDataSize > 0) std::memcpy(pbySourceData.get(), pbyVerified, nSourceDataSize);
    }
    if (ppbyCert != nullptr) {
        const int nCertResult = GetSignerCertificate(p7.get(), ppbyCert, pnCertSize);
        if (nCertResult != kPlainOk) return nCertResult;
    }
    // The content is handed out last, so a failed certificate fetch above never leaves the caller
    // owning it.
    if (ppbySourceData != nullptr) {
        *ppbySourceData = pbySourceData.release();
        if (pnSourceDataSize != nullptr) *pnSourceDataSize = static_cast<int>(nSourceDataSize);
    }
    return kPlainOk;
}

namespace {

// Base64 text to DER bytes (the length is the text's up to its terminating zero).
int DecodeBase64Text(const char* pszBase64, MallocPtr& pbyDER, int& nDERSize) {
    // On success pbyDER takes ownership of the decoded bytes; on failure it keeps what it held. A
    // null text is decoded with length 0.
    uint8_t* pbyDecoded = nullptr;
    uint32_t nDecodedSize = 0;
    const int32_t nTextLength =
        pszBase64 != nullptr ? static_cast<int32_t>(std::strlen(pszBase64)) : 0;
    const int nResult =
        ResultValue(Base64DecodeEx(&pbyDecoded, &nDecodedSize, pszBase64, nTextLength));
    if (kPlainOk != nResult) {
        FAILED_STEP(kUnit, "Base64DecodeEx", nResult, "VELK_OK != nResult");
        return nResult;
    }
    OK_STEP(kUnit, "Base64DecodeEx");
    pbyDER.reset(pbyDecoded);
    nDERSize = static_cast<int>(nDecodedSize);
    return kPlainOk;
}

}  // namespace

// Base64 form of the detached check; the text must be NUL-terminated because its length is taken
// with strlen.
int RSA_VerifyDataSignature_PKCS7Detached(const char* pszBase64, uint8_t** ppbyCert,
                                          const uint8_t* pbySourceData, int nSourceDataSize,
                                          int* pnCertSize) {
    TRACE_SCOPE_A();
    MallocPtr pbyDER;
    int nDERSize = 0;
    const int nResult = DecodeBase64Text(pszBase64, pbyDER, nDERSize);
    if (kPlainOk != nResult) return nResult;
    return RSA_VerifyDataSignature_DERPKCS7Detached(ppbyCert, pnCertSize, pbyDER.get(), nDERSize,
                                                    pbySourceData, nSourceDataSize);
}

// Base64 form of the attached check that returns only the certificate.
int RSA_VerifyDataSignature_PKCS7Attached(const char* pszBase64, int* pnCertSize,
                                          uint8_t** ppbyCert) {
    TRACE_SCOPE_A();
    MallocPtr pbyDER;
    int nDERSize = 0;
    int nResult = DecodeBase64Text(pszBase64, pbyDER, nDERSize);
    if (kPlainOk != nResult) return nResult;
    // The verified content is released; only the certificate goes back.
    uint8_t* pbySourceData = nullptr;
    int nSourceDataSize = 0;
    nResult = RSA_VerifyDataSignature_DERPKCS7Attached(&pbySourceData, ppbyCert, pbyDER.get(),
                                                       nDERSize, &nSourceDataSize, pnCertSize);
    // Taking ownership here frees the verified content on return, whether the call succeeded or
    // failed; after a failure the pointer is still null.
    MallocPtr owned_content(pbySourceData);
    return nResult;
}
