// The BER/DER parser under both of its limits over the same bytes, and the DER encoder's output
// read back.
//   - DecodeASN1MemoryEx: a tree it accepts lies wholly inside the input; a partial tree it
//     leaves is deleted. The element-count limit accepts nothing the tree walk could not bound.
//   - ASN1Encode (first byte the tag, the rest the value): an element it makes is one definite
//     TLV that the second parser reads back with the same tag and content (X.690, 8.1).
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/ResultCodes.h"
#include "signing/ASN1Encode.h"
#include "tests/fuzz/FuzzSupport.h"
#include "verification/ASN1EngineEx.h"

namespace {

// Gives the number of elements of the tree.
size_t CheckTreeEx(const ASN1DecodeNodeEx* node, size_t size) {
    FUZZ_REQUIRE(!node->bIndefinite);
    FUZZ_REQUIRE(node->qwValueOffset + node->dwValueLength <= size);
    FUZZ_REQUIRE(node->qwValueOffset >= node->dwLengthFieldSize + 1u);
    size_t count = 1;
    for (const auto& child : node->vetNodes) {
        // A child lies within its parent's content.
        FUZZ_REQUIRE(child->qwValueOffset + child->dwValueLength <=
                     node->qwValueOffset + node->dwValueLength);
        count += CheckTreeEx(child.get(), size);
    }
    return count;
}

void RoundTrip(const uint8_t* data, size_t size) {
    if (size < 2) return;
    BYTE* element = nullptr;
    DWORD element_length = 0;
    const HRESULT result =
        ASN1Encode(data[0], data + 1, static_cast<int32_t>(size - 1), &element, &element_length);
    std::unique_ptr<BYTE, decltype(&std::free)> owner(element, &std::free);
    if (result != S_OK) return;
    FUZZ_REQUIRE(element != nullptr && element_length > size);
    ASN1DecodeNodeEx* root = nullptr;
    const int parsed = DecodeASN1MemoryEx(element, element_length, &root);
    std::unique_ptr<ASN1DecodeNodeEx> tree(root);
    // Constructed tags hold elements of their own, which arbitrary bytes need not be.
    if (data[0] == 0x30 || data[0] == 0x31 || data[0] == 0xA0) return;
    FUZZ_REQUIRE(parsed == 0 && tree != nullptr);
    FUZZ_REQUIRE(tree->bTag == data[0]);
    FUZZ_REQUIRE(tree->dwValueLength == size - 1);
    FUZZ_REQUIRE(tree->dwTotalLength == element_length);
    FUZZ_REQUIRE(std::memcmp(tree->Content(), data + 1, size - 1) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint32_t length = static_cast<uint32_t>(size);

    for (const ASN1DecodeLimits& limits : {kASN1DepthLimits, kASN1ElementLimits}) {
        ASN1DecodeNodeEx* root = nullptr;
        const int parsed = DecodeASN1MemoryEx(data, length, &root, limits);
        std::unique_ptr<ASN1DecodeNodeEx> tree(root);
        if (parsed == 0) {
            FUZZ_REQUIRE(tree != nullptr);
            FUZZ_REQUIRE(CheckTreeEx(tree.get(), size) <= limits.dwMaxElements);
        }
    }

    RoundTrip(data, size);
    return 0;
}
