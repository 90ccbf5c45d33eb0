// The production platform over a real NSS database made by make-nssdb.sh: the personal store,
// the key-provider property, private-key access, hashing, signing and the PIN prompt.
#include <gtest/gtest.h>
#include <nss.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/LastError.h"
#include "common/Utf.h"
#include "platform/crypt/CertServices.h"
#include "platform/crypt/NssCertPlatform.h"
#include "platform/window/PinPrompt.h"
#include "tests/support/NssFixture.h"
#include "tests/support/ResultPrinting.h"
#include "tests/support/StandInCertPlatform.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The personal store's certificates, by fixture name (matched on their DER bytes).
class NssPlatformTest : public testing::Test {
  protected:
    // Each fixture is built on first use (a test process runs one test) and checked for changes
    // at the end: whatever the tests did, the database files must be byte-identical.
    static NssFixture* Fixture(bool with_password) {
        // There is one slot per password setting: "secret" protects the key database, and the
        // empty string leaves it open. The database files are checksummed right after creation,
        // keyed by fixture address, for TearDownTestSuite to compare.
        std::unique_ptr<NssFixture>& slot = with_password ? protected_fixture_ : fixture_;
        if (!slot) {
            slot = std::make_unique<NssFixture>(with_password ? "secret" : "");
            before_[slot.get()] = slot->Checksums();
        }
        return slot.get();
    }
    // Runs once after the suite. Any difference between the checksums now and at creation means a
    // test wrote to the database. Resetting the slots deletes the fixtures, and before_ is cleared
    // so no stale pointer key remains.
    static void TearDownTestSuite() {
        for (std::unique_ptr<NssFixture>* slot : {&fixture_, &protected_fixture_}) {
            if (*slot) {
                EXPECT_EQ((*slot)->Checksums(), before_[slot->get()]);
            }
            slot->reset();
        }
        before_.clear();
    }
    // The order matters. The PIN prompt is cleared so it cannot carry into the next test. The
    // scope is left before the platform it refers to is destroyed. Only then must NSS be shut
    // down, which shows the platform released every NSS object it held.
    void TearDown() override {
        SetPinPrompt(nullptr);
        scoped_.reset();
        platform_.reset();
        EXPECT_FALSE(NSS_IsInitialized());  // every NSS object was released
    }

    // Installs a fresh NssCertPlatform over the fixture's database. It records the fixture so
    // OpenPersonalStore can name certificates. The Cert* and Crypt* calls of the test reach this
    // platform while scoped_ lives.
    NssFixture* Use(bool with_password) {
        NssFixture* fixture = Fixture(with_password);
        EXPECT_TRUE(fixture->ok());
        platform_ = std::make_unique<NssCertPlatform>(fixture->database_dir());
        scoped_ = std::make_unique<ScopedCertPlatform>(platform_.get());
        fixture_in_use_ = fixture;
        return fixture;
    }

    // Opens the current user's MY store read-only and names each certificate by comparing its DER
    // with the fixture's known certificates. A certificate that matches none is filed under "?",
    // so several unknown ones collapse into one entry. Each context is duplicated because the next
    // enumeration call releases the previous one. fixture_in_use_ must be set whenever the store
    // is not empty.
    std::map<std::string, ContextPtr> OpenPersonalStore() {
        std::map<std::string, ContextPtr> found;
        HCERTSTORE store =
            CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                          CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY");
        EXPECT_NE(store, nullptr);
        PCCERT_CONTEXT context = nullptr;
        while ((context = CertEnumCertificatesInStore(store, context)) != nullptr) {
            const Bytes der(context->pbCertEncoded,
                            context->pbCertEncoded + context->cbCertEncoded);
            std::string name = "?";
            for (const char* candidate : {"sign", "nonrep", "encrypt", "multi", "nocn", "expired",
                                          "sm2signed", "ca", "sm2ca"})
                if (fixture_in_use_->Certificate(candidate) == der) name = candidate;
            found[name].reset(CertDuplicateCertificateContext(context));
        }
        CertCloseStore(store, 0);
        return found;
    }

    // Releases the acquired provider when it goes out of scope; a handle still 0 after a failed
    // acquisition is left alone.
    struct Provider {
        HCRYPTPROV handle = 0;
        DWORD key_spec = 0;
        ~Provider() {
            if (handle != 0) CryptReleaseContext(handle, 0);
        }
    };

