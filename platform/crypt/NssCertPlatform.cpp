// The NSS gateway: the personal store from the user's NSS database, its tokens as key providers,
// digests and RSA PKCS#1 v1.5 signatures through NSS. NSS errors become platform errors in
// MapNssError and nowhere else.
#include "platform/crypt/NssCertPlatform.h"

#include <cert.h>
#include <keyhi.h>
#include <nss.h>
#include <pk11pub.h>
#include <prerror.h>
#include <pwd.h>
#include <secerr.h>
#include <sechash.h>
#include <secmod.h>
#include <unistd.h>

#include "common/Oids.h"
// utilpars.h, unlike NSS's other headers, declares its C functions without extern "C".
extern "C" {
#include <utilpars.h>
}

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/Ascii.h"
#include "base/LastError.h"
#include "base/Secret.h"
#include "common/Trace.h"
#include "common/Utf.h"
#include "platform/crypt/CertInternal.h"
#include "platform/crypt/NssTokenSources.h"
#include "platform/runtime/BrowserCaller.h"
#include "platform/window/PinPrompt.h"

namespace {

static constexpr char kUnit[] = "NssCertPlatform";

// ---- RAII for NSS handles --------------------------------------------------------------------
struct SlotFree {
    void operator()(PK11SlotInfo* slot) const { PK11_FreeSlot(slot); }
};
struct SlotListFree {
    void operator()(PK11SlotList* list) const { PK11_FreeSlotList(list); }
};
struct PrivateKeyFree {
    void operator()(SECKEYPrivateKey* key) const { SECKEY_DestroyPrivateKey(key); }
};
struct DigestFree {
    void operator()(PK11Context* context) const { PK11_DestroyContext(context, PR_TRUE); }
};
struct ItemFree {
    void operator()(SECItem* item) const { SECITEM_FreeItem(item, PR_TRUE); }
};
struct PortFree {
    void operator()(char* text) const { PORT_Free(text); }
};
struct GenericObjectsFree {
    void operator()(PK11GenericObject* objects) const { PK11_DestroyGenericObjects(objects); }
};
struct UserModuleUnload {
    void operator()(SECMODModule* module) const {
        if (module->loaded) SECMOD_UnloadUserModule(module);
        SECMOD_DestroyModule(module);
    }
};
struct UserDatabaseClose {
    void operator()(PK11SlotInfo* slot) const {
        SECMOD_CloseUserDB(slot);
        PK11_FreeSlot(slot);
    }
};
using SlotPtr = std::unique_ptr<PK11SlotInfo, SlotFree>;
using SlotListPtr = std::unique_ptr<PK11SlotList, SlotListFree>;
using PrivateKeyPtr = std::unique_ptr<SECKEYPrivateKey, PrivateKeyFree>;
using DigestPtr = std::unique_ptr<PK11Context, DigestFree>;
using ItemPtr = std::unique_ptr<SECItem, ItemFree>;
using PortTextPtr = std::unique_ptr<char, PortFree>;
using GenericObjectsPtr = std::unique_ptr<PK11GenericObject, GenericObjectsFree>;
using UserModulePtr = std::unique_ptr<SECMODModule, UserModuleUnload>;
using UserDatabasePtr = std::unique_ptr<PK11SlotInfo, UserDatabaseClose>;

// The one place where an NSS error becomes a platform error.
HRESULT MapNssError(PRErrorCode error) {
    switch (error) {
        case SEC_ERROR_BAD_PASSWORD:
            return SCARD_W_WRONG_CHV;
        case SEC_ERROR_LOCKED_PASSWORD:
            return SCARD_W_CHV_BLOCKED;
        case SEC_ERROR_NO_MEMORY:
            return NTE_NO_MEMORY;
        case SEC_ERROR_NO_KEY:
            return NTE_NO_KEY;
        case SEC_ERROR_NO_TOKEN:
        case SEC_ERROR_TOKEN_NOT_LOGGED_IN:
            return NTE_BAD_KEYSET;
        case SEC_ERROR_INVALID_ALGORITHM:
        case SEC_ERROR_UNSUPPORTED_KEYALG:
            return NTE_BAD_ALGID;
        case SEC_ERROR_BAD_DATA:
        case SEC_ERROR_INPUT_LEN:
            return NTE_BAD_DATA;
        case SEC_ERROR_INVALID_ARGS:
            return E_INVALIDARG;
        default:
            return NTE_FAIL;
    }
}

// NSS's own words for its latest error: "SEC_ERROR_BAD_DATABASE: security library: bad database."
std::string NssErrorText(PRErrorCode error) {
    const char* name = PR_ErrorToName(error);
    const char* text = PR_ErrorToString(error, PR_LANGUAGE_I_DEFAULT);
    std::string described = name != nullptr ? name : "NSS error " + std::to_string(error);
    if (text != nullptr && *text != 0) described.append(": ").append(text);
    return described;
}

BOOL FailWithNssError(const char* step) {
    const PRErrorCode error = PORT_GetError();
    const HRESULT code = MapNssError(error);
    FAILED_STEP(kUnit, step, code, NssErrorText(error).c_str());
    SetLastErrorCode(code);
    return FALSE;
}

// A token that failed as a whole (pulled out, or its module lost it): NSS and the modules start
// afresh at the next request, which finds the token again once it is back.
bool IsTokenFault(PRErrorCode error) {
    return error == SEC_ERROR_NO_TOKEN || error == SEC_ERROR_PKCS11_DEVICE_ERROR ||
           error == SEC_ERROR_PKCS11_GENERAL_ERROR;
}

BOOL Fail(HRESULT code) {
    SetLastErrorCode(code);
    return FALSE;
}

// NSS never asks for a password by itself: logins happen in Login() through the PIN prompt.
char* NoPassword(PK11SlotInfo*, PRBool, void*) { return nullptr; }

std::string HomeDirectory() {
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != 0) return home;
    struct passwd entry {};
    struct passwd* result = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr)
        return result->pw_dir;
    return std::string();
}

