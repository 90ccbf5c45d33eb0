// The agent's two verification operations over real signatures: OpenSSL-made RSA SignedData and
// SM2 SignedData built here. Runs with TZ=UTC so the validity text is predictable.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>

#include "agent/CryptoAgent.h"
#include "common/Utf.h"
#include "tests/support/ResultPrinting.h"
#include "tests/verification/TestPki.h"

namespace {

using namespace verify_test;

// The signed content. The detached cases pass it, or a copy changed in one digit.
constexpr char kMessage[] = "Transfer 100 to account 7";

// Base64 text of DER structures, built once by the environment and shared by every test.
struct Fixtures {
    std::string sm2_attached, sm2_detached, rsa_attached, rsa_detached;
    std::string sm2_old_signer;  // the signer's notBefore is in 1950
    std::string rsa_enveloped, sm2_enveloped, three_children, unknown_type, too_many_elements;
    // What the content-type parse makes of damaged structures.
    std::string outer_header_only, sm2_truncated, sm2_too_deep, rsa_too_deep, child_past_parent;
};
// Set at the end of the environment's SetUp and deleted in TearDown, so it is valid only while the
// tests run.
Fixtures* g_fixtures = nullptr;

// Builds every fixture once, before any test. Each certificate is signed by its own key.
class AgentVerifyEnvironment : public testing::Environment {
  public:
    void SetUp() override {
        auto* f = new Fixtures();
        // The temporary directory is handed to CmsSign.
        TempDir dir;
        // The validity shown in the success text checked by the parameterized test.
        const CertParams dates = {
            .serial = 5, .not_before = "20240101000000Z", .not_after = "20250101000000Z"};
        auto sm2_key = MakeSm2Key();
        auto sm2_cert = MakeCertificate(sm2_key.get(), sm2_key.get(), dates);
        const Bytes message = ToBytes(kMessage);
        f->sm2_attached = Base64(MakeSm2SignedData(sm2_key.get(), sm2_cert.get(), message, true));
        f->sm2_detached = Base64(MakeSm2SignedData(sm2_key.get(), sm2_cert.get(), message, false));
        // Only notBefore is given, which is what the unreadable-time test relies on.
        auto old_cert =
            MakeCertificate(sm2_key.get(), sm2_key.get(), {.not_before = "19500101000000Z"});
        f->sm2_old_signer = Base64(MakeSm2SignedData(sm2_key.get(), old_cert.get(), message, true));
        auto rsa_key = MakeRsaKey();
        auto rsa_cert = MakeCertificate(rsa_key.get(), rsa_key.get(), dates);
        // The attached RSA signature uses sha256 and the detached one sha1, so both digests are
        // covered.
        f->rsa_attached =
            Base64(CmsSign(dir, rsa_cert.get(), rsa_key.get(), kMessage, "sha256", true));
        f->rsa_detached =
            Base64(CmsSign(dir, rsa_cert.get(), rsa_key.get(), kMessage, "sha1", false));

        // Wraps an OBJECT IDENTIFIER with the given content bytes, followed by rest, in a
        // SEQUENCE.
        auto content_info = [](const Bytes& oid_content, const Bytes& rest) {
            return Base64(Tlv(0x30, Cat({Tlv(0x06, oid_content), rest})));
        };
        // A context-specific [0] holding an empty SEQUENCE, enough for the content-type parse.
        const Bytes body = Tlv(0xA0, Tlv(0x30, {}));
        f->rsa_enveloped =
            content_info({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03}, body);
        f->sm2_enveloped =
            content_info({0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x06, 0x01, 0x04, 0x02, 0x03}, body);
        // Two copies of body after the identifier give the SEQUENCE three children.
        f->three_children =
            content_info({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}, Cat({body, body}));
        // signedData with one more identifier byte: the comparison is exact.
        f->unknown_type =
            content_info({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02, 0x00}, body);
        Bytes many;
        // 300 two-byte elements, more than the 255-element limit noted at the TooDeep cases.
        for (int i = 0; i < 300; ++i) many = Cat({many, Bytes{0x05, 0x00}});
        f->too_many_elements = content_info({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02},
                                            Tlv(0xA0, Tlv(0x30, many)));

        // 05 00: an outermost header with nothing after it.
        f->outer_header_only = Base64({0x05, 0x00});
        // Signed anew and cut by 10 bytes, so the outer length claims more bytes than the input
        // holds.
        const Bytes sm2_der = MakeSm2SignedData(sm2_key.get(), sm2_cert.get(), message, true);
        f->sm2_truncated = Base64(Bytes(sm2_der.begin(), sm2_der.end() - 10));
        // 130 nested SEQUENCEs: few elements, but deeper than the signature parsers go.
        Bytes deep = {0x05, 0x00};
        // Each pass wraps the previous result in one more SEQUENCE: 130 levels with one element
        // each.
        for (int i = 0; i < 130; ++i) deep = Tlv(0x30, deep);
        f->sm2_too_deep = content_info({0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x06, 0x01, 0x04, 0x02, 0x02},
                                       Tlv(0xA0, deep));
        f->rsa_too_deep =
            content_info({0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}, Tlv(0xA0, deep));
        // The last element claims two bytes more than its SEQUENCE holds (they are in the input).
        Bytes past =
            Tlv(0x30, Cat({Tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02}),
                           Bytes{0x80, 0x01, 0x00}}));
        // The byte before the last is the length of the final element. Raising it from 1 to 3
        // makes that element end two bytes past its SEQUENCE, and the two bytes appended next let
        // it still fit inside the input.
        past[past.size() - 2] = 0x03;
        past.insert(past.end(), {0x00, 0x00});
        f->child_past_parent = Base64(past);
        g_fixtures = f;
    }
    void TearDown() override { delete g_fixtures; }
};
// Registered during static initialization, so the fixtures exist before the first test runs.
const auto* const kEnvironment = testing::AddGlobalTestEnvironment(new AgentVerifyEnvironment);