    static std::unique_ptr<NssFixture> fixture_;
    static std::unique_ptr<NssFixture> protected_fixture_;
    static std::map<NssFixture*, std::map<std::string, std::string>> before_;
    NssFixture* fixture_in_use_ = nullptr;
    std::unique_ptr<NssCertPlatform> platform_;
    std::unique_ptr<ScopedCertPlatform> scoped_;
};

std::unique_ptr<NssFixture> NssPlatformTest::fixture_;
std::unique_ptr<NssFixture> NssPlatformTest::protected_fixture_;
std::map<NssFixture*, std::map<std::string, std::string>> NssPlatformTest::before_;

// A two-call query for a provider string. Returning value.c_str() cuts the string at the first
// NUL, dropping the terminator counted in `size`. A failure of either call yields "<failed>",
// which never equals an expected name.
std::string ProvParam(HCRYPTPROV provider, DWORD param) {
    DWORD size = 0;
    if (!CryptGetProvParam(provider, param, nullptr, &size, 0)) return "<failed>";
    std::string value(size, '\0');
    if (!CryptGetProvParam(provider, param, reinterpret_cast<BYTE*>(value.data()), &size, 0))
        return "<failed>";
    return value.c_str();
}

// The platform starts lazily: constructing it touches no database, and opening the store starts
// it. The two authorities have no key, so asking for their key-provider property fails with
// CRYPT_E_NOT_FOUND. Every other certificate reports the NSS token as provider and a 40-character
// container name.
TEST_F(NssPlatformTest, PersonalStoreListsTheDatabaseWithKeyProvidersAndNoRoots) {
    Use(false);
    EXPECT_FALSE(platform_->started());  // nothing so far needed the database
    auto store = OpenPersonalStore();
    EXPECT_TRUE(platform_->started());
    std::set<std::string> names;
    for (const auto& [name, context] : store) names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{"sign", "nonrep", "encrypt", "multi", "nocn", "expired",
                                            "sm2signed", "ca", "sm2ca"}));

    for (const auto& [name, context] : store) {
        DWORD size = 0;
        const bool has_key = name != "ca" && name != "sm2ca";
        ASSERT_EQ(CertGetCertificateContextProperty(context.get(), CERT_KEY_PROV_INFO_PROP_ID,
                                                    nullptr, &size) == TRUE,
                  has_key)
            << name;
        if (!has_key) {
            EXPECT_EQ(PlatformErrorAsResult(GetLastError()), CRYPT_E_NOT_FOUND);
            continue;
        }
        Bytes buffer(size);
        ASSERT_TRUE(CertGetCertificateContextProperty(context.get(), CERT_KEY_PROV_INFO_PROP_ID,
                                                      buffer.data(), &size));
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
        EXPECT_EQ(Utf16ToUtf8String(info->pwszProvName), "NSS Certificate DB") << name;
        EXPECT_EQ(Utf16ToUtf8String(info->pwszContainerName).size(), 40u) << name;  // CKA_ID
        EXPECT_EQ(info->dwKeySpec, AT_KEYEXCHANGE);
    }
}