std::string HexOf(const std::vector<uint8_t>& bytes) {
    std::string text;
    AppendHex(text, bytes.data(), bytes.size());
    return text;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes) {
    if (text.empty() || text.size() % 2 != 0) return false;
    bytes->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = HexValue(text[i]), low = HexValue(text[i + 1]);
        if (high < 0 || low < 0) return false;
        bytes->push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return true;
}

// A key on any token but NSS's own software token (a database, the user's or a Firefox
// profile's) is held by hardware: a card, a USB token, or a module that stands for one. Modules
// rarely set CKF_HW_SLOT, so NSS's PK11_IsHW says little.
DWORD ImpType(PK11SlotInfo* slot) {
    if (PK11_IsInternal(slot)) return CRYPT_IMPL_SOFTWARE;
    return CRYPT_IMPL_HARDWARE | (PK11_IsRemovable(slot) ? CRYPT_IMPL_REMOVABLE : 0);
}

// One attribute of a token object, read without a login for public objects.
std::vector<uint8_t> ReadAttribute(PK11GenericObject* object, CK_ATTRIBUTE_TYPE type) {
    SECItem item{};
    if (PK11_ReadRawAttribute(PK11_TypeGeneric, object, type, &item) != SECSuccess) return {};
    std::vector<uint8_t> value(item.data, item.data + item.len);
    SECITEM_FreeItem(&item, PR_FALSE);
    return value;
}

// The CKA_IDs of a token's key objects of one class that it shows now.
void CollectKeyIds(PK11SlotInfo* slot, CK_OBJECT_CLASS type, std::set<std::vector<uint8_t>>* ids) {
    GenericObjectsPtr objects(PK11_FindGenericObjects(slot, type));
    for (PK11GenericObject* object = objects.get(); object != nullptr;
         object = PK11_GetNextGenericObject(object)) {
        std::vector<uint8_t> id = ReadAttribute(object, CKA_ID);
        if (!id.empty()) ids->insert(std::move(id));
    }
}

DWORD KeySpecFor(PCCERT_CONTEXT context) {
    // RSA keys are exchange keys (they sign and decrypt); every other kind only signs.
    const char* oid = context->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    return oid != nullptr && std::strcmp(oid, oid::kRsaEncryption) == 0 ? AT_KEYEXCHANGE
                                                                        : AT_SIGNATURE;
}

