// Certificate contexts over the DER bytes (RFC 5280, 4.1): creation, references, properties, name
// rendering, extension decoding and validity checks. The certificate is read here with the DER
// reader, without OpenSSL, so that finding and using a certificate never loads libcrypto; a
// refused encoding becomes CRYPT_E_ASN1_BADTAG here and nowhere else.
#include <cstring>
#include <new>

#include "base/Ascii.h"
#include "base/LastError.h"
#include "common/Oids.h"
#include "common/Utf.h"
#include "platform/crypt/CertInternal.h"
#include "platform/crypt/DerReader.h"

using cert_internal::Bytes;
using cert_internal::CertContextObject;
using cert_internal::CivilFromDays;
using cert_internal::ContextObject;
using cert_internal::DaysFromCivil;
using cert_internal::OidContentToText;
using cert_internal::ReturnBytes;
using cert_internal::ReturnText;
using cert_internal::UnixSecondsToFileTime;

namespace {

// Universal and context tags of the elements read here (X.690 8.1.2, RFC 5280 4.1).
constexpr uint8_t kBoolean = 0x01;
constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kBitString = 0x03;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kUtf8String = 0x0C;
constexpr uint8_t kNumericString = 0x12;
constexpr uint8_t kPrintableString = 0x13;
constexpr uint8_t kT61String = 0x14;
constexpr uint8_t kIa5String = 0x16;
constexpr uint8_t kUtcTime = 0x17;
constexpr uint8_t kGeneralizedTime = 0x18;
constexpr uint8_t kVisibleString = 0x1A;
constexpr uint8_t kUniversalString = 0x1C;
constexpr uint8_t kBmpString = 0x1E;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;
constexpr uint8_t kVersionTag = 0xA0;       // [0] EXPLICIT Version
// The same tag byte 0x81 is IMPLICIT [1] inside TBSCertificate and an rfc822Name inside
// GeneralNames. Which meaning applies depends on the reader it is compared in.
constexpr uint8_t kIssuerUniqueId = 0x81;   // [1] IMPLICIT UniqueIdentifier
constexpr uint8_t kSubjectUniqueId = 0x82;  // [2] IMPLICIT UniqueIdentifier
constexpr uint8_t kExtensionsTag = 0xA3;    // [3] EXPLICIT Extensions
constexpr uint8_t kRfc822Name = 0x81;       // GeneralName [1] IMPLICIT IA5String
// ORed into a context tag to match its constructed form, as the unique identifiers are read below.
constexpr uint8_t kConstructed = 0x20;

// The one place where a refused encoding becomes a platform error.
void SetDecodeError() { SetLastErrorCode(CRYPT_E_ASN1_BADTAG); }

// Reads the next element as an OBJECT IDENTIFIER and writes its dotted text. Returns false when
// the tag differs or the content is no valid identifier.
bool ReadOid(DerReader& reader, std::string* text) {
    DerElement element;
    return reader.Next(kOid, &element) && OidContentToText(element.content, element.length, text);
}

// AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER, parameters ANY OPTIONAL }; the
// parameters are kept as their whole DER element.
bool ReadAlgorithm(DerReader& reader, std::string* oid, Bytes* parameters) {
    DerElement sequence, element;
    if (!reader.Next(kSequence, &sequence)) return false;
    DerReader fields(sequence);
    if (!ReadOid(fields, oid)) return false;
    parameters->clear();
    // The parameters are optional: with none, *parameters stays empty. When present, they keep
    // their tag and length, so the CERT_INFO blobs hold whole DER.
    if (fields.Next(&element)) parameters->assign(element.begin, element.End());
    // More than one element after the OID means the sequence is no AlgorithmIdentifier.
    return fields.AtEnd();
}

// The content octets of a BIT STRING without its unused-bits octet; unused bits read as zero.
bool ReadBitString(const DerElement& element, Bytes* bits, uint8_t* unused_bits) {
    // The first content octet counts the unused bits and must be 0 to 7. An element without that
    // octet is refused.
    if (element.tag != kBitString || element.length == 0 || element.content[0] > 7) return false;
    bits->assign(element.content + 1, element.End());
    *unused_bits = element.content[0];
    // The unused low bits of the last octet are cleared: with 3 unused bits, a last octet 0xFF
    // becomes 0xF8.
    if (!bits->empty()) bits->back() &= static_cast<uint8_t>(0xFF << *unused_bits);
    return true;
}

// Returns the decimal value of exactly count ASCII digits, or -1 when any of them is not a digit,
// so callers need one range check. For example, "07" gives 7 and "0A" gives -1.
int Digits(const uint8_t* p, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        if (p[i] < '0' || p[i] > '9') return -1;
        value = value * 10 + (p[i] - '0');
    }
    return value;
}