// Acquisition must succeed for exactly the seven certificates with keys. For the two authorities
// it must fail and leave the handle at 0. Every acquired provider reports the token name, a
// 40-character container and a software implementation.
TEST_F(NssPlatformTest, PrivateKeyIsReachableExactlyWhenTheTokenHoldsIt) {
    NssFixture* fixture = Use(false);
    auto store = OpenPersonalStore();
    for (const auto& [name, context] : store) {
        Provider provider;
        const BOOL acquired = CryptAcquireCertificatePrivateKey(
            context.get(), 0, nullptr, &provider.handle, &provider.key_spec, nullptr);
        const bool has_key = name != "ca" && name != "sm2ca";
        EXPECT_EQ(acquired == TRUE, has_key) << name;
        if (!has_key) {
            EXPECT_EQ(provider.handle, 0u);
            continue;
        }
        EXPECT_EQ(ProvParam(provider.handle, PP_NAME), "NSS Certificate DB");
        EXPECT_EQ(ProvParam(provider.handle, PP_CONTAINER).size(), 40u);
        DWORD imp_type = 0, size = sizeof imp_type;
        ASSERT_TRUE(CryptGetProvParam(provider.handle, PP_IMPTYPE,
                                      reinterpret_cast<BYTE*>(&imp_type), &size, 0));
        EXPECT_EQ(imp_type, CRYPT_IMPL_SOFTWARE);
    }
    // A fresh context of a database certificate leads to its key through the certificate alone;
    // a certificate the database does not know does not.
    const Bytes sign = fixture->Certificate("sign");
    // This context is built from bare DER, not taken from the store, so reaching the key depends
    // on the certificate alone. The freshly generated stranger below must fail with
    // CRYPT_E_NO_KEY_PROPERTY.
    ContextPtr fresh(CertCreateCertificateContext(X509_ASN_ENCODING, sign.data(),
                                                  static_cast<DWORD>(sign.size())));
    Provider provider;
    EXPECT_TRUE(CryptAcquireCertificatePrivateKey(fresh.get(), 0, nullptr, &provider.handle,
                                                  &provider.key_spec, nullptr));
    SharedPkey key = MakeRsaKey(1024);
    const Bytes stranger = MakeTestCertificate(key.get(), TestCertificateSpec{});
    ContextPtr unknown(CertCreateCertificateContext(X509_ASN_ENCODING, stranger.data(),
                                                    static_cast<DWORD>(stranger.size())));
    Provider none;
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(unknown.get(), 0, nullptr, &none.handle,
                                                   &none.key_spec, nullptr));
    EXPECT_EQ(PlatformErrorAsResult(GetLastError()), CRYPT_E_NO_KEY_PROPERTY);
}

// Hashes in the given chunks and signs; returns the signature most significant byte first.
Bytes HashAndSign(PCCERT_CONTEXT context, ALG_ID alg, const Bytes& message, size_t chunk,
                  PlatformError* error) {
    *error = ERROR_SUCCESS;
    HCRYPTPROV provider = 0;
    HCRYPTHASH hash = 0;
    DWORD key_spec = 0, size = 0;
    Bytes signature;
    // `fail` records the last error before anything else can change it and empties the result, so
    // the caller sees either a signature or an error.
    auto fail = [&]() {
        *error = GetLastError();
        signature.clear();
    };
    if (!CryptAcquireCertificatePrivateKey(context, 0, nullptr, &provider, &key_spec, nullptr)) {
        fail();
        return signature;
    }
    if (!CryptCreateHash(provider, alg, 0, 0, &hash)) {
        fail();
    } else {
        bool ok = true;
        // The message goes in as chunk-sized pieces, the last one shorter: 40000 bytes in chunks
        // of 16384 go in as 16384, 16384 and 7232. `chunk` must be above zero for `at` to advance.
        for (size_t at = 0; ok && at < message.size(); at += chunk)
            ok = CryptHashData(hash, message.data() + at,
                               static_cast<DWORD>(std::min(chunk, message.size() - at)), 0);
        if (!ok || !CryptSignHashW(hash, key_spec, nullptr, 0, nullptr, &size)) {
            fail();
        } else {
            signature.resize(size);
            // The second call signs into a buffer of the queried size. The platform returns the
            // signature least significant byte first, so it is reversed into the order OpenSSL
            // verifies.
            if (!CryptSignHashW(hash, key_spec, nullptr, 0, signature.data(), &size))
                fail();
            else
                std::reverse(signature.begin(), signature.end());
        }
        // After creation the hash is destroyed on every path, and after acquisition the provider
        // is released on every path.
        CryptDestroyHash(hash);
    }
    CryptReleaseContext(provider, 0);
    return signature;
}

// Checks the signature with the certificate's public key through OpenSSL's one-shot
// EVP_DigestVerify, apart from the platform under test. The result is false if either
// initialisation or verification fails.
bool Verifies(const Bytes& certificate, const EVP_MD* md, const Bytes& message,
              const Bytes& signature) {
    const unsigned char* p = certificate.data();
    X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
    EVP_PKEY* key = X509_get0_pubkey(x509);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(),
                                     message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    X509_free(x509);
    return ok;
}

