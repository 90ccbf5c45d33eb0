// Choosing, describing and signing with a certificate of the user's NSS database, end to end
// through the real host. Every property is compared with what the openssl tool reports for the
// same certificate, and every signature is verified by openssl.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "common/Conversions.h"
#include "tests/agent-signing/SigningFixture.h"
#include "tests/support/HostSession.h"

namespace signing_test {
namespace {

using host_session::Base64Bytes;
using host_session::HostSession;
using host_session::JsonString;
using host_session::Response;

// Each code is cast through int32_t first, so a value with the top bit set becomes a negative
// int64_t; the comparisons below rely on the host reporting errorcode as that signed 32-bit value.
constexpr int64_t kNoAvailableCert = static_cast<int32_t>(0xA0071001u);
constexpr int64_t kCertNotReady = static_cast<int32_t>(0xA0072001u);
constexpr int64_t kInvalidHashAlg = static_cast<int32_t>(0xA0072020u);
constexpr int64_t kInvalidArg = static_cast<int32_t>(0x80070057u);
constexpr int64_t kNoDialog = static_cast<int32_t>(0x8007057Eu);

class SigningHostTest : public ::testing::Test {
  protected:
    // One fixture is built for the whole suite and shared by every test; it is deleted and the
    // pointer nulled only after the last test has run.
    static void SetUpTestSuite() { fixture_ = new SigningFixture(); }
    static void TearDownTestSuite() {
        delete fixture_;
        fixture_ = nullptr;
    }
    // If the database could not be built, each test fails here instead of working against a
    // half-made fixture.
    void SetUp() override { ASSERT_TRUE(fixture_->ok()) << "the test NSS database was not made"; }

    // "Alice Signer" is the one certificate of the database that the filter leaves.
    static Response SelectAlice(HostSession& host) {
        // The three JSON arguments are the subject, issuer and serial filters in that order; an
        // empty string leaves that field unconstrained, as the cases of the first test show.
        return host.Call("SelectCertificate", {"\"Alice\"", "\"\"", "\"\""});
    }
    static std::string Openssl(const std::string& args) {
        // The trailing CR and LF are stripped so that openssl output compares equal to the
        // single-line strings the host returns.
        std::string out = SigningFixture::Capture("openssl " + args);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        return out;
    }

