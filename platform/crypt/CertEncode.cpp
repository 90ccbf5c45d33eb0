// The encoder behind CryptEncodeObject: the PKCS#7 pieces (RFC 2315) the signing code assembles
// a SignedData from, in DER (X.690).
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "base/LastError.h"
#include "platform/crypt/CertInternal.h"
#include "platform/crypt/DerLength.h"

// Writes a DER length into `octets` and returns how many octets it used. Below 0x80 the short form
// is one byte. Otherwise the first byte is 0x80 plus the count of big-endian length bytes that
// follow. For example, 300 (0x012C) becomes 82 01 2C and the function returns 3.
size_t WriteDerLength(size_t length, uint8_t (&octets)[kMaxDerLengthOctets]) {
    if (length < 0x80) {
        octets[0] = static_cast<uint8_t>(length);
        return 1;
    }
    size_t count = 0;
    // Counts the bytes needed to hold `length` with no leading zero byte, which is the minimal
    // long form that DER requires.
    for (size_t rest = length; rest != 0; rest >>= 8) ++count;
    octets[0] = static_cast<uint8_t>(0x80 | count);
    for (size_t i = 1; i <= count; ++i)
        octets[i] = static_cast<uint8_t>(length >> (8 * (count - i)));
    return 1 + count;
}

namespace cert_internal {

void AppendLength(Bytes& out, size_t length) {
    uint8_t octets[kMaxDerLengthOctets];
    out.insert(out.end(), octets, octets + WriteDerLength(length, octets));
}

void AppendTlvHeader(Bytes& out, uint8_t tag, size_t length) {
    out.push_back(tag);
    AppendLength(out, length);
}

void AppendTlv(Bytes& out, uint8_t tag, const uint8_t* content, size_t length) {
    AppendTlvHeader(out, tag, length);
    // The copy is skipped for an empty value, so a null `content` with length 0 is never read.
    if (length != 0) out.insert(out.end(), content, content + length);
}

// Parses a dotted OID into 64-bit arcs and writes the DER content octets, without tag or length.
// An empty string, a leading, trailing or doubled dot, a non-digit, or an arc that overflows 64
// bits all make it return false.
bool EncodeOidContent(std::string_view dotted, Bytes* content) {
    std::vector<uint64_t> arcs;
    size_t pos = 0;
    while (pos <= dotted.size()) {
        const size_t dot = dotted.find('.', pos);
        const std::string_view arc =
            dotted.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
        uint64_t value = 0;
        const auto [end, error] = std::from_chars(arc.data(), arc.data() + arc.size(), value);
        if (arc.empty() || error != std::errc() || end != arc.data() + arc.size()) return false;
        arcs.push_back(value);
        if (dot == std::string_view::npos) break;
        pos = dot + 1;
    }
    // These checks require at least two arcs, a first arc of 0, 1 or 2, and a second arc below 40
    // unless the first is 2. The last test stops `2 * 40 + arcs[1]` from wrapping.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) ||
        arcs[1] > UINT64_MAX - 80)
        return false;
    content->clear();
    // Splits a value into 7-bit groups, least significant first. It then emits them most
    // significant first, with the high bit set on every byte but the last. Ten groups cover 64
    // bits.
    auto append_arc = [content](uint64_t value) {
        uint8_t groups[10];
        size_t count = 0;
        do {
            groups[count++] = static_cast<uint8_t>(value & 0x7F);
            value >>= 7;
        } while (value != 0);
        while (count > 1) content->push_back(static_cast<uint8_t>(groups[--count] | 0x80));
        content->push_back(groups[0]);
    };
    // The first two arcs share one subidentifier. For "1.2.840", 1*40+2 gives 0x2A, and 840
    // (6*128+72) gives 86 48.
    append_arc(arcs[0] * 40 + arcs[1]);
    for (size_t i = 2; i < arcs.size(); ++i) append_arc(arcs[i]);
    return true;
}

