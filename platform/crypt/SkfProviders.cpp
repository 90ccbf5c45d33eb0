/*
 * Implements CryptoAPI-style provider calls over SKF libraries. CryptAcquireContextW finds the
 * named provider in the registry, loads its library and, unless asked for a verify context,
 * decodes "device/application/container" and opens an ECC container. Providers, keys and hashes
 * sit in three maps under handles from one counter; keys and hashes record their provider, and
 * CryptReleaseContext erases them first. Signing runs CryptCreateHash, CryptHashData, then
 * CryptSignHashW, which finishes the SM3 digest and signs it. A SAR_USER_NOT_LOGGED_IN during
 * these steps leads to one PIN prompt loop through CallWithLogin, and failures reach the caller as
 * the thread's last error.
 */
#include "platform/crypt/SkfProviders.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/Ascii.h"
#include "base/LastError.h"
#include "base/Secret.h"
#include "common/Trace.h"
#include "common/Utf.h"
#include "platform/crypt/CertInternal.h"
#include "platform/crypt/SkfLibrary.h"
#include "platform/window/PinPrompt.h"

namespace {

// Unit name under which every step of this file is traced.
static constexpr char kUnit[] = "SkfProviders";

// GM/T 0009 default signer identity, the ID of the Z value SKF_DigestInit prepends.
constexpr char kDefaultSm2Id[] = "1234567812345678";
// Data goes to the library in pieces no larger than this (a token's APDU buffer is small).
constexpr size_t kMaxDigestPiece = 16384;
// 32 bytes is both the size of an SM2 coordinate and of an SM3 digest. FinishHash checks digests
// against it, and a signature is two coordinates, 64 bytes.
constexpr size_t kSm2CoordinateSize = 32;
constexpr DWORD kSm2SignatureSize = 2 * kSm2CoordinateSize;
// Counted in UTF-16 units, which is how EncodeSkfContainerName measures the name.
constexpr size_t kMaxNameUnits = 259;
// Our handles start far above the NSS platform's, so the two never meet.
constexpr ULONG_PTR kFirstHandle = 0x5F000000;

// The thread's last error carries the reason; FALSE is what every CryptoAPI-style entry answers on
// failure.
BOOL Fail(HRESULT code) {
    SetLastErrorCode(code);
    return FALSE;
}

// A failed library call: traced, and its status as the thread's last error.
BOOL FailWithStatus(const char* step, ULONG status) {
    // Converts the SAR status once, so the trace and the last error carry the same code.
    const HRESULT code = SkfResultCode(status);
    FAILED_STEP(kUnit, step, code, SkfStatusText(status).c_str());
    return Fail(code);
}

// A null name becomes an empty string, which then fails the registry lookup or the container-name
// decode.
std::string ToUtf8(LPCWSTR text) {
    return text != nullptr ? Utf16ToUtf8String(text) : std::string();
}

// Counts as valid when a round trip through UTF-16 gives back the same bytes.
bool IsValidUtf8(const std::string& text) {
    return Utf16ToUtf8String(Utf8ToUtf16String(text)) == text;
}

// Writes %XX in uppercase for '%', '/', control bytes, DEL, and bytes above 0x7E when the part is
// not valid UTF-8. Example: "c/1" becomes "c%2F1", so the two '/' separators of an encoded name
// stay unambiguous.
void AppendEscaped(const std::string& part, std::string* out) {
    const bool utf8 = IsValidUtf8(part);
    for (const char c : part) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (c == '%' || c == '/' || byte < 0x20 || byte == 0x7F || (byte > 0x7E && !utf8)) {
            out->push_back('%');
            out->push_back(HexDigit(byte >> 4, HexCase::kUpper));
            out->push_back(HexDigit(byte, HexCase::kUpper));
        } else {
            out->push_back(c);
        }
    }
}

// Reverses AppendEscaped. A part that decodes to nothing fails, so "d//c" is refused, and so is
// any '%' not followed by two hex digits.
bool Unescape(const std::string& part, std::string* out) {
    out->clear();
    for (size_t i = 0; i < part.size(); ++i) {
        if (part[i] != '%') {
            out->push_back(part[i]);
            continue;
        }
        // Example: "%41" (size 3) passes at i = 0, while "%4" (size 2) fails because 2 >= 2.
        if (i + 2 >= part.size()) return false;
        const int high = HexValue(part[i + 1]);
        const int low = HexValue(part[i + 2]);
        if (high < 0 || low < 0) return false;
        // "%2F" gives 2 * 16 + 15 = 47, the '/' that AppendEscaped escaped.
        out->push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return !out->empty();
}

}  // namespace