    // The suite owns this pointer: it is created in SetUpTestSuite and freed in TearDownTestSuite.
    static SigningFixture* fixture_;
};
SigningFixture* SigningHostTest::fixture_ = nullptr;

// Each filter either leaves exactly one certificate, or fails; a failure forgets the previous
// choice.
TEST_F(SigningHostTest, SelectCertificateByFiltersAndForgetsOnFailure) {
    // Matching is case-insensitive for the subject ("alice signer" finds "Alice Signer") and for
    // hex serials ("0B" and "0b" both find Bob NonRep). A serial with a non-hex digit ("0A1G")
    // gives kInvalidArg. Carol Encrypt is found by name but is still refused for lacking signing
    // key usage. All-empty filters leave several candidates, and with no dialog that gives
    // kNoDialog.
    const struct {
        const char* name;
        std::vector<std::string> params;
        int64_t code;
        const char* chosen_cn;
    } cases[] = {
        {"subject", {"\"alice signer\"", "\"\"", "\"\""}, 0, "Alice Signer"},
        {"issuer", {"\"\"", "\"CN=Expired Signer\"", "\"\""}, 0, "Expired Signer"},
        {"serial", {"\"\"", "\"\"", "\"010203\""}, 0, "Alice Signer"},
        {"serial upper case", {"\"\"", "\"\"", "\"0B\""}, 0, "Bob NonRep"},
        {"serial lower case", {"\"\"", "\"\"", "\"0b\""}, 0, "Bob NonRep"},
        {"no candidate", {"\"Nobody\"", "\"\"", "\"\""}, kNoAvailableCert, nullptr},
        {"key usage without signing",
         {"\"Carol Encrypt\"", "\"\"", "\"\""},
         kNoAvailableCert,
         nullptr},
        {"bad serial", {"\"\"", "\"\"", "\"0A1G\""}, kInvalidArg, nullptr},
        {"several, no dialog", {"\"\"", "\"\"", "\"\""}, kNoDialog, nullptr},
    };
    HostSession host(fixture_->Environment());
    // Named SM2 providers that the platform does not know contribute nothing and fail nothing.
    ASSERT_EQ(host.Call("SetSM2CSPList", {"\"No Such SM2 Provider||Another\""}).errorcode, 0);
    for (const auto& c : cases) {
        // Alice is chosen again before every case, so that a failing case can be seen to clear a
        // choice that was really in place.
        ASSERT_EQ(SelectAlice(host).errorcode, 0) << c.name;
        const Response selected = host.Call("SelectCertificate", c.params);
        EXPECT_EQ(selected.errorcode, c.code) << c.name;
        // bool_result is expected to be true exactly when the error code is zero.
        EXPECT_EQ(selected.bool_result, c.code == 0) << c.name;
        const Response cn = host.Call("GetSignCertInfo", {"\"SubjectCN\""});
        if (c.code == 0) {
            EXPECT_EQ(cn.result, c.chosen_cn) << c.name;
        } else {
            // After a failed selection both reading certificate information and signing report
            // kCertNotReady, which shows that no earlier choice survives.
            EXPECT_EQ(cn.errorcode, kCertNotReady) << c.name;
            EXPECT_EQ(host.Call("SignMsgPKCS7", {"\"m\"", "\"SHA-1\"", "true"}).errorcode,
                      kCertNotReady)
                << c.name;
        }
    }
    // Finish returns the host's exit status; zero means the session ended normally.
    EXPECT_EQ(host.Finish(), 0);
}

TEST_F(SigningHostTest, GetSignCertInfoMatchesOpenssl) {
    // These arguments make the openssl x509 command read the DER certificate file and print only
    // the field that is asked for.
    const std::string pem = "-inform DER -in '" + fixture_->CertificatePath("sign") + "' -noout ";
    std::string serial = Openssl("x509 " + pem + "-serial");  // serial=0A1B2C3D
    // openssl prints "serial=0A1B2C3D"; the text after '=' is kept and then lowercased to
    // "0a1b2c3d", which is the form the host is expected to return.
    serial = serial.substr(serial.find('=') + 1);
    std::transform(serial.begin(), serial.end(), serial.begin(), ::tolower);
    // Comma-plus-space separators, reversed RDN order and UTF-8 without escaping high bytes make
    // openssl print the DN in the same layout as the host.
    const std::string dn_options = "-nameopt sep_comma_plus_space,dn_rev,utf8,-esc_msb ";
    // substr(8) drops the "subject=" prefix, and substr(7) on the next line drops "issuer=".
    const std::string subject = Openssl("x509 " + pem + dn_options + "-subject").substr(8);
    const std::string issuer = Openssl("x509 " + pem + dn_options + "-issuer").substr(7);

    HostSession host(fixture_->Environment());
    ASSERT_EQ(SelectAlice(host).errorcode, 0);
    const struct {
        const char* type;
        std::string expected;
    } cases[] = {
        {"SubjectDN", subject},   {"subjectdn", subject}, {"SubjectCN", "Alice Signer"},
        {"SerialNumber", serial}, {"CertType", "RSA"},    {"IssuerDN", issuer},
    };
    for (const auto& c : cases) {
        const Response r = host.Call("GetSignCertInfo", {JsonString(c.type)});
        EXPECT_EQ(r.errorcode, 0) << c.type;
        EXPECT_EQ(r.result, c.expected) << c.type;
    }
    const Response provider = host.Call("GetSignCertInfo", {"\"CSPName\""});
    EXPECT_EQ(provider.errorcode, 0);
    // The provider name depends on the platform, so the test checks only that one is reported.
    EXPECT_FALSE(provider.result.empty());

    const Response content = host.Call("GetSignCertInfo", {"\"CertContent\""});
    // The Base64 must be a single line with no CR or LF, and it must decode to exactly the DER
    // bytes of the certificate.
    EXPECT_EQ(content.result.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(Base64Bytes(content.result), fixture_->Certificate("sign"));

    // An unknown type and an empty type are both refused with kInvalidArg.
    for (const char* bad : {"Version", ""}) {
        const Response r = host.Call("GetSignCertInfo", {JsonString(bad)});
        EXPECT_EQ(r.errorcode, kInvalidArg) << bad;
    }
    EXPECT_EQ(host.Finish(), 0);
}

// Validity bounds in the host's local time zone, against openssl's GMT dates converted here.
TEST_F(SigningHostTest, ValidityIsGivenInTheLocalTimeZone) {
    const std::string pem = "-inform DER -in '" + fixture_->CertificatePath("sign") + "' -noout ";
    const struct {
        const char* type;
        const char* openssl_option;
    } bounds[] = {{"ValidFrom", "-startdate"}, {"ValidTo", "-enddate"}};
    // The three zones are UTC, a fixed eight hours east of UTC (the POSIX sign is inverted), and
    // US Eastern with its daylight-saving rules.
    for (const char* tz : {"UTC0", "CST-8", "EST5EDT,M3.2.0,M11.1.0"}) {
        HostSession host(fixture_->Environment(tz));
        ASSERT_EQ(SelectAlice(host).errorcode, 0);
        for (const auto& bound : bounds) {
            // notBefore=Dec 11 04:40:00 2026 GMT
            const std::string text = Openssl("x509 " + pem + bound.openssl_option);
            struct tm utc = {};
            // strptime parses the openssl date after '='. The " GMT" suffix is left unparsed
            // because the format ends at the year.
            ASSERT_NE(strptime(text.substr(text.find('=') + 1).c_str(), "%b %d %H:%M:%S %Y", &utc),
                      nullptr);
            // timegm reads the broken-down time as UTC, which gives the absolute instant.
            const time_t t = timegm(&utc);
            // TZ is set in this process as well and tzset is called so that localtime_r converts
            // with the same zone the host was started with. Without tzset, the zone already cached
            // by the C library would be used.
            setenv("TZ", tz, 1);
            tzset();
            struct tm local = {};
            localtime_r(&t, &local);
            char expected[32];
            // strftime returns 0 if the text does not fit; "YYYY-MM-DD HH:MM:SS" is 19 characters,
            // which fits easily in 32.
            ASSERT_NE(0u, strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local));
            EXPECT_EQ(host.Call("GetSignCertInfo", {JsonString(bound.type)}).result, expected)
                << tz << " " << bound.type;
        }
        EXPECT_EQ(host.Finish(), 0);
    }
    // The test process's time zone is restored so that later tests run under the default zone.
    unsetenv("TZ");
    tzset();
}

struct SignCase {
    const char* name;
    std::string message;
    const char* hash;
    bool attached;
};

// Attached and detached signatures of both digests, over messages around the 16384-byte piece
// size, verified by openssl and checked for the fields of a SignedData without attributes.
TEST_F(SigningHostTest, SignaturesVerifyWithOpensslAndHaveTheExpectedShape) {
    // Hash names are given in mixed case ("sha-256", "Sha-1") to show they are accepted without
    // regard to case. 16384 and 16385 bytes fall on either side of one piece, and 40000 bytes is
    // two full pieces plus 7232 bytes.
    const SignCase cases[] = {
        {"chinese attached sha1", "\xE4\xB8\xAD", "SHA-1", true},
        {"chinese detached sha256", "\xE4\xB8\xAD", "sha-256", false},
        {"16384 attached sha256", std::string(16384, 'a'), "SHA-256", true},
        {"16385 detached sha1", std::string(16385, 'b'), "Sha-1", false},
        {"40000 attached sha1", std::string(40000, 'c'), "SHA-1", true},
        {"40000 detached sha256", std::string(40000, 'd'), "SHA-256", false},
    };
    HostSession host(fixture_->Environment());
    ASSERT_EQ(SelectAlice(host).errorcode, 0);
    for (const SignCase& c : cases) {
        const Response r = host.Call("SignMsgPKCS7", {JsonString(c.message), JsonString(c.hash),
                                                      c.attached ? "true" : "false"});
        ASSERT_EQ(r.errorcode, 0) << c.name;
        // The Base64 result is decoded back to DER and written to a file so that openssl can read
        // it.
        const std::string p7 = fixture_->WriteFile("sig.p7", [&] {
            const std::vector<uint8_t> der = Base64Bytes(r.result);
            return std::string(der.begin(), der.end());
        }());
        const std::string content = fixture_->WriteFile("content.bin", c.message);
        int status = -1;
        // -noverify skips checking the signer's certificate chain, so only the signature itself is
        // checked. -binary keeps the content bytes unchanged. For a detached signature the message
        // is supplied from the content file. openssl prints the verified content, and that output
        // must equal the message.
        const std::string verified =
            SigningFixture::Capture("openssl cms -verify -binary -noverify -inform DER -in '" + p7 +
                                        "'" + (c.attached ? "" : " -content '" + content + "'"),
                                    &status);
        EXPECT_EQ(status, 0) << c.name;
        EXPECT_EQ(verified, c.message) << c.name;

        const std::string parsed = Openssl("asn1parse -inform DER -in '" + p7 + "'");
        // The digest is told apart by the length of its name: "SHA-1" has 5 characters, while
        // "SHA-256" and "sha-256" have 7, whatever the case.
        const bool sha1 = std::string(c.hash).size() == 5;
        EXPECT_NE(parsed.find(":pkcs7-signedData"), std::string::npos) << c.name;
        EXPECT_NE(parsed.find(":pkcs7-data"), std::string::npos) << c.name;
        // The newline after ":sha1" or ":sha256" keeps this from matching a longer OID name that
        // starts with the same text.
        EXPECT_NE(parsed.find(sha1 ? ":sha1\n" : ":sha256\n"), std::string::npos) << c.name;
        // The expected signature algorithm differs by digest: SHA-1 signatures are expected to
        // carry rsaEncryption, and SHA-256 signatures sha256WithRSAEncryption.
        EXPECT_NE(parsed.find(sha1 ? ":rsaEncryption" : ":sha256WithRSAEncryption"),
                  std::string::npos)
            << c.name;
        const std::string printed = Openssl("cms -cmsout -print -inform DER -in '" + p7 + "'");
        // SignedData and SignerInfo both version 1; neither attribute set present.
        EXPECT_NE(printed.find("d.signedData: \n    version: 1\n"), std::string::npos) << c.name;
        EXPECT_NE(printed.find("signerInfos:\n        version: 1\n"), std::string::npos) << c.name;
        for (const char* attributes : {"signedAttrs:", "unsignedAttrs:"}) {
            const size_t at = printed.find(attributes);
            ASSERT_NE(at, std::string::npos) << c.name;
            // Spaces and newlines after the label are skipped; the next eight characters must read
            // "<ABSENT>".
            const size_t next = printed.find_first_not_of(" \n", at + std::strlen(attributes));
            EXPECT_EQ(printed.compare(next, 8, "<ABSENT>"), 0) << c.name << " " << attributes;
        }
        // One certificate: its subject shows once as a certificate subject.
        size_t subjects = 0;
        // Each "subject:" in the printout is counted; exactly one means exactly one certificate is
        // embedded.
        for (size_t pos = printed.find("subject:"); pos != std::string::npos;
             pos = printed.find("subject:", pos + 1))
            ++subjects;
        EXPECT_EQ(subjects, 1u) << c.name;
    }
    EXPECT_EQ(host.Finish(), 0);
}

// Requests the page gets wrong, with the description in both languages.
TEST_F(SigningHostTest, RefusedSigningRequestsAreDescribedInEnglishAndChinese) {
    // "SHA256" without the hyphen is refused, although "SHA-256" is accepted above. "MD5" is
    // refused as well. An empty message gives the general invalid-argument code rather than a hash
    // error.
    const struct {
        const char* name;
        std::string source;
        const char* hash;
        int64_t code;
        const char* english;
        const char* chinese;
    } cases[] = {
        {"SHA256", "m", "SHA256", kInvalidHashAlg, "Invalid hash algorithm.",
         "\xE6\x97\xA0\xE6\x95\x88\xE7\x9A\x84\xE5\x93\x88\xE5\xB8\x8C\xE7\xAE\x97\xE6\xB3\x95"},
        {"MD5", "m", "MD5", kInvalidHashAlg, "Invalid hash algorithm.",
         "\xE6\x97\xA0\xE6\x95\x88\xE7\x9A\x84\xE5\x93\x88\xE5\xB8\x8C\xE7\xAE\x97\xE6\xB3\x95"},
        {"empty source", "", "SHA-1", kInvalidArg, "A parameter is not valid.",
         "\xE5\x8F\x82\xE6\x95\xB0\xE6\x97\xA0\xE6\x95\x88\xE3\x80\x82"},
    };
    for (bool chinese : {false, true}) {
        // The second argument sets the host's locale, which chooses the language of the error
        // description.
        HostSession host(fixture_->Environment("UTC0", chinese ? "zh_CN.UTF-8" : "en_US.UTF-8"));
        ASSERT_EQ(SelectAlice(host).errorcode, 0);
        for (const auto& c : cases) {
            const Response r =
                host.Call("SignMsgPKCS7", {JsonString(c.source), JsonString(c.hash), "true"});
            EXPECT_EQ(r.errorcode, c.code) << c.name;
            // The code is printed as eight lowercase hex digits, so kInvalidArg becomes
            // "(0x80070057)" after the description and its newline.
            char number[16];
            static_cast<void>(
                std::snprintf(number, sizeof number, "%08x", static_cast<unsigned>(c.code)));
            EXPECT_EQ(host.Call("GetLastErrorDesc", {}).result,
                      std::string(chinese ? c.chinese : c.english) + "\n(0x" + number + ")")
                << c.name;
        }
        EXPECT_EQ(host.Finish(), 0);
    }
}

// The largest attached signature that fits the 1 MiB response limit is sent; one more Base64
// group is not: the host writes FF FF FF FF and ends with -1.
TEST_F(SigningHostTest, ResponseAtTheLimitIsSentAndOneBeyondEndsTheHost) {
    constexpr size_t kLimit = 1048576;
    HostSession host(fixture_->Environment());
    ASSERT_EQ(SelectAlice(host).errorcode, 0);
    // Every message in this test is a run of 'z' signed as attached SHA-256, so only its length
    // varies.
    auto sign = [&](size_t length) {
        return host.Call("SignMsgPKCS7",
                         {JsonString(std::string(length, 'z')), "\"SHA-256\"", "true"});
    };
    // Every length field has its final size above 65535 bytes, so the DER grows byte for byte
    // with the message and the JSON around the Base64 is fixed: measure both once.
    const size_t probe = 700000;
    const Response measured = sign(probe);
    ASSERT_EQ(measured.errorcode, 0);
    // der_overhead is the DER size minus the message length. json_overhead is the size of the
    // whole response text minus the Base64 result.
    const size_t der_overhead = Base64Bytes(measured.result).size() - probe;
    const size_t json_overhead = measured.text.size() - measured.result.size();
    auto response_size = [&](size_t length) {
        // Base64 turns every started group of three bytes into four characters. For example, a
        // 10-byte DER gives (10+2)/3 = 4 groups, which is 16 characters.
        return json_overhead + 4 * ((length + der_overhead + 2) / 3);
    };
    size_t fits = probe;
    while (response_size(fits + 1) <= kLimit) ++fits;

    const Response at_limit = sign(fits);
    // framed means the response arrived as an ordinary framed message.
    ASSERT_TRUE(at_limit.framed);
    EXPECT_EQ(at_limit.text.size(), response_size(fits));
    // The response must fall within one Base64 group of the limit; otherwise a longer message
    // would still have fitted.
    EXPECT_GT(at_limit.text.size(), kLimit - 4);
    EXPECT_EQ(at_limit.errorcode, 0);

    const Response beyond = sign(fits + 1);
    // One byte more than fits needs one more group and goes over the limit, so the host writes the
    // sentinel in place of a response.
    EXPECT_TRUE(beyond.sentinel);
    // The host ending with -1 appears as exit status 255.
    EXPECT_EQ(host.Finish(), 255);
}

}  // namespace
}  // namespace signing_test
