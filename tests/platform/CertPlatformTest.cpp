// The certificate-only half of the platform (contexts, names, extensions, times, memory stores,
// the encoder) over certificates made in memory.
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/LastError.h"
#include "common/Utf.h"
#include "platform/crypt/CertServices.h"
#include "tests/support/ResultPrinting.h"
#include "tests/support/StandInCertPlatform.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a certificate from `spec` and wraps it in an owning context, which is null when the
// platform refuses the DER. The static RSA key is generated once per process and shared by every
// call that passes no key, because 1024-bit key generation is the slow part. A non-null `key`
// replaces it for that one certificate only.
ContextPtr MakeContext(const TestCertificateSpec& spec, EVP_PKEY* key = nullptr) {
    static SharedPkey shared = MakeRsaKey(1024);
    const Bytes der = MakeTestCertificate(key != nullptr ? key : shared.get(), spec);
    return ContextPtr(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                   der.data(), static_cast<DWORD>(der.size())));
}

// Renders an encoded name using the two-call contract. The first call has no buffer and returns
// the length in UTF-16 units, counting the terminator; the second call must report the same count.
// Dropping the last unit removes that terminator, so "CN=A" comes back from a count of 5 as a
// 4-character string.
std::string NameText(const CERT_NAME_BLOB& blob, DWORD type) {
    const DWORD count = CertNameToStrW(X509_ASN_ENCODING, &blob, type, nullptr, 0);
    std::u16string text(count, u'\0');
    EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &blob, type, text.data(), count), count);
    text.resize(count - 1);
    return Utf16ToUtf8String(text);
}

// Returns the DER of `structure`, or an empty vector if either call fails. A failure then shows up
// as a mismatch in the caller's EXPECT_EQ rather than a crash. The first call only asks for the
// size; the final resize keeps the length the second call reports, which may be below that first
// estimate.
Bytes Encode(CRYPT_STRUCT_TYPE type, const void* structure) {
    DWORD size = 0;
    if (!CryptEncodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, type, structure, nullptr,
                           &size))
        return {};
    Bytes out(size);
    if (!CryptEncodeObject(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, type, structure, out.data(),
                           &size))
        return {};
    out.resize(size);
    return out;
}

// The reverse flag lists the relative names from last to first, so "C=CN,O=Org,CN=Signer" starts
// with CN. The no-quoting flag leaves values that contain commas bare.
constexpr DWORD kReverseNoQuote = CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG;

struct NameCase {
    const char* subject;
    DWORD type;
    const char* expected;
};
// gtest prints the parameter through this overload, so a failing case is labelled by the text it
// expected.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.expected; }

class NameRenderingTest : public testing::TestWithParam<NameCase> {};