// Example: ("dev", "app", "c/1") gives "dev/app/c%2F1"; an empty return means the encoded name is
// too long.
std::string EncodeSkfContainerName(const std::string& device, const std::string& application,
                                   const std::string& container) {
    std::string text;
    AppendEscaped(device, &text);
    text.push_back('/');
    AppendEscaped(application, &text);
    text.push_back('/');
    AppendEscaped(container, &text);
    // The record that carries the name holds 259 characters and a terminator; a cut name would
    // name another container.
    if (Utf8ToUtf16String(text).size() > kMaxNameUnits) return std::string();
    return text;
}

// Needs exactly two unescaped '/'. "d/a/c" gives d, a and c, while "d/a" and "d/a/c/x" are refused
// before any unescaping.
bool DecodeSkfContainerName(const std::string& text, std::string* device, std::string* application,
                            std::string* container) {
    const size_t first = text.find('/');
    if (first == std::string::npos) return false;
    const size_t second = text.find('/', first + 1);
    if (second == std::string::npos || text.find('/', second + 1) != std::string::npos)
        return false;
    return Unescape(text.substr(0, first), device) &&
           Unescape(text.substr(first + 1, second - first - 1), application) &&
           Unescape(text.substr(second + 1), container);
}

struct SkfProviders::Provider {
    // Declared first, so it is released last: every handle below lives in the library.
    std::unique_ptr<SkfLibrary> library;
    std::string name;       // the provider name, UTF-8
    std::string container;  // the key-container name; empty for a verify context
    std::string device_name;
    std::string label;  // shown by the PIN prompt
    // The three handles are opened device, application, container and declared in that order, so
    // destruction closes the container first and the device last.
    SkfLibrary::Handle device;
    SkfLibrary::Handle application;
    SkfLibrary::Handle key_container;
    // PP_ENUMCONTAINERS: the names listed by the last CRYPT_FIRST and the next one to hand out.
    std::vector<std::string> listed;
    // Index into listed of the next name PP_ENUMCONTAINERS hands out.
    size_t next_listed = 0;
    // False until a first enumeration, so a first PP_ENUMCONTAINERS call without CRYPT_FIRST still
    // enumerates.
    bool listing = false;
};

// The certificate is exported once, when the key handle is created, and CryptGetKeyParam serves it
// from memory.
struct SkfProviders::Key {
    HCRYPTPROV provider = 0;
    std::vector<uint8_t> certificate;
};

struct SkfProviders::Hash {
    HCRYPTPROV provider = 0;
    SkfLibrary::Handle digest;
    // Empty means not finished. Once set, CryptHashData refuses more data and FinishHash answers
    // from it without calling the library.
    std::vector<uint8_t> value;  // set once the digest is finished
};

// With no folders given, Registry falls back to DefaultProviderFolders on each call.
SkfProviders::SkfProviders(std::optional<ProviderFolders> folders)
    : folders_(std::move(folders)), next_handle_(kFirstHandle) {}

SkfProviders::~SkfProviders() { ReleaseAll(); }

// Hashes are cleared before providers because their digest handles close through a provider's
// library, which clearing providers_ unloads.
void SkfProviders::ReleaseAll() {
    hashes_.clear();
    keys_.clear();
    providers_.clear();
}

// The registry is read again on every call, so providers registered after construction are found.
ProviderRegistry SkfProviders::Registry() const {
    return ReadProviderRegistry(folders_ ? *folders_ : DefaultProviderFolders());
}

// A null or empty name is never registered.
bool SkfProviders::IsRegistered(LPCWSTR szProvider) const {
    if (szProvider == nullptr || szProvider[0] == 0) return false;
    const std::string name = ToUtf8(szProvider);
    const ProviderRegistry registry = Registry();
    return std::any_of(registry.entries.begin(), registry.entries.end(),
                       [&](const ProviderEntry& entry) { return entry.name == name; });
}

SkfProviders::Provider* SkfProviders::FindProvider(HCRYPTPROV handle) {
    auto it = providers_.find(handle);
    return it != providers_.end() ? it->second.get() : nullptr;
}