// UTCTime (YYMMDDHHMM[SS]) or GeneralizedTime (YYYYMMDDHHMM[SS[.f…]]), then "Z" or an offset
// ±hhmm, as X.680 allows; RFC 5280 certificates use the forms with seconds and "Z".
bool ReadTime(DerReader& reader, FILETIME* out) {
    DerElement element;
    if (!reader.Next(&element) || (element.tag != kUtcTime && element.tag != kGeneralizedTime))
        return false;
    const uint8_t* p = element.content;
    const uint8_t* const end = element.End();
    const int year_digits = element.tag == kUtcTime ? 2 : 4;
    // The year digits plus MMDDHHMM are the least any time holds. Shorter content is refused
    // before Digits would read past it.
    if (end - p < year_digits + 8) return false;
    int64_t year = Digits(p, year_digits);
    p += year_digits;
    if (year < 0) return false;
    // Two-digit years below 50 get 2000 added, the others 1900: 49 becomes 2049 and 50 becomes
    // 1950.
    if (element.tag == kUtcTime) year += year < 50 ? 2000 : 1900;  // RFC 5280 4.1.2.5.1
    const int month = Digits(p, 2), day = Digits(p + 2, 2), hour = Digits(p + 4, 2),
              minute = Digits(p + 6, 2);
    p += 8;
    int second = 0;
    // Seconds are optional. They are read only when two more characters remain and the next one is
    // a digit, so "…HHMMZ" takes second 0.
    if (end - p >= 2 && *p >= '0' && *p <= '9') {
        second = Digits(p, 2);
        p += 2;
        // A fraction of a second needs at least one digit. Its digits are skipped, so the result
        // keeps whole seconds.
        if (element.tag == kGeneralizedTime && p != end && (*p == '.' || *p == ',')) {
            const uint8_t* fraction = ++p;
            while (p != end && *p >= '0' && *p <= '9') ++p;
            if (p == fraction) return false;
        }
    }
    // Digits' -1 fails these tests, so a non-digit anywhere from month to second is refused here.
    // The day's upper bound is left to the calendar check below.
    if (month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
        second < 0 || second > 59)
        return false;
    // A day the month does not have (31 April, 29 February of a common year) comes back from the
    // calendar as another date.
    const int64_t days =
        DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    int64_t civil_year = 0;
    unsigned civil_month = 0, civil_day = 0;
    // Converting the day count back must give the same year, month and day; otherwise the date
    // does not exist. Day 31 of month 4, for example, returns as day 1 of month 5 and is refused.
    CivilFromDays(days, &civil_year, &civil_month, &civil_day);
    if (civil_year != year || civil_month != static_cast<unsigned>(month) ||
        civil_day != static_cast<unsigned>(day))
        return false;
    int64_t offset = 0;  // local time minus UTC, in seconds
    // A zone is required. A time that ends after its seconds states no offset and is refused.
    if (p == end) return false;
    if (*p == 'Z') {
        ++p;
    } else if (*p == '+' || *p == '-') {
        if (end - p < 5) return false;
        const int hours = Digits(p + 1, 2), minutes = Digits(p + 3, 2);
        if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return false;
        // An offset of "+0130" gives 5400 seconds. It is subtracted below, so 10:00+0100 becomes
        // 09:00 UTC.
        offset = (hours * 3600LL + minutes * 60LL) * (*p == '-' ? -1 : 1);
        p += 5;
    } else {
        return false;
    }
    // Anything after the zone makes the time invalid.
    if (p != end) return false;
    *out = UnixSecondsToFileTime(days * 86400 + hour * 3600LL + minute * 60LL + second - offset, 0);
    return true;
}

// Extension ::= SEQUENCE { extnID OBJECT IDENTIFIER, critical BOOLEAN DEFAULT FALSE,
//                          extnValue OCTET STRING }
bool ReadExtensions(const DerElement& tagged, CertContextObject* object,
                    std::vector<bool>* critical) {
    // The [3] wrapper must hold exactly one SEQUENCE of extensions.
    DerReader outer(tagged);
    DerElement list, extension, element;
    if (!outer.Next(kSequence, &list) || !outer.AtEnd()) return false;
    for (DerReader extensions(list); !extensions.AtEnd();) {
        if (!extensions.Next(kSequence, &extension)) return false;
        DerReader fields(extension);
        std::string oid;
        bool is_critical = false, present = false;
        // The critical flag is read only when the next element is a BOOLEAN. Otherwise it keeps
        // its default false, and the same element is then read as extnValue.
        if (!ReadOid(fields, &oid) || !fields.Optional(kBoolean, &element, &present)) return false;
        if (present) {
            // A BOOLEAN of any length other than one octet is refused; any non-zero octet counts
            // as true.
            if (element.length != 1) return false;
            is_critical = element.content[0] != 0;
        }
        if (!fields.Next(kOctetString, &element) || !fields.AtEnd()) return false;
        // The OID, value and flag of one extension go to the same index of three parallel vectors,
        // from which Decode builds the CERT_EXTENSION records afterwards. The value kept is the
        // OCTET STRING's content, without tag and length.
        object->extension_oids.push_back(std::move(oid));
        object->extension_values.emplace_back(element.content, element.End());
        critical->push_back(is_critical);
    }
    return true;
}

