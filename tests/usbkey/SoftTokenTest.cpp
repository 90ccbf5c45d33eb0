// softskf as a software SM2 token, loaded with dlopen as a vendor's SKF library is: its
// signatures must be standard (checked with OpenSSL's own SM2 and the default identity of
// GM/T 0009), and its PIN, login, size queries, injected failures and key removal must behave as
// the USB keys the platform code is written against.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <stdlib.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/OpenSslPtr.h"
#include "platform/crypt/SkfApi.h"
#include "platform/crypt/SkfLibrary.h"
#include "platform/runtime/SharedLibrary.h"
#include "tests/support/Shell.h"
#include "tests/support/SoftSkfTesting.h"
#include "tests/support/SoftToken.h"

namespace {

using soft_token::ApplicationSection;
using soft_token::ContainerSection;
using soft_token::DeviceSection;
using soft_token::VerifySm2;
using softskf_testing::Failure;

using Bytes = std::vector<uint8_t>;

// The identity hashed into Z by DigestForSigning, passed as its 16 characters without the
// terminator; the openssl verify call in the last test names the same value as its distid.
constexpr char kDefaultId[] = "1234567812345678";
// The user PIN that KeyWithContainer gives APP1 and the extra APP2; the tests use "000000" as the
// wrong PIN.
constexpr char kPin[] = "123456";

// The entry points the tests call, resolved from one load of the library: those the SKF gateway
// uses, and the one-shot digest.
#define SOFT_TOKEN_FUNCTIONS(X) \
    SKF_ENTRY_POINT_LIST(X)     \
    X(SKF_Digest, PFN_SKF_Digest)

// Owns one load of the library together with its entry points. If the load fails, library is null
// and every pointer stays nullptr. The tests rely on destroying a Token to unload the library,
// which the load and unload counters in the state file record.
struct Token {
    SharedLibraryPtr library;
// Each entry point becomes a member named exactly as the exported function and typed by its PFN
// type, nullptr until resolved.
#define SOFT_TOKEN_MEMBER(name, type) type name = nullptr;
    SOFT_TOKEN_FUNCTIONS(SOFT_TOKEN_MEMBER)
#undef SOFT_TOKEN_MEMBER

