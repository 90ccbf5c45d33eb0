// The BER/DER parser under both of its limits (nesting depth for the signature parsers, element
// count for the content-type check): where they agree, where they differ, and that no input makes
// it read outside (the tests run under ASan, and every input is copied into an allocation of
// exactly its size).
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>

#include "common/ResultCodes.h"
#include "tests/verification/TestPki.h"
#include "verification/ASN1EngineEx.h"
#include "verification/PKCS7SignedDataOperations.h"

namespace {

using verify_test::Bytes;

struct Parsed {
    int depth_result = 0;    // kASN1DepthLimits
    int element_result = 0;  // kASN1ElementLimits
    std::unique_ptr<ASN1DecodeNodeEx> depth_root;
    std::unique_ptr<ASN1DecodeNodeEx> element_root;
};

Parsed ParseBoth(const Bytes& input) {
    // Exactly sized, so a read past the end is a heap overflow that ASan reports.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[input.size() + (input.empty() ? 1 : 0)]);
    std::copy(input.begin(), input.end(), exact.get());
    Parsed parsed;
    ASN1DecodeNodeEx* root = nullptr;
    parsed.depth_result = DecodeASN1MemoryEx(exact.get(), static_cast<uint32_t>(input.size()),
                                             &root, kASN1DepthLimits);
    parsed.depth_root.reset(root);
    root = nullptr;
    parsed.element_result = DecodeASN1MemoryEx(exact.get(), static_cast<uint32_t>(input.size()),
                                               &root, kASN1ElementLimits);
    parsed.element_root.reset(root);
    // The trees point into the buffer; the tests below only look at their numbers.
    return parsed;
}

struct EngineCase {
    const char* name;
    Bytes input;
    int depth_result;
    int element_result;
};

// ctest shows the case by its name.
void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }

class EngineResults : public testing::TestWithParam<EngineCase> {};

TEST_P(EngineResults, EachLimitGivesItsResult) {
    const Parsed parsed = ParseBoth(GetParam().input);
    EXPECT_EQ(parsed.depth_result, GetParam().depth_result);
    EXPECT_EQ(parsed.element_result, GetParam().element_result);
}

Bytes Repeat(const Bytes& element, int count) {
    Bytes out;
    for (int i = 0; i < count; ++i) out.insert(out.end(), element.begin(), element.end());
    return out;
}

Bytes Nested(int levels) {
    Bytes inner = {0x05, 0x00};
    for (int i = 1; i < levels; ++i) inner = Tlv(0x30, inner);
    return inner;
}

INSTANTIATE_TEST_SUITE_P(
    Structures, EngineResults,
    testing::Values(
        EngineCase{"Sequence", {0x30, 0x03, 0x02, 0x01, 0x05}, 0, 0},
        EngineCase{"Indefinite", {0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00}, 0, 0},
        EngineCase{"TwoBytes", {0x05, 0x00}, -1, -1}, EngineCase{"Empty", {}, -1, -1},
        EngineCase{"EndOfContentsRightAfterHeader", {0x30, 0x80, 0x00, 0x00}, -1, -1},
        EngineCase{"ChildPastParentEnd", {0x30, 0x02, 0x02, 0x01, 0x05}, -1, -1},
        EngineCase{"LongForm", {0x30, 0x81, 0x03, 0x02, 0x01, 0x05}, 0, 0},
        EngineCase{"LongFormLengthBytesCutOff", {0x30, 0x84, 0x00, 0x00}, -1, -1},
        EngineCase{"ConstructedClaimsTooMuch", {0x30, 0x03, 0x30, 0x05, 0x05}, -1, -1},
        EngineCase{"LastPrimitiveClaimsTooMuchShort", {0x30, 0x03, 0x04, 0x05, 0x01}, -1, -1},
        EngineCase{
            "LastPrimitiveClaimsTooMuchLong", {0x30, 0x05, 0x04, 0x82, 0xFF, 0xFF, 0x01}, -1, -1},
        EngineCase{"RootClaimsTooMuch", {0x30, 0x09, 0x02, 0x01, 0x05}, -1, -1},
        EngineCase{"PrimitiveRootClaimsTooMuch", {0x04, 0x09, 0x02, 0x01, 0x05}, -1, -1},
        EngineCase{"IndefiniteLeafWithoutEnd", {0x24, 0x80, 0x04, 0x80, 0x01, 0x02}, -1, -1},
        EngineCase{"IndefiniteLeaf", {0x30, 0x80, 0x04, 0x80, 0x01, 0x00, 0x00, 0x00, 0x00}, 0, 0},
        EngineCase{"HugeLengthInIndefinite",
                   {0x30, 0x80, 0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xF0, 0x00, 0x00},
                   -1,
                   -1},
        EngineCase{"PrimitiveContextTagParsedForChildren", {0x30, 0x03, 0x90, 0x01, 0x05}, -1, -1},
        EngineCase{"MaxElementCount", Tlv(0x30, Repeat({0x05, 0x00}, 254)), 0, 0},
        EngineCase{"OverElementCount", Tlv(0x30, Repeat({0x05, 0x00}, 255)), 0, -1},
        EngineCase{"MaxNesting", Nested(127), 0, 0}, EngineCase{"OverNesting", Nested(128), -1, 0},
        EngineCase{"NestingAtElementCount", Nested(255), -1, 0},
        EngineCase{"NestingOverElementCount", Nested(256), -1, -1}),
    [](const testing::TestParamInfo<EngineCase>& info) { return std::string(info.param.name); });