// Each index names one registry entry with type PROV_RSA_FULL. The name goes out as UTF-16 with
// its terminator, sized in bytes, so "Ab" takes 3 units, 6 bytes.
BOOL SkfProviders::CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwProvType, LPWSTR szProvName,
                                       DWORD* pcbProvName) {
    if (pcbProvName == nullptr) return Fail(E_INVALIDARG);
    const ProviderRegistry registry = Registry();
    // An index past the end answers ERROR_NO_MORE_ITEMS, which ends an enumeration loop.
    if (dwIndex >= registry.entries.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    if (pdwProvType != nullptr) *pdwProvType = PROV_RSA_FULL;
    std::u16string name = Utf8ToUtf16String(registry.entries[dwIndex].name);
    name.push_back(0);
    return cert_internal::ReturnBytes(reinterpret_cast<const uint8_t*>(name.data()),
                                      name.size() * sizeof(char16_t),
                                      reinterpret_cast<BYTE*>(szProvName), pcbProvName);
}

BOOL SkfProviders::CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                                        DWORD dwFlags) {
    TRACE_SCOPE_A();
    if (phProv == nullptr) return Fail(E_INVALIDARG);
    *phProv = 0;
    // Only 0 (open a container) or CRYPT_VERIFYCONTEXT (no container) are accepted.
    if (dwFlags != 0 && dwFlags != CRYPT_VERIFYCONTEXT) return Fail(NTE_BAD_FLAGS);
    const std::string provider_name = ToUtf8(szProvider);
    const ProviderRegistry registry = Registry();
    auto entry = std::find_if(registry.entries.begin(), registry.entries.end(),
                              [&](const ProviderEntry& e) { return e.name == provider_name; });
    if (entry == registry.entries.end()) {
        FAILED_STEP(kUnit, "Find provider", NTE_KEYSET_NOT_DEF, provider_name.c_str());
        return Fail(NTE_KEYSET_NOT_DEF);
    }

    // The provider gets its handle only at the end; an early return destroys it, closing whatever
    // it opened before its library unloads.
    auto provider = std::make_unique<Provider>();
    provider->name = provider_name;
    HRESULT load_error = S_OK;
    provider->library = SkfLibrary::Load(entry->library, &load_error);
    if (!provider->library) {
        FAILED_STEP(kUnit, "Load provider library", load_error, entry->library.c_str());
        return Fail(load_error);
    }
    OK_STEP(kUnit, "Load provider library");

    // A verify context opens nothing on the token, and the empty key_container later makes
    // CryptGetUserKey and CryptCreateHash refuse it.
    if (dwFlags != CRYPT_VERIFYCONTEXT) {
        const SkfLibrary& library = *provider->library;
        provider->container = ToUtf8(szContainer);
        std::string application;
        std::string container;
        if (!DecodeSkfContainerName(provider->container, &provider->device_name, &application,
                                    &container)) {
            FAILED_STEP(kUnit, "DecodeSkfContainerName", NTE_BAD_KEYSET,
                        provider->container.c_str());
            return Fail(NTE_BAD_KEYSET);
        }
        ULONG status = library.Connect(provider->device_name, &provider->device);
        if (status != SAR_OK) return FailWithStatus("SKF_ConnectDev", status);
        if (library.DeviceInfo(provider->device.get(), &provider->label, nullptr) != SAR_OK ||
            provider->label.empty())
            provider->label = provider->device_name;  // the label is only for the PIN prompt
        status =
            library.OpenApplication(provider->device.get(), application, &provider->application);
        if (status != SAR_OK) return FailWithStatus("SKF_OpenApplication", status);
        status =
            library.OpenContainer(provider->application.get(), container, &provider->key_container);
        if (status != SAR_OK) return FailWithStatus("SKF_OpenContainer", status);
        ULONG type = kSkfContainerEmpty;
        status = library.ContainerType(provider->key_container.get(), &type);
        if (status != SAR_OK) return FailWithStatus("SKF_GetContainerType", status);
        // Only ECC containers are accepted, the same rule ListContainers applies to what it lists.
        if (type != kSkfContainerEcc) {
            FAILED_STEP(kUnit, "Check container type", NTE_BAD_KEYSET, "not an ECC container");
            return Fail(NTE_BAD_KEYSET);
        }
        OK_STEP(kUnit, "Open container");
    }
    *phProv = next_handle_++;
    providers_[*phProv] = std::move(provider);
    return TRUE;
}