// Each digest signs 40000 bytes fed in 16384-byte pieces, so several CryptHashData calls build one
// hash, and OpenSSL must accept every signature. MD4 must be refused with NTE_BAD_ALGID, compared
// in its platform-error form.
TEST_F(NssPlatformTest, SignsWithEveryDigestAndTheCallersChunks) {
    NssFixture* fixture = Use(false);
    auto store = OpenPersonalStore();
    const Bytes message(40000, 'm');
    const struct {
        ALG_ID alg;
        const EVP_MD* md;
    } cases[] = {{CALG_MD5, EVP_md5()},
                 {CALG_SHA1, EVP_sha1()},
                 {CALG_SHA_256, EVP_sha256()},
                 {CALG_SHA_384, EVP_sha384()},
                 {CALG_SHA_512, EVP_sha512()}};
    for (const auto& c : cases) {
        PlatformError error = ERROR_SUCCESS;
        const Bytes signature = HashAndSign(store["sign"].get(), c.alg, message, 16384, &error);
        ASSERT_EQ(error, ERROR_SUCCESS) << std::hex << c.alg;
        EXPECT_EQ(signature.size(), 256u);
        EXPECT_TRUE(Verifies(fixture->Certificate("sign"), c.md, message, signature))
            << std::hex << c.alg;
    }
    PlatformError error = ERROR_SUCCESS;
    EXPECT_TRUE(HashAndSign(store["sign"].get(), 0x8002 /* MD4 */, message, 16384, &error).empty());
    EXPECT_EQ(error, ResultAsPlatformError(NTE_BAD_ALGID));
}

// The password-protected fixture needs a login before its key signs. The prompt records each
// request and answers from `answers` in order, cancelling once none remain.
TEST_F(NssPlatformTest, LoginAsksThePinPromptOnlyWhenTheKeyIsUsed) {
    NssFixture* fixture = Use(true);
    std::vector<PinPromptRequest> asked;
    std::vector<std::string> answers;
    SetPinPrompt([&](const PinPromptRequest& request, std::string* pin) {
        asked.push_back(request);
        if (answers.empty()) return PinPromptResult::kCancelled;
        *pin = answers.front();
        answers.erase(answers.begin());
        return PinPromptResult::kOk;
    });
    auto store = OpenPersonalStore();
    const Bytes message = {'h', 'i'};

    // Listing and reaching the key need no login.
    Provider provider;
    // Acquiring the key must not reach the prompt; only signing does.
    ASSERT_TRUE(CryptAcquireCertificatePrivateKey(store["sign"].get(), 0, nullptr, &provider.handle,
                                                  &provider.key_spec, nullptr));
    EXPECT_TRUE(asked.empty());

    // Cancelled: the signing step fails with the platform's cancel code.
    PlatformError error = ERROR_SUCCESS;
    // With no answers queued the prompt cancels. Exactly one request reaches it, naming the token.
    EXPECT_TRUE(HashAndSign(store["sign"].get(), CALG_SHA_256, message, 16384, &error).empty());
    EXPECT_EQ(HRESULT_FROM_WIN32(error), HRESULT_CANCELLED);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].token_name, "NSS Certificate DB");

    // A wrong PIN is asked again, saying so; the right one signs.
    asked.clear();
    // "wrong" fails the login, so the prompt is asked again with previous_attempt_failed set.
    // "secret" then succeeds, and the signature must verify.
    answers = {"wrong", "secret"};
    const Bytes signature = HashAndSign(store["sign"].get(), CALG_SHA_256, message, 16384, &error);
    ASSERT_EQ(error, ERROR_SUCCESS);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_FALSE(asked[0].previous_attempt_failed);
    EXPECT_TRUE(asked[1].previous_attempt_failed);
    EXPECT_TRUE(Verifies(fixture->Certificate("sign"), EVP_sha256(), message, signature));
}

// TearDown clears any installed prompt, so this test runs with the default one, which must cancel
// the login without asking.
TEST_F(NssPlatformTest, DefaultPromptDeclinesAtOnce) {
    Use(true);
    auto store = OpenPersonalStore();
    PlatformError error = ERROR_SUCCESS;
    EXPECT_TRUE(HashAndSign(store["nonrep"].get(), CALG_SHA1, {'x'}, 16384, &error).empty());
    EXPECT_EQ(HRESULT_FROM_WIN32(error), HRESULT_CANCELLED);
}

// No fixture is used. A path that does not exist gives an empty store, and the platform still does
// not count as started.
TEST_F(NssPlatformTest, MissingDatabaseIsAnEmptyStore) {
    platform_ = std::make_unique<NssCertPlatform>("/nonexistent/tessora/nssdb");
    scoped_ = std::make_unique<ScopedCertPlatform>(platform_.get());
    EXPECT_TRUE(OpenPersonalStore().empty());
    EXPECT_FALSE(platform_->started());
}

