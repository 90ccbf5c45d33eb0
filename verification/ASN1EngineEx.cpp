/*
 * Parses BER/DER by recursive descent into a tree of ASN1DecodeNodeEx. DecodeASN1MemoryEx reads
 * the outermost header, then ParseNodeEx walks each constructed element through ParseChildrenEx,
 * which reads each child's header with ParseHeaderEx against the parent's content end. One
 * ParseBudget is shared across the parse: it counts elements, and each node's depth is compared
 * with its limits. Indefinite lengths are handled as they are met. A leaf's end is searched with
 * FindEndOfContents, while a constructed element reads children until ResolveIndefiniteEnd reports
 * its end. A child is attached to its parent only after it has parsed.
 */
#include "verification/ASN1EngineEx.h"

#include "common/ResultCodes.h"
#include "common/Trace.h"
#include "verification/VerifyCommon.h"

static constexpr char kUnit[] = "ASN1EngineEx";

namespace {

// The limits of one parse and the elements it has met so far.
struct ParseBudget {
    ASN1DecodeLimits stLimits;
    uint32_t dwElements = 0;
};

// dwLastPosition stores size - 1, so the size is rebuilt in 64 bits; a last position of 0xFFFFFFFF
// gives 2^32 without wrapping.
uint64_t InputSize(const ASN1DecodeNodeEx* pNode) { return uint64_t{pNode->dwLastPosition} + 1; }

// Reads the header at qwPos. qwBound is the exclusive end of the enclosing element's content (of
// the input for the outermost element). The long-form length bytes must lie before qwBound and a
// definite content must end no later than qwBound, so a child never reaches past its parent; every
// byte read must also be inside the input.
int ParseHeaderEx(ASN1DecodeNodeEx* pNode, uint64_t qwPos, uint64_t qwBound) {
    const uint64_t qwSize = InputSize(pNode);
    // The tag byte and the first length byte must both lie before the bound and before the input's
    // end. With a 10-byte input, a header at 8 passes (9 < 10) and one at 9 fails.
    if (qwPos + 1 >= qwBound || qwPos + 1 >= qwSize) {
        TRACE_ERROR("[%s] header at %llu passes bound %llu or input of %llu", kUnit,
                    static_cast<unsigned long long>(qwPos),
                    static_cast<unsigned long long>(qwBound),
                    static_cast<unsigned long long>(qwSize));
        return kVerifyFailed;
    }
    pNode->bTag = pNode->pbData[qwPos];
    const uint8_t bFirst = pNode->pbData[qwPos + 1];
    // Short form: a first length byte below 0x80 is the length itself. For example, 0x05 gives
    // five content bytes and a one-byte length field.
    if (bFirst < 0x80) {
        pNode->dwValueLength = bFirst;
        pNode->dwLengthFieldSize = 1;
    } else if (bFirst == 0x80) {
        // 0x80 marks an indefinite length; the value length stays 0xFFFFFFFF until an
        // end-of-contents is found.
        pNode->dwValueLength = 0xFFFFFFFF;
        pNode->dwLengthFieldSize = 1;
        pNode->bIndefinite = 1;
    } else {
        // Long form: the low seven bits count the length bytes that follow. For example, 0x82 0x01
        // 0x00 gives n = 2, length 256 and a three-byte length field.
        const uint32_t n = bFirst & 0x7F;
        if (qwPos + 1 + n >= qwBound || qwPos + 1 + n >= qwSize) {
            TRACE_ERROR("[%s] %u length bytes at %llu pass bound %llu", kUnit, n,
                        static_cast<unsigned long long>(qwPos + 2),
                        static_cast<unsigned long long>(qwBound));
            return kVerifyFailed;
        }
        uint32_t dwLength = 0;  // with more than four bytes only the last four count
        for (uint32_t i = 0; i < n; ++i) dwLength = (dwLength << 8) | pNode->pbData[qwPos + 2 + i];
        pNode->dwValueLength = dwLength;
        pNode->dwLengthFieldSize = n + 1;
    }
    // The content starts after the tag byte and the length field; a header at 0 with 0x82 lengths
    // puts it at 4.
    pNode->qwValueOffset = qwPos + 1 + pNode->dwLengthFieldSize;
    if (pNode->bIndefinite) {
        pNode->dwTotalLength = 0xFFFFFFFF;
        return kPlainOk;
    }
    // Written as a subtraction, so the check cannot overflow; the content must end at or before
    // the bound.
    if (pNode->qwValueOffset > qwBound || pNode->dwValueLength > qwBound - pNode->qwValueOffset) {
        TRACE_ERROR("[%s] content at %llu of %u bytes passes bound %llu", kUnit,
                    static_cast<unsigned long long>(pNode->qwValueOffset), pNode->dwValueLength,
                    static_cast<unsigned long long>(qwBound));
        return kVerifyFailed;
    }
    pNode->dwTotalLength = 1 + pNode->dwLengthFieldSize + pNode->dwValueLength;
    return kPlainOk;
}

int FindInfiniteLengthEx(ASN1DecodeNodeEx* pNode) {
    if (!FindEndOfContents(pNode->pbData, InputSize(pNode), pNode->qwValueOffset,
                           &pNode->dwValueLength)) {
        TRACE_ERROR("[%s] no end-of-contents after %llu", kUnit,
                    static_cast<unsigned long long>(pNode->qwValueOffset));
        return kVerifyFailed;
    }
    // The total counts the tag byte, the length field and the length FindEndOfContents reported.
    // From here on the node is treated as definite.
    pNode->dwTotalLength = pNode->dwLengthFieldSize + pNode->dwValueLength + 1;
    pNode->bIndefinite = 0;
    return kPlainOk;
}

int ParseChildrenEx(ASN1DecodeNodeEx* pNode, uint32_t dwDepth, ParseBudget* pBudget);

// The depth is the node's level (siblings do not add up); every element counts once.
int ParseNodeEx(ASN1DecodeNodeEx* pNode, uint32_t dwDepth, ParseBudget* pBudget) {
    // The depth is checked before the count, so a node that is too deep fails without using up the
    // element budget.
    if (dwDepth > pBudget->stLimits.dwMaxDepth) {
        TRACE_ERROR("[%s] nesting deeper than %u levels", kUnit, pBudget->stLimits.dwMaxDepth);
        return kVerifyFailed;
    }
    if (++pBudget->dwElements > pBudget->stLimits.dwMaxElements) {
        TRACE_ERROR("[%s] more than %u elements", kUnit, pBudget->stLimits.dwMaxElements);
        return kVerifyFailed;
    }
    // A leaf tag is not descended into; only an indefinite leaf needs work, to find where it ends.
    if (IsASN1LeafTag(pNode->bTag))
        return pNode->bIndefinite ? FindInfiniteLengthEx(pNode) : kPlainOk;
    // An empty definite constructed element has no children to read, while an indefinite one reads
    // at least one child.
    if (!pNode->bIndefinite && pNode->dwValueLength == 0) return kPlainOk;
    return ParseChildrenEx(pNode, dwDepth, pBudget);
}

int ParseChildrenEx(ASN1DecodeNodeEx* pNode, uint32_t dwDepth, ParseBudget* pBudget) {
    // An indefinite parent has no known end, so its children are bounded only by the input.
    const uint64_t qwBound =
        pNode->bIndefinite ? InputSize(pNode) : pNode->qwValueOffset + pNode->dwValueLength;
    uint64_t qwOffset = 0;
    for (;;) {
        auto child = std::make_unique<ASN1DecodeNodeEx>();
        child->pbData = pNode->pbData;
        child->dwLastPosition = pNode->dwLastPosition;
        child->pParent = pNode;
        if (ParseHeaderEx(child.get(), pNode->qwValueOffset + qwOffset, qwBound) != kPlainOk)
            return kVerifyFailed;
        const int nResult = ParseNodeEx(child.get(), dwDepth + 1, pBudget);
        if (nResult != kPlainOk) return nResult;
        // The child's whole size moves the offset; for an indefinite leaf this uses the length
        // FindEndOfContents set.
        qwOffset += 1ULL + child->dwLengthFieldSize + child->dwValueLength;
        // The child is attached only after it has parsed; on failure, its own unique_ptr frees it
        // and the partial tree lacks it.
        pNode->vetNodes.push_back(std::move(child));

        if (pNode->bIndefinite) {
            // After each child the parent is asked whether its end-of-contents comes next. A
            // negative answer means the test passed the input, a positive one ends the list, and
            // zero reads another child.
            const int nEnd = ResolveIndefiniteEnd(pNode, InputSize(pNode), qwOffset);
            if (nEnd < 0) {
                TRACE_ERROR("[%s] end-of-contents test at %llu passes the input", kUnit,
                            static_cast<unsigned long long>(pNode->qwValueOffset + qwOffset));
                return kVerifyFailed;
            }
            if (nEnd > 0) return kPlainOk;
            continue;
        }
        // Children ending past the content fail. Ending exactly on it ends the loop: for example,
        // children of 2 and 4 bytes in a 6-byte content.
        if (qwOffset > pNode->dwValueLength) {
            TRACE_ERROR("[%s] children end at %llu, past the content of %u bytes", kUnit,
                        static_cast<unsigned long long>(qwOffset), pNode->dwValueLength);
            return kVerifyFailed;
        }
        if (qwOffset == pNode->dwValueLength) return kPlainOk;
    }
}

}  // namespace