// Walks every device, application and container with temporary handles that close at the end of
// each loop pass, keeping encoded names of ECC containers only. listing is set even when nothing
// was found, so later calls without CRYPT_FIRST do not enumerate again.
BOOL SkfProviders::ListContainers(Provider* provider) {
    const SkfLibrary& library = *provider->library;
    std::vector<std::string> devices;
    // Reset before enumerating, so a failed SKF_EnumDev leaves an empty list.
    provider->listed.clear();
    provider->next_listed = 0;
    ULONG status = library.EnumDevices(&devices);
    if (status != SAR_OK) return FailWithStatus("SKF_EnumDev", status);
    // A device, application or container that fails is left out; the others are still listed.
    for (const std::string& device_name : devices) {
        SkfLibrary::Handle device;
        std::vector<std::string> applications;
        // status is assigned inside the condition, so the trace carries the status of whichever
        // step failed, connect or enumerate.
        if ((status = library.Connect(device_name, &device)) != SAR_OK ||
            (status = library.EnumApplications(device.get(), &applications)) != SAR_OK) {
            FailWithStatus("Enumerate applications", status);
            continue;
        }
        for (const std::string& application_name : applications) {
            SkfLibrary::Handle application;
            std::vector<std::string> containers;
            if ((status = library.OpenApplication(device.get(), application_name, &application)) !=
                    SAR_OK ||
                (status = library.EnumContainers(application.get(), &containers)) != SAR_OK) {
                FailWithStatus("Enumerate containers", status);
                continue;
            }
            for (const std::string& container_name : containers) {
                SkfLibrary::Handle container;
                ULONG type = kSkfContainerEmpty;
                if ((status = library.OpenContainer(application.get(), container_name,
                                                    &container)) != SAR_OK ||
                    (status = library.ContainerType(container.get(), &type)) != SAR_OK) {
                    FailWithStatus("Container type", status);
                    continue;
                }
                if (type != kSkfContainerEcc) continue;
                const std::string name =
                    EncodeSkfContainerName(device_name, application_name, container_name);
                if (name.empty()) {
                    TRACE_ERROR("SkfProviders: container %s of %s/%s skipped: name too long",
                                container_name.c_str(), device_name.c_str(),
                                application_name.c_str());
                    continue;
                }
                provider->listed.push_back(name);
            }
        }
    }
    provider->listing = true;
    return TRUE;
}

BOOL SkfProviders::CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData,
                                     DWORD* pdwDataLen, DWORD dwFlags) {
    Provider* provider = FindProvider(hProv);
    if (provider == nullptr) return Fail(NTE_BAD_UID);
    if (pdwDataLen == nullptr) return Fail(E_INVALIDARG);
    // Passes the text with its terminating NUL to ReturnBytes.
    auto return_text = [&](const std::string& text) {
        return cert_internal::ReturnBytes(reinterpret_cast<const uint8_t*>(text.c_str()),
                                          text.size() + 1, pbData, pdwDataLen);
    };
    switch (dwParam) {
        case PP_NAME:
            return return_text(provider->name);
        case PP_CONTAINER:
            return return_text(provider->container);
        case PP_IMPTYPE: {
            const DWORD type = CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE;  // a USB key
            return cert_internal::ReturnBytes(reinterpret_cast<const uint8_t*>(&type), sizeof type,
                                              pbData, pdwDataLen);
        }
        case PP_ENUMCONTAINERS: {
            // Enumerates afresh on CRYPT_FIRST or when nothing was listed yet; other calls hand
            // out the stored names in order.
            if ((dwFlags & CRYPT_FIRST) != 0 || !provider->listing) {
                if (!ListContainers(provider)) return FALSE;
            }
            if (pbData == nullptr) {
                // The size query answers the longest name, so one buffer holds every name.
                size_t longest = 0;
                for (const std::string& name : provider->listed)
                    longest = std::max(longest, name.size());
                *pdwDataLen = static_cast<DWORD>(longest + 1);
                return TRUE;
            }
            if (provider->next_listed >= provider->listed.size()) {
                SetLastError(ERROR_NO_MORE_ITEMS);
                return FALSE;
            }
            if (!return_text(provider->listed[provider->next_listed])) return FALSE;
            // Advanced only after a successful copy, so a caller whose buffer was too small gets
            // the same name again.
            ++provider->next_listed;
            return TRUE;
        }
        default:
            return Fail(NTE_BAD_TYPE);
    }
}