// The DER prefix of each DigestInfo (RFC 8017, 9.2, note 1); the digest follows it.
constexpr uint8_t kMd5Prefix[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                  0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
constexpr uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e,
                                   0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
constexpr uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
constexpr uint8_t kSha384Prefix[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
constexpr uint8_t kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                     0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

struct HashAlgorithm {
    ALG_ID alg;
    SECOidTag tag;
    const uint8_t* prefix;
    size_t prefix_length;
};
constexpr HashAlgorithm kHashAlgorithms[] = {
    {CALG_MD5, SEC_OID_MD5, kMd5Prefix, sizeof kMd5Prefix},
    {CALG_SHA1, SEC_OID_SHA1, kSha1Prefix, sizeof kSha1Prefix},
    {CALG_SHA_256, SEC_OID_SHA256, kSha256Prefix, sizeof kSha256Prefix},
    {CALG_SHA_384, SEC_OID_SHA384, kSha384Prefix, sizeof kSha384Prefix},
    {CALG_SHA_512, SEC_OID_SHA512, kSha512Prefix, sizeof kSha512Prefix},
};

const HashAlgorithm* FindHashAlgorithm(ALG_ID alg) {
    for (const HashAlgorithm& algorithm : kHashAlgorithms)
        if (algorithm.alg == alg) return &algorithm;
    return nullptr;
}

SECItem ItemOf(const uint8_t* data, size_t size) {
    SECItem item{};
    item.type = siBuffer;
    item.data = const_cast<unsigned char*>(data);
    item.len = static_cast<unsigned>(size);
    return item;
}

}  // namespace

struct NssCertPlatform::Provider {
    SlotPtr slot;
    std::vector<uint8_t> certificate;  // DER
    std::vector<uint8_t> key_id;       // CKA_ID of the certificate and its key
    std::string token_name;
    std::string container;  // key_id in hexadecimal
    DWORD key_spec = AT_KEYEXCHANGE;
};

struct NssCertPlatform::UserCertificate {
    SlotPtr slot;
    std::vector<uint8_t> key_id;
};

struct NssCertPlatform::TokenCertificate {
    SlotPtr slot;
    std::string token;
    std::vector<uint8_t> der;
    std::vector<uint8_t> key_id;  // the certificate's CKA_ID
    bool has_key = false;         // the token shows a key object with that CKA_ID
};

// What was loaded beside the database, released before NSS shuts down.
struct NssCertPlatform::Sources {
    std::vector<UserModulePtr> modules;
    std::map<SECMODModule*, std::string> registered;  // module -> "p11-kit", "Firefox profile"
    UserDatabasePtr firefox_database;
    std::string firefox_profile;
    std::string firefox_rule;
    std::vector<std::string> notes;
};

struct NssCertPlatform::Key {
    ULONG_PTR provider = 0;
    std::vector<uint8_t> certificate;
};

struct NssCertPlatform::Hash {
    ULONG_PTR provider = 0;
    ALG_ID alg = 0;
    SECOidTag tag = SEC_OID_UNKNOWN;
    DigestPtr digest;
    std::vector<uint8_t> value;  // set once the digest is finished
};

NssCertPlatform::NssCertPlatform(std::string database_dir)
    : database_dir_(std::move(database_dir)) {}

// Qualified: a destructor runs this class's own release, whatever a derived class would add.
NssCertPlatform::~NssCertPlatform() {
    LivePlatforms().erase(this);
    NssCertPlatform::ReleaseResources();
}

std::set<NssCertPlatform*>& NssCertPlatform::LivePlatforms() {
    // Never destroyed: platforms that are statics themselves leave it in their destructors,
    // which may run after every other static is gone.
    static auto* platforms = new std::set<NssCertPlatform*>();
    return *platforms;
}

void NssCertPlatform::ShutDownLivePlatforms() {
    for (NssCertPlatform* platform : std::set<NssCertPlatform*>(LivePlatforms()))
        platform->ReleaseResources();
}

bool NssCertPlatform::EnsureStarted() {
    // After a token fault, once no handle of the failed request is left: start afresh.
    if (context_ && restart_ && providers_.empty() && keys_.empty() && hashes_.empty()) {
        TRACE_INFO("a token failed: NSS and its modules start again");
        ReleaseResources();
    }
    if (context_) return true;
    std::string dir = database_dir_;
    database_error_.clear();
    const std::string home = HomeDirectory();
    if (dir.empty()) {
        if (home.empty()) {
            database_path_.clear();
            database_error_ = "no home folder";
            FAILED_STEP(kUnit, "HomeDirectory", NTE_FAIL, "home.empty()");
            return false;
        }
        dir = home + "/.pki/nssdb";
    }
    database_path_ = dir;
    const std::string certificate_file = dir + "/cert9.db";
    const bool have_database = access(certificate_file.c_str(), R_OK) == 0;
    if (!have_database) {
        database_error_ = certificate_file + ": " + std::strerror(errno);
        FAILED_STEP(kUnit, "access(cert9.db)", NTE_FAIL, database_error_.c_str());
    }

    // The tokens users register outside the database: p11-kit's modules, and the Firefox
    // profile (database and security devices) when Firefox runs the host.
    auto sources = std::make_unique<Sources>();
    std::string p11kit_error;
    std::vector<std::string> left_out;
    std::vector<TokenModule> modules = P11KitModules(&left_out, &p11kit_error);
    for (const std::string& module : left_out) TRACE_INFO("p11-kit %s", module.c_str());
    if (!p11kit_error.empty()) sources->notes.push_back("p11-kit: " + p11kit_error);
    if (CurrentBrowserCaller().firefox) {
        sources->firefox_profile = FindFirefoxProfile(getppid(), home, &sources->firefox_rule);
        if (!sources->firefox_profile.empty()) {
            for (TokenModule& module : FirefoxProfileModules(sources->firefox_profile))
                modules.push_back(std::move(module));
        }
    }
    // Nothing to open: NSS is not touched, which keeps a request on such a machine cheap.
    if (!have_database && modules.empty() && sources->firefox_profile.empty()) {
        TRACE_INFO("NSS database %s not readable, no other tokens: empty personal store",
                   dir.c_str());
        return false;
    }
    if (!StartNss(dir, have_database)) return false;
    database_opened_ = have_database;
    sources_ = std::move(sources);
    LoadTokenModules(modules);
    if (!sources_->firefox_profile.empty()) OpenFirefoxDatabase();
    // A module's library may tear its own state down at exit (C++ static destructors, which run
    // in the reverse order of their construction): NSS must finalise the module before that, so
    // the shutdown is registered after the modules were loaded.
    LivePlatforms().insert(this);
    if (std::atexit(ShutDownLivePlatforms) != 0)
        FAILED_STEP(kUnit, "atexit", NTE_FAIL, "atexit(ShutDownLivePlatforms) != 0");
    return true;
}

bool NssCertPlatform::StartNss(const std::string& dir, bool have_database) {
    // Read-only, never written; the database's pkcs11.txt is read so the modules registered in
    // it load; the built-in roots module is not loaded (its roots are no personal certificates).
    // Without a database NSS runs with none, for the tokens registered elsewhere.
    const std::string config = have_database ? "sql:" + dir : std::string();
    const PRUint32 flags =
        NSS_INIT_READONLY | NSS_INIT_NOROOTINIT | NSS_INIT_OPTIMIZESPACE |
        (have_database ? 0 : NSS_INIT_NOCERTDB | NSS_INIT_NOMODDB | NSS_INIT_FORCEOPEN);
    context_.reset(NSS_InitContext(config.c_str(), "", "", "", nullptr, flags));
    if (!context_) {
        database_error_ = NssErrorText(PORT_GetError());
        FailWithNssError("NSS_InitContext");
        return false;
    }
    PK11_SetPasswordFunc(NoPassword);
    OK_STEP(kUnit, "NSS_InitContext");
    return true;
}

void NssCertPlatform::LoadTokenModules(const std::vector<TokenModule>& modules) {
    // The modules NSS has already (the database's own), by the library's real path: a module is
    // never loaded twice. A database that lists p11-kit's proxy reaches p11-kit's modules
    // through it.
    std::set<std::string> loaded;
    bool proxy = false;
    SECMODListLock* lock = SECMOD_GetDefaultModuleListLock();
    SECMOD_GetReadLock(lock);
    for (SECMODModuleList* list = SECMOD_GetDefaultModuleList(); list != nullptr;
         list = list->next) {
        if (list->module == nullptr || list->module->dllName == nullptr) continue;
        const std::string identity = ModuleIdentity(list->module->dllName);
        proxy = proxy || identity.ends_with("/p11-kit-proxy.so");
        loaded.insert(identity);
    }
    SECMOD_ReleaseReadLock(lock);

    for (const TokenModule& module : modules) {
        const std::string what = module.registered + " module " + module.name;
        if (proxy && module.registered == "p11-kit") {
            sources_->notes.push_back(what + ": reached through p11-kit-proxy in the database");
            continue;
        }
        const std::string identity = ModuleIdentity(module.library);
        if (!loaded.insert(identity).second) {
            sources_->notes.push_back(what + ": already loaded (" + identity + ")");
            continue;
        }
        std::string name = module.registered + ": " + module.name;
        std::string library = module.library;
        PortTextPtr spec(NSSUTIL_MkModuleSpec(
            library.data(), name.data(),
            module.parameters.empty() ? nullptr : const_cast<char*>(module.parameters.c_str()),
            module.nss_flags.empty() ? nullptr : const_cast<char*>(module.nss_flags.c_str())));
        UserModulePtr loaded_module(spec ? SECMOD_LoadUserModule(spec.get(), nullptr, PR_FALSE)
                                         : nullptr);
        if (!loaded_module || !loaded_module->loaded) {
            // A module that fails to load is left out; the others serve on.
            const std::string reason = NssErrorText(PORT_GetError());
            FAILED_STEP(kUnit, "SECMOD_LoadUserModule", NTE_FAIL, (what + ": " + reason).c_str());
            sources_->notes.push_back(what + " (" + module.library +
                                      "): failed to load: " + reason);
            continue;
        }
        OK_STEP(kUnit, "SECMOD_LoadUserModule");
        sources_->registered[loaded_module.get()] = module.registered;
        sources_->modules.push_back(std::move(loaded_module));
    }
}

void NssCertPlatform::OpenFirefoxDatabase() {
    const std::string& profile = sources_->firefox_profile;
    std::string label = "Firefox " + profile.substr(profile.rfind('/') + 1);
    if (label.size() > 32) label.resize(32);  // a token label's length (PKCS#11)
    const std::string configdir = "sql:" + profile;
    PortTextPtr quoted_dir(NSSUTIL_Quote(configdir.c_str(), '\''));
    PortTextPtr quoted_label(NSSUTIL_Quote(label.c_str(), '\''));
    if (!quoted_dir || !quoted_label) return;
    const std::string spec = std::string("configdir=") + quoted_dir.get() +
                             " tokenDescription=" + quoted_label.get() + " flags=readOnly";
    sources_->firefox_database.reset(SECMOD_OpenUserDB(spec.c_str()));
    if (!sources_->firefox_database) {
        const std::string reason = NssErrorText(PORT_GetError());
        FAILED_STEP(kUnit, "SECMOD_OpenUserDB", NTE_FAIL, reason.c_str());
        sources_->notes.push_back("Firefox profile " + profile + ": cannot be opened: " + reason);
        return;
    }
    OK_STEP(kUnit, "SECMOD_OpenUserDB");
}

void NssCertPlatform::ContextCloser::operator()(NSSInitContext* context) const {
    if (NSS_ShutdownContext(context) != SECSuccess) FailWithNssError("NSS_ShutdownContext");
}

void NssCertPlatform::ReleaseResources() {
    // Every NSS object this platform holds goes before NSS itself.
    hashes_.clear();
    keys_.clear();
    providers_.clear();
    walked_.clear();
    sources_.reset();
    context_.reset();
    restart_ = false;
}

std::vector<NssCertPlatform::TokenCertificate> NssCertPlatform::WalkTokens() {
    std::vector<TokenCertificate> found;
    SlotPtr crypto_slot(PK11_GetInternalSlot());  // NSS's crypto services: never holds any
    SlotListPtr slots(PK11_GetAllTokens(CKM_INVALID_MECHANISM, PR_FALSE, PR_FALSE, nullptr));
    for (PK11SlotListElement* element = slots ? PK11_GetFirstSafe(slots.get()) : nullptr;
         element != nullptr; element = PK11_GetNextSafe(slots.get(), element, PR_FALSE)) {
        PK11SlotInfo* slot = element->slot;
        if (slot == crypto_slot.get() || !PK11_IsPresent(slot) || PK11_HasRootCerts(slot)) continue;
        // A token that was never initialised holds nothing and cannot log in.
        CK_TOKEN_INFO info{};
        if (PK11_GetTokenInfo(slot, &info) == SECSuccess && !(info.flags & CKF_TOKEN_INITIALIZED))
            continue;
        const char* token = PK11_GetTokenName(slot);
        // Public objects need no login: the certificates, and the public keys a token keeps
        // beside its private ones (NSS's databases and token key generation always do). A
        // private key object counts too where the token shows it.
        std::set<std::vector<uint8_t>> key_ids;
        CollectKeyIds(slot, CKO_PUBLIC_KEY, &key_ids);
        CollectKeyIds(slot, CKO_PRIVATE_KEY, &key_ids);
        GenericObjectsPtr certificates(PK11_FindGenericObjects(slot, CKO_CERTIFICATE));
        for (PK11GenericObject* object = certificates.get(); object != nullptr;
             object = PK11_GetNextGenericObject(object)) {
            TokenCertificate entry;
            entry.der = ReadAttribute(object, CKA_VALUE);
            if (entry.der.empty()) continue;
            entry.key_id = ReadAttribute(object, CKA_ID);
            entry.has_key = !entry.key_id.empty() && key_ids.count(entry.key_id) != 0;
            entry.slot.reset(PK11_ReferenceSlot(slot));
            entry.token = token != nullptr ? token : "";
            found.push_back(std::move(entry));
        }
        // A token that showed no objects still counts as present.
        if (!certificates) {
            TokenCertificate empty;
            empty.slot.reset(PK11_ReferenceSlot(slot));
            empty.token = token != nullptr ? token : "";
            found.push_back(std::move(empty));
        }
    }
    return found;
}

NssDatabaseState NssCertPlatform::DescribeDatabase() {
    NssDatabaseState state;
    state.opened = EnsureStarted();
    state.path = database_path_;
    state.error = database_error_;
    if (!state.opened) return state;
    state.database = database_opened_;
    state.firefox_profile = sources_->firefox_profile;
    state.firefox_rule = sources_->firefox_rule;
    state.notes = sources_->notes;
    for (const TokenCertificate& entry : WalkTokens()) {
        if (state.tokens.empty() || state.tokens.back().name != entry.token) {
            NssTokenState token;
            token.name = entry.token;
            SECMODModule* module = PK11_GetModule(entry.slot.get());
            token.software = PK11_IsInternal(entry.slot.get()) != PR_FALSE;
            token.module = module != nullptr && module->dllName != nullptr ? module->dllName : "";
            const auto registered = sources_->registered.find(module);
            token.registered = registered != sources_->registered.end() ? registered->second
                               : entry.slot.get() == sources_->firefox_database.get()
                                   ? "Firefox profile"
                                   : "database";
            state.tokens.push_back(token);
        }
        if (entry.der.empty()) continue;
        ++state.tokens.back().certificates;
        ++state.certificates;
        if (entry.has_key) {
            ++state.tokens.back().certificates_with_key;
            ++state.certificates_with_key;
        } else {
            state.tokens.back().without_key.push_back(entry.der);
        }
    }
    return state;
}

HCERTSTORE NssCertPlatform::OpenSystemStore(const char16_t* pwszStoreName, DWORD dwFlags) {
    HCERTSTORE store = CertPlatform::OpenSystemStore(pwszStoreName, dwFlags);
    if (store == nullptr || !EnsureStarted()) return store;
    SetStoreReadOnly(store, false);
    walked_.clear();
    std::vector<TokenCertificate> found = WalkTokens();
    // One context per certificate: of several copies (a card's certificate is often in the
    // database too, or in both the database and a Firefox profile), the first with a key wins.
    std::map<std::string, size_t> chosen;
    for (size_t i = 0; i < found.size(); ++i) {
        if (found[i].der.empty()) continue;
        const std::string der(found[i].der.begin(), found[i].der.end());
        auto [it, inserted] = chosen.emplace(der, i);
        if (!inserted && !found[it->second].has_key && found[i].has_key) it->second = i;
    }
    for (size_t i = 0; i < found.size(); ++i) {
        TokenCertificate& entry = found[i];
        if (entry.der.empty() || chosen[std::string(entry.der.begin(), entry.der.end())] != i)
            continue;
        PCCERT_CONTEXT context =
            CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, entry.der.data(),
                                         static_cast<DWORD>(entry.der.size()));
        if (context == nullptr) continue;  // a certificate we cannot decode is not offered
        if (entry.has_key) {
            std::u16string container = Utf8ToUtf16String(HexOf(entry.key_id));
            std::u16string provider = Utf8ToUtf16String(entry.token);
            CRYPT_KEY_PROV_INFO info{};
            info.pwszContainerName = container.data();
            info.pwszProvName = provider.data();
            info.dwProvType = PROV_RSA_FULL;
            info.dwKeySpec = KeySpecFor(context);
            CertSetCertificateContextProperty(context, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
            auto walked = std::make_unique<UserCertificate>();
            walked->slot = std::move(entry.slot);
            walked->key_id = entry.key_id;
            walked_[{entry.token, std::string(entry.der.begin(), entry.der.end())}] =
                std::move(walked);
        }
        CertAddCertificateContextToStore(store, context, CERT_STORE_ADD_USE_EXISTING, nullptr);
        CertFreeCertificateContext(context);
    }
    SetStoreReadOnly(store, (dwFlags & CERT_STORE_READONLY_FLAG) != 0);
    return store;
}

BOOL NssCertPlatform::CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD, void*,
                                                        HCRYPTPROV* phCryptProv, DWORD* pdwKeySpec,
                                                        BOOL* pfCallerFreeProv) {
    if (phCryptProv != nullptr) *phCryptProv = 0;
    if (cert_internal::ContextObject(pCert) == nullptr || phCryptProv == nullptr)
        return Fail(E_INVALIDARG);
    if (!EnsureStarted()) return Fail(CRYPT_E_NO_KEY_PROPERTY);

    // Nothing here logs in: choosing a certificate never asks for a PIN; signing does.
    auto provider = std::make_unique<Provider>();
    const std::string der(reinterpret_cast<const char*>(pCert->pbCertEncoded),
                          pCert->cbCertEncoded);
    DWORD size = 0;
    PORT_SetError(0);  // a reason traced below is one of these calls
    if (CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) {
        // The key-provider property names the token and the key's identity in it.
        std::vector<uint8_t> buffer(size);
        CertGetCertificateContextProperty(pCert, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(), &size);
        const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
        const std::string token = Utf16ToUtf8String(info->pwszProvName);
        if (!ParseHex(Utf16ToUtf8String(info->pwszContainerName), &provider->key_id))
            return Fail(NTE_BAD_KEYSET);
        // The walk of "MY" that made the property met the token already.
        auto walked = walked_.find({token, der});
        provider->slot.reset(walked != walked_.end()
                                 ? PK11_ReferenceSlot(walked->second->slot.get())
                                 : PK11_FindSlotByName(token.c_str()));
        if (!provider->slot) return Fail(NTE_KEYSET_NOT_DEF);
        provider->key_spec = info->dwKeySpec;
    } else {
        // No property: the certificate alone leads to its key when a token holds both.
        if (walked_.empty()) {
            for (TokenCertificate& entry : WalkTokens()) {
                if (!entry.has_key) continue;
                auto walked = std::make_unique<UserCertificate>();
                walked->slot = std::move(entry.slot);
                walked->key_id = entry.key_id;
                walked_.emplace(
                    std::make_pair(entry.token, std::string(entry.der.begin(), entry.der.end())),
                    std::move(walked));
            }
        }
        for (const auto& [where, walked] : walked_) {
            if (where.second != der) continue;
            provider->slot.reset(PK11_ReferenceSlot(walked->slot.get()));
            provider->key_id = walked->key_id;
            break;
        }
        if (!provider->slot) return Fail(CRYPT_E_NO_KEY_PROPERTY);
        provider->key_spec = KeySpecFor(pCert);
    }
    provider->certificate.assign(pCert->pbCertEncoded, pCert->pbCertEncoded + pCert->cbCertEncoded);
    const char* token = PK11_GetTokenName(provider->slot.get());
    provider->token_name = token != nullptr ? token : "";
    provider->container = HexOf(provider->key_id);
    const ULONG_PTR handle = next_handle_++;
    if (pdwKeySpec != nullptr) *pdwKeySpec = provider->key_spec;
    if (pfCallerFreeProv != nullptr) *pfCallerFreeProv = TRUE;
    providers_[handle] = std::move(provider);
    *phCryptProv = handle;
    return TRUE;
}