// Each case encodes the subject into a fresh certificate, so the rendering is checked on the name
// as the DER encoder wrote it, attribute order included.
TEST_P(NameRenderingTest, RendersLikeTheCallersExpect) {
    TestCertificateSpec spec;
    spec.subject = GetParam().subject;
    ContextPtr context = MakeContext(spec);
    ASSERT_TRUE(context);
    EXPECT_EQ(NameText(context->pCertInfo->Subject, GetParam().type), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, NameRenderingTest,
    testing::Values(
        NameCase{"C=CN,O=Org,CN=Signer", CERT_X500_NAME_STR | kReverseNoQuote,
                 "CN=Signer, O=Org, C=CN"},
        NameCase{"C=CN,O=Org,CN=Signer", CERT_X500_NAME_STR, "C=CN, O=Org, CN=Signer"},
        NameCase{"C=CN,O=Org,CN=Signer", CERT_SIMPLE_NAME_STR | kReverseNoQuote, "Signer, Org, CN"},
        NameCase{"C=CN,O=ACME\\, Inc.,CN=Bob", CERT_X500_NAME_STR | kReverseNoQuote,
                 "CN=Bob, O=ACME, Inc., C=CN"},
        NameCase{"C=CN,O=ACME\\, Inc.,CN=Bob", CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG,
                 "CN=Bob, O=\"ACME, Inc.\", C=CN"},
        // DER sorts the attributes of one RDN: CN (2.5.4.3) comes before OU (2.5.4.11).
        NameCase{"C=CN,O=Org,OU=Unit+CN=Dave", CERT_X500_NAME_STR | kReverseNoQuote,
                 "CN=Dave + OU=Unit, O=Org, C=CN"},
        NameCase{"C=CN,O=Org,OU=Unit+CN=Dave", CERT_SIMPLE_NAME_STR | kReverseNoQuote,
                 "Dave + Unit, Org, CN"},
        NameCase{"L=Town,ST=State,street=Road 1,title=Dr,GN=Ann,initials=A,SN=Lee,"
                 "DC=example,serialNumber=42,emailAddress=a@example.org,1.2.3.4=x",
                 CERT_X500_NAME_STR,
                 "L=Town, S=State, STREET=Road 1, T=Dr, G=Ann, I=A, SN=Lee, DC=example, "
                 "SERIALNUMBER=42, E=a@example.org, OID.1.2.3.4=x"}));

struct DisplayCase {
    const char* subject;
    const char* expected;
};
// Cases are labelled by their subject, since the subject is the input each fallback depends on.
void PrintTo(const DisplayCase& c, std::ostream* os) { *os << c.subject; }

class SimpleDisplayNameTest : public testing::TestWithParam<DisplayCase> {};

// The simple display type falls back in the order these cases show: common name first, then OU,
// then O, then the email address. A name with only C yields an empty string; count is then 1, and
// the resize leaves nothing.
TEST_P(SimpleDisplayNameTest, PrefersTheCommonName) {
    TestCertificateSpec spec;
    spec.subject = GetParam().subject;
    ContextPtr context = MakeContext(spec);
    ASSERT_TRUE(context);
    const DWORD count =
        CertGetNameStringW(context.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
    std::u16string text(count, u'\0');
    ASSERT_EQ(CertGetNameStringW(context.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr,
                                 text.data(), count),
              count);
    text.resize(count - 1);
    EXPECT_EQ(Utf16ToUtf8String(text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Fallbacks, SimpleDisplayNameTest,
                         testing::Values(DisplayCase{"C=CN,O=Org,CN=Signer", "Signer"},
                                         DisplayCase{"C=CN,O=Org,OU=Unit", "Unit"},
                                         DisplayCase{"C=CN,O=Org", "Org"},
                                         DisplayCase{"C=CN,emailAddress=a@b.c", "a@b.c"},
                                         DisplayCase{"C=CN", ""}));

// The fields are read back as the platform lays them out. The serial is stored least significant
// byte first, so DER content 00 80 A1 B2 becomes B2 A1 80 00, with the sign byte kept at the end.
TEST(CertContextTest, DecodesTheFieldsTheCallersRead) {
    TestCertificateSpec spec;
    spec.subject = "CN=Serial";
    spec.serial_bytes = {0x80, 0xA1, 0xB2};  // DER content 00 80 A1 B2
    spec.key_usage = 0xC0;
    spec.not_after_unix = 1893456000;  // 2030-01-01T00:00:00Z
    ContextPtr context = MakeContext(spec);
    ASSERT_TRUE(context);
    const CERT_INFO& info = *context->pCertInfo;
    EXPECT_EQ(Bytes(info.SerialNumber.pbData, info.SerialNumber.pbData + info.SerialNumber.cbData),
              (Bytes{0xB2, 0xA1, 0x80, 0x00}));
    EXPECT_STREQ(info.SignatureAlgorithm.pszObjId, "1.2.840.113549.1.1.11");
    SYSTEMTIME not_after{};
    ASSERT_TRUE(FileTimeToSystemTime(&info.NotAfter, &not_after));
    EXPECT_EQ(not_after.wYear, 2030);
    EXPECT_EQ(not_after.wMonth, 1);
    EXPECT_EQ(not_after.wDay, 1);
    EXPECT_EQ(not_after.wHour, 0);
    // SYSTEMTIME counts weekdays from Sunday as 0.
    EXPECT_EQ(not_after.wDayOfWeek, 2);  // a Tuesday

    // Key usage 0xC0 sets the first two bits of the BIT STRING, digitalSignature and
    // nonRepudiation. The decoder returns it as a one-byte CRYPT_BIT_BLOB, after the usual
    // size-only call.
    PCERT_EXTENSION usage = CertFindExtension(szOID_KEY_USAGE, info.cExtension, info.rgExtension);
    ASSERT_NE(usage, nullptr);
    DWORD size = 0;
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, szOID_KEY_USAGE, usage->Value.pbData,
                                    usage->Value.cbData, CRYPT_DECODE_NOCOPY_FLAG, nullptr, nullptr,
                                    &size));
    Bytes buffer(size);
    ASSERT_TRUE(CryptDecodeObjectEx(X509_ASN_ENCODING, szOID_KEY_USAGE, usage->Value.pbData,
                                    usage->Value.cbData, CRYPT_DECODE_NOCOPY_FLAG, nullptr,
                                    buffer.data(), &size));
    const auto* bits = reinterpret_cast<const CRYPT_BIT_BLOB*>(buffer.data());
    ASSERT_EQ(bits->cbData, 1u);
    EXPECT_EQ(bits->pbData[0], 0xC0);
}

// The spare zero byte after the DER must not become part of the certificate. cbCertEncoded has to
// equal the DER length alone, so the context stops at the end of the outer SEQUENCE.
TEST(CertContextTest, KeepsOnlyTheCertificatesOwnBytesAndRefusesGarbage) {
    SharedPkey key = MakeRsaKey(1024);
    Bytes der = MakeTestCertificate(key.get(), TestCertificateSpec{});
    const size_t length = der.size();
    der.push_back(0);  // a terminator, as a buffer read with one spare byte carries
    ContextPtr context(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                    der.data(), static_cast<DWORD>(der.size())));
    ASSERT_TRUE(context);
    EXPECT_EQ(context->cbCertEncoded, length);

    const Bytes garbage = {0x30, 0x03, 0x02, 0x01, 0x01};
    // Clearing the last error first ensures the CRYPT_E_ASN1_BADTAG checked below comes from this
    // call, not from an earlier one.
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, garbage.data(), 5), nullptr);
    EXPECT_EQ(PlatformErrorAsResult(GetLastError()), CRYPT_E_ASN1_BADTAG);
}