BOOL SkfProviders::CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    if (phUserKey != nullptr) *phUserKey = 0;
    Provider* provider = FindProvider(hProv);
    if (provider == nullptr || phUserKey == nullptr) return Fail(NTE_BAD_UID);
    if (!provider->key_container) return Fail(NTE_NO_KEY);  // a verify context has no keys
    // AT_SIGNATURE exports the signing certificate and AT_KEYEXCHANGE the encryption certificate.
    if (dwKeySpec != AT_SIGNATURE && dwKeySpec != AT_KEYEXCHANGE) return Fail(NTE_BAD_KEY);
    auto key = std::make_unique<Key>();
    key->provider = hProv;
    const ULONG status = provider->library->ExportCertificate(
        provider->key_container.get(), dwKeySpec == AT_SIGNATURE, &key->certificate);
    // A key pair without its certificate cannot be offered: for the calling code it is no key.
    if (status == SAR_CERTNOTFOUNTERR || status == SAR_KEYNOTFOUNTERR ||
        (status == SAR_OK && key->certificate.empty())) {
        FAILED_STEP(kUnit, "SKF_ExportCertificate", NTE_NO_KEY, SkfStatusText(status).c_str());
        return Fail(NTE_NO_KEY);
    }
    if (status != SAR_OK) return FailWithStatus("SKF_ExportCertificate", status);
    *phUserKey = next_handle_++;
    keys_[*phUserKey] = std::move(key);
    return TRUE;
}

BOOL SkfProviders::CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData,
                                    DWORD* pdwDataLen) {
    auto it = keys_.find(hKey);
    if (it == keys_.end()) return Fail(NTE_BAD_KEY);
    // Only KP_CERTIFICATE is served, as the DER bytes exported when the key was created.
    if (dwParam != KP_CERTIFICATE) return Fail(NTE_BAD_TYPE);
    if (pdwDataLen == nullptr) return Fail(E_INVALIDARG);
    return cert_internal::ReturnBytes(it->second->certificate.data(),
                                      it->second->certificate.size(), pbData, pdwDataLen);
}

BOOL SkfProviders::CryptDestroyKey(HCRYPTKEY hKey) {
    if (keys_.erase(hKey) == 0) return Fail(NTE_BAD_KEY);
    return TRUE;
}

// Prompts until the PIN is accepted, the prompt is cancelled, the library answers anything but
// SAR_PIN_INCORRECT, or no attempts are left. Each PIN is wiped after use. Example: retries 2
// prompts again with previous_attempt_failed and retries_left 2, while -1 (not reported) keeps
// prompting.
HRESULT SkfProviders::Login(Provider* provider) {
    PinPromptRequest request;
    request.token_name = provider->label;
    for (;;) {
        std::string pin;
        const PinPromptResult answer = AskForPin(request, &pin);
        if (answer != PinPromptResult::kOk) {
            WipeSecret(pin);
            FAILED_STEP(kUnit, "AskForPin", HRESULT_CANCELLED, "cancelled");
            return HRESULT_CANCELLED;
        }
        int retries = -1;
        const ULONG status =
            provider->library->VerifyUserPin(provider->application.get(), pin, &retries);
        WipeSecret(pin);
        if (status == SAR_OK) {
            OK_STEP(kUnit, "SKF_VerifyPIN");
            return S_OK;
        }
        const HRESULT code = SkfResultCode(status);
        FAILED_STEP(kUnit, "SKF_VerifyPIN", code, SkfStatusText(status).c_str());
        // Statuses other than a wrong PIN, such as a removed device or a locked PIN, end the loop
        // without asking again.
        if (status != SAR_PIN_INCORRECT) return code;
        // The last attempt went wrong: the application is locked now, asking again is pointless.
        if (retries == 0) return SkfResultCode(SAR_PIN_LOCKED);
        request.previous_attempt_failed = true;
        request.retries_left = retries;
    }
}