// The description must count nine certificates, seven with keys, and list the software token
// registered as "database".
TEST_F(NssPlatformTest, DescribesTheDatabaseItOpened) {
    NssFixture* fixture = Use(false);
    const NssDatabaseState state = platform_->DescribeDatabase();
    EXPECT_EQ(state.path, fixture->database_dir());
    EXPECT_TRUE(state.opened);
    EXPECT_EQ(state.error, "");
    EXPECT_EQ(state.certificates, 9u);
    EXPECT_EQ(state.certificates_with_key, 7u);  // all but the two authorities
    EXPECT_NE(std::find_if(state.tokens.begin(), state.tokens.end(),
                           [](const NssTokenState& token) {
                               return token.name == "NSS Certificate DB" && token.software &&
                                      token.registered == "database";
                           }),
              state.tokens.end());
}

// Each fault of the database leaves an empty personal store, says why in NSS's (or the file
// system's) words, and leaves the files exactly as they were.
struct DatabaseFault {
    const char* name;
    const char* file;  // replaced by random bytes, or removed when `remove`
    bool remove;
    const char* error;  // what the description says
};

// ctest shows the case by its name.
void PrintTo(const DatabaseFault& c, std::ostream* os) { *os << c.name; }

class NssDatabaseFaultTest : public NssPlatformTest,
                             public testing::WithParamInterface<DatabaseFault> {};

// The fault is applied to a copy in a temporary directory, so the shared fixture and its checksums
// stay untouched. With `remove` set and an empty file name, the path is the folder itself, so the
// whole database goes. A replaced file gets 4096 identical bytes. The platform is destroyed before
// the final checksum, so anything written at shutdown is caught too.
TEST_P(NssDatabaseFaultTest, LeavesAnEmptyStoreSaysWhyAndChangesNoFile) {
    const DatabaseFault& fault = GetParam();
    fixture_in_use_ = Fixture(false);
    test_shell::TempDir copy;
    const std::filesystem::path dir = copy.path() / "nssdb";
    std::filesystem::copy(fixture_in_use_->database_dir(), dir);
    if (fault.remove)
        std::filesystem::remove_all(dir / fault.file);
    else
        copy.Write("nssdb/" + std::string(fault.file), std::string(4096, '\x5a'));
    const auto before = DirectoryChecksums(dir.string());

    platform_ = std::make_unique<NssCertPlatform>(dir.string());
    scoped_ = std::make_unique<ScopedCertPlatform>(platform_.get());
    EXPECT_TRUE(OpenPersonalStore().empty());
    const NssDatabaseState state = platform_->DescribeDatabase();
    EXPECT_EQ(state.path, dir.string());
    EXPECT_FALSE(state.opened);
    EXPECT_NE(state.error.find(fault.error), std::string::npos) << state.error;
    EXPECT_EQ(state.certificates_with_key, 0u);
    platform_.reset();
    EXPECT_EQ(DirectoryChecksums(dir.string()), before);
}

// The last argument names each instantiated test after the case's `name` field.
INSTANTIATE_TEST_SUITE_P(
    Faults, NssDatabaseFaultTest,
    testing::Values(DatabaseFault{"MissingFolder", "", true, "No such file or directory"},
                    DatabaseFault{"MissingCertificateFile", "cert9.db", true,
                                  "cert9.db: No such file or directory"},
                    DatabaseFault{"CorruptCertificateFile", "cert9.db", false,
                                  "SEC_ERROR_BAD_DATABASE"},
                    DatabaseFault{"CorruptKeyFile", "key4.db", false, "SEC_ERROR_BAD_DATABASE"},
                    DatabaseFault{"MissingKeyFile", "key4.db", true, "SEC_ERROR_BAD_DATABASE"}),
    [](const auto& info) { return std::string(info.param.name); });

// No platform is installed here, so the store comes from the default production platform. That
// platform must find the database under the home directory ScopedHome sets.
// ReleaseCertPlatformResources shuts it down so TearDown finds NSS no longer initialised.
TEST_F(NssPlatformTest, ProductionPlatformFindsTheDatabaseUnderHome) {
    fixture_in_use_ = Fixture(false);
    ScopedHome home(fixture_in_use_->home());
    EXPECT_EQ(OpenPersonalStore().size(), 9u);
    ReleaseCertPlatformResources();
}

}  // namespace