// Fills the decoded fields of a new context from Certificate ::= SEQUENCE { tbsCertificate,
// signatureAlgorithm, signatureValue } (RFC 5280 4.1); false when the bytes are no certificate.
bool Decode(CertContextObject* object, const BYTE* pbCertEncoded, DWORD cbCertEncoded) {
    // The members are filled in as they are read. A false return leaves the object partly filled,
    // and the caller deletes it.
    DerReader input(pbCertEncoded, cbCertEncoded);
    DerElement certificate, tbs, element;
    // Bytes after the certificate's own element (for instance a terminator) are not part of it.
    if (!input.Next(kSequence, &certificate)) return false;
    // The context keeps its own copy of exactly the certificate element, so pbCertEncoded never
    // points into the caller's buffer.
    object->encoded.assign(certificate.begin, certificate.End());

    DerReader outer(certificate);
    std::string outer_signature_oid;
    Bytes outer_signature_parameters, signature_bits;
    uint8_t unused_bits = 0;
    // The outer signature algorithm and signature bits are read into locals; only their presence
    // and form decide the result.
    if (!outer.Next(kSequence, &tbs) ||
        !ReadAlgorithm(outer, &outer_signature_oid, &outer_signature_parameters) ||
        !outer.Next(&element) || !ReadBitString(element, &signature_bits, &unused_bits) ||
        !outer.AtEnd())
        return false;

    DerReader fields(tbs);
    int64_t version = 0;  // v1 when absent (DEFAULT v1)
    bool present = false;
    // The [0] version is optional; when absent it stays 0, which is v1.
    if (!fields.Optional(kVersionTag, &element, &present)) return false;
    if (present) {
        DerReader explicit_version(element);
        DerElement integer;
        if (!explicit_version.Next(kInteger, &integer) || !explicit_version.AtEnd() ||
            integer.length == 0 || integer.length > sizeof(int64_t))
            return false;
        // Two's complement: the first octet's top bit is the sign.
        version = integer.content[0] >= 0x80 ? int64_t{integer.content[0]} - 0x100
                                             : int64_t{integer.content[0]};
        // Each further octet shifts the value left by 8. Content 02 gives 2 (v3), FF gives -1, and
        // 01 00 gives 256. An INTEGER longer than 8 octets was refused above.
        for (size_t i = 1; i < integer.length; ++i)
            version =
                static_cast<int64_t>(static_cast<uint64_t>(version) << 8) | integer.content[i];
    }

    DerElement serial, issuer, validity, subject, key_info;
    // An empty INTEGER is refused. The serial is first copied as encoded, most significant octet
    // first.
    if (!fields.Next(kInteger, &serial) || serial.length == 0) return false;
    object->serial.assign(serial.content, serial.End());
    // It is then reversed to least significant octet first, the order CERT_INFO's SerialNumber
    // uses: encoded 01 02 is stored as 02 01.
    object->serial = Bytes(object->serial.rbegin(), object->serial.rend());

    // The inner signature algorithm is kept for CERT_INFO. Each of the next four fields must be a
    // SEQUENCE.
    if (!ReadAlgorithm(fields, &object->signature_oid, &object->signature_parameters) ||
        !fields.Next(kSequence, &issuer) || !fields.Next(kSequence, &validity) ||
        !fields.Next(kSequence, &subject) || !fields.Next(kSequence, &key_info))
        return false;
    // Issuer and subject keep their tag and length, so each blob is a whole Name element that
    // DecodeName can read back.
    object->issuer.assign(issuer.begin, issuer.End());
    object->subject.assign(subject.begin, subject.End());

    FILETIME not_before{}, not_after{};
    DerReader times(validity);
    // Validity must hold exactly two times.
    if (!ReadTime(times, &not_before) || !ReadTime(times, &not_after) || !times.AtEnd())
        return false;

    // SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier, subjectPublicKey BIT
    // STRING }
    DerReader key_fields(key_info);
    // The key bits are stored without the unused-bits octet, and ReadBitString has cleared any
    // unused trailing bits.
    if (!ReadAlgorithm(key_fields, &object->key_oid, &object->key_parameters) ||
        !key_fields.Next(&element) || !ReadBitString(element, &object->public_key, &unused_bits) ||
        !key_fields.AtEnd())
        return false;

    // The unique identifiers of X.509 v2 are skipped, in either form.
    for (uint8_t tag : {kIssuerUniqueId, kSubjectUniqueId}) {
        // Each identifier is skipped when present in primitive form. The constructed form is tried
        // only when the primitive one is absent.
        if (!fields.Optional(tag, &element, &present) ||
            (!present && !fields.Optional(tag | kConstructed, &element, &present)))
            return false;
    }
    std::vector<bool> critical;
    // Nothing may follow the optional [3] extensions in TBSCertificate.
    if (!fields.Optional(kExtensionsTag, &element, &present) ||
        (present && !ReadExtensions(element, object, &critical)) || !fields.AtEnd())
        return false;
    // The records are built only after every extension is read. Their pointers lead into
    // extension_oids and extension_values, whose elements can move while those vectors still grow.
    for (size_t i = 0; i < critical.size(); ++i) {
        CERT_EXTENSION extension{};
        extension.pszObjId = object->extension_oids[i].data();
        extension.fCritical = critical[i] ? TRUE : FALSE;
        extension.Value.cbData = static_cast<DWORD>(object->extension_values[i].size());
        extension.Value.pbData = object->extension_values[i].data();
        object->extensions.push_back(extension);
    }

    // Every pointer in info leads into this object's own members, so those members must not be
    // resized while the context lives.
    CERT_INFO& info = object->info;
    info.dwVersion = static_cast<DWORD>(version);
    info.SerialNumber = {static_cast<DWORD>(object->serial.size()), object->serial.data()};
    info.SignatureAlgorithm.pszObjId = object->signature_oid.data();
    info.SignatureAlgorithm.Parameters = {static_cast<DWORD>(object->signature_parameters.size()),
                                          object->signature_parameters.data()};
    info.Issuer = {static_cast<DWORD>(object->issuer.size()), object->issuer.data()};
    info.Subject = {static_cast<DWORD>(object->subject.size()), object->subject.data()};
    info.NotBefore = not_before;
    info.NotAfter = not_after;
    info.SubjectPublicKeyInfo.Algorithm.pszObjId = object->key_oid.data();
    info.SubjectPublicKeyInfo.Algorithm.Parameters = {
        static_cast<DWORD>(object->key_parameters.size()), object->key_parameters.data()};
    info.SubjectPublicKeyInfo.PublicKey = {static_cast<DWORD>(object->public_key.size()),
                                           object->public_key.data(), 0};
    info.cExtension = static_cast<DWORD>(object->extensions.size());
    // With no extensions, rgExtension is null rather than the data pointer of an empty vector.
    info.rgExtension = object->extensions.empty() ? nullptr : object->extensions.data();

    object->dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    object->pbCertEncoded = object->encoded.data();
    object->cbCertEncoded = static_cast<DWORD>(object->encoded.size());
    // pCertInfo points into the same object, so the context and its CERT_INFO are released
    // together.
    object->pCertInfo = &object->info;
    object->hCertStore = nullptr;
    return true;
}