// A certificate whose notBefore is `text` as an element of `type`, byte for byte, whatever
// RFC 5280 allows (OpenSSL writes the string as it is given and signs again).
ContextPtr ContextWithNotBefore(int type, const char* text) {
    // One static key serves every call, and the same key signs again below.
    static SharedPkey key = MakeRsaKey(1024);
    X509Ptr x509 = MakeTestX509(key.get(), TestCertificateSpec{});
    if (!x509) return nullptr;
    // X509_getm_notBefore gives the mutable field. ASN1_STRING_set with length -1 takes
    // strlen(text), and overwriting `type` afterwards lets any text carry any tag, including OCTET
    // STRING.
    ASN1_TIME* time = X509_getm_notBefore(x509.get());
    if (ASN1_STRING_set(time, text, -1) != 1) return nullptr;
    time->type = type;
    // Changing the to-be-signed part invalidates the signature MakeTestX509 made, so the
    // certificate is signed again.
    if (X509_sign(x509.get(), key.get(), EVP_sha256()) <= 0) return nullptr;
    unsigned char* der = nullptr;
    // With `der` null, i2d_X509 allocates the output buffer; it is released with OPENSSL_free
    // after the context is created.
    const int size = i2d_X509(x509.get(), &der);
    if (size <= 0) return nullptr;
    ContextPtr context(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der,
                                                    static_cast<DWORD>(size)));
    OPENSSL_free(der);
    return context;
}

struct TimeCase {
    int type;
    const char* text;
    int64_t unix_seconds;  // kRefused: the certificate is refused
};
// INT64_MIN marks a refusal; no expected time in the table takes that value.
constexpr int64_t kRefused = INT64_MIN;
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.text; }

class ValidityTimeTest : public testing::TestWithParam<TimeCase> {};

// Every case starts with a clean last error, so in the refused branch CRYPT_E_ASN1_BADTAG must
// come from the context creation.
TEST_P(ValidityTimeTest, ReadsEveryFormTheTimeTypesAllowAndRefusesImpossibleDates) {
    SetLastError(ERROR_SUCCESS);
    ContextPtr context = ContextWithNotBefore(GetParam().type, GetParam().text);
    if (GetParam().unix_seconds == kRefused) {
        EXPECT_FALSE(context);
        EXPECT_EQ(PlatformErrorAsResult(GetLastError()), CRYPT_E_ASN1_BADTAG);
        return;
    }
    ASSERT_TRUE(context);
    const FILETIME& time = context->pCertInfo->NotBefore;
    // FILETIME counts 100-nanosecond intervals in two 32-bit halves, and 11644473600 seconds
    // separate its epoch from the Unix epoch. The integer division also drops any fraction, so
    // ".250" still compares equal to whole seconds.
    const int64_t intervals =
        static_cast<int64_t>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
    EXPECT_EQ(intervals / 10000000 - 11644473600LL, GetParam().unix_seconds);
}