TEST(Asn1Engine, NodesRecordPositionsAndLengths) {
    const Parsed definite = ParseBoth({0x30, 0x03, 0x02, 0x01, 0x05});
    ASSERT_EQ(definite.depth_result, 0);
    const ASN1DecodeNodeEx& root = *definite.depth_root;
    EXPECT_EQ(root.bTag, 0x30);
    EXPECT_EQ(root.dwValueLength, 3u);
    ASSERT_EQ(root.vetNodes.size(), 1u);
    const ASN1DecodeNodeEx& child = *root.vetNodes[0];
    EXPECT_EQ(child.bTag, 0x02);
    EXPECT_EQ(child.qwValueOffset, 4u);
    EXPECT_EQ(child.dwValueLength, 1u);
    EXPECT_EQ(child.dwTotalLength, 3u);
    EXPECT_EQ(child.pParent, &root);

    const Parsed indefinite = ParseBoth({0x30, 0x80, 0x02, 0x01, 0x05, 0x00, 0x00});
    for (const ASN1DecodeNodeEx* node :
         {indefinite.depth_root.get(), indefinite.element_root.get()}) {
        EXPECT_EQ(node->dwValueLength, 5u);
        EXPECT_EQ(node->dwTotalLength, 7u);
        EXPECT_EQ(node->bIndefinite, 0);
        EXPECT_EQ(node->vetNodes.size(), 1u);
    }

    // A constructed context tag holds children; 0x80 is a leaf.
    const Parsed context = ParseBoth({0xA1, 0x03, 0x80, 0x01, 0x05});
    ASSERT_EQ(context.depth_result, 0);
    ASSERT_EQ(context.depth_root->vetNodes.size(), 1u);
    EXPECT_EQ(context.depth_root->vetNodes[0]->bTag, 0x80);
    EXPECT_TRUE(context.depth_root->vetNodes[0]->vetNodes.empty());
}

TEST(Asn1Engine, FailureAfterTheHeaderHandsOutAPartialTree) {
    const Parsed parsed = ParseBoth({0x30, 0x06, 0x02, 0x01, 0x05, 0x30, 0x05, 0x05});
    for (const auto& [result, root] :
         {std::pair{parsed.depth_result, parsed.depth_root.get()},
          std::pair{parsed.element_result, parsed.element_root.get()}}) {
        EXPECT_EQ(result, -1);
        ASSERT_NE(root, nullptr);
        EXPECT_EQ(root->vetNodes.size(), 1u);
    }
}

// A child may not claim even one byte past its parent's end: the OCTET STRING below ends one byte
// after its SEQUENCE (inside the input). The parser refuses it before the child joins the tree.
TEST(Asn1Engine, ChildEndsWithinItsParent) {
    const Parsed parsed = ParseBoth({0x30, 0x03, 0x04, 0x02, 0xAA, 0xBB});
    EXPECT_EQ(parsed.depth_result, -1);
    ASSERT_NE(parsed.depth_root, nullptr);
    EXPECT_TRUE(parsed.depth_root->vetNodes.empty());
}

// The SignedData walk on top of the parser reads contents; it must stay inside too.
void WalkSignedData(const Bytes& input) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[input.size() + (input.empty() ? 1 : 0)]);
    std::copy(input.begin(), input.end(), exact.get());
    uint8_t* cert = nullptr;
    uint8_t* raw = nullptr;
    uint8_t* content = nullptr;
    int sizes[3] = {};
    ParsePKCS7Signature(&cert, &sizes[0], exact.get(), static_cast<int>(input.size()), &raw,
                        &sizes[1], &content, &sizes[2]);
    std::free(cert);
    std::free(raw);
    std::free(content);
}

// Every truncation and many single-byte corruptions of a real SignedData: whatever the result,
// no byte outside the input is read (ASan) and a successful tree lies inside the input.
TEST(Asn1Engine, DamagedSignedDataNeverReadsOutside) {
    auto key = verify_test::MakeSm2Key();
    auto cert = verify_test::MakeCertificate(key.get(), key.get(), {});
    const Bytes der = verify_test::MakeSm2SignedData(key.get(), cert.get(),
                                                     verify_test::ToBytes("message"), true);
    for (size_t size = 0; size <= der.size(); ++size) {
        ParseBoth(Bytes(der.data(), der.data() + size));
        WalkSignedData(Bytes(der.data(), der.data() + size));
    }
    for (size_t pos = 0; pos < der.size(); ++pos) {
        for (uint8_t value : {0x00, 0x80, 0x84, 0xFF}) {
            Bytes damaged = der;
            damaged[pos] = value;
            const Parsed parsed = ParseBoth(damaged);
            WalkSignedData(damaged);
            if (parsed.depth_result != 0) continue;
            std::vector<const ASN1DecodeNodeEx*> pending = {parsed.depth_root.get()};
            while (!pending.empty()) {
                const ASN1DecodeNodeEx* node = pending.back();
                pending.pop_back();
                ASSERT_LE(node->qwValueOffset + node->dwValueLength, damaged.size()) << pos;
                for (const auto& child : node->vetNodes) pending.push_back(child.get());
            }
        }
    }
}

}  // namespace