struct AgentCase {
    const char* name;
    // A member pointer, because the case table is built before the fixtures exist; the test reads
    // it through g_fixtures.
    std::string Fixtures::*signature;
    const char16_t* algorithm;
    std::optional<std::string> message;  // detached when set
    HRESULT result;
};

// ctest shows the case by its name.
void PrintTo(const AgentCase& c, std::ostream* os) { *os << c.name; }

class AgentVerify : public testing::TestWithParam<AgentCase> {};

// Calls the detached or attached operation according to the case. The returned HRESULT must also
// be stored in m_hLastResult. The output text must never be null. On S_OK it holds notBefore and
// notAfter, each followed by a newline and joined by ";"; on failure it is empty.
TEST_P(AgentVerify, ResultIsRecordedAndTextGivenOnlyOnSuccess) {
    const AgentCase& c = GetParam();
    CCryptoAgent agent;
    const std::u16string signature = Utf8ToUtf16String(g_fixtures->*c.signature);
    BStr out;
    HRESULT result = S_OK;
    if (c.message) {
        const std::u16string message = Utf8ToUtf16String(*c.message);
        result = agent.VerifyMsgSignaturePKCS7Detached(signature.c_str(), c.algorithm,
                                                       message.c_str(), out.Receive());
    } else {
        result =
            agent.VerifyMsgSignaturePKCS7Attached(signature.c_str(), c.algorithm, out.Receive());
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(agent.m_hLastResult, result);
    ASSERT_FALSE(out.IsNull());
    EXPECT_EQ(Utf16ToUtf8String(out.View()),
              result == S_OK ? "Mon Jan 01 00:00:00 2024\n;Wed Jan 01 00:00:00 2025\n" : "");
}

const HRESULT kBadSignature = static_cast<HRESULT>(0x80090006u);
const HRESULT kInvalidSignType = static_cast<HRESULT>(0xA0072022u);
const HRESULT kInvalidFormat = static_cast<HRESULT>(0xA0071104u);
const HRESULT kInvalidData = static_cast<HRESULT>(0x8007000Du);

// The generator turns each case's name into the test name, so names must stay unique and valid as
// identifiers.
INSTANTIATE_TEST_SUITE_P(
    Signatures, AgentVerify,
    testing::Values(
        AgentCase{"Sm2AttachedLowerCase", &Fixtures::sm2_attached, u"sm2", {}, S_OK},
        AgentCase{"Sm2AttachedNamedRsa", &Fixtures::sm2_attached, u"RSA", {}, kInvalidSignType},
        AgentCase{"Sm2Detached", &Fixtures::sm2_detached, u"SM2", kMessage, S_OK},
        AgentCase{"Sm2DetachedOtherMessage", &Fixtures::sm2_detached, u"SM2",
                  "Transfer 900 to account 7", kBadSignature},
        AgentCase{"Sm2AttachedThroughDetached", &Fixtures::sm2_attached, u"SM2", kMessage,
                  kInvalidFormat},
        AgentCase{"RsaAttached", &Fixtures::rsa_attached, u"rsa", {}, S_OK},
        AgentCase{"RsaAttachedNamedSm2", &Fixtures::rsa_attached, u"SM2", {}, kInvalidSignType},
        AgentCase{"RsaDetached", &Fixtures::rsa_detached, u"RSA", kMessage, S_OK},
        AgentCase{"RsaDetachedOtherMessage", &Fixtures::rsa_detached, u"RSA",
                  "Transfer 100 to account 8", kBadSignature},
        AgentCase{"RsaDetachedThroughAttached", &Fixtures::rsa_detached, u"RSA", {}, kBadSignature},
        AgentCase{"RsaEnvelopedAsRsa", &Fixtures::rsa_enveloped, u"RSA", {}, kInvalidSignType},
        AgentCase{"RsaEnvelopedAsSm2", &Fixtures::rsa_enveloped, u"SM2", kMessage,
                  kInvalidSignType},
        AgentCase{"Sm2Enveloped", &Fixtures::sm2_enveloped, u"SM2", {}, kInvalidSignType},
        AgentCase{"ThreeChildren", &Fixtures::three_children, u"RSA", {}, kInvalidData},
        AgentCase{"UnknownType", &Fixtures::unknown_type, u"RSA", {}, kInvalidData},
        AgentCase{"TooManyElements", &Fixtures::too_many_elements, u"RSA", {}, kInvalidData},
        AgentCase{"OuterHeaderOnly", &Fixtures::outer_header_only, u"RSA", {}, kInvalidData},
        AgentCase{"Sm2Truncated", &Fixtures::sm2_truncated, u"SM2", {}, kInvalidData},
        // Deep but within 255 elements: the content type is read, the verifier refuses it.
        AgentCase{"Sm2TooDeep", &Fixtures::sm2_too_deep, u"SM2", {}, kBadSignature},
        AgentCase{"RsaTooDeep", &Fixtures::rsa_too_deep, u"RSA", kMessage, kBadSignature},
        AgentCase{"ChildPastParent", &Fixtures::child_past_parent, u"RSA", {}, kInvalidData}),
    [](const testing::TestParamInfo<AgentCase>& info) { return std::string(info.param.name); });

TEST(AgentVerifyText, SignerTimesThatCannotBeReadLeaveTheTextEmpty) {
    CCryptoAgent agent;
    // The 1950 notBefore makes the time unreadable as text. Verification still succeeds, and the
    // text comes back empty but not null.
    const std::u16string signature = Utf8ToUtf16String(g_fixtures->sm2_old_signer);
    BStr out;
    EXPECT_EQ(agent.VerifyMsgSignaturePKCS7Attached(signature.c_str(), u"SM2", out.Receive()),
              S_OK);
    ASSERT_FALSE(out.IsNull());
    EXPECT_TRUE(out.View().empty());
}

TEST(AgentVerifyText, AnOutTextThatHoldsAValueKeepsIt) {
    CCryptoAgent agent;
    const std::u16string signature = Utf8ToUtf16String(g_fixtures->sm2_attached);
    // A plain BSTR preset to a value, since the test has to own and free it. The agent must leave
    // it as it is.
    BSTR out = SysAllocString(u"kept");
    EXPECT_EQ(agent.VerifyMsgSignaturePKCS7Attached(signature.c_str(), u"SM2", &out), S_OK);
    EXPECT_EQ(std::u16string_view(out), u"kept");
    SysFreeString(out);
}

TEST(AgentVerifyText, EmptyParametersAreInvalidArguments) {
    const std::u16string signature = Utf8ToUtf16String(g_fixtures->rsa_detached);
    // The well-known E_INVALIDARG value.
    const HRESULT kInvalidArg = static_cast<HRESULT>(0x80070057u);
    CCryptoAgent agent;
    BStr out;
    // Empty and null inputs are each tried in turn on the signature, the algorithm and the
    // message.
    EXPECT_EQ(agent.VerifyMsgSignaturePKCS7Attached(u"", u"RSA", out.Receive()), kInvalidArg);
    EXPECT_EQ(agent.VerifyMsgSignaturePKCS7Attached(signature.c_str(), nullptr, out.Receive()),
              kInvalidArg);
    EXPECT_EQ(agent.VerifyMsgSignaturePKCS7Detached(signature.c_str(), u"RSA", u"", out.Receive()),
              kInvalidArg);
    EXPECT_EQ(agent.VerifyMsgSignaturePKCS7Detached(nullptr, u"RSA", u"m", out.Receive()),
              kInvalidArg);
    // m_hLastResult holds the most recent result, here from the last of the four calls.
    EXPECT_EQ(agent.m_hLastResult, kInvalidArg);
    // Text that is not Base64 of a structure at all.
    EXPECT_EQ(agent.VerifyMsgSignaturePKCS7Attached(u"!!!!", u"RSA", out.Receive()), kInvalidData);
}

}  // namespace