// ---- Name rendering ------------------------------------------------------------------------

// One AttributeTypeAndValue of a Name, with the index of the relative distinguished name (the
// SET) it belongs to.
struct NameAttribute {
    std::string oid;
    // The whole value element; ValueText chooses the conversion by its tag.
    DerElement value;
    // Attributes of one RDN share this index, which RenderName uses to join them with the value
    // separator.
    int set = 0;
};

// Name ::= SEQUENCE OF RelativeDistinguishedName; RelativeDistinguishedName ::= SET OF
// AttributeTypeAndValue; AttributeTypeAndValue ::= SEQUENCE { type OBJECT IDENTIFIER, value ANY }
// (RFC 5280 4.1.2.4). False when the blob is no Name.
bool DecodeName(const CERT_NAME_BLOB* blob, std::vector<NameAttribute>* attributes) {
    // A null or empty blob is not a Name.
    if (blob == nullptr || blob->pbData == nullptr || blob->cbData == 0) return false;
    DerReader input(blob->pbData, blob->cbData);
    DerElement name, rdn, pair;
    // Bytes after the Name element are not read.
    if (!input.Next(kSequence, &name)) return false;
    int set = 0;
    // set counts RDNs from 0 in encoded order, and an empty SET still advances it.
    for (DerReader rdns(name); !rdns.AtEnd(); ++set) {
        if (!rdns.Next(kSet, &rdn)) return false;
        for (DerReader pairs(rdn); !pairs.AtEnd();) {
            NameAttribute attribute;
            attribute.set = set;
            if (!pairs.Next(kSequence, &pair)) return false;
            DerReader fields(pair);
            if (!ReadOid(fields, &attribute.oid) || !fields.Next(&attribute.value) ||
                !fields.AtEnd())
                return false;
            attributes->push_back(std::move(attribute));
        }
    }
    return true;
}

// Renders the whole element, tag and length included, in upper-case hex: an INTEGER 5 becomes
// "#020105".
std::u16string HexValue(const DerElement& value) {
    // Values of no string type are shown as "#" and the hexadecimal DER (RFC 4514, 2.4).
    std::u16string text = u"#";
    AppendHex(text, value.begin, value.Size(), HexCase::kUpper);
    return text;
}