// The two-digit UTCTime years 49 and 50 pin the century split: 49 reads as 2049 and 50 as 1950.
// Both offset cases land on 1704067200, because 08:00 at +0800 and 20:00 the day before at -0400
// are each midnight UTC. The refused cases are 29 February in a non-leap year, a time with no
// zone, month 13, and an OCTET STRING tag.
INSTANTIATE_TEST_SUITE_P(
    Forms, ValidityTimeTest,
    testing::Values(TimeCase{V_ASN1_UTCTIME, "491231235959Z", 2524607999},  // 2049
                    TimeCase{V_ASN1_UTCTIME, "500101000000Z", -631152000},  // 1950
                    TimeCase{V_ASN1_UTCTIME, "2401010000Z", 1704067200},    // no seconds
                    TimeCase{V_ASN1_GENERALIZEDTIME, "20240229120000Z", 1709208000},
                    TimeCase{V_ASN1_GENERALIZEDTIME, "20240101080000+0800", 1704067200},
                    TimeCase{V_ASN1_GENERALIZEDTIME, "20231231200000-0400", 1704067200},
                    TimeCase{V_ASN1_GENERALIZEDTIME, "20240101000000.250Z", 1704067200},
                    TimeCase{V_ASN1_GENERALIZEDTIME, "20230229000000Z", kRefused},
                    TimeCase{V_ASN1_GENERALIZEDTIME, "20240101000000", kRefused},
                    TimeCase{V_ASN1_UTCTIME, "241301000000Z", kRefused},
                    TimeCase{V_ASN1_OCTET_STRING, "20240101000000Z", kRefused}));

// Name ::= SEQUENCE OF SET OF SEQUENCE { type, value }, one attribute; 2.5.4.3 is the common name.
const Bytes kCommonNameOid = {0x06, 0x03, 0x55, 0x04, 0x03};
// Wraps one type/value pair as a name with a single relative name holding a single attribute.
Bytes OneAttributeName(const Bytes& type, const Bytes& value) {
    return Tlv(0x30, Tlv(0x31, Tlv(0x30, Cat({type, value}))));
}

struct NameValueCase {
    Bytes name;
    const char* expected;  // null: refused
};
void PrintTo(const NameValueCase& c, std::ostream* os) {
    *os << (c.expected != nullptr ? c.expected : "refused");
}

class NameValueTest : public testing::TestWithParam<NameValueCase> {};

// In the refused branch the buffer starts as "x". This shows that a failing CertNameToStrW still
// leaves an empty terminated string, returns 0 and sets the bad-tag error.
TEST_P(NameValueTest, ShowsEachStringTypeAndTheDerOfOtherValues) {
    Bytes name = GetParam().name;
    const CERT_NAME_BLOB blob{static_cast<DWORD>(name.size()), name.data()};
    if (GetParam().expected == nullptr) {
        SetLastError(ERROR_SUCCESS);
        char16_t text[8] = u"x";
        EXPECT_EQ(CertNameToStrW(X509_ASN_ENCODING, &blob, CERT_X500_NAME_STR, text, 8), 0u);
        EXPECT_EQ(text[0], u'\0');
        EXPECT_EQ(PlatformErrorAsResult(GetLastError()), CRYPT_E_ASN1_BADTAG);
        return;
    }
    EXPECT_EQ(NameText(blob, CERT_X500_NAME_STR), GetParam().expected);
}

