// Every object identifier the system names, in one place: dotted text for the certificate
// services and the encoders, DER content bytes (X.690 8.19) where the verifier compares raw
// content.
#pragma once

#include <cstdint>

namespace oid {

// Prefixes that tell a certificate's family by its signature algorithm.
inline constexpr char kRsaFamily[] = "1.2.840.113549";  // RSA Data Security (PKCS)
inline constexpr char kSm2Family[] = "1.2.156.10197";   // Chinese commercial cryptography

// Digests.
inline constexpr char kMd5[] = "1.2.840.113549.2.5";
inline constexpr char kSha1[] = "1.3.14.3.2.26";
inline constexpr char kSha256[] = "2.16.840.1.101.3.4.2.1";
inline constexpr char kSha384[] = "2.16.840.1.101.3.4.2.2";
inline constexpr char kSha512[] = "2.16.840.1.101.3.4.2.3";
inline constexpr char kSm3[] = "1.2.156.10197.1.401";  // GM/T 0006

// Signature algorithms (RFC 8017 A.1/A.2, GM/T 0006).
inline constexpr char kRsaEncryption[] = "1.2.840.113549.1.1.1";
inline constexpr char kMd5WithRsa[] = "1.2.840.113549.1.1.4";
inline constexpr char kSha256WithRsa[] = "1.2.840.113549.1.1.11";
inline constexpr char kSha384WithRsa[] = "1.2.840.113549.1.1.12";
inline constexpr char kSha512WithRsa[] = "1.2.840.113549.1.1.13";
inline constexpr char kSm2Signature[] = "1.2.156.10197.1.301.1";

// Content types: RFC 2315 section 14 and their GM/T 0010 counterparts.
inline constexpr char kPkcs7Data[] = "1.2.840.113549.1.7.1";
inline constexpr char kPkcs7SignedData[] = "1.2.840.113549.1.7.2";
inline constexpr char kSm2Data[] = "1.2.156.10197.6.1.4.2.1";
inline constexpr char kSm2SignedData[] = "1.2.156.10197.6.1.4.2.2";

// The same content types as DER content bytes.
inline constexpr uint8_t kDerPkcs7SignedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                  0x0D, 0x01, 0x07, 0x02};
inline constexpr uint8_t kDerPkcs7EnvelopedData[] = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                     0x0D, 0x01, 0x07, 0x03};
inline constexpr uint8_t kDerSm2SignedData[] = {0x2A, 0x81, 0x1C, 0xCF, 0x55,
                                                0x06, 0x01, 0x04, 0x02, 0x02};
inline constexpr uint8_t kDerSm2EnvelopedData[] = {0x2A, 0x81, 0x1C, 0xCF, 0x55,
                                                   0x06, 0x01, 0x04, 0x02, 0x03};

// Certificate extensions (RFC 5280 4.2.1).
inline constexpr char kSubjectKeyIdentifier[] = "2.5.29.14";
inline constexpr char kKeyUsage[] = "2.5.29.15";
inline constexpr char kSubjectAltName[] = "2.5.29.17";
inline constexpr char kIssuerAltName[] = "2.5.29.18";

// Name attributes (X.520, PKCS #9, RFC 4519).
inline constexpr char kCommonName[] = "2.5.4.3";
inline constexpr char kOrganization[] = "2.5.4.10";
inline constexpr char kOrganizationalUnit[] = "2.5.4.11";
inline constexpr char kEmailAddress[] = "1.2.840.113549.1.9.1";

// Every name attribute with the key X.500 text gives it, as the calling code's platform spells
// them.
struct AttributeKey {
    const char* pszOid;
    const char16_t* pwszKey;
};
inline constexpr AttributeKey kAttributeKeys[] = {
    {kCommonName, u"CN"},
    {"2.5.4.4", u"SN"},
    {"2.5.4.5", u"SERIALNUMBER"},
    {"2.5.4.6", u"C"},
    {"2.5.4.7", u"L"},
    {"2.5.4.8", u"S"},
    {"2.5.4.9", u"STREET"},
    {kOrganization, u"O"},
    {kOrganizationalUnit, u"OU"},
    {"2.5.4.12", u"T"},
    {"2.5.4.13", u"Description"},
    {"2.5.4.17", u"PostalCode"},
    {"2.5.4.18", u"POBox"},
    {"2.5.4.20", u"Phone"},
    {"2.5.4.42", u"G"},
    {"2.5.4.43", u"I"},
    {"2.5.4.46", u"dnQualifier"},
    {kEmailAddress, u"E"},
    {"0.9.2342.19200300.100.1.25", u"DC"},
};

}  // namespace oid