    explicit Token(const char* path) : library(LoadSharedLibrary(path)) {
// The member name is stringized for the lookup, so a member can only be resolved if its name
// matches the exported symbol; nothing is looked up when the load failed.
#define SOFT_TOKEN_RESOLVE(name, type) \
    if (library) (name) = reinterpret_cast<type>(GetProcAddress(library.get(), #name));
        SOFT_TOKEN_FUNCTIONS(SOFT_TOKEN_RESOLVE)
#undef SOFT_TOKEN_RESOLVE
    }
};

// Copies the characters byte for byte, without a terminator.
Bytes ToBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The temporary stream opens for output and truncates, and it is closed at the end of the
// statement, so the file is complete before the function returns.
void WriteFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Converts a DER certificate to PEM text: d2i_X509 parses it, PEM_write_bio_X509 writes it into a
// memory BIO, and the text is copied out.
std::string CertificatePem(const Bytes& der) {
    const unsigned char* cursor = der.data();
    X509Ptr x509(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), x509.get());
    char* data = nullptr;
    // The pointer refers into the BIO's own buffer, so the string must be built here, before bio
    // is freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

// The public point of a key, in the right-aligned form of an ECCPUBLICKEYBLOB.
Bytes PublicPoint(EVP_PKEY* key) {
    // 128 bytes with two 64-byte fields. X goes to bytes 32..63 and Y to 96..127, and BN_bn2binpad
    // left-pads each coordinate to 32 bytes. A 31-byte X therefore also has a zero at byte 32.
    Bytes point(128, 0);
    for (const auto& [name, offset] :
         {std::pair{OSSL_PKEY_PARAM_EC_PUB_X, 32}, std::pair{OSSL_PKEY_PARAM_EC_PUB_Y, 96}}) {
        BIGNUM* raw = nullptr;
        // The call allocates a new BIGNUM on each pass; wrapping it at once frees it before the
        // next coordinate.
        EVP_PKEY_get_bn_param(key, name, &raw);
        BignumPtr value(raw);
        BN_bn2binpad(value.get(), point.data() + offset, 32);
    }
    return point;
}

// What the token signed, in the r || s form the verifier takes.
Bytes RThenS(const ECCSIGNATUREBLOB& blob) {
    // The blob's r and s fields hold each value right-aligned, so the last 32 bytes of each are
    // the value. The first test checks that the leading 32 bytes of r are zero.
    Bytes r_then_s(64);
    std::memcpy(r_then_s.data(), blob.r + 32, 32);
    std::memcpy(r_then_s.data() + 32, blob.s + 32, 32);
    return r_then_s;
}

// Each test gets a fresh SoftToken folder holding two key pairs, and a state file the library is
// pointed at through SOFTSKF_STATE. Open, Close and the helpers share the device, application and
// container handles kept in the fixture. The state text is written by each test and can be
// rewritten while the library stays loaded.
class SoftTokenTest : public ::testing::Test {
  protected:
    SoftTokenTest() {
        // Set before any test body loads the library. Overwrite is 1, so a value inherited from
        // the environment is replaced.
        setenv("SOFTSKF_STATE", state_.path().c_str(), 1);
        signer_ =
            soft_token::MakeKeyPair("CN=Signer", 0xC0, 1);  // digitalSignature, nonRepudiation
        // Both certificates carry the same subject, so only the key tells them apart when the
        // encryption certificate must fail to verify the signature.
        encipherer_ = soft_token::MakeKeyPair("CN=Signer", 0x30, 2);  // key/dataEncipherment
        files_.WriteKeyPair("sign", signer_);
        files_.WriteKeyPair("enc", encipherer_);
        // The signing certificate once more, in PEM: the token hands out DER either way.
        WriteFile(files_.root() / "sign.crt", ToBytes(CertificatePem(signer_.certificate)));
    }
    // Unset so no later test in the process finds a path to a folder that no longer exists.
    ~SoftTokenTest() override { unsetenv("SOFTSKF_STATE"); }

    // Builds state text for device KEY1 with one application APP1, guarded by kPin with the given
    // retry count and lock flag, and one container holding both key pairs. The sign and enc file
    // names match those written in the constructor. Tests append further sections, Failure lines
    // or LogCalls to this text.
    static std::string KeyWithContainer(int retries = 6, bool locked = false) {
        soft_token::ContainerSpec container;
        container.sign_key = "sign.pem";
        container.sign_cert = "sign.crt";
        container.enc_key = "enc.pem";
        container.enc_cert = "enc.der";
        return DeviceSection("KEY1", "Alice's SM2 key") +
               ApplicationSection("KEY1", "APP1", kPin, retries, locked) +
               ContainerSection(container);
    }

    // Connects to the device and opens the application and the container.
    void Open(Token& token, std::string device = "KEY1", std::string app = "APP1",
              std::string container = "CON1") {
        // An ASSERT in a helper returns only from the helper. The calling test then goes on with
        // whatever handles stayed null.
        ASSERT_TRUE(token.library);
        // Each handle lands in a fixture member, so a second Open overwrites the handles of the
        // first.
        ASSERT_EQ(token.SKF_ConnectDev(device.data(), &device_), SAR_OK);
        ASSERT_EQ(token.SKF_OpenApplication(device_, app.data(), &app_), SAR_OK);
        ASSERT_EQ(token.SKF_OpenContainer(app_, container.data(), &container_), SAR_OK);
    }
    // Closes in the reverse order of Open. EXPECT is used so a failing close does not skip the
    // ones after it.
    void Close(Token& token) {
        EXPECT_EQ(token.SKF_CloseContainer(container_), SAR_OK);
        EXPECT_EQ(token.SKF_CloseApplication(app_), SAR_OK);
        EXPECT_EQ(token.SKF_DisConnectDev(device_), SAR_OK);
    }
    ULONG VerifyPin(Token& token, const char* pin, ULONG* retries) {
        // The SKF prototype takes a non-const char*, hence the cast; retries receives the tries
        // the token reports as left.
        return token.SKF_VerifyPIN(app_, USER_TYPE, const_cast<char*>(pin), retries);
    }
    // e = SM3(Z||M) by the token, for the signing key, the message fed in pieces.
    ULONG DigestForSigning(Token& token, const Bytes& message, size_t piece, Bytes& e) {
        ECCPUBLICKEYBLOB key{};
        ULONG length = sizeof(key);
        HANDLE hash = nullptr;
        // length is in/out: the buffer size going in, the bytes written coming back.
        ULONG sar =
            token.SKF_ExportPublicKey(container_, TRUE, reinterpret_cast<BYTE*>(&key), &length);
        if (sar == SAR_OK) {
            sar = token.SKF_DigestInit(device_, SGD_SM3, &key,
                                       reinterpret_cast<BYTE*>(const_cast<char*>(kDefaultId)),
                                       std::strlen(kDefaultId), &hash);
        }
        for (size_t at = 0; sar == SAR_OK && at < message.size(); at += piece) {
            const size_t size = std::min(piece, message.size() - at);
            sar = token.SKF_DigestUpdate(hash, const_cast<uint8_t*>(message.data()) + at,
                                         static_cast<ULONG>(size));
        }
        // e is sized to 32 zeros even when an earlier step failed, so callers always get 32 bytes.
        e.assign(32, 0);
        length = 32;
        if (sar == SAR_OK) sar = token.SKF_DigestFinal(hash, e.data(), &length);
        // The hash is closed whether or not the digest succeeded, so no hash handle outlives the
        // helper; the close's own result is ignored.
        if (hash != nullptr) token.SKF_CloseHandle(hash);
        return sar;
    }

    // files_ is declared before state_, so it is constructed first and state_ can bind to the file
    // it owns; reordering these members would bind the reference to an unconstructed object.
    soft_token::SoftToken files_;
    softskf_testing::StateFile& state_ = files_.state();
    soft_token::KeyPair signer_;
    soft_token::KeyPair encipherer_;
    // Null until Open fills them.
    DEVHANDLE device_ = nullptr;
    HAPPLICATION app_ = nullptr;
    HCONTAINER container_ = nullptr;
};

TEST_F(SoftTokenTest, SignatureOverZAndMessageVerifiesWithOpenSslSm2) {
    // LogCalls makes the library record each call, which the update-size checks below read back.
    state_.Write(KeyWithContainer() + softskf_testing::LogCalls());
    {
        Token token(SOFTSKF_LIBRARY);
        Open(token);
        ULONG retries = 0;
        ASSERT_EQ(VerifyPin(token, kPin, &retries), SAR_OK);
        // A 40000-byte message of varied bytes, cut into three chunks by the 16384-byte piece
        // size.
        Bytes large(40000);
        for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 7);
        for (const Bytes& message : {Bytes{}, ToBytes("abc"), large}) {
            SCOPED_TRACE(message.size());
            Bytes e;
            // With piece 16384, the three messages need zero, one and three update calls: four in
            // all, as checked below.
            ASSERT_EQ(DigestForSigning(token, message, 16384, e), SAR_OK);
            ECCSIGNATUREBLOB blob{};
            // e is exactly 32 bytes; the next test shows any other length is refused.
            ASSERT_EQ(token.SKF_ECCSignData(container_, e.data(), 32, &blob), SAR_OK);
            const std::string text(message.begin(), message.end());
            // OpenSSL recomputes Z from the certificate's key and the default identity, so this
            // passes only if the token's e = SM3(Z||M) matches.
            EXPECT_TRUE(VerifySm2(signer_.certificate, text, RThenS(blob)));
            // Signed with the signing key only; the encryption key is not the signer.
            EXPECT_FALSE(VerifySm2(encipherer_.certificate, text, RThenS(blob)));
            EXPECT_EQ(Bytes(blob.r, blob.r + 32), Bytes(32, 0));  // right-aligned
        }
        // The pieces reach the token as they were handed over, and the log shows their sizes.
        const auto updates = state_.Events("call SKF_DigestUpdate");
        // 40000 − 2 × 16384 = 7232. updates[0] is the single "abc" update.
        ASSERT_EQ(updates.size(), 4u);  // "abc", then 16384 + 16384 + 7232
        EXPECT_EQ(updates[1], "@call SKF_DigestUpdate 16384");
        EXPECT_EQ(updates[3], "@call SKF_DigestUpdate 7232");

        // Without an identity the digest is plain SM3, one-shot or not.
        HANDLE hash = nullptr;
        // A null key and a null identity with length 0 select a hash without Z.
        ASSERT_EQ(token.SKF_DigestInit(device_, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
        Bytes plain(32);
        // The first call, with a null output and length 0, only asks for the size. The second call
        // on the same handle must still give SM3 of "abc", so the size query does not consume the
        // hash.
        ULONG length = 0;
        ASSERT_EQ(token.SKF_Digest(hash, const_cast<BYTE*>(reinterpret_cast<const BYTE*>("abc")), 3,
                                   nullptr, &length),
                  SAR_OK);
        ASSERT_EQ(length, 32u);
        ASSERT_EQ(token.SKF_Digest(hash, const_cast<BYTE*>(reinterpret_cast<const BYTE*>("abc")), 3,
                                   plain.data(), &length),
                  SAR_OK);
        EXPECT_EQ(token.SKF_CloseHandle(hash), SAR_OK);
        Bytes expected(32);
        // OpenSSL's own SM3 of "abc" as the reference value.
        EVP_Digest("abc", 3, expected.data(), nullptr, EVP_sm3(), nullptr);
        EXPECT_EQ(plain, expected);
        // Everything is closed inside the block, and the Token is destroyed at its end, so the
        // counters below see one full load and unload with nothing left open.
        Close(token);
    }
    EXPECT_EQ(state_.Loads(), 1);
    EXPECT_EQ(state_.Unloads(), 1);
    EXPECT_EQ(state_.UnloadsWithOpenHandles(), 0);
}

TEST_F(SoftTokenTest, PinCounterPersistsAcrossLoadsAndLocksAtZero) {
    // Three tries. Each step below gives the PIN, the SAR and the remaining count the token must
    // report.
    state_.Write(KeyWithContainer(3));
    struct Step {
        const char* pin;
        ULONG sar;
        ULONG retries;
        bool reload;  // unload and load the library before this step
    } steps[] = {
        {"000000", SAR_PIN_INCORRECT, 2, false},
        {"000000", SAR_PIN_INCORRECT, 1, true},  // the counter survives the unload
        {kPin, SAR_OK, 3, false},                // and a right PIN resets it
        {"000000", SAR_PIN_INCORRECT, 2, false},
        {"000000", SAR_PIN_INCORRECT, 1, true},
        {"000000", SAR_PIN_LOCKED, 0, false},  // the last try locks
        {kPin, SAR_PIN_LOCKED, 0, false},      // for good, the right PIN too
        {kPin, SAR_PIN_LOCKED, 0, true},
    };
    // Held through a pointer so a reload can destroy the old Token before constructing the next
    // one.
    auto token = std::make_unique<Token>(SOFTSKF_LIBRARY);
    Open(*token);
    for (const Step& step : steps) {
        // The trace counts "retries" events in the state file so a failure shows how far the
        // counter had gone.
        SCOPED_TRACE(testing::Message() << step.pin << " after " << state_.Events("retries").size()
                                        << " counter events");
        if (step.reload) {
            Close(*token);
            token.reset();  // unloaded before the next load, or dlopen would keep it mapped
            token = std::make_unique<Token>(SOFTSKF_LIBRARY);
            Open(*token);
        }
        // 99 is a sentinel: the check fails unless the library writes the count, including 0 when
        // locked.
        ULONG retries = 99;
        EXPECT_EQ(VerifyPin(*token, step.pin, &retries), step.sar);
        EXPECT_EQ(retries, step.retries);
    }
    Close(*token);
    token.reset();
    // The reload flag is set on three of the eight steps, so there are three reloads plus the
    // first load.
    EXPECT_EQ(state_.Loads(), 4);  // the first load and three reloads
    EXPECT_EQ(state_.Unloads(), 4);

    // A key configured locked answers so from the start.
    state_.Write(KeyWithContainer(3, true));
    Token locked(SOFTSKF_LIBRARY);
    Open(locked);
    ULONG retries = 99;
    EXPECT_EQ(VerifyPin(locked, kPin, &retries), SAR_PIN_LOCKED);
    Close(locked);
}

TEST_F(SoftTokenTest, SigningNeedsTheUserLoggedInOnThisLoad) {
    state_.Write(KeyWithContainer());
    // Any 32 bytes serve as e here; only the length and the login state matter.
    Bytes e(32, 0x5A);
    ECCSIGNATUREBLOB blob{};
    ULONG retries = 0;
    {
        Token token(SOFTSKF_LIBRARY);
        Open(token);
        EXPECT_EQ(token.SKF_ECCSignData(container_, e.data(), 32, &blob), SAR_USER_NOT_LOGGED_IN);
        ASSERT_EQ(VerifyPin(token, kPin, &retries), SAR_OK);
        EXPECT_EQ(token.SKF_ECCSignData(container_, e.data(), 32, &blob), SAR_OK);
        // Only a 32-byte digest is accepted; 31 bytes gives an invalid-parameter error even while
        // logged in.
        EXPECT_EQ(token.SKF_ECCSignData(container_, e.data(), 31, &blob), SAR_INVALIDPARAMERR);
        // A wrong PIN ends the login.
        EXPECT_EQ(VerifyPin(token, "000000", &retries), SAR_PIN_INCORRECT);
        EXPECT_EQ(token.SKF_ECCSignData(container_, e.data(), 32, &blob), SAR_USER_NOT_LOGGED_IN);
        // Logged in again before the unload, so the second load shows that the login is dropped
        // with the library and not merely lost to the wrong PIN.
        ASSERT_EQ(VerifyPin(token, kPin, &retries), SAR_OK);
        Close(token);
    }
    // The login lives as long as the library stays loaded.
    Token token(SOFTSKF_LIBRARY);
    Open(token);
    EXPECT_EQ(token.SKF_ECCSignData(container_, e.data(), 32, &blob), SAR_USER_NOT_LOGGED_IN);
    Close(token);
}

TEST_F(SoftTokenTest, VariableOutputsAnswerTheTwoCallSizeQuery) {
    soft_token::ContainerSpec empty_container;
    empty_container.application = "APP2";
    empty_container.name = "EMPTY";
    // Adds APP2 with a container EMPTY that has no keys or certificates, for the container listing
    // and the not-found errors.
    state_.Write(KeyWithContainer() + ApplicationSection("KEY1", "APP2", kPin) +
                 ContainerSection(empty_container));
    Token token(SOFTSKF_LIBRARY);
    Open(token);
    // The buffer is kDevInfoBufferSize bytes rather than sizeof(DEVINFO), and the label is read at
    // its offset as a terminated string.
    std::vector<uint8_t> info(kDevInfoBufferSize);
    ASSERT_EQ(token.SKF_GetDevInfo(device_, reinterpret_cast<DEVINFO*>(info.data())), SAR_OK);
    EXPECT_STREQ(reinterpret_cast<const char*>(info.data() + offsetof(DEVINFO, Label)),
                 "Alice's SM2 key");
    HANDLE hash = nullptr;
    // A hash with no data fed, so its final value is SM3 of nothing.
    ASSERT_EQ(token.SKF_DigestInit(device_, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    HAPPLICATION app2 = nullptr;
    ASSERT_EQ(token.SKF_OpenApplication(device_, const_cast<char*>("APP2"), &app2), SAR_OK);
    const Bytes sign_point = PublicPoint(signer_.key.get());
    const Bytes enc_point = PublicPoint(encipherer_.key.get());
    Bytes sm3_of_nothing(32);
    EVP_Digest("", 0, sm3_of_nothing.data(), nullptr, EVP_sm3(), nullptr);

    using Call = std::function<ULONG(BYTE*, ULONG*)>;
    struct Case {
        const char* name;
        Call call;
        // Public keys are recognized by the 128-byte length of expected, and their reported size
        // is 4 more for BitLen.
        Bytes expected;  // for public keys: the 128 bytes after BitLen
    } cases[] = {
        {"applications",
         [&](BYTE* out, ULONG* size) {
             return token.SKF_EnumApplication(device_, reinterpret_cast<char*>(out), size);
         },
         Bytes{'A', 'P', 'P', '1', 0, 'A', 'P', 'P', '2', 0, 0}},
        {"containers",
         [&](BYTE* out, ULONG* size) {
             return token.SKF_EnumContainer(app2, reinterpret_cast<char*>(out), size);
         },
         Bytes{'E', 'M', 'P', 'T', 'Y', 0, 0}},
        {"signing certificate",
         [&](BYTE* out, ULONG* size) {
             return token.SKF_ExportCertificate(container_, TRUE, out, size);
         },
         signer_.certificate},
        {"encryption certificate",
         [&](BYTE* out, ULONG* size) {
             return token.SKF_ExportCertificate(container_, FALSE, out, size);
         },
         encipherer_.certificate},
        {"signing public key",
         [&](BYTE* out, ULONG* size) {
             return token.SKF_ExportPublicKey(container_, TRUE, out, size);
         },
         sign_point},
        {"encryption public key",
         [&](BYTE* out, ULONG* size) {
             return token.SKF_ExportPublicKey(container_, FALSE, out, size);
         },
         enc_point},
        {"digest", [&](BYTE* out, ULONG* size) { return token.SKF_DigestFinal(hash, out, size); },
         sm3_of_nothing},
    };
    // Each output is fetched three times. First a null buffer with size 0 reports the needed size.
    // Then a buffer one byte short must give BUFFER_TOO_SMALL and report the needed size again.
    // Finally a buffer 8 bytes too large must succeed and set size to the bytes written. For the
    // application list, that is 11, then 10 rejected, then 19 in and 11 out.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool public_key = c.expected.size() == 128;
        ULONG size = 0;
        ASSERT_EQ(c.call(nullptr, &size), SAR_OK);
        ASSERT_EQ(size, c.expected.size() + (public_key ? 4 : 0));
        Bytes out(size + 8, 0xEE);
        // size is never 0 here: the ASSERT above pins it to an expected length of at least 7, so
        // size − 1 does not wrap.
        ULONG short_size = size - 1;
        EXPECT_EQ(c.call(out.data(), &short_size), SAR_BUFFER_TOO_SMALL);
        EXPECT_EQ(short_size, size);
        ULONG full_size = size + 8;
        ASSERT_EQ(c.call(out.data(), &full_size), SAR_OK);
        ASSERT_EQ(full_size, size);
        out.resize(size);
        if (public_key) {
            // BitLen 256 is 0x100, whose low two bytes little-endian are 00 01.
            EXPECT_EQ(out[0], 0u);  // BitLen 256, little-endian
            EXPECT_EQ(out[1], 1u);
            // Drops BitLen so the remaining 128 bytes compare with PublicPoint's right-aligned X
            // and Y.
            out.erase(out.begin(), out.begin() + 4);
        }
        EXPECT_EQ(out, c.expected);
    }

    // A container without keys or certificates says which is missing.
    HCONTAINER empty = nullptr;
    ASSERT_EQ(token.SKF_OpenContainer(app2, const_cast<char*>("EMPTY"), &empty), SAR_OK);
    ULONG size = 0;
    // The certificate query and the key query each report their own missing item, even in
    // size-query form.
    EXPECT_EQ(token.SKF_ExportCertificate(empty, TRUE, nullptr, &size), SAR_CERTNOTFOUNTERR);
    EXPECT_EQ(token.SKF_ExportPublicKey(empty, FALSE, nullptr, &size), SAR_KEYNOTFOUNTERR);
    EXPECT_EQ(token.SKF_CloseContainer(empty), SAR_OK);
    EXPECT_EQ(token.SKF_CloseApplication(app2), SAR_OK);
    EXPECT_EQ(token.SKF_CloseHandle(hash), SAR_OK);
    Close(token);
}

TEST_F(SoftTokenTest, EveryEntryPointFailsWithTheInjectedSar) {
    // Held through a pointer so the library can be unloaded before the open-handle count is read;
    // the lambdas capture the Token by reference.
    auto token_owner = std::make_unique<Token>(SOFTSKF_LIBRARY);
    Token& token = *token_owner;
    // Written after the load but before Open, so every call reads the state that is current when
    // it is made.
    state_.Write(KeyWithContainer());
    Open(token);
    ULONG retries = 0;
    ASSERT_EQ(VerifyPin(token, kPin, &retries), SAR_OK);
    HANDLE hash = nullptr;
    ASSERT_EQ(token.SKF_DigestInit(device_, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
    Bytes buffer(4096);
    ECCSIGNATUREBLOB blob{};
    DEVHANDLE extra_device = nullptr;
    HAPPLICATION extra_app = nullptr;
    HCONTAINER extra_container = nullptr;
    HANDLE extra_hash = nullptr;
    ULONG value = 0;
    // Resets value to the buffer size on every call and returns its address, so each sized call
    // starts from 4096 rather than from what the previous call left.
    auto size = [&] { return value = static_cast<ULONG>(buffer.size()), &value; };
    struct Case {
        const char* function;
        std::function<ULONG()> call;
    } cases[] = {
        {"SKF_ConnectDev",
         [&] { return token.SKF_ConnectDev(const_cast<char*>("KEY1"), &extra_device); }},
        {"SKF_GetDevInfo",
         [&] { return token.SKF_GetDevInfo(device_, reinterpret_cast<DEVINFO*>(buffer.data())); }},
        {"SKF_EnumApplication",
         [&] {
             return token.SKF_EnumApplication(device_, reinterpret_cast<char*>(buffer.data()),
                                              size());
         }},
        {"SKF_OpenApplication",
         [&] { return token.SKF_OpenApplication(device_, const_cast<char*>("APP1"), &extra_app); }},
        {"SKF_VerifyPIN", [&] { return VerifyPin(token, kPin, &retries); }},
        {"SKF_EnumContainer",
         [&] {
             return token.SKF_EnumContainer(app_, reinterpret_cast<char*>(buffer.data()), size());
         }},
        {"SKF_OpenContainer",
         [&] {
             return token.SKF_OpenContainer(app_, const_cast<char*>("CON1"), &extra_container);
         }},
        {"SKF_GetContainerType", [&] { return token.SKF_GetContainerType(container_, &value); }},
        {"SKF_ExportCertificate",
         [&] { return token.SKF_ExportCertificate(container_, TRUE, buffer.data(), size()); }},
        {"SKF_ExportPublicKey",
         [&] { return token.SKF_ExportPublicKey(container_, TRUE, buffer.data(), size()); }},
        {"SKF_DigestInit",
         [&] { return token.SKF_DigestInit(device_, SGD_SM3, nullptr, nullptr, 0, &extra_hash); }},
        {"SKF_DigestUpdate", [&] { return token.SKF_DigestUpdate(hash, buffer.data(), 16); }},
        {"SKF_DigestFinal", [&] { return token.SKF_DigestFinal(hash, buffer.data(), size()); }},
        {"SKF_Digest",
         [&] { return token.SKF_Digest(hash, buffer.data(), 16, buffer.data(), size()); }},
        {"SKF_ECCSignData",
         [&] { return token.SKF_ECCSignData(container_, buffer.data(), 32, &blob); }},
        // Closing fails as told, and the handle is gone all the same.
        {"SKF_CloseHandle", [&] { return token.SKF_CloseHandle(hash); }},
        {"SKF_CloseContainer", [&] { return token.SKF_CloseContainer(container_); }},
        {"SKF_CloseApplication", [&] { return token.SKF_CloseApplication(app_); }},
        {"SKF_DisConnectDev", [&] { return token.SKF_DisConnectDev(device_); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        // A SAR none of these calls would answer by itself.
        state_.Write(KeyWithContainer() + Failure(c.function, "0x0A00000F"));
        EXPECT_EQ(c.call(), 0x0A00000Fu);
    }
    // No call above handed out a handle while failing.
    EXPECT_EQ(extra_device, nullptr);
    EXPECT_EQ(extra_app, nullptr);
    EXPECT_EQ(extra_container, nullptr);
    EXPECT_EQ(extra_hash, nullptr);
    // The unload happens here, so the count below covers this load, with the failed closes having
    // removed every handle.
    token_owner.reset();
    EXPECT_EQ(state_.UnloadsWithOpenHandles(), 0);
}

TEST_F(SoftTokenTest, PulledOutKeyFailsEveryHandleAndForgetsItsLogin) {
    {
        state_.Write(KeyWithContainer());
        Token token(SOFTSKF_LIBRARY);
        Open(token);
        ULONG retries = 0;
        ASSERT_EQ(VerifyPin(token, kPin, &retries), SAR_OK);
        HANDLE hash = nullptr;
        ASSERT_EQ(token.SKF_DigestInit(device_, SGD_SM3, nullptr, nullptr, 0, &hash), SAR_OK);
        Bytes e(32, 1);
        ECCSIGNATUREBLOB blob{};
        // Size queries with null buffers: removal must be reported before any size is computed.
        ULONG size = 0;
        // Removal is tried two ways: state text with no device section at all, and a device
        // section whose state is 0.
        for (const std::string& removed :
             {std::string(), DeviceSection("KEY1", "Alice's SM2 key", "state = 0\n")}) {
            SCOPED_TRACE(removed.empty() ? "section gone" : "state 0");
            state_.Write(removed);
            // Each kind of handle is tried: device, application, container and hash.
            EXPECT_EQ(token.SKF_EnumApplication(device_, nullptr, &size), SAR_DEVICE_REMOVED);
            EXPECT_EQ(token.SKF_EnumContainer(app_, nullptr, &size), SAR_DEVICE_REMOVED);
            EXPECT_EQ(token.SKF_ExportCertificate(container_, TRUE, nullptr, &size),
                      SAR_DEVICE_REMOVED);
            EXPECT_EQ(token.SKF_DigestUpdate(hash, e.data(), 32), SAR_DEVICE_REMOVED);
            EXPECT_EQ(token.SKF_ECCSignData(container_, e.data(), 32, &blob), SAR_DEVICE_REMOVED);
        }
        // Plugged in again, the key wants the PIN anew.
        state_.Write(KeyWithContainer());
        // The same handles work again once the key is back, but the earlier login is gone even
        // though the library stayed loaded.
        EXPECT_EQ(token.SKF_ECCSignData(container_, e.data(), 32, &blob), SAR_USER_NOT_LOGGED_IN);
        // Handles of a removed key still close, so nothing is left open.
        state_.Write("");
        EXPECT_EQ(token.SKF_CloseHandle(hash), SAR_OK);
        Close(token);
    }
    EXPECT_EQ(state_.UnloadsWithOpenHandles(), 0);
}

// As a web developer sets it up: `tessora-softtoken init`, after which the library finds its
// state in their configuration folder without SOFTSKF_STATE, and signs with the new certificate.
TEST_F(SoftTokenTest, DevelopmentTokenSetUpByItsCommandSigns) {
    // Without SOFTSKF_STATE, the library has to locate its state under XDG_CONFIG_HOME.
    unsetenv("SOFTSKF_STATE");
    test_shell::TempDir config;
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // Copied at once, because a later setenv may overwrite the string getenv returned.
    const std::string saved_config = saved != nullptr ? saved : "";
    setenv("XDG_CONFIG_HOME", config.str().c_str(), 1);
    // The PIN set here is the one verified further down.
    const std::string init = test_shell::Quote(SOFTTOKEN_COMMAND) + " init --pin 2468";
    std::string output;
    ASSERT_EQ(test_shell::Run(init, &output), 0) << output;
    // Canonical, since init prints the resolved path of the library in the command it suggests.
    const std::string library = std::filesystem::canonical(SOFTTOKEN_LIBRARY).string();
    EXPECT_NE(output.find("tessora-providers add 'Tessora software token' " + library),
              std::string::npos)
        << output;
    // Run with the same folder, a second init must refuse rather than replace the keys.
    EXPECT_NE(test_shell::Run(init, &output), 0) << "a second init would destroy the keys";

    const std::filesystem::path folder = config.path() / "tessora" / "softtoken";
    // distid gives the same identity the token hashes, so both SM2 certificates verify against
    // ca.crt.
    EXPECT_EQ(test_shell::Run("openssl verify -vfyopt distid:1234567812345678 -CAfile " +
                                  test_shell::Quote((folder / "ca.crt").string()) + " " +
                                  test_shell::Quote((folder / "sign.crt").string()) + " " +
                                  test_shell::Quote((folder / "enc.crt").string()),
                              &output),
              0)
        << output;
    {
        Token token(SOFTTOKEN_LIBRARY);
        ASSERT_TRUE(token.library);
        char names[64] = {};
        ULONG size = sizeof(names);
        // Only 11 of the 64 bytes are used: one name with its terminator and the final zero, and
        // size comes back as that length.
        ASSERT_EQ(token.SKF_EnumDev(TRUE, names, &size), SAR_OK);
        EXPECT_EQ(std::string(names, size), std::string("SOFTTOKEN\0\0", 11));
        // The names the init command gives the device, application and container.
        Open(token, "SOFTTOKEN", "TESSORA", "DEVELOPER");
        ULONG retries = 0;
        ASSERT_EQ(VerifyPin(token, "2468", &retries), SAR_OK);
        Bytes certificate(4096);
        // Given the full buffer so a single call suffices, then trimmed to the size written.
        size = static_cast<ULONG>(certificate.size());
        ASSERT_EQ(token.SKF_ExportCertificate(container_, TRUE, certificate.data(), &size), SAR_OK);
        certificate.resize(size);
        const Bytes message = ToBytes("<p>SM2 without hardware</p>");
        Bytes e;
        ASSERT_EQ(DigestForSigning(token, message, 16384, e), SAR_OK);
        ECCSIGNATUREBLOB blob{};
        ASSERT_EQ(token.SKF_ECCSignData(container_, e.data(), 32, &blob), SAR_OK);
        EXPECT_TRUE(
            VerifySm2(certificate, std::string(message.begin(), message.end()), RThenS(blob)));
        Close(token);
    }
    // It keeps no load records in its user's file, which would only grow.
    EXPECT_EQ(test_shell::ReadFile(folder / "state").find("@load"), std::string::npos);
    // The variable is restored to the value saved at the start, or removed if there was none.
    if (saved != nullptr) {
        setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