namespace {

// One subidentifier (base-128 groups, most significant first) less `minus`, in decimal. Limbs of
// 10^9 keep arcs beyond 64 bits exact (UUID arcs under 2.25, ITU-T X.667).
std::string SubidentifierText(const uint8_t* groups, size_t count, uint32_t minus) {
    constexpr uint32_t kLimb = 1000000000;
    std::vector<uint32_t> limbs{0};  // least significant first
    for (size_t g = 0; g < count; ++g) {
        uint64_t carry = groups[g] & 0x7F;
        for (uint32_t& limb : limbs) {
            // Each group multiplies the number by 128 and adds 7 bits. A limb is below 10^9, so
            // `limb * 128 + 127` fits easily in 64 bits.
            const uint64_t value = uint64_t{limb} * 128 + carry;
            limb = static_cast<uint32_t>(value % kLimb);
            carry = value / kLimb;
        }
        if (carry != 0) limbs.push_back(static_cast<uint32_t>(carry));
    }
    // Subtracts `minus` with borrow. A limb smaller than `minus` gets 10^9 added and subtracts
    // only what it can. The next limb then owes a borrow of 1.
    for (uint32_t& limb : limbs) {  // the caller has checked that the value is at least `minus`
        if (limb >= minus) {
            limb -= minus;
            break;
        }
        limb = limb + kLimb - minus;
        minus = 1;
    }
    while (limbs.size() > 1 && limbs.back() == 0) limbs.pop_back();
    std::string text = std::to_string(limbs.back());
    for (size_t i = limbs.size() - 1; i-- > 0;) {
        const std::string digits = std::to_string(limbs[i]);
        // Every limb below the top one stands for exactly nine digits, so it is left-padded with
        // zeros. For example, 5 in a lower limb prints as "000000005".
        text.append(9 - digits.size(), '0');
        text += digits;
    }
    return text;
}

}  // namespace

bool OidContentToText(const uint8_t* content, size_t length, std::string* dotted) {
    dotted->clear();
    if (content == nullptr || length == 0 || (content[length - 1] & 0x80) != 0) return false;
    for (size_t start = 0; start < length;) {
        // A subidentifier is as short as possible: it never starts with 0x80 (X.690 8.19.2).
        if (content[start] == 0x80) return false;
        size_t end = start;
        while (content[end] & 0x80) ++end;
        // `end` moves past the last byte of this subidentifier, so `count` is its byte length and
        // `start = end` begins the next one.
        const size_t count = ++end - start;
        if (start == 0) {
            // The first subidentifier is 40 * X + Y for the first two arcs (X.690 8.19.4).
            const uint32_t first = count == 1 ? content[0] : 80;
            const uint32_t arc = first < 40 ? 0 : first < 80 ? 1 : 2;
            *dotted = std::to_string(arc) + "." + SubidentifierText(content, count, arc * 40);
        } else {
            *dotted += "." + SubidentifierText(content + start, count, 0);
        }
        start = end;
    }
    return true;
}

}  // namespace cert_internal