NssCertPlatform::Provider* NssCertPlatform::FindProvider(HCRYPTPROV handle) {
    auto it = providers_.find(handle);
    return it != providers_.end() ? it->second.get() : nullptr;
}

BOOL NssCertPlatform::CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData,
                                        DWORD* pdwDataLen, DWORD) {
    Provider* provider = FindProvider(hProv);
    if (provider == nullptr) return Fail(NTE_BAD_UID);
    switch (dwParam) {
        case PP_NAME:
            return cert_internal::ReturnBytes(
                reinterpret_cast<const uint8_t*>(provider->token_name.c_str()),
                provider->token_name.size() + 1, pbData, pdwDataLen);
        case PP_CONTAINER:
            return cert_internal::ReturnBytes(
                reinterpret_cast<const uint8_t*>(provider->container.c_str()),
                provider->container.size() + 1, pbData, pdwDataLen);
        case PP_IMPTYPE: {
            const DWORD type = ImpType(provider->slot.get());
            return cert_internal::ReturnBytes(reinterpret_cast<const uint8_t*>(&type), sizeof type,
                                              pbData, pdwDataLen);
        }
        case PP_ENUMCONTAINERS:
            SetLastError(ERROR_NO_MORE_ITEMS);  // a certificate's key is no container list
            return FALSE;
        default:
            return Fail(NTE_BAD_TYPE);
    }
}

