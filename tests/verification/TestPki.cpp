/*
 * Builds the certificates, signatures and SignedData blobs that the verification tests feed to the
 * verifier. Check throws whenever an OpenSSL step reports failure. MakeSm2SignedData is the usual
 * path: CertDer serializes the certificate, IssuerDer and SerialContent pull out its issuer and
 * serial, and Sm2SignDer signs the content. SplitSignature then cuts that DER signature into r and
 * s, and BuildSm2SignedData assembles everything with Tlv and Cat. Tests that need an unusual blob
 * fill a Sm2SignedDataLayout themselves and call BuildSm2SignedData directly. CmsSign instead runs
 * the openssl command line and reads back the DER file it writes.
 */
#include "tests/verification/TestPki.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace verify_test {

namespace {
// The identity handed to set1_id with length 16; it has exactly 16 characters, so no terminating
// NUL becomes part of the identity.
constexpr char kDefaultId[] = "1234567812345678";

// Turns any failed fixture step into a std::runtime_error naming the step, so a test stops at that
// step instead of failing later on a null pointer or an empty buffer.
void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("fixture step failed: ") + what);
}
}  // namespace

Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Base64(const Bytes& data) {
    // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, so the
    // buffer has room for both; for 5 input bytes it is 4 * ((5 + 2) / 3) + 1 = 9.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                                  static_cast<int>(data.size()));
    // Drops the NUL: n counts only the characters written, 8 in the 5-byte example.
    out.resize(static_cast<size_t>(n));
    return out;
}

X509Ptr MakeCertificate(EVP_PKEY* subject_key, EVP_PKEY* issuer_key, const CertParams& params) {
    TestCertificateSpec certificate;
    certificate.subject = "CN=" + EscapeNameValue(params.common_name);
    // The issuer name is the same fixed text whatever issuer_key is passed.
    certificate.issuer = "CN=Test Authority";
    certificate.issuer_key = issuer_key;
    certificate.serial = params.serial;
    certificate.not_before_time = params.not_before;
    certificate.not_after_time = params.not_after;
    certificate.subject_key_id = false;
    certificate.sm2_default_id = true;
    X509Ptr cert = MakeTestX509(subject_key, certificate);
    Check(cert != nullptr, "certificate");
    return cert;
}

Bytes CertDer(X509* cert) {
    // Two-pass encoding: the call with a null output only returns the length, then the second call
    // writes into der and advances cursor past the bytes written.
    const int n = i2d_X509(cert, nullptr);
    Bytes der(static_cast<size_t>(n));
    unsigned char* cursor = der.data();
    i2d_X509(cert, &cursor);
    return der;
}

namespace {
std::string BioText(BIO* bio) {
    char* data = nullptr;
    // n is the byte count and data points into the memory BIO's own buffer, so the text is copied
    // into the string before the caller's BioPtr frees the BIO.
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<size_t>(n));
}
}  // namespace

std::string CertPem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    return BioText(bio.get());
}

std::string KeyPem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // The null cipher and password arguments write the private key unencrypted, so the PEM can be
    // handed to openssl without a passphrase.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    return BioText(bio.get());
}

Bytes Sm2SignDer(EVP_PKEY* key, const Bytes& message) {
    EvpMdCtxPtr md_ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pkey_ctx = nullptr;
    // pkey_ctx is created by this init and owned by md_ctx, so it is not freed here, and the
    // identity can only be set on it once init has returned.
    Check(EVP_DigestSignInit(md_ctx.get(), &pkey_ctx, EVP_sm3(), nullptr, key) == 1, "SignInit");
    Check(EVP_PKEY_CTX_set1_id(pkey_ctx, kDefaultId, 16) == 1, "set1_id");
    size_t size = 0;
    // The first call, with a null buffer, only reports the largest possible signature size; the
    // second writes the signature and sets size to its real length, which for a DER SEQUENCE of
    // two INTEGERs can be shorter, hence the resize.
    Check(EVP_DigestSign(md_ctx.get(), nullptr, &size, message.data(), message.size()) == 1,
          "DigestSign size");
    Bytes der(size);
    Check(EVP_DigestSign(md_ctx.get(), der.data(), &size, message.data(), message.size()) == 1,
          "DigestSign");
    der.resize(size);
    return der;
}

// Reads only short-form lengths: position 2 skips the SEQUENCE tag and length byte, then each
// INTEGER is tag, length byte, content. For 30 44 02 20 <32 bytes> 02 20 <32 bytes>, r_size is
// der[3] = 32, r is bytes 4 to 35, pos becomes 36 and s_size is der[37] = 32. The contents keep
// any leading 0x00, so Integer(r) re-encodes the same INTEGER.
void SplitSignature(const Bytes& der, Bytes* r, Bytes* s) {
    // SEQUENCE (short form: at most 72 bytes) { INTEGER r, INTEGER s }
    size_t pos = 2;
    const size_t r_size = der[pos + 1];
    *r = Bytes(der.data() + pos + 2, der.data() + pos + 2 + r_size);
    pos += 2 + r_size;
    const size_t s_size = der[pos + 1];
    *s = Bytes(der.data() + pos + 2, der.data() + pos + 2 + s_size);
}

Bytes Integer(const Bytes& content) { return Tlv(0x02, content); }

namespace {
// Complete encodings, tag and length included, which is why the code below concatenates them as
// they are instead of passing them to Tlv.
const Bytes kOidSm2SignedData = {0x06, 0x0A, 0x2A, 0x81, 0x1C, 0xCF,
                                 0x55, 0x06, 0x01, 0x04, 0x02, 0x02};
const Bytes kOidSm2Data = {0x06, 0x0A, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x06, 0x01, 0x04, 0x02, 0x01};
const Bytes kOidSm3 = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x83, 0x11};
const Bytes kOidSm2Sign = {0x06, 0x09, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D, 0x01};
const Bytes kOidContentTypeAttr = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                   0xF7, 0x0D, 0x01, 0x09, 0x03};
}  // namespace