namespace {

using cert_internal::AppendTlv;
using cert_internal::AppendTlvHeader;
using cert_internal::Bytes;

constexpr uint8_t kInteger = 0x02;
constexpr uint8_t kOctetString = 0x04;
constexpr uint8_t kNull = 0x05;
constexpr uint8_t kOid = 0x06;
constexpr uint8_t kSequence = 0x30;
constexpr uint8_t kSet = 0x31;
constexpr uint8_t kContext0 = 0xA0;
constexpr uint8_t kContext1 = 0xA1;

// A null or malformed dotted OID appends nothing and returns false.
bool AppendOid(Bytes& out, const char* dotted) {
    Bytes content;
    if (dotted == nullptr || !cert_internal::EncodeOidContent(dotted, &content)) return false;
    AppendTlv(out, kOid, content);
    return true;
}

// The blob is copied verbatim with no tag or length, so it must already be a complete DER
// encoding.
void AppendBlob(Bytes& out, const CRYPTOAPI_BLOB& blob) {
    if (blob.cbData != 0 && blob.pbData != nullptr)
        out.insert(out.end(), blob.pbData, blob.pbData + blob.cbData);
}

// Writes a DWORD as a minimal big-endian DER INTEGER. A zero byte is prefixed when the value is 0
// or its top bit is set, which keeps it non-negative. For example, 0 becomes 02 01 00 and 128
// becomes 02 02 00 80.
void AppendSmallInteger(Bytes& out, DWORD value) {
    Bytes content;
    for (DWORD rest = value; rest != 0; rest >>= 8)
        content.insert(content.begin(), static_cast<uint8_t>(rest));
    if (content.empty() || (content.front() & 0x80)) content.insert(content.begin(), 0);
    AppendTlv(out, kInteger, content);
}

// AlgorithmIdentifier (RFC 5280, 4.1.1.2). Empty parameters are written as NULL, which is what
// RFC 3279 asks for the RSA and hash identifiers and what verifiers of RSA signatures expect.
bool AppendAlgorithm(Bytes& out, const CRYPT_ALGORITHM_IDENTIFIER& algorithm) {
    Bytes content;
    if (!AppendOid(content, algorithm.pszObjId)) return false;
    if (algorithm.Parameters.cbData != 0 && algorithm.Parameters.pbData != nullptr) {
        AppendBlob(content, algorithm.Parameters);
    } else {
        content.push_back(kNull);
        content.push_back(0);
    }
    AppendTlv(out, kSequence, content);
    return true;
}

bool AppendAttributes(Bytes& out, uint8_t tag, const CRYPT_ATTRIBUTES& attributes);

// Writes SEQUENCE { OID, SET OF values }, with each value blob copied as already-encoded DER in
// the order given.
bool AppendAttribute(Bytes& out, const CRYPT_ATTRIBUTE& attribute) {
    Bytes content;
    if (!AppendOid(content, attribute.pszObjId)) return false;
    Bytes values;
    // A null `rgValue` is treated as having no values, whatever `cValue` says.
    for (DWORD i = 0; i < attribute.cValue && attribute.rgValue != nullptr; ++i)
        AppendBlob(values, attribute.rgValue[i]);
    AppendTlv(content, kSet, values);  // no values: the empty SET 31 00
    AppendTlv(out, kSequence, content);
    return true;
}

bool AppendAttributes(Bytes& out, uint8_t tag, const CRYPT_ATTRIBUTES& attributes) {
    // When there are no attributes, the whole tagged field is omitted rather than written as an
    // empty set, as the OPTIONAL fields of SignerInfo allow.
    if (attributes.cAttr == 0 || attributes.rgAttr == nullptr) return true;
    Bytes content;
    for (DWORD i = 0; i < attributes.cAttr; ++i)
        if (!AppendAttribute(content, attributes.rgAttr[i])) return false;
    AppendTlv(out, tag, content);
    return true;
}

// RFC 2315, 9.2: SignerInfo with issuerAndSerialNumber.
bool AppendSignerInfo(Bytes& out, const CMSG_SIGNER_INFO& signer) {
    Bytes content;
    // The fields are appended in SignerInfo order: version, issuerAndSerialNumber,
    // digestAlgorithm, [0] authenticated attributes, digestEncryptionAlgorithm, encryptedDigest,
    // [1] unauthenticated attributes.
    AppendSmallInteger(content, signer.dwVersion);

    Bytes issuer_and_serial;
    if (signer.Issuer.cbData != 0 && signer.Issuer.pbData != nullptr) {
        AppendBlob(issuer_and_serial, signer.Issuer);
    } else {
        // A missing issuer name becomes an empty Name, the bytes 30 00.
        AppendTlv(issuer_and_serial, kSequence, nullptr, 0);
    }
    // The serial blob is the certificate's own INTEGER content, least significant byte first:
    // reversed as it is, so the SignerInfo names the certificate with its very bytes.
    Bytes serial;
    if (signer.SerialNumber.pbData != nullptr)
        serial.assign(signer.SerialNumber.pbData,
                      signer.SerialNumber.pbData + signer.SerialNumber.cbData);
    // The reversal turns least-significant-first bytes into DER order. For example, the blob 01 02
    // is written as 02 02 02 01.
    serial = Bytes(serial.rbegin(), serial.rend());
    // An empty serial is encoded as INTEGER 0 (02 01 00), because a DER INTEGER needs at least one
    // content byte.
    if (serial.empty()) serial.push_back(0);
    AppendTlv(issuer_and_serial, kInteger, serial);
    AppendTlv(content, kSequence, issuer_and_serial);

    if (!AppendAlgorithm(content, signer.HashAlgorithm)) return false;
    if (!AppendAttributes(content, kContext0, signer.AuthAttrs)) return false;
    if (!AppendAlgorithm(content, signer.HashEncryptionAlgorithm)) return false;
    // A null hash pointer yields an empty OCTET STRING, 04 00.
    AppendTlv(content, kOctetString, signer.EncryptedHash.pbData,
              signer.EncryptedHash.pbData != nullptr ? signer.EncryptedHash.cbData : 0);
    if (!AppendAttributes(content, kContext1, signer.UnauthAttrs)) return false;
    AppendTlv(out, kSequence, content);
    return true;
}

}  // namespace