// String types come out as UTF-8: BMPString is read as big-endian UTF-16, and UniversalString as
// four-byte code points, so a character beyond the BMP comes out whole. A value that cannot be
// shown as text is written in quotes as # followed by its full DER in hex, tag and length
// included. Examples are a UniversalString holding no Unicode character, or an OCTET STRING. The
// refused cases each break one DER rule, named beside it.
INSTANTIATE_TEST_SUITE_P(
    Values, NameValueTest,
    testing::Values(
        NameValueCase{OneAttributeName(kCommonNameOid, {0x0C, 0x04, 'Z', 'o', 0xC3, 0xAB}),
                      "CN=Zo\xC3\xAB"},
        NameValueCase{OneAttributeName(kCommonNameOid, {0x1E, 0x04, 0x4E, 0x2D, 0x65, 0x87}),
                      "CN=\xE4\xB8\xAD\xE6\x96\x87"},  // BMPString
        NameValueCase{OneAttributeName(kCommonNameOid, {0x14, 0x03, 'M', 0xFC, 'r'}),
                      "CN=M\xC3\xBCr"},  // T61String read as Latin-1
        NameValueCase{OneAttributeName(kCommonNameOid, {0x1C, 0x04, 0x00, 0x01, 0xF6, 0x00}),
                      "CN=\xF0\x9F\x98\x80"},  // UniversalString beyond the BMP
        NameValueCase{OneAttributeName(kCommonNameOid, {0x1C, 0x04, 0x00, 0x11, 0x00, 0x00}),
                      "CN=\"#1C0400110000\""},  // no Unicode character
        NameValueCase{OneAttributeName(kCommonNameOid, {0x04, 0x02, 0xAB, 0xCD}),
                      "CN=\"#0402ABCD\""},
        // 2.25 and a UUID as one 128-bit arc (ITU-T X.667)
        NameValueCase{OneAttributeName(Tlv(0x06, {0x69, 0x83, 0xF0, 0x9D, 0xA7, 0xEB, 0xCF,
                                                  0xDE, 0xE0, 0xC7, 0xA1, 0xA7, 0xB2, 0xC0,
                                                  0x94, 0x8C, 0xC8, 0xF9, 0xD7, 0x76}),
                                       {0x0C, 0x01, 'x'}),
                      "OID.2.25.329800735698586629295641978511506172918=x"},
        NameValueCase{OneAttributeName(Tlv(0x06, {0x55, 0x80, 0x04}), {0x0C, 0x01, 'x'}),
                      nullptr},  // an arc padded with 0x80
        NameValueCase{Tlv(0x30, Tlv(0x30, Tlv(0x30, Cat({kCommonNameOid, {0x0C, 0x01, 'x'}})))),
                      nullptr},  // the relative name is no SET
        NameValueCase{Bytes{0x30, 0x80, 0x31, 0x80, 0x00, 0x00, 0x00, 0x00},
                      nullptr},  // indefinite lengths (BER, not DER)
        NameValueCase{Bytes{0x30, 0x05, 0x31, 0x07, 0x30, 0x05, 0x06}, nullptr}));  // truncated

// The two encodings share a key and differ only in serial, and the first is added twice as
// separate contexts. With CERT_STORE_ADD_USE_EXISTING, a context whose encoding is already present
// is not stored again, so enumeration yields two certificates in the order added.
TEST(CertStoreTest, MemoryStoreKeepsAnIdenticalEncodingOnce) {
    SharedPkey key = MakeRsaKey(1024);
    const Bytes first = MakeTestCertificate(key.get(), TestCertificateSpec{});
    TestCertificateSpec other_spec;
    other_spec.serial = 2;
    const Bytes second = MakeTestCertificate(key.get(), other_spec);
    auto make = [](const Bytes& der) {
        return ContextPtr(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(),
                                                       static_cast<DWORD>(der.size())));
    };
    ContextPtr a = make(first), a_again = make(first), b = make(second);

    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, X509_ASN_ENCODING, 0, 0, nullptr);
    ASSERT_NE(store, nullptr);
    for (PCCERT_CONTEXT context : {a.get(), a_again.get(), b.get()})
        EXPECT_TRUE(
            CertAddCertificateContextToStore(store, context, CERT_STORE_ADD_USE_EXISTING, nullptr));
    std::vector<DWORD> serial_lengths;
    PCCERT_CONTEXT context = nullptr;
    // CertEnumCertificatesInStore releases the context passed to it, so the loop needs no frees.
    // serial_lengths collects the first stored serial byte, the least significant one, which is 1
    // and 2 here. Enumeration ends with null and leaves CRYPT_E_NOT_FOUND as the last error.
    while ((context = CertEnumCertificatesInStore(store, context)) != nullptr)
        serial_lengths.push_back(context->pCertInfo->SerialNumber.pbData[0]);
    EXPECT_EQ(serial_lengths, (std::vector<DWORD>{1, 2}));
    EXPECT_EQ(PlatformErrorAsResult(GetLastError()), CRYPT_E_NOT_FOUND);
    EXPECT_TRUE(CertCloseStore(store, 0));
    // The contexts outlive the store (a leak or a double free shows under ASan).
    EXPECT_EQ(a->pCertInfo->SerialNumber.pbData[0], 1);
}