std::u16string ValueText(const DerElement& value) {
    const uint8_t* data = value.content;
    const size_t length = value.length;
    switch (value.tag) {
        case kUtf8String:
        case kPrintableString:
        case kIa5String:
        case kNumericString:
        case kVisibleString:
            // These five types are read as UTF-8; their ASCII subsets need no other handling.
            return Utf8ToUtf16String(std::string_view(reinterpret_cast<const char*>(data), length));
        case kT61String: {
            std::u16string text;  // read as Latin-1, as the certificates that use it mean
            for (size_t i = 0; i < length; ++i) text.push_back(static_cast<char16_t>(data[i]));
            return text;
        }
        case kBmpString: {
            std::u16string text;
            // BMPString is UCS-2, most significant octet first: octets 00 41 become 'A'.
            for (size_t i = 0; i + 1 < length; i += 2)
                text.push_back(static_cast<char16_t>((data[i] << 8) | data[i + 1]));
            return text;
        }
        case kUniversalString: {
            // UCS-4, big-endian; a value that is no Unicode text is shown as its DER.
            if (length % 4 != 0) return HexValue(value);
            std::u16string text;
            for (size_t i = 0; i < length; i += 4) {
                const uint32_t c = (uint32_t{data[i]} << 24) | (uint32_t{data[i + 1]} << 16) |
                                   (uint32_t{data[i + 2]} << 8) | data[i + 3];
                // Values above U+10FFFF and surrogate code points are no characters, so the whole
                // value falls back to hex.
                if (c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return HexValue(value);
                if (c < 0x10000) {
                    text.push_back(static_cast<char16_t>(c));
                } else {
                    // Above U+FFFF a surrogate pair is written: U+1F600 becomes D83D DE00.
                    text.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
                    text.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
                }
            }
            return text;
        }
        default:
            return HexValue(value);
    }
}

// Quoting is needed for a leading or trailing space or for any of the listed separators and
// specials. An empty value is left bare.
bool NeedsQuotes(const std::u16string& value) {
    if (value.empty()) return false;
    if (value.front() == u' ' || value.back() == u' ') return true;
    for (char16_t c : value) {
        if (c == u',' || c == u'+' || c == u'=' || c == u'"' || c == u'\n' || c == u'<' ||
            c == u'>' || c == u'#' || c == u';' || c == u'\r')
            return true;
    }
    return false;
}

std::u16string AttributeName(const std::string& oid, DWORD format) {
    // CERT_OID_NAME_STR shows the dotted OID itself as the key.
    if (format == CERT_OID_NAME_STR) return Utf8ToUtf16String(oid);
    for (const oid::AttributeKey& key : oid::kAttributeKeys)
        if (oid == key.pszOid) return key.pwszKey;
    return u"OID." + Utf8ToUtf16String(oid);
}

std::u16string RenderName(const std::vector<NameAttribute>& attributes, DWORD dwStrType) {
    // The low 16 bits select the format; the flags sit above them.
    const DWORD format = dwStrType & 0xFFFF;
    const bool reverse = (dwStrType & CERT_NAME_STR_REVERSE_FLAG) != 0;
    const bool quote = (dwStrType & CERT_NAME_STR_NO_QUOTING_FLAG) == 0;
    std::u16string rdn_separator = u", ";
    if (dwStrType & CERT_NAME_STR_SEMICOLON_FLAG) rdn_separator = u"; ";
    // CRLF wins over the semicolon flag when both are set, because it is applied last.
    if (dwStrType & CERT_NAME_STR_CRLF_FLAG) rdn_separator = u"\r\n";
    const std::u16string value_separator = (dwStrType & CERT_NAME_STR_NO_PLUS_FLAG) ? u" " : u" + ";

    // Group the attributes into their relative distinguished names (encoded order).
    std::vector<std::u16string> rdns;
    int current_set = -1;
    for (const NameAttribute& attribute : attributes) {
        std::u16string value = ValueText(attribute.value);
        // Quoting doubles each inner quote: the value a"b becomes "a""b".
        if (quote && NeedsQuotes(value)) {
            std::u16string quoted = u"\"";
            for (char16_t c : value) {
                quoted.push_back(c);
                if (c == u'"') quoted.push_back(u'"');
            }
            value = quoted + u"\"";
        }
        // CERT_SIMPLE_NAME_STR gives values only; every other format writes key=value.
        std::u16string text = format == CERT_SIMPLE_NAME_STR
                                  ? value
                                  : AttributeName(attribute.oid, format) + u"=" + value;
        // An attribute with the same set index as the one before joins the same RDN. With the
        // default separators, a in set 0 and b, c in set 1 give "a, b + c".
        if (attribute.set == current_set && !rdns.empty()) {
            rdns.back() += value_separator + text;
        } else {
            rdns.push_back(text);
            current_set = attribute.set;
        }
    }
    // Reversal reorders whole RDNs only; the attributes inside one RDN keep their encoded order,
    // so the example above becomes "b + c, a".
    if (reverse) rdns = std::vector<std::u16string>(rdns.rbegin(), rdns.rend());
    std::u16string result;
    for (size_t i = 0; i < rdns.size(); ++i) {
        if (i != 0) result += rdn_separator;
        result += rdns[i];
    }
    return result;
}

// The first attribute of the name with this OID, or nothing.
bool FindAttribute(const std::vector<NameAttribute>& attributes, const char* oid,
                   std::u16string* value) {
    // The first match in encoded order wins, so a name with two common names yields the first.
    for (const NameAttribute& attribute : attributes) {
        if (attribute.oid == oid) {
            *value = ValueText(attribute.value);
            return true;
        }
    }
    return false;
}

// The first rfc822Name of the subject (or issuer) alternative name: GeneralNames ::= SEQUENCE OF
// GeneralName (RFC 5280 4.2.1.6).
bool FindAltNameEmail(const CertContextObject* object, bool issuer, std::u16string* value) {
    const char* oid = issuer ? oid::kIssuerAltName : oid::kSubjectAltName;
    for (size_t i = 0; i < object->extensions.size(); ++i) {
        // Only extensions with the chosen alternative-name OID are searched.
        if (object->extension_oids[i] != oid) continue;
        const Bytes& extension = object->extension_values[i];
        DerReader input(extension.data(), extension.size());
        DerElement names, general;
        // The extension value must be exactly one GeneralNames SEQUENCE; a value that is not ends
        // the search with false.
        if (!input.Next(kSequence, &names) || !input.AtEnd()) return false;
        for (DerReader reader(names); !reader.AtEnd();) {
            if (!reader.Next(&general)) return false;
            // Other GeneralName choices are stepped over. The rfc822Name content is read as UTF-8.
            if (general.tag == kRfc822Name) {
                *value = Utf8ToUtf16String(std::string_view(
                    reinterpret_cast<const char*>(general.content), general.length));
                return true;
            }
        }
    }
    return false;
}

}  // namespace

