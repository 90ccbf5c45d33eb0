/*
 * Builds DER tag-length-value elements. IsSupportedTag gates the tag, CalculateASNValueLength
 * turns the content size into length octets in a new buffer, and WriteElement copies tag, length
 * and content pieces into one malloc'ed element. ASN1Encode passes a single piece;
 * ASN1EncodePieces passes several and adds up their sizes first. Both check their pointers before
 * WriteElement, which itself refuses an unsupported tag or an empty content. Scratch buffers are
 * freed at each function's single Exit label.
 */
#include "signing/ASN1Encode.h"

#include <cstdlib>
#include <cstring>

#include "common/ResultCodes.h"
#include "common/Trace.h"
#include "platform/crypt/DerLength.h"

// Unit name carried by this file's FAILED_STEP traces.
static constexpr char kUnit[] = "ASN1Encode";

namespace {

// Allow-list of the tags an element may carry. Any other tag makes WriteElement fail with E_FAIL
// before anything is allocated.
bool IsSupportedTag(BYTE bTag) {
    switch (bTag) {
        case 0x02:  // INTEGER
        case 0x04:  // OCTET STRING
        case 0x06:  // OBJECT IDENTIFIER
        case 0x0C:  // UTF8String
        case 0x13:  // PrintableString
        case 0x16:  // IA5String
        case 0x1E:  // BMPString
        case 0x30:  // SEQUENCE
        case 0x31:  // SET
        case 0x80:  // [0] primitive
        case 0xA0:  // [0] constructed
            return true;
        default:
            return false;
    }
}

}  // namespace

// The length field is written into a stack array first and then copied into a calloc'ed buffer of
// exactly dwCount bytes, which the caller frees. On failure the outputs stay untouched. In the
// shortest definite form of X.690, 5 gives the single octet 05, 200 gives 81 C8, and 0x1234 gives
// 82 12 34.
HRESULT CalculateASNValueLength(uint32_t dwValueLength, BYTE** ppbLengthOctets,
                                DWORD* pdwLengthOctetCount) {
    TRACE_SCOPE();
    HRESULT hResult = VELK_OK;
    BYTE* pbOctets = nullptr;
    uint8_t abOctets[kMaxDerLengthOctets];
    DWORD dwCount = 0;

    if (NULL == ppbLengthOctets || NULL == pdwLengthOctetCount) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "Check parameters", hResult, "NULL == ppbLengthOctets");
        goto Exit;
    }
    if (0 == dwValueLength) {
        // No element with empty content is ever built.
        TRACE_INFO("Value length is 0");
        hResult = E_FAIL;
        goto Exit;
    }
    dwCount = static_cast<DWORD>(WriteDerLength(dwValueLength, abOctets));
    pbOctets = static_cast<BYTE*>(std::calloc(dwCount, 1));
    if (NULL == pbOctets) {
        hResult = E_OUTOFMEMORY;
        FAILED_STEP_W(kUnit, "New Memory", hResult, "NULL == pbOctets");
        goto Exit;
    }
    std::memcpy(pbOctets, abOctets, dwCount);
    *ppbLengthOctets = pbOctets;
    *pdwLengthOctetCount = dwCount;
    // Cleared so that the free at Exit does not release the buffer that now belongs to the caller.
    pbOctets = nullptr;

Exit:
    std::free(pbOctets);
    return hResult;
}

namespace {

// The element of the checked arguments: tag, length octets and the pieces in order, in one new
// buffer. A signed message is one of the pieces, and this way it is copied once.
HRESULT WriteElement(BYTE bTag, std::initializer_list<ASN1_PIECE> lstPieces, size_t nValueLength,
                     BYTE** ppbElement, DWORD* pdwElementLength) {
    HRESULT hResult = VELK_OK;
    BYTE* pbLength = nullptr;
    DWORD dwLengthCount = 0;
    BYTE* pbElement = nullptr;
    size_t nOffset = 0;

    *ppbElement = nullptr;
    if (!IsSupportedTag(bTag)) {
        hResult = E_FAIL;
        TRACE_ERROR("ASN1Encode: tag 0x%02x is not supported", bTag);
        goto Exit;
    }
    TRACE_INFO("ASN1Encode: tag 0x%02x, %zu bytes", bTag, nValueLength);

    // The cast loses nothing, because both callers keep the content size at or below INT32_MAX.
    hResult =
        CalculateASNValueLength(static_cast<uint32_t>(nValueLength), &pbLength, &dwLengthCount);
    if (FAILED(hResult)) {
        TRACE_ERROR("ASN1Encode: CalculateASNValueLength failed (0x%08x)", ResultBits(hResult));
        goto Exit;
    }
    // Room for one tag byte, the length octets and the content. For example, 200 content bytes
    // need 1 + 2 + 200 = 203 bytes.
    pbElement = static_cast<BYTE*>(std::malloc(1 + dwLengthCount + nValueLength));
    if (NULL == pbElement) {
        hResult = E_OUTOFMEMORY;
        FAILED_STEP_W(kUnit, "New Memory", hResult, "NULL == pbElement");
        goto Exit;
    }
    pbElement[0] = bTag;
    std::memcpy(pbElement + 1, pbLength, dwLengthCount);
    nOffset = 1 + dwLengthCount;
    for (const ASN1_PIECE& stPiece : lstPieces) {
        // An empty piece may carry a null pointer, so it is skipped rather than passed to memcpy.
        if (stPiece.cbData != 0) std::memcpy(pbElement + nOffset, stPiece.pbData, stPiece.cbData);
        nOffset += stPiece.cbData;
    }
    *ppbElement = pbElement;
    *pdwElementLength = static_cast<DWORD>(nOffset);
    pbElement = nullptr;

Exit:
    std::free(pbLength);
    std::free(pbElement);
    return hResult;
}

}  // namespace

HRESULT ASN1Encode(BYTE bTag, const BYTE* pbValue, int32_t nValueLength, BYTE** ppbElement,
                   DWORD* pdwElementLength) {
    TRACE_SCOPE();
    // A null value passes this check only with length 0, and that then fails with E_FAIL in
    // CalculateASNValueLength.
    if (NULL == ppbElement || NULL == pdwElementLength || nValueLength < 0 ||
        (nValueLength > 0 && NULL == pbValue)) {
        FAILED_STEP_W(kUnit, "Check parameters", E_INVALIDARG, "NULL == pbValue");
        return E_INVALIDARG;
    }
    return WriteElement(bTag, {{pbValue, static_cast<DWORD>(nValueLength)}},
                        static_cast<size_t>(nValueLength), ppbElement, pdwElementLength);
}

HRESULT ASN1EncodePieces(BYTE bTag, std::initializer_list<ASN1_PIECE> lstPieces, BYTE** ppbElement,
                         DWORD* pdwElementLength) {
    size_t nValueLength = 0;

    if (NULL == ppbElement || NULL == pdwElementLength) {
        FAILED_STEP_W(kUnit, "Check parameters", E_INVALIDARG, "NULL == ppbElement");
        return E_INVALIDARG;
    }
    for (const ASN1_PIECE& stPiece : lstPieces) nValueLength += stPiece.cbData;
    // The sum is kept in size_t so that many DWORD pieces cannot wrap it. The limit keeps it
    // within the uint32_t and DWORD casts in WriteElement.
    if (nValueLength > static_cast<size_t>(INT32_MAX)) {
        FAILED_STEP(kUnit, "New Memory", E_OUTOFMEMORY, "nValueLength > INT32_MAX");
        return E_OUTOFMEMORY;
    }
    return WriteElement(bTag, lstPieces, nValueLength, ppbElement, pdwElementLength);
}