// The validity bounds are inclusive. One second before notBefore gives -1, notBefore and notAfter
// themselves give 0, and one second after notAfter gives 1. A null time is checked against the
// current clock.
TEST(CertTimeTest, ValidityAndLocalTime) {
    TestCertificateSpec spec;
    spec.not_before_unix = 1577836800;  // 2020-01-01T00:00:00Z
    spec.not_after_unix = 1893456000;   // 2030-01-01T00:00:00Z
    ContextPtr context = MakeContext(spec);
    ASSERT_TRUE(context);
    // SYSTEMTIME fields run year, month, weekday, day, hour, minute, second, milliseconds;
    // SystemTimeToFileTime ignores the weekday.
    SYSTEMTIME at{2019, 12, 0, 31, 23, 59, 59, 0};
    FILETIME time{};
    ASSERT_TRUE(SystemTimeToFileTime(&at, &time));
    EXPECT_EQ(CertVerifyTimeValidity(&time, context->pCertInfo), -1);
    EXPECT_EQ(CertVerifyTimeValidity(&context->pCertInfo->NotBefore, context->pCertInfo), 0);
    EXPECT_EQ(CertVerifyTimeValidity(&context->pCertInfo->NotAfter, context->pCertInfo), 0);
    at = {2030, 1, 0, 1, 0, 0, 1, 0};
    ASSERT_TRUE(SystemTimeToFileTime(&at, &time));
    EXPECT_EQ(CertVerifyTimeValidity(&time, context->pCertInfo), 1);
    EXPECT_EQ(CertVerifyTimeValidity(nullptr, context->pCertInfo), 0);

    // The previous TZ is saved here and restored at the end, with tzset rereading it each time, so
    // later tests in the process see the original zone.
    const char* previous = std::getenv("TZ");
    const std::string saved = previous != nullptr ? previous : "";
    // POSIX TZ offsets count west as positive, so CST-8 is UTC+8, and midnight UTC on notBefore
    // becomes 08:00 the same day.
    setenv("TZ", "CST-8", 1);  // eight hours east of UTC, no daylight saving
    tzset();
    SYSTEMTIME utc{}, local{};
    ASSERT_TRUE(FileTimeToSystemTime(&context->pCertInfo->NotBefore, &utc));
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local));
    EXPECT_EQ(local.wYear, 2020);
    EXPECT_EQ(local.wDay, 1);
    EXPECT_EQ(local.wHour, 8);
    if (previous != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

// These arrays are non-const because the pszObjId fields take char*, not const char*.
char kSha256[] = "2.16.840.1.101.3.4.2.1";
char kData[] = "1.2.840.113549.1.7.1";
const Bytes kSha256Oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01};

// The attribute is the 11-byte OID plus an empty SET (31 00): 13 bytes (0x0D) of content, 15 in
// all. The algorithm identifier swaps the SET for a NULL (05 00) with the same lengths. The
// detached content info holds only the 11-byte data OID. Attaching the 4-byte octet string adds a
// 6-byte explicit [0] wrapper, giving 17 (0x11).
TEST(CertEncodeTest, PiecesTheSignedDataIsBuiltFrom) {
    CRYPT_ATTRIBUTE attribute{kSha256, 0, nullptr};
    EXPECT_EQ(Encode(PKCS_ATTRIBUTE, &attribute), Cat({{0x30, 0x0D}, kSha256Oid, {0x31, 0x00}}));

    CRYPT_ALGORITHM_IDENTIFIER algorithm{kSha256, {0, nullptr}};
    EXPECT_EQ(Encode(X509_ALGORITHM_IDENTIFIER, &algorithm),
              Cat({{0x30, 0x0D}, kSha256Oid, {0x05, 0x00}}));

    BYTE message[] = {'h', 'i'};
    CRYPT_DATA_BLOB octets{2, message};
    const Bytes octet_string = Encode(X509_OCTET_STRING, &octets);
    EXPECT_EQ(octet_string, (Bytes{0x04, 0x02, 'h', 'i'}));

    CRYPT_CONTENT_INFO detached{kData, {0, nullptr}};
    EXPECT_EQ(Encode(PKCS_CONTENT_INFO, &detached), (Bytes{0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48,
                                                           0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01}));
    Bytes content = octet_string;
    CRYPT_CONTENT_INFO attached{kData, {static_cast<DWORD>(content.size()), content.data()}};
    EXPECT_EQ(Encode(PKCS_CONTENT_INFO, &attached),
              (Bytes{0x30, 0x11, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01,
                     0xA0, 0x04, 0x04, 0x02, 'h', 'i'}));

    // Two-call contract: a short buffer fails with ERROR_MORE_DATA and reports the size.
    BYTE small[4];
    // Four bytes are below the 15 the attribute needs, so the call fails and writes the required
    // size back into `size`.
    DWORD size = sizeof small;
    EXPECT_FALSE(CryptEncodeObject(X509_ASN_ENCODING, PKCS_ATTRIBUTE, &attribute, small, &size));
    EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
    EXPECT_EQ(size, 15u);
}