namespace cert_internal {

// Recognises contexts made by CertCreateCertificateContext through the magic value. Any other
// pointer, null included, yields null.
CertContextObject* ContextObject(PCCERT_CONTEXT context) {
    if (context == nullptr) return nullptr;
    auto* object = static_cast<CertContextObject*>(const_cast<CERT_CONTEXT*>(context));
    return object->magic == CertContextObject::kMagic ? object : nullptr;
}

// Returns the character count including the terminator. A null buffer or zero capacity only asks
// for that count. A small buffer gets a truncated, terminated copy: "abc" with capacity 2 writes
// "a" and returns 2.
DWORD ReturnText(const std::u16string& text, LPWSTR buffer, DWORD capacity) {
    const DWORD needed = static_cast<DWORD>(text.size() + 1);
    if (buffer == nullptr || capacity == 0) return needed;
    const DWORD copied = needed <= capacity ? needed : capacity;
    std::memcpy(buffer, text.data(), (copied - 1) * sizeof(char16_t));
    buffer[copied - 1] = 0;
    return copied;
}

BOOL ReturnBytes(const uint8_t* data, size_t size, BYTE* buffer, DWORD* pcb) {
    return ReturnBytes(data, size, nullptr, 0, buffer, pcb);
}

// Writes the two parts one after the other into one buffer. *pcb always receives the full size. A
// null buffer makes the call a size query that succeeds, and a buffer smaller than the size gets
// ERROR_MORE_DATA and no bytes.
BOOL ReturnBytes(const uint8_t* head, size_t head_size, const uint8_t* tail, size_t tail_size,
                 BYTE* buffer, DWORD* pcb) {
    if (pcb == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const size_t size = head_size + tail_size;
    const DWORD available = *pcb;
    *pcb = static_cast<DWORD>(size);
    if (buffer == nullptr) return TRUE;
    if (available < size) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    if (head_size != 0) std::memcpy(buffer, head, head_size);
    if (tail_size != 0) std::memcpy(buffer + head_size, tail, tail_size);
    return TRUE;
}

}  // namespace cert_internal

// Turns an HRESULT into the platform error code that GetLastError then returns.
void SetLastErrorCode(HRESULT code) { SetLastError(ResultAsPlatformError(code)); }

PCCERT_CONTEXT CertPlatform::CertCreateCertificateContext(DWORD dwCertEncodingType,
                                                          const BYTE* pbCertEncoded,
                                                          DWORD cbCertEncoded) {
    // Only the X509_ASN_ENCODING bit is required, and a null or empty input is refused before
    // anything is allocated.
    if ((dwCertEncodingType & X509_ASN_ENCODING) == 0 || pbCertEncoded == nullptr ||
        cbCertEncoded == 0) {
        SetLastErrorCode(E_INVALIDARG);
        return nullptr;
    }
    auto* object = new (std::nothrow) CertContextObject();
    if (object == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Any decode failure deletes the partly filled object and reports CRYPT_E_ASN1_BADTAG.
    if (!Decode(object, pbCertEncoded, cbCertEncoded)) {
        delete object;
        SetDecodeError();
        return nullptr;
    }
    return object;
}

PCCERT_CONTEXT CertPlatform::CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
    CertContextObject* object = ContextObject(pCertContext);
    if (object == nullptr) {
        SetLastErrorCode(E_INVALIDARG);
        return nullptr;
    }
    // Each duplicate is the same object with one more reference, and each must be released by its
    // own CertFreeCertificateContext.
    ++object->references;
    return object;
}

BOOL CertPlatform::CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    // Releasing null succeeds without doing anything.
    if (pCertContext == nullptr) return TRUE;
    CertContextObject* object = ContextObject(pCertContext);
    if (object == nullptr) {
        SetLastErrorCode(E_INVALIDARG);
        return FALSE;
    }
    // The object is deleted only when its last reference is released; earlier releases only lower
    // the count.
    if (--object->references == 0) {
        object->magic = 0;
        delete object;
    }
    return TRUE;
}

DWORD CertPlatform::CertNameToStrW(DWORD, const CERT_NAME_BLOB* pName, DWORD dwStrType, LPWSTR psz,
                                   DWORD csz) {
    std::vector<NameAttribute> name;
    // The encoding type is ignored. A name that does not decode yields an empty, terminated buffer
    // when one was given, and returns 0. Success returns at least 1, for the terminator.
    if (!DecodeName(pName, &name)) {
        SetDecodeError();
        if (psz != nullptr && csz != 0) psz[0] = 0;
        return 0;
    }
    return ReturnText(RenderName(name, dwStrType), psz, csz);
}