BOOL NssCertPlatform::CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    if (phUserKey != nullptr) *phUserKey = 0;
    Provider* provider = FindProvider(hProv);
    if (provider == nullptr || phUserKey == nullptr) return Fail(NTE_BAD_UID);
    if (dwKeySpec != provider->key_spec) return Fail(NTE_NO_KEY);
    auto key = std::make_unique<Key>();
    key->provider = hProv;
    key->certificate = provider->certificate;
    *phUserKey = next_handle_++;
    keys_[*phUserKey] = std::move(key);
    return TRUE;
}

BOOL NssCertPlatform::CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData,
                                       DWORD* pdwDataLen, DWORD) {
    auto it = keys_.find(hKey);
    if (it == keys_.end()) return Fail(NTE_BAD_KEY);
    if (dwParam != KP_CERTIFICATE) return Fail(NTE_BAD_TYPE);
    return cert_internal::ReturnBytes(it->second->certificate.data(),
                                      it->second->certificate.size(), pbData, pdwDataLen);
}

BOOL NssCertPlatform::CryptDestroyKey(HCRYPTKEY hKey) {
    if (keys_.erase(hKey) == 0) return Fail(NTE_BAD_KEY);
    return TRUE;
}

BOOL NssCertPlatform::CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY, DWORD,
                                      HCRYPTHASH* phHash) {
    if (phHash != nullptr) *phHash = 0;
    if (FindProvider(hProv) == nullptr || phHash == nullptr) return Fail(NTE_BAD_UID);
    const HashAlgorithm* algorithm = FindHashAlgorithm(Algid);
    if (algorithm == nullptr) return Fail(NTE_BAD_ALGID);
    auto hash = std::make_unique<Hash>();
    hash->tag = algorithm->tag;
    hash->provider = hProv;
    hash->alg = Algid;
    hash->digest.reset(PK11_CreateDigestContext(hash->tag));
    if (!hash->digest || PK11_DigestBegin(hash->digest.get()) != SECSuccess)
        return FailWithNssError("PK11_CreateDigestContext");
    *phHash = next_handle_++;
    hashes_[*phHash] = std::move(hash);
    return TRUE;
}