// Runs call once. On SAR_USER_NOT_LOGGED_IN, and only while an application is open, it logs in and
// runs call exactly once more, so call must be repeatable; both wrapped calls first reset their
// out-values.
template <typename Call>
HRESULT SkfProviders::CallWithLogin(Provider* provider, const char* step, Call call) {
    ULONG status = call();
    // The PIN is verified against the provider's application, so a context without one cannot log
    // in.
    if (status == SAR_USER_NOT_LOGGED_IN && provider->application) {
        OK_STEP(kUnit, "User PIN needed");
        const HRESULT login = Login(provider);
        if (FAILED(login)) return login;
        status = call();
    }
    if (status != SAR_OK) {
        FailWithStatus(step, status);
        return SkfResultCode(status);
    }
    OK_STEP(kUnit, step);
    return S_OK;
}

BOOL SkfProviders::CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH* phHash) {
    if (phHash != nullptr) *phHash = 0;
    Provider* provider = FindProvider(hProv);
    if (provider == nullptr || phHash == nullptr) return Fail(NTE_BAD_UID);
    if (Algid != CALG_SM3) return Fail(NTE_BAD_ALGID);
    // Z needs the signer's public key: only a container context can hash for a signature.
    if (!provider->key_container) return Fail(NTE_BAD_KEYSET);
    const SkfLibrary& library = *provider->library;
    ECCPUBLICKEYBLOB public_key{};
    // The signing key pair's public key (sign true) is exported, because Z is computed over the
    // signer's key.
    HRESULT code = CallWithLogin(provider, "SKF_ExportPublicKey", [&] {
        return library.ExportPublicKey(provider->key_container.get(), true, &public_key);
    });
    if (FAILED(code)) return Fail(code);
    auto hash = std::make_unique<Hash>();
    hash->provider = hProv;
    // The digest is started on the device handle with the default SM2 ID, so the library prepends
    // Z before the data.
    code = CallWithLogin(provider, "SKF_DigestInit", [&] {
        return library.DigestInit(provider->device.get(), public_key, kDefaultSm2Id, &hash->digest);
    });
    // On failure the Hash goes out of scope, and any digest handle it got is closed through the
    // library.
    if (FAILED(code)) return Fail(code);
    *phHash = next_handle_++;
    hashes_[*phHash] = std::move(hash);
    return TRUE;
}

BOOL SkfProviders::CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen) {
    auto it = hashes_.find(hHash);
    if (it == hashes_.end()) return Fail(NTE_BAD_HASH);
    Hash& hash = *it->second;
    if (!hash.value.empty()) return Fail(NTE_BAD_HASH_STATE);  // already finished
    // Zero bytes is a successful no-op, even with a null pointer.
    if (dwDataLen == 0) return TRUE;
    if (pbData == nullptr) return Fail(E_INVALIDARG);
    // at() finds the provider, because CryptReleaseContext erases a provider's hashes before the
    // provider.
    const SkfLibrary& library = *providers_.at(hash.provider)->library;
    // Example: 40000 bytes go out as pieces of 16384, 16384 and 7232.
    for (size_t offset = 0; offset < dwDataLen; offset += kMaxDigestPiece) {
        const size_t piece = std::min<size_t>(kMaxDigestPiece, dwDataLen - offset);
        const ULONG status = library.DigestUpdate(hash.digest.get(), pbData + offset, piece);
        if (status != SAR_OK) return FailWithStatus("SKF_DigestUpdate", status);
    }
    return TRUE;
}

// Answers from value when already finished. A digest that is not 32 bytes is cleared, so the hash
// does not count as finished.
BOOL SkfProviders::FinishHash(Hash* hash) {
    if (!hash->value.empty()) return TRUE;
    const SkfLibrary& library = *providers_.at(hash->provider)->library;
    const ULONG status = library.DigestFinal(hash->digest.get(), &hash->value);
    if (status != SAR_OK) return FailWithStatus("SKF_DigestFinal", status);
    if (hash->value.size() != kSm2CoordinateSize) {
        hash->value.clear();
        return FailWithStatus("SKF_DigestFinal", kSkfMalformedOutput);
    }
    return TRUE;
}