DWORD CertPlatform::CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                                       const void* pvTypePara, LPWSTR pszNameString,
                                       DWORD cchNameString) {
    const CertContextObject* object = ContextObject(pCertContext);
    // An unknown context still gets an empty terminated string and a return of 1, with the error
    // code set.
    if (object == nullptr) {
        SetLastErrorCode(E_INVALIDARG);
        return ReturnText(std::u16string(), pszNameString, cchNameString);
    }
    // CERT_NAME_ISSUER_FLAG selects the issuer's name and the issuer alternative-name extension.
    const bool issuer = (dwFlags & CERT_NAME_ISSUER_FLAG) != 0;
    const CERT_NAME_BLOB* blob = issuer ? &object->info.Issuer : &object->info.Subject;
    std::vector<NameAttribute> name;
    std::u16string text;
    // A name that does not decode, a type not handled below, or a search that finds nothing
    // returns the empty string with count 1.
    if (DecodeName(blob, &name)) {
        switch (dwType) {
            case CERT_NAME_SIMPLE_DISPLAY_TYPE:
            case CERT_NAME_FRIENDLY_DISPLAY_TYPE:
                // The common name, else the next attribute a person would recognise.
                if (!FindAttribute(name, oid::kCommonName, &text) &&
                    !FindAttribute(name, oid::kOrganizationalUnit, &text) &&
                    !FindAttribute(name, oid::kOrganization, &text) &&
                    !FindAttribute(name, oid::kEmailAddress, &text))
                    FindAltNameEmail(object, issuer, &text);
                break;
            case CERT_NAME_EMAIL_TYPE:
                // For the e-mail type the alternative name is tried first; the emailAddress
                // attribute is used only when that finds none.
                if (!FindAltNameEmail(object, issuer, &text))
                    FindAttribute(name, oid::kEmailAddress, &text);
                break;
            case CERT_NAME_ATTR_TYPE:
                // pvTypePara is the OID text of the attribute wanted.
                if (pvTypePara != nullptr)
                    FindAttribute(name, static_cast<const char*>(pvTypePara), &text);
                break;
            case CERT_NAME_RDN_TYPE: {
                // When given, pvTypePara points to the string type for RenderName; the default is
                // CERT_X500_NAME_STR.
                const DWORD str_type = pvTypePara != nullptr
                                           ? *static_cast<const DWORD*>(pvTypePara)
                                           : CERT_X500_NAME_STR;
                text = RenderName(name, str_type);
                break;
            }
            default:
                break;
        }
    }
    return ReturnText(text, pszNameString, cchNameString);
}

PCERT_EXTENSION CertPlatform::CertFindExtension(LPCSTR pszObjId, DWORD cExtensions,
                                                CERT_EXTENSION* rgExtensions) {
    // Returns the first extension whose OID text equals pszObjId; entries with a null OID are
    // skipped.
    if (pszObjId != nullptr && rgExtensions != nullptr) {
        for (DWORD i = 0; i < cExtensions; ++i) {
            if (rgExtensions[i].pszObjId != nullptr &&
                std::strcmp(rgExtensions[i].pszObjId, pszObjId) == 0)
                return &rgExtensions[i];
        }
    }
    // Reached when nothing matched, and also for a null OID or array; both set CRYPT_E_NOT_FOUND.
    SetLastErrorCode(CRYPT_E_NOT_FOUND);
    return nullptr;
}

BOOL CertPlatform::CryptDecodeObjectEx(DWORD, CRYPT_STRUCT_TYPE lpszStructType,
                                       const BYTE* pbEncoded, DWORD cbEncoded, DWORD, const void*,
                                       void* pvStructInfo, DWORD* pcbStructInfo) {
    if (pcbStructInfo == nullptr || pbEncoded == nullptr) {
        SetLastErrorCode(E_INVALIDARG);
        return FALSE;
    }
    // The structure type is matched by its OID text, or by its numeric identifier when it has no
    // OID.
    const bool key_usage = lpszStructType.pszOid != nullptr
                               ? std::strcmp(lpszStructType.pszOid, szOID_KEY_USAGE) == 0
                               : lpszStructType.dwId == X509_KEY_USAGE.dwId;
    const bool octets = lpszStructType.pszOid != nullptr
                            ? std::strcmp(lpszStructType.pszOid, szOID_SUBJECT_KEY_IDENTIFIER) == 0
                            : lpszStructType.dwId == X509_OCTET_STRING.dwId;
    // Only key usage and subject key identifier are decoded; every other type fails with
    // ERROR_FILE_NOT_FOUND.
    if (!key_usage && !octets) {
        SetLastError(ERROR_FILE_NOT_FOUND);  // no decoder for this structure type
        return FALSE;
    }
    // The whole input is the one element: KeyUsage ::= BIT STRING, KeyIdentifier ::= OCTET STRING
    // (RFC 5280 4.2.1.3, 4.2.1.2).
    DerReader input(pbEncoded, cbEncoded);
    DerElement element;
    Bytes value;
    uint8_t unused_bits = 0;
    // The input must be exactly one element: a valid BIT STRING for key usage, or any OCTET STRING
    // for a key identifier.
    if (!input.Next(&element) || !input.AtEnd() ||
        (key_usage ? !ReadBitString(element, &value, &unused_bits) : element.tag != kOctetString)) {
        SetDecodeError();
        return FALSE;
    }
    // The record, then the bytes it points at.
    Bytes record;
    // For key usage, cbData counts the content octets without the unused-bits octet, and
    // cUnusedBits carries that octet.
    if (key_usage) {
        record.resize(sizeof(CRYPT_BIT_BLOB));
        const CRYPT_BIT_BLOB blob{static_cast<DWORD>(value.size()), nullptr, unused_bits};
        std::memcpy(record.data(), &blob, sizeof blob);
    } else {
        value.assign(element.content, element.End());
        record.resize(sizeof(CRYPT_DATA_BLOB));
        const CRYPT_DATA_BLOB blob{static_cast<DWORD>(value.size()), nullptr};
        std::memcpy(record.data(), &blob, sizeof blob);
    }
    // The output is the blob record followed by its bytes. For example, key usage 03 02 05 A0
    // gives cbData 1, cUnusedBits 5 and one byte A0 after the record, sizeof(CRYPT_BIT_BLOB) plus
    // 1 in all.
    record.insert(record.end(), value.begin(), value.end());
    // ReturnBytes sets *pcbStructInfo and handles both the size query and the too-small buffer.
    if (!ReturnBytes(record.data(), record.size(), static_cast<BYTE*>(pvStructInfo), pcbStructInfo))
        return FALSE;
    if (pvStructInfo != nullptr) {
        // The bytes follow the record; point the blob at them.
        auto* blob = static_cast<CRYPTOAPI_BLOB*>(pvStructInfo);
        const size_t header = key_usage ? sizeof(CRYPT_BIT_BLOB) : sizeof(CRYPT_DATA_BLOB);
        // The pointer is set only after copying, because the record's pbData was null when it was
        // built. An empty value keeps pbData null.
        blob->pbData = blob->cbData != 0 ? static_cast<BYTE*>(pvStructInfo) + header : nullptr;
    }
    return TRUE;
}