BOOL NssCertPlatform::CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD) {
    auto it = hashes_.find(hHash);
    if (it == hashes_.end()) return Fail(NTE_BAD_HASH);
    Hash& hash = *it->second;
    if (!hash.value.empty()) return Fail(NTE_BAD_HASH_STATE);  // already finished
    if (dwDataLen == 0) return TRUE;
    if (pbData == nullptr) return Fail(E_INVALIDARG);
    if (PK11_DigestOp(hash.digest.get(), pbData, dwDataLen) != SECSuccess)
        return FailWithNssError("PK11_DigestOp");
    return TRUE;
}

BOOL NssCertPlatform::CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                                        DWORD* pdwDataLen, DWORD) {
    auto it = hashes_.find(hHash);
    if (it == hashes_.end()) return Fail(NTE_BAD_HASH);
    Hash& hash = *it->second;
    if (dwParam == HP_ALGID)
        return cert_internal::ReturnBytes(reinterpret_cast<const uint8_t*>(&hash.alg),
                                          sizeof hash.alg, pbData, pdwDataLen);
    if (dwParam != HP_HASHVAL && dwParam != HP_HASHSIZE) return Fail(NTE_BAD_TYPE);
    if (hash.value.empty()) {
        unsigned char value[HASH_LENGTH_MAX];
        unsigned length = 0;
        if (pbData == nullptr && dwParam == HP_HASHVAL) {
            // A size query leaves the hash open; only reading the value finishes it.
            const DWORD size = HASH_ResultLenByOidTag(hash.tag);
            return cert_internal::ReturnBytes(nullptr, size, nullptr, pdwDataLen);
        }
        if (dwParam == HP_HASHVAL) {
            if (PK11_DigestFinal(hash.digest.get(), value, &length, sizeof value) != SECSuccess)
                return FailWithNssError("PK11_DigestFinal");
            hash.value.assign(value, value + length);
        } else {
            const DWORD size = HASH_ResultLenByOidTag(hash.tag);
            return cert_internal::ReturnBytes(reinterpret_cast<const uint8_t*>(&size), sizeof size,
                                              pbData, pdwDataLen);
        }
    }
    if (dwParam == HP_HASHSIZE) {
        const DWORD size = static_cast<DWORD>(hash.value.size());
        return cert_internal::ReturnBytes(reinterpret_cast<const uint8_t*>(&size), sizeof size,
                                          pbData, pdwDataLen);
    }
    return cert_internal::ReturnBytes(hash.value.data(), hash.value.size(), pbData, pdwDataLen);
}