BOOL SkfProviders::CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                                     DWORD* pdwDataLen) {
    auto it = hashes_.find(hHash);
    if (it == hashes_.end()) return Fail(NTE_BAD_HASH);
    if (pdwDataLen == nullptr) return Fail(E_INVALIDARG);
    Hash& hash = *it->second;
    // Reported as a DWORD because CryptoAPI callers read the hash size as one.
    const DWORD sm3_size = kSm2CoordinateSize;
    switch (dwParam) {
        case HP_ALGID:
            return cert_internal::ReturnBytes(reinterpret_cast<const uint8_t*>(&CALG_SM3),
                                              sizeof CALG_SM3, pbData, pdwDataLen);
        case HP_HASHSIZE:
            return cert_internal::ReturnBytes(reinterpret_cast<const uint8_t*>(&sm3_size),
                                              sizeof sm3_size, pbData, pdwDataLen);
        case HP_HASHVAL:
            // A size query leaves the hash open; only reading the value finishes it.
            if (pbData == nullptr && hash.value.empty())
                return cert_internal::ReturnBytes(nullptr, sm3_size, nullptr, pdwDataLen);
            if (!FinishHash(&hash)) return FALSE;
            return cert_internal::ReturnBytes(hash.value.data(), hash.value.size(), pbData,
                                              pdwDataLen);
        default:
            return Fail(NTE_BAD_TYPE);
    }
}

BOOL SkfProviders::CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, BYTE* pbSignature,
                                  DWORD* pdwSigLen) {
    TRACE_SCOPE_A();
    auto it = hashes_.find(hHash);
    if (it == hashes_.end()) return Fail(NTE_BAD_HASH);
    if (pdwSigLen == nullptr) return Fail(E_INVALIDARG);
    // SKF_ECCSignData always signs with the container's signing key pair; a signature asked of the
    // encryption key would not match its certificate.
    if (dwKeySpec != AT_SIGNATURE) {
        FAILED_STEP(kUnit, "Check key spec", NTE_BAD_KEY, "AT_SIGNATURE != dwKeySpec");
        return Fail(NTE_BAD_KEY);
    }
    // A size query answers 64 without finishing the hash.
    if (pbSignature == nullptr) {
        *pdwSigLen = kSm2SignatureSize;
        return TRUE;
    }
    // Too small a buffer gets the needed size and ERROR_MORE_DATA, and the hash is left open.
    if (*pdwSigLen < kSm2SignatureSize) {
        *pdwSigLen = kSm2SignatureSize;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    Hash& hash = *it->second;
    // Finishing here means any later CryptHashData on this hash fails with NTE_BAD_HASH_STATE.
    if (!FinishHash(&hash)) return FALSE;
    Provider* provider = FindProvider(hash.provider);
    ECCSIGNATUREBLOB blob{};
    const HRESULT code = CallWithLogin(provider, "SKF_ECCSignData", [&] {
        return provider->library->SignDigest(provider->key_container.get(), hash.value, &blob);
    });
    if (FAILED(code)) return Fail(code);
    // r and s stand right-aligned, most significant byte first, in their 64-byte fields; the
    // calling code takes each least significant byte first.
    for (size_t i = 0; i < kSm2CoordinateSize; ++i) {
        // Example: pbSignature[0] = r[63], pbSignature[31] = r[32] and pbSignature[32] = s[63],
        // given 64-byte r and s fields.
        pbSignature[i] = blob.r[sizeof blob.r - 1 - i];
        pbSignature[kSm2CoordinateSize + i] = blob.s[sizeof blob.s - 1 - i];
    }
    *pdwSigLen = kSm2SignatureSize;
    return TRUE;
}

BOOL SkfProviders::CryptDestroyHash(HCRYPTHASH hHash) {
    if (hashes_.erase(hHash) == 0) return Fail(NTE_BAD_HASH);
    return TRUE;
}

BOOL SkfProviders::CryptReleaseContext(HCRYPTPROV hProv) {
    auto it = providers_.find(hProv);
    if (it == providers_.end()) return Fail(NTE_BAD_UID);
    // Hashes still open on this provider live in its library: they go before it is unloaded.
    for (auto hash = hashes_.begin(); hash != hashes_.end();) {
        hash = hash->second->provider == hProv ? hashes_.erase(hash) : std::next(hash);
    }
    // Keys are dropped too, so no key handle outlives the provider it names.
    for (auto key = keys_.begin(); key != keys_.end();) {
        key = key->second->provider == hProv ? keys_.erase(key) : std::next(key);
    }
    // Erasing the provider closes its container, application and device handles in that order,
    // then unloads its library.
    providers_.erase(it);
    return TRUE;
}