BOOL CertPlatform::CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                                     void* pvData, DWORD* pcbData) {
    const CertContextObject* object = ContextObject(pCertContext);
    if (object == nullptr || pcbData == nullptr) {
        SetLastErrorCode(E_INVALIDARG);
        return FALSE;
    }
    // Only the key provider property exists, and only after CertSetCertificateContextProperty has
    // stored it.
    if (dwPropId != CERT_KEY_PROV_INFO_PROP_ID || !object->has_key_prov_info) {
        SetLastErrorCode(CRYPT_E_NOT_FOUND);
        return FALSE;
    }
    // The record, then the container and provider names in the same buffer.
    const size_t container_bytes = (object->key_container.size() + 1) * sizeof(char16_t);
    const size_t provider_bytes = (object->key_provider.size() + 1) * sizeof(char16_t);
    const size_t size = sizeof(CRYPT_KEY_PROV_INFO) + container_bytes + provider_bytes;
    const DWORD available = *pcbData;
    *pcbData = static_cast<DWORD>(size);
    if (pvData == nullptr) return TRUE;
    if (available < size) {
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    auto* base = static_cast<uint8_t*>(pvData);
    auto* container = reinterpret_cast<char16_t*>(base + sizeof(CRYPT_KEY_PROV_INFO));
    auto* provider =
        reinterpret_cast<char16_t*>(base + sizeof(CRYPT_KEY_PROV_INFO) + container_bytes);
    // The strings follow the record and the record's pointers lead to them, so the caller's single
    // buffer holds everything.
    std::memcpy(container, object->key_container.c_str(), container_bytes);
    std::memcpy(provider, object->key_provider.c_str(), provider_bytes);
    CRYPT_KEY_PROV_INFO info{};
    info.pwszContainerName = container;
    info.pwszProvName = provider;
    info.dwProvType = object->key_prov_type;
    info.dwFlags = object->key_prov_flags;
    info.dwKeySpec = object->key_spec;
    std::memcpy(base, &info, sizeof info);
    return TRUE;
}

BOOL CertPlatform::CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId,
                                                     DWORD, const void* pvData) {
    CertContextObject* object = ContextObject(pCertContext);
    if (object == nullptr || dwPropId != CERT_KEY_PROV_INFO_PROP_ID) {
        SetLastErrorCode(E_INVALIDARG);
        return FALSE;
    }
    // A null pvData removes the property.
    if (pvData == nullptr) {
        object->has_key_prov_info = false;
        object->key_container.clear();
        object->key_provider.clear();
        return TRUE;
    }
    const auto* info = static_cast<const CRYPT_KEY_PROV_INFO*>(pvData);
    // The names are copied, so the caller's structure need not outlive the call; a null name is
    // stored as empty text.
    object->key_container = info->pwszContainerName ? info->pwszContainerName : u"";
    object->key_provider = info->pwszProvName ? info->pwszProvName : u"";
    object->key_prov_type = info->dwProvType;
    object->key_prov_flags = info->dwFlags;
    object->key_spec = info->dwKeySpec;
    object->has_key_prov_info = true;
    return TRUE;
}

LONG CertPlatform::CertVerifyTimeValidity(const FILETIME* pTimeToVerify,
                                          const CERT_INFO* pCertInfo) {
    // Without certificate info the time is reported as after the validity period.
    if (pCertInfo == nullptr) return 1;
    FILETIME now{};
    // A null time means the current system time.
    if (pTimeToVerify == nullptr) {
        ::GetSystemTimeAsFileTime(&now);
        pTimeToVerify = &now;
    }
    // A FILETIME is compared as one 64-bit count, high part first.
    auto value = [](const FILETIME& t) {
        return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // Both bounds are inclusive: a time equal to NotBefore or NotAfter returns 0.
    if (value(*pTimeToVerify) < value(pCertInfo->NotBefore)) return -1;
    if (value(*pTimeToVerify) > value(pCertInfo->NotAfter)) return 1;
    return 0;
}
