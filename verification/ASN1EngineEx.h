// The BER/DER parser over a caller's buffer: builds a tree of elements that point into the input
// and copy nothing. Every definite length is checked against its enclosing element, so a
// successful tree never points outside the input. A parse is limited in nesting depth and in its
// number of elements (ASN1DecodeLimits).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

struct ASN1DecodeNodeEx {
    const uint8_t* pbData = nullptr;  // the caller's input; must outlive the tree
    uint64_t qwValueOffset = 0;
    uint8_t bTag = 0;
    uint32_t dwLengthFieldSize = 0;
    uint32_t dwValueLength = 0;  // 0xFFFFFFFF while indefinite
    uint32_t dwTotalLength = 0;
    uint32_t dwLastPosition = 0;  // the input's last valid position (size - 1)
    uint16_t bIndefinite = 0;
    ASN1DecodeNodeEx* pParent = nullptr;
    std::vector<std::unique_ptr<ASN1DecodeNodeEx>> vetNodes;

    const uint8_t* Content() const { return pbData + qwValueOffset; }
    // The whole element, from its tag byte (dwTotalLength bytes).
    const uint8_t* Element() const { return pbData + qwValueOffset - dwLengthFieldSize - 1; }
};

// What ends a parse besides the input: more levels than dwMaxDepth (root = 1), or more elements
// than dwMaxElements in the whole tree (root included). Either bounds the recursion.
struct ASN1DecodeLimits {
    uint32_t dwMaxDepth;
    uint32_t dwMaxElements;
};
// The signature parsers: 127 levels, any number of elements.
inline constexpr ASN1DecodeLimits kASN1DepthLimits = {127, UINT32_MAX};
// The content-type check: at most 255 elements, so a signature carrying several certificates is
// refused there; the depth is bounded by the count.
inline constexpr ASN1DecodeLimits kASN1ElementLimits = {UINT32_MAX, 255};

// 0 or -1. An empty input is refused before anything is read. After a failure past the outermost
// header, *ppRoot holds the partial tree for the caller to delete.
int DecodeASN1MemoryEx(const uint8_t* pbData, uint32_t dwDataSize, ASN1DecodeNodeEx** ppRoot,
                       const ASN1DecodeLimits& stLimits = kASN1DepthLimits);
