/*
 * Builds the tests' fixture material with OpenSSL in memory: RSA and SM2 keys, X.509 certificates
 * described by a TestCertificateSpec, and raw DER pieces. MakeTestX509 parses the subject and
 * issuer texts into names and sets the validity bounds and the chosen extensions. The certificate
 * is then signed with the issuer key, or with its own key, using SM3 or SHA-256.
 * MakeTestCertificate serializes that result to DER, while Tlv and Cat let tests assemble other
 * DER structures by hand.
 */
#include "tests/support/TestKeys.h"

#include <openssl/bn.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <stdexcept>

namespace {

using NamePtr = X509NamePtr;

// The default user identity of GM/T 0009 for SM2 signatures.
constexpr char kSm2DefaultId[] = "1234567812345678";

// Takes ownership of key. A null key throws instead of giving the test a null key.
EvpPkeyPtr Checked(EVP_PKEY* key, const char* what) {
    if (key == nullptr) throw std::runtime_error(std::string("fixture key failed: ") + what);
    return EvpPkeyPtr(key);
}

}  // namespace

EvpPkeyPtr MakeRsaKey(int bits) { return Checked(EVP_RSA_gen(static_cast<unsigned>(bits)), "RSA"); }

EvpPkeyPtr MakeSm2Key() { return Checked(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"), "SM2"); }

namespace {

// "C=CN,O=Org+OU=Unit,CN=Signer" with backslash escapes, RDNs in encoded order.
NamePtr ParseName(const std::string& text) {
    // Walks the text once. '=' switches from the attribute name to the value, ',' closes an RDN,
    // and '+' adds the next attribute to the same RDN. For example, "O=A\,B+OU=U,CN=X" gives
    // {O=A,B; OU=U} and then {CN=X}.
    NamePtr name(X509_NAME_new());
    std::string key, value;
    bool in_value = false, new_rdn = true;
    auto flush = [&](bool next_new_rdn) {
        // An empty attribute name adds nothing, so empty pieces such as a trailing comma are
        // dropped.
        if (!key.empty())
            X509_NAME_add_entry_by_txt(name.get(), key.c_str(), MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(value.c_str()), -1,
                                       -1, new_rdn ? 0 : -1);
        key.clear();
        value.clear();
        in_value = false;
        new_rdn = next_new_rdn;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A backslash at the very end has nothing to escape, so it falls through and is kept as a
        // literal character.
        if (c == '\\' && i + 1 < text.size()) {
            (in_value ? value : key).push_back(text[++i]);
        } else if (c == '=' && !in_value) {
            in_value = true;
        } else if (c == ',') {
            flush(true);
        } else if (c == '+') {
            flush(false);
        } else {
            (in_value ? value : key).push_back(c);
        }
    }
    flush(true);
    return name;
}

// One validity bound: GeneralizedTime text, else seconds since 1970, else days from now.
void SetTime(ASN1_TIME* time, const std::string& text, int64_t unix_time, int days) {
    // A Unix time of 0 cannot be given as an exact bound, because it falls through to the days
    // offset. For example, days -1 gives one day before now.
    if (!text.empty())
        ASN1_TIME_set_string_X509(time, text.c_str());
    else if (unix_time != 0)
        ASN1_TIME_set(time, static_cast<time_t>(unix_time));
    else
        X509_gmtime_adj(time, days * 86400L);
}

}  // namespace

std::string EscapeNameValue(const std::string& value) {
    std::string out;
    for (char c : value) {
        // '=' is left unescaped, because ParseName treats any '=' after the first one as part of
        // the value.
        if (c == ',' || c == '+' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

X509Ptr MakeTestX509(EVP_PKEY* key, const TestCertificateSpec& spec) {
    X509Ptr x509(X509_new());
    // Version value 2 means an X.509 v3 certificate, which the extensions require.
    X509_set_version(x509.get(), 2);
    if (!spec.serial_bytes.empty()) {
        ASN1_INTEGER* serial = X509_get_serialNumber(x509.get());
        BIGNUM* value = BN_bin2bn(spec.serial_bytes.data(),
                                  static_cast<int>(spec.serial_bytes.size()), nullptr);
        BN_to_ASN1_INTEGER(value, serial);
        BN_free(value);
    } else {
        ASN1_INTEGER_set(X509_get_serialNumber(x509.get()), spec.serial);
    }
    SetTime(X509_getm_notBefore(x509.get()), spec.not_before_time, spec.not_before_unix,
            spec.not_before_days);
    SetTime(X509_getm_notAfter(x509.get()), spec.not_after_time, spec.not_after_unix,
            spec.not_after_days);
    NamePtr subject = ParseName(spec.subject);
    NamePtr issuer = ParseName(spec.issuer.empty() ? spec.subject : spec.issuer);
    X509_set_subject_name(x509.get(), subject.get());
    X509_set_issuer_name(x509.get(), issuer.get());
    X509_set_pubkey(x509.get(), key);
    if (spec.key_usage != 0 || spec.key_usage_without_bits) {
        ASN1_BIT_STRING* bits = ASN1_BIT_STRING_new();
        // Bit i is set when bit (7 - i) of the key_usage byte is set. For example, 0x80 sets bit 0
        // (digitalSignature) and 0xA0 sets bits 0 and 2.
        for (int i = 0; i < 8; ++i)
            if (spec.key_usage & (0x80u >> i)) ASN1_BIT_STRING_set_bit(bits, i, 1);
        // The key-usage extension is marked critical. It is added with an empty bit string when
        // key_usage_without_bits is set and key_usage is 0.
        X509_add1_ext_i2d(x509.get(), NID_key_usage, bits, 1, X509V3_ADD_DEFAULT);
        ASN1_BIT_STRING_free(bits);
    }
    if (spec.subject_key_id) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // The subject key identifier is the SHA-1 digest of the public key, and the extension is
        // added as non-critical.
        X509_pubkey_digest(x509.get(), EVP_sha1(), digest, &length);
        ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(id, digest, static_cast<int>(length));
        X509_add1_ext_i2d(x509.get(), NID_subject_key_identifier, id, 0, X509V3_ADD_DEFAULT);
        ASN1_OCTET_STRING_free(id);
    }
    EVP_PKEY* signer = spec.issuer_key != nullptr ? spec.issuer_key : key;
    const bool sm2 = EVP_PKEY_is_a(signer, "SM2") == 1;
    EvpMdCtxPtr md_ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pkey_ctx = nullptr;
    if (!md_ctx || EVP_DigestSignInit(md_ctx.get(), &pkey_ctx, sm2 ? EVP_sm3() : EVP_sha256(),
                                      nullptr, signer) != 1)
        return nullptr;
    // Without sm2_default_id, the signature uses OpenSSL's own default identity.
    if (sm2 && spec.sm2_default_id &&
        EVP_PKEY_CTX_set1_id(pkey_ctx, kSm2DefaultId, sizeof(kSm2DefaultId) - 1) != 1)
        return nullptr;
    if (X509_sign_ctx(x509.get(), md_ctx.get()) <= 0) return nullptr;
    return x509;
}

std::vector<uint8_t> MakeTestCertificate(EVP_PKEY* key, const TestCertificateSpec& spec) {
    X509Ptr x509 = MakeTestX509(key, spec);
    if (!x509) return {};
    // The first call only measures the encoding; the second writes it through p, which it
    // advances.
    const int n = i2d_X509(x509.get(), nullptr);
    std::vector<uint8_t> der(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(x509.get(), &p);
    return der;
}

std::vector<uint8_t> Tlv(uint8_t tag, const std::vector<uint8_t>& content) {
    std::vector<uint8_t> out{tag};
    const size_t n = content.size();
    // Short form below 0x80. Otherwise 0x81, 0x82 or 0x83 followed by that many big-endian length
    // bytes. For example, 200 gives 81 C8, and 300 gives 82 01 2C.
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xFF) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else if (n <= 0xFFFF) {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                               static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// Concatenates the parts in the order given.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}