// Builds from the inside out: ContentInfo, then SignerInfo, then SignedData, then the outer
// ContentInfo. Each layer is wrapped by Tlv only once its inner bytes are final, since a DER
// length is known only after its contents are.
Bytes BuildSm2SignedData(const Sm2SignedDataLayout& layout) {
    const Bytes version = Integer({0x01});
    const Bytes sm3_alg = Tlv(0x30, kOidSm3);
    Bytes content_info = kOidSm2Data;
    // Attached content goes in as a [0] around an OCTET STRING after the data type; detached
    // content leaves only the type.
    if (layout.attached) content_info = Cat({content_info, Tlv(0xA0, Tlv(0x04, layout.content))});
    Bytes certificates;
    // Certificates are concatenated already encoded, in layout order; the [0] around them below is
    // written even when the list is empty.
    for (const auto& cert : layout.certificates) certificates = Cat({certificates, cert});

    // SignerInfo opens with the version, the issuerAndSerialNumber SEQUENCE (issuer Name, then
    // serial INTEGER) and the SM3 digest algorithm.
    Bytes signer_info = Cat(
        {version, Tlv(0x30, Cat({layout.signer_issuer, Integer(layout.signer_serial)})), sm3_alg});
    // The optional [0] set holds one content-type attribute whose single value is the data type; r
    // and s still come from the layout exactly as given.
    if (layout.authenticated_attributes)
        signer_info =
            Cat({signer_info,
                 Tlv(0xA0, Tlv(0x30, Cat({kOidContentTypeAttr, Tlv(0x31, kOidSm2Data)})))});
    signer_info = Cat({signer_info, Tlv(0x30, kOidSm2Sign)});
    // r and s are placed in one of three ways so tests can present each form: inside an OCTET
    // STRING around a SEQUENCE, as a bare SEQUENCE, or as two INTEGERs directly in the SignerInfo.
    const Bytes rs = Cat({Integer(layout.r), Integer(layout.s)});
    switch (layout.form) {
        case SigForm::kOctetString:
            signer_info = Cat({signer_info, Tlv(0x04, Tlv(0x30, rs))});
            break;
        case SigForm::kSequence:
            signer_info = Cat({signer_info, Tlv(0x30, rs)});
            break;
        case SigForm::kTwoIntegers:
            signer_info = Cat({signer_info, rs});
            break;
    }
    // SignedData: version, a SET with the one digest algorithm, the inner ContentInfo, the [0]
    // certificates and a SET holding a single SignerInfo.
    const Bytes signed_data =
        Tlv(0x30, Cat({version, Tlv(0x31, sm3_alg), Tlv(0x30, content_info),
                       Tlv(0xA0, certificates), Tlv(0x31, Tlv(0x30, signer_info))}));
    return Tlv(0x30, Cat({kOidSm2SignedData, Tlv(0xA0, signed_data)}));
}

Bytes SerialContent(X509* cert) {
    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
    const int n = i2d_ASN1_INTEGER(serial, nullptr);
    Bytes der(static_cast<size_t>(n));
    unsigned char* cursor = der.data();
    i2d_ASN1_INTEGER(serial, &cursor);
    // Drops the tag and the single length byte, so serial 1, encoded 02 01 01, yields {0x01}.
    return Bytes(der.begin() + 2, der.end());  // short-form INTEGER
}

Bytes IssuerDer(X509* cert) {
    const X509_NAME* issuer = X509_get_issuer_name(cert);
    const unsigned char* der = nullptr;
    size_t size = 0;
    // der points into the name's cached encoding, which cert owns, so it is copied into the
    // returned Bytes.
    X509_NAME_get0_der(issuer, &der, &size);
    return Bytes(der, der + size);
}

Bytes MakeSm2SignedData(EVP_PKEY* key, X509* cert, const Bytes& content, bool attached) {
    Sm2SignedDataLayout layout;
    layout.content = content;
    layout.attached = attached;
    layout.certificates = {CertDer(cert)};
    layout.signer_serial = SerialContent(cert);
    layout.signer_issuer = IssuerDer(cert);
    // The signature covers content whether or not it is attached; the layout keeps its default
    // octet-string form and no attributes.
    SplitSignature(Sm2SignDer(key, content), &layout.r, &layout.s);
    return BuildSm2SignedData(layout);
}

Bytes CmsSign(const TempDir& dir, X509* cert, EVP_PKEY* key, const std::string& message,
              const std::string& digest, bool attached) {
    const auto cert_file = dir.Write("cms-signer.pem", CertPem(cert));
    const auto key_file = dir.Write("cms-key.pem", KeyPem(key));
    const auto message_file = dir.Write("cms-message.txt", message);
    const auto out = dir.path() / "cms-signature.der";
    // -binary keeps the message bytes unchanged, -noattr leaves out signed attributes, and
    // -nodetach embeds the message; without it the signature is detached.
    const std::string command = "openssl cms -sign -binary -noattr -md " + digest +
                                (attached ? " -nodetach" : "") + " -in " + message_file.string() +
                                " -signer " + cert_file.string() + " -inkey " + key_file.string() +
                                " -outform DER -out " + out.string();
    std::string output;
    // A failing command carries its captured output into the thrown message.
    Check(Run(command, &output) == 0, ("openssl cms: " + output).c_str());
    return ToBytes(ReadFile(out));
}

}  // namespace verify_test