bool NssCertPlatform::Login(Provider* provider) {
    PK11SlotInfo* slot = provider->slot.get();
    // A card pulled out since it was chosen: coded, and the next request finds it again.
    if (!PK11_IsPresent(slot)) {
        restart_ = true;
        FAILED_STEP(kUnit, "PK11_IsPresent", SCARD_W_REMOVED_CARD, "!PK11_IsPresent(slot)");
        SetLastErrorCode(SCARD_W_REMOVED_CARD);
        return false;
    }
    if (!PK11_NeedLogin(slot) || PK11_IsLoggedIn(slot, nullptr)) return true;
    bool failed_before = false;
    for (;;) {
        PinPromptRequest request;
        request.token_name = provider->token_name;
        request.previous_attempt_failed = failed_before;
        // PKCS#11 tells only whether the PIN is locked or one attempt is left.
        CK_TOKEN_INFO info{};
        if (PK11_GetTokenInfo(slot, &info) == SECSuccess) {
            if (info.flags & CKF_USER_PIN_LOCKED) {
                FAILED_STEP(kUnit, "CKF_USER_PIN_LOCKED", SCARD_W_CHV_BLOCKED, "locked");
                SetLastErrorCode(SCARD_W_CHV_BLOCKED);
                return false;
            }
            if (info.flags & CKF_USER_PIN_FINAL_TRY) request.retries_left = 1;
        }
        std::string pin;
        const PinPromptResult answer = AskForPin(request, &pin);
        if (answer != PinPromptResult::kOk) {
            WipeSecret(pin);
            FAILED_STEP(kUnit, "AskForPin", HRESULT_CANCELLED, "cancelled");
            SetLastError(ERROR_CANCELLED);
            return false;
        }
        const SECStatus status = PK11_CheckUserPassword(slot, pin.c_str());
        WipeSecret(pin);
        if (status == SECSuccess) return true;
        if (PORT_GetError() != SEC_ERROR_BAD_PASSWORD) {
            restart_ = restart_ || IsTokenFault(PORT_GetError());
            FailWithNssError("PK11_CheckUserPassword");
            return false;
        }
        failed_before = true;  // a wrong PIN: ask again, saying so
    }
}