int DecodeASN1MemoryEx(const uint8_t* pbData, uint32_t dwDataSize, ASN1DecodeNodeEx** ppRoot,
                       const ASN1DecodeLimits& stLimits) {
    // Without a place for the root, nothing is parsed.
    if (ppRoot == nullptr) return kVerifyFailed;
    *ppRoot = nullptr;
    if (pbData == nullptr || dwDataSize == 0) {
        TRACE_ERROR("[%s] DecodeASN1MemoryEx: empty input", kUnit);
        return kVerifyFailed;
    }
    // Nothing shorter than three bytes is taken for a signed message.
    if (dwDataSize < 3) {
        TRACE_ERROR("[%s] DecodeASN1MemoryEx: %u bytes", kUnit, dwDataSize);
        return kVerifyFailed;
    }
    auto root = std::make_unique<ASN1DecodeNodeEx>();
    root->pbData = pbData;
    // Stored as the last position, so InputSize gives back dwDataSize.
    root->dwLastPosition = dwDataSize - 1;
    // The outermost header is bounded by the input itself. If it fails, the root is freed and
    // *ppRoot stays null.
    if (ParseHeaderEx(root.get(), 0, InputSize(root.get())) != kPlainOk) return kVerifyFailed;
    *ppRoot = root.release();
    // One budget serves the whole parse; the root is depth 1 and the first element counted.
    ParseBudget stBudget{stLimits};
    return ParseNodeEx(*ppRoot, 1, &stBudget);
}