// Checks the arguments, dispatches on the numeric structure id, and builds a header in `out` plus
// an optional tail of caller-owned bytes. Invalid arguments set E_INVALIDARG. A failed
// sub-encoding sets CRYPT_E_BAD_ENCODE.
BOOL CertPlatform::CryptEncodeObject(DWORD dwCertEncodingType, CRYPT_STRUCT_TYPE lpszStructType,
                                     const void* pvStructInfo, BYTE* pbEncoded, DWORD* pcbEncoded) {
    if (pvStructInfo == nullptr || pcbEncoded == nullptr ||
        (dwCertEncodingType & (X509_ASN_ENCODING | PKCS_7_ASN_ENCODING)) == 0) {
        SetLastErrorCode(E_INVALIDARG);
        return FALSE;
    }
    // The encoding is `out` followed by `tail`: a message that an OCTET STRING or a ContentInfo
    // carries (megabytes) is referenced, not copied, and goes into the caller's buffer once.
    Bytes out;
    const uint8_t* tail = nullptr;
    size_t tail_size = 0;
    bool encoded = false;
    // A type given as an OID string becomes id 0. It can then only match an id below that equals
    // 0.
    const DWORD type = lpszStructType.pszOid == nullptr ? lpszStructType.dwId : 0;
    if (type == PKCS_ATTRIBUTE.dwId) {
        encoded = AppendAttribute(out, *static_cast<const CRYPT_ATTRIBUTE*>(pvStructInfo));
    } else if (type == X509_ALGORITHM_IDENTIFIER.dwId) {
        encoded =
            AppendAlgorithm(out, *static_cast<const CRYPT_ALGORITHM_IDENTIFIER*>(pvStructInfo));
    } else if (type == X509_OCTET_STRING.dwId) {
        const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(pvStructInfo);
        tail = blob->pbData;
        tail_size = blob->pbData != nullptr ? blob->cbData : 0;
        // Only the tag and length go into `out`, and the blob's bytes follow as the tail.
        AppendTlvHeader(out, kOctetString, tail_size);
        encoded = true;
    } else if (type == PKCS_CONTENT_INFO.dwId) {
        // RFC 2315, 7: content [0] EXPLICIT OPTIONAL; an empty content is left out.
        const auto* info = static_cast<const CRYPT_CONTENT_INFO*>(pvStructInfo);
        Bytes content;
        encoded = AppendOid(content, info->pszObjId);
        if (info->Content.cbData != 0 && info->Content.pbData != nullptr) {
            tail = info->Content.pbData;
            tail_size = info->Content.cbData;
            AppendTlvHeader(content, kContext0, tail_size);
        }
        // The outer length counts the OID, the [0] header and the tail. For example, an 11-byte
        // OID with a 1000-byte content gives A0 82 03 E8 and then 30 82 03 F7 (1015). The tail
        // must itself be one complete DER element, because [0] is EXPLICIT.
        AppendTlvHeader(out, kSequence, content.size() + tail_size);
        out.insert(out.end(), content.begin(), content.end());
    } else if (type == kPkcs7SignerInfoStructType.dwId) {
        encoded = AppendSignerInfo(out, *static_cast<const CMSG_SIGNER_INFO*>(pvStructInfo));
    } else {
        SetLastError(ERROR_FILE_NOT_FOUND);  // no encoder for this structure type
        return FALSE;
    }
    if (!encoded) {
        SetLastErrorCode(CRYPT_E_BAD_ENCODE);
        return FALSE;
    }
    return cert_internal::ReturnBytes(out.data(), out.size(), tail, tail_size, pbEncoded,
                                      pcbEncoded);
}