BOOL NssCertPlatform::CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR, DWORD,
                                     BYTE* pbSignature, DWORD* pdwSigLen) {
    auto it = hashes_.find(hHash);
    if (it == hashes_.end()) return Fail(NTE_BAD_HASH);
    if (pdwSigLen == nullptr) return Fail(E_INVALIDARG);
    Hash& hash = *it->second;
    Provider* provider = FindProvider(hash.provider);
    if (provider == nullptr) return Fail(NTE_BAD_UID);
    if (dwKeySpec != provider->key_spec) return Fail(NTE_NO_KEY);
    // The key is used now: this is where a token that needs a login asks for its PIN.
    if (!Login(provider)) return FALSE;
    SECItem key_id = ItemOf(provider->key_id.data(), provider->key_id.size());
    PrivateKeyPtr key(PK11_FindKeyByKeyID(provider->slot.get(), &key_id, nullptr));
    if (!key) {
        restart_ = restart_ || IsTokenFault(PORT_GetError());
        return FailWithNssError("PK11_FindKeyByKeyID");
    }
    if (SECKEY_GetPrivateKeyType(key.get()) != rsaKey) return Fail(NTE_BAD_KEY);
    const int length = PK11_SignatureLen(key.get());
    if (length <= 0) return FailWithNssError("PK11_SignatureLen");
    if (pbSignature == nullptr) {
        *pdwSigLen = static_cast<DWORD>(length);
        return TRUE;
    }
    if (*pdwSigLen < static_cast<DWORD>(length)) {
        *pdwSigLen = static_cast<DWORD>(length);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    if (hash.value.empty()) {
        DWORD size = HASH_LENGTH_MAX;
        std::vector<uint8_t> value(size);
        if (!CryptGetHashParam(hHash, HP_HASHVAL, value.data(), &size, 0)) return FALSE;
    }
    // PKCS#1 v1.5 (CKM_RSA_PKCS) over the DigestInfo of the hash (RFC 8017, 9.2). The DigestInfo
    // is built here, so the token signs whatever digest the caller chose, MD5 included.
    const HashAlgorithm* algorithm = FindHashAlgorithm(hash.alg);
    std::vector<uint8_t> digest_info(algorithm->prefix,
                                     algorithm->prefix + algorithm->prefix_length);
    digest_info.insert(digest_info.end(), hash.value.begin(), hash.value.end());
    SECItem data = ItemOf(digest_info.data(), digest_info.size());
    std::vector<uint8_t> signature(static_cast<size_t>(length));
    SECItem result = ItemOf(signature.data(), signature.size());
    if (PK11_Sign(key.get(), &result, &data) != SECSuccess) {
        restart_ = restart_ || IsTokenFault(PORT_GetError());
        return FailWithNssError("PK11_Sign");
    }
    // The calling code expects the signature least significant byte first.
    for (unsigned i = 0; i < result.len; ++i) pbSignature[i] = signature[result.len - 1 - i];
    *pdwSigLen = result.len;
    return TRUE;
}

BOOL NssCertPlatform::CryptDestroyHash(HCRYPTHASH hHash) {
    if (hashes_.erase(hHash) == 0) return Fail(NTE_BAD_HASH);
    return TRUE;
}

BOOL NssCertPlatform::CryptReleaseContext(HCRYPTPROV hProv, DWORD) {
    if (providers_.erase(hProv) == 0) return Fail(NTE_BAD_UID);
    return TRUE;
}