// CERT_INFO holds the serial reversed, as 01 80 00. The encoder must write it back as 00 80 01, so
// OpenSSL reads a positive integer whose content is 80 01. The issuer must match the certificate's
// own issuer DER byte for byte.
TEST(CertEncodeTest, SignerInfoNamesTheCertificateWithItsOwnBytes) {
    TestCertificateSpec spec;
    spec.subject = "CN=Signer";
    spec.issuer = "C=CN,CN=Issuer";
    spec.serial_bytes = {0x80, 0x01};  // DER content 00 80 01: the sign byte must survive
    ContextPtr context = MakeContext(spec);
    ASSERT_TRUE(context);
    char kRsa[] = "1.2.840.113549.1.1.1";
    BYTE signature[] = {0x01, 0x02, 0x03};
    CMSG_SIGNER_INFO signer{};
    signer.dwVersion = 1;
    signer.Issuer = context->pCertInfo->Issuer;
    signer.SerialNumber = context->pCertInfo->SerialNumber;
    signer.HashAlgorithm.pszObjId = kSha256;
    signer.HashEncryptionAlgorithm.pszObjId = kRsa;
    signer.EncryptedHash = {sizeof signature, signature};
    const Bytes der = Encode(kPkcs7SignerInfoStructType, &signer);
    ASSERT_FALSE(der.empty());

    const unsigned char* p = der.data();
    // d2i advances `p`. Ending exactly at the buffer's end means the encoding has neither trailing
    // bytes nor a short read.
    PKCS7_SIGNER_INFO* info = d2i_PKCS7_SIGNER_INFO(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(p, der.data() + der.size());
    EXPECT_EQ(ASN1_INTEGER_get(info->version), 1);
    unsigned char* issuer = nullptr;
    const int issuer_length = i2d_X509_NAME(info->issuer_and_serial->issuer, &issuer);
    EXPECT_EQ(Bytes(issuer, issuer + issuer_length),
              Bytes(context->pCertInfo->Issuer.pbData,
                    context->pCertInfo->Issuer.pbData + context->pCertInfo->Issuer.cbData));
    OPENSSL_free(issuer);
    const ASN1_INTEGER* serial = info->issuer_and_serial->serial;
    EXPECT_EQ(Bytes(serial->data, serial->data + serial->length), (Bytes{0x80, 0x01}));
    EXPECT_EQ(serial->type, V_ASN1_INTEGER);  // positive: the leading 00 was kept
    // Both algorithms were given with empty parameters, yet each must come out with an explicit
    // NULL parameter.
    for (const X509_ALGOR* algorithm : {info->digest_alg, info->digest_enc_alg}) {
        int type = 0;
        X509_ALGOR_get0(nullptr, &type, nullptr, algorithm);
        EXPECT_EQ(type, V_ASN1_NULL);
    }
    // No authenticated attributes were given, so the field must be absent.
    EXPECT_EQ(info->auth_attr, nullptr);
    EXPECT_EQ(Bytes(info->enc_digest->data, info->enc_digest->data + info->enc_digest->length),
              (Bytes{0x01, 0x02, 0x03}));
    PKCS7_SIGNER_INFO_free(info);
}

}  // namespace
