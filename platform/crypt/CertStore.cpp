// Certificate stores, the answers of a platform without keys, the platform in use and the free
// functions that forward to it.
#include <cstring>
#include <new>

#include "base/LastError.h"
#include "base/WideString.h"
#include "platform/crypt/CertInternal.h"
#include "platform/crypt/SystemCertPlatform.h"

namespace cert_internal {
// A handle counts as a store only when it is non-null and its marker equals CertStore::kMagic;
// every store operation in this file checks this before touching the object.
bool IsStore(HCERTSTORE store) { return store != nullptr && store->magic == CertStore::kMagic; }
}  // namespace cert_internal

using cert_internal::IsStore;

// Handles that fail IsStore, null included, are ignored, so the result of a failed open can be
// passed straight in.
void SetStoreReadOnly(HCERTSTORE hCertStore, bool read_only) {
    if (IsStore(hCertStore)) hCertStore->read_only = read_only;
}

// The encoding type and provider handle are ignored. A memory store takes no parameter. The system
// provider needs pvPara as a UTF-16 store name and hands it, with the flags, to OpenSystemStore.
HCERTSTORE CertPlatform::CertOpenStore(CERT_STORE_PROV lpszStoreProvider, DWORD, HCRYPTPROV,
                                       DWORD dwFlags, const void* pvPara) {
    if (lpszStoreProvider == CERT_STORE_PROV_MEMORY) {
        // The nothrow form turns an allocation failure into a null return with
        // ERROR_NOT_ENOUGH_MEMORY instead of an exception.
        auto* store = new (std::nothrow) CertStore();
        if (store == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return store;
    }
    if (lpszStoreProvider == CERT_STORE_PROV_SYSTEM_W) {
        if (pvPara == nullptr) {
            SetLastErrorCode(E_INVALIDARG);
            return nullptr;
        }
        return OpenSystemStore(static_cast<const char16_t*>(pvPara), dwFlags);
    }
    // Every provider other than the two above is reported as not found.
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

// Only the name "MY", matched without regard to case, is known; other names fail with
// ERROR_FILE_NOT_FOUND. It opens as an empty memory store marked read-only, so adding to it fails
// with the access-denied code until read-only is lifted.
HCERTSTORE CertPlatform::OpenSystemStore(const char16_t* pwszStoreName, DWORD) {
    if (WcsICmp(pwszStoreName, u"MY") != 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    // When the memory store could not be made, store is null and this call does nothing; the null
    // comes back with the error the allocation set.
    SetStoreReadOnly(store, true);
    return store;
}

// Closing null succeeds with no effect; any other handle that is not a store fails with
// ERROR_INVALID_HANDLE. Every context in the list was made by CertDuplicateCertificateContext when
// it was added, and each is freed here once.
BOOL CertPlatform::CertCloseStore(HCERTSTORE hCertStore, DWORD) {
    if (hCertStore == nullptr) return TRUE;
    if (!IsStore(hCertStore)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    for (PCCERT_CONTEXT context : hCertStore->certificates) CertFreeCertificateContext(context);
    // The marker is cleared before the delete so the memory no longer carries the value IsStore
    // looks for.
    hCertStore->magic = 0;
    delete hCertStore;
    return TRUE;
}

// Contexts come back in list order, each as a fresh duplicate for the caller to free or to pass
// back as pPrevCertContext. The previous context is freed on every path, the invalid-handle one
// included.
PCCERT_CONTEXT CertPlatform::CertEnumCertificatesInStore(HCERTSTORE hCertStore,
                                                         PCCERT_CONTEXT pPrevCertContext) {
    if (!IsStore(hCertStore)) {
        CertFreeCertificateContext(pPrevCertContext);
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const auto& list = hCertStore->certificates;
    size_t next = 0;
    // The match is by pointer identity with the held entries; a context equal to none of them
    // leaves next at list.size(), which ends the walk. With three entries and list[2] passed, next
    // becomes 3 and the call reports CRYPT_E_NOT_FOUND.
    if (pPrevCertContext != nullptr) {
        next = list.size();
        for (size_t i = 0; i < list.size(); ++i) {
            if (list[i] == pPrevCertContext) {
                next = i + 1;
                break;
            }
        }
        CertFreeCertificateContext(pPrevCertContext);
    }
    // An empty store reports CRYPT_E_NOT_FOUND on the first call, with no previous context.
    if (next >= list.size()) {
        SetLastErrorCode(CRYPT_E_NOT_FOUND);
        return nullptr;
    }
    return CertDuplicateCertificateContext(list[next]);
}

// ppStoreContext is cleared first so every failure leaves it null. On success it receives a
// separate duplicate of the context the store now holds, and the caller frees it.
BOOL CertPlatform::CertAddCertificateContextToStore(HCERTSTORE hCertStore,
                                                    PCCERT_CONTEXT pCertContext,
                                                    DWORD dwAddDisposition,
                                                    PCCERT_CONTEXT* ppStoreContext) {
    if (ppStoreContext != nullptr) *ppStoreContext = nullptr;
    // Validity is checked before read-only, so an invalid handle or context reports E_INVALIDARG
    // rather than access denied.
    if (!IsStore(hCertStore) || cert_internal::ContextObject(pCertContext) == nullptr) {
        SetLastErrorCode(E_INVALIDARG);
        return FALSE;
    }
    if (hCertStore->read_only) {
        SetLastErrorCode(result_detail::Code(0x80070005u));  // E_ACCESSDENIED
        return FALSE;
    }
    auto& list = hCertStore->certificates;
    PCCERT_CONTEXT* existing = nullptr;
    // Duplicates are found by identical encoded bytes, comparing lengths first so memcmp never
    // reads past either buffer; only the first match is kept. existing points into the vector so
    // the replace case can overwrite that entry in place.
    for (PCCERT_CONTEXT& held : list) {
        if (held->cbCertEncoded == pCertContext->cbCertEncoded &&
            std::memcmp(held->pbCertEncoded, pCertContext->pbCertEncoded, held->cbCertEncoded) ==
                0) {
            existing = &held;
            break;
        }
    }
    PCCERT_CONTEXT stored = nullptr;
    // Any disposition other than the four below fails with E_INVALIDARG, and nothing is stored.
    switch (dwAddDisposition) {
        case CERT_STORE_ADD_NEW:
            if (existing != nullptr) {
                SetLastErrorCode(result_detail::Code(0x80092005u));  // CRYPT_E_EXISTS
                return FALSE;
            }
            // ADD_NEW with no duplicate behaves exactly as ADD_ALWAYS; ALWAYS itself never looks
            // at existing, so it may leave two entries with the same bytes.
            [[fallthrough]];
        case CERT_STORE_ADD_ALWAYS:
            stored = CertDuplicateCertificateContext(pCertContext);
            // A failed duplicate returns FALSE with whatever error that call set, and the list is
            // unchanged.
            if (stored == nullptr) return FALSE;
            list.push_back(stored);
            break;
        case CERT_STORE_ADD_USE_EXISTING:
            if (existing != nullptr) {
                // The held context is kept and the one passed in is not stored; the caller still
                // gets a duplicate of the held one through ppStoreContext.
                stored = *existing;
            } else {
                stored = CertDuplicateCertificateContext(pCertContext);
                if (stored == nullptr) return FALSE;
                list.push_back(stored);
            }
            break;
        case CERT_STORE_ADD_REPLACE_EXISTING:
            // The new duplicate is made before the old entry is touched, so a failure leaves the
            // store as it was. A replaced entry keeps its position, and thus its place in
            // enumeration order.
            stored = CertDuplicateCertificateContext(pCertContext);
            if (stored == nullptr) return FALSE;
            if (existing != nullptr) {
                CertFreeCertificateContext(*existing);
                *existing = stored;
            } else {
                list.push_back(stored);
            }
            break;
        default:
            SetLastErrorCode(E_INVALIDARG);
            return FALSE;
    }
    if (ppStoreContext != nullptr) *ppStoreContext = CertDuplicateCertificateContext(stored);
    return TRUE;
}

// ---- A machine without keys or providers -----------------------------------------------------

BOOL CertPlatform::CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT, DWORD, void*,
                                                     HCRYPTPROV* phCryptProv, DWORD*, BOOL*) {
    // The out-handle is zeroed even though this call fails on every path, so callers never read a
    // stale value.
    if (phCryptProv != nullptr) *phCryptProv = 0;
    SetLastErrorCode(CRYPT_E_NO_KEY_PROPERTY);
    return FALSE;
}

// No provider exists here, so even index 0 reports the end of the list.
BOOL CertPlatform::CryptEnumProvidersW(DWORD, DWORD*, DWORD, DWORD*, LPWSTR, DWORD*) {
    SetLastError(ERROR_NO_MORE_ITEMS);
    return FALSE;
}

BOOL CertPlatform::CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR, LPCWSTR, DWORD, DWORD) {
    // As above, the handle is cleared before the refusal.
    if (phProv != nullptr) *phProv = 0;
    SetLastErrorCode(NTE_KEYSET_NOT_DEF);
    return FALSE;
}

namespace {
// Nothing in this base platform hands out provider, key or hash handles. Every such handle is
// therefore unknown, and each call below fails with NTE_BAD_UID.
BOOL UnknownHandle() {
    SetLastErrorCode(NTE_BAD_UID);
    return FALSE;
}
}  // namespace

BOOL CertPlatform::CryptGetProvParam(HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD) {
    return UnknownHandle();
}
BOOL CertPlatform::CryptGetUserKey(HCRYPTPROV, DWORD, HCRYPTKEY*) { return UnknownHandle(); }
BOOL CertPlatform::CryptGetKeyParam(HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD) {
    return UnknownHandle();
}
BOOL CertPlatform::CryptDestroyKey(HCRYPTKEY) { return UnknownHandle(); }
// Only the out-handle is cleared; the call still fails like the others.
BOOL CertPlatform::CryptCreateHash(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH* phHash) {
    if (phHash != nullptr) *phHash = 0;
    return UnknownHandle();
}
BOOL CertPlatform::CryptHashData(HCRYPTHASH, const BYTE*, DWORD, DWORD) { return UnknownHandle(); }
BOOL CertPlatform::CryptGetHashParam(HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD) {
    return UnknownHandle();
}
BOOL CertPlatform::CryptSignHashW(HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*) {
    return UnknownHandle();
}
BOOL CertPlatform::CryptDestroyHash(HCRYPTHASH) { return UnknownHandle(); }
BOOL CertPlatform::CryptReleaseContext(HCRYPTPROV, DWORD) { return UnknownHandle(); }

// ---- The platform in use ---------------------------------------------------------------------

namespace {
// Null means no platform was installed, and ProductionCertPlatform() serves.
CertPlatform* g_installed_platform = nullptr;
}  // namespace

// The platform is chosen at each call, so installing one redirects every later forwarded call,
// including calls on stores opened before the switch.
CertPlatform& CurrentCertPlatform() {
    return g_installed_platform != nullptr ? *g_installed_platform : ProductionCertPlatform();
}

// Returns the platform it replaces so a caller can put it back; passing null returns to the
// production platform. The installed object is not owned here and must outlive its installation.
CertPlatform* SetCertPlatform(CertPlatform* platform) {
    CertPlatform* previous = g_installed_platform;
    g_installed_platform = platform;
    return previous;
}

// Only the production platform is released, whichever platform is installed.
void ReleaseCertPlatformResources() { ProductionCertPlatform().ReleaseResources(); }

// ---- Free functions --------------------------------------------------------------------------

HCERTSTORE CertOpenStore(CERT_STORE_PROV lpszStoreProvider, DWORD dwEncodingType,
                         HCRYPTPROV hCryptProv, DWORD dwFlags, const void* pvPara) {
    // Each free function looks up the current platform afresh and passes its arguments through
    // unchanged; the result and the last error come from that platform.
    return CurrentCertPlatform().CertOpenStore(lpszStoreProvider, dwEncodingType, hCryptProv,
                                               dwFlags, pvPara);
}
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags) {
    return CurrentCertPlatform().CertCloseStore(hCertStore, dwFlags);
}
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pPrevCertContext) {
    return CurrentCertPlatform().CertEnumCertificatesInStore(hCertStore, pPrevCertContext);
}
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT pCertContext) {
    return CurrentCertPlatform().CertDuplicateCertificateContext(pCertContext);
}
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
    return CurrentCertPlatform().CertFreeCertificateContext(pCertContext);
}
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext,
                                      DWORD dwAddDisposition, PCCERT_CONTEXT* ppStoreContext) {
    return CurrentCertPlatform().CertAddCertificateContextToStore(hCertStore, pCertContext,
                                                                  dwAddDisposition, ppStoreContext);
}
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded) {
    return CurrentCertPlatform().CertCreateCertificateContext(dwCertEncodingType, pbCertEncoded,
                                                              cbCertEncoded);
}
DWORD CertNameToStrW(DWORD dwCertEncodingType, const CERT_NAME_BLOB* pName, DWORD dwStrType,
                     LPWSTR psz, DWORD csz) {
    return CurrentCertPlatform().CertNameToStrW(dwCertEncodingType, pName, dwStrType, psz, csz);
}
DWORD CertGetNameStringW(PCCERT_CONTEXT pCertContext, DWORD dwType, DWORD dwFlags,
                         const void* pvTypePara, LPWSTR pszNameString, DWORD cchNameString) {
    return CurrentCertPlatform().CertGetNameStringW(pCertContext, dwType, dwFlags, pvTypePara,
                                                    pszNameString, cchNameString);
}
PCERT_EXTENSION CertFindExtension(LPCSTR pszObjId, DWORD cExtensions,
                                  CERT_EXTENSION* rgExtensions) {
    return CurrentCertPlatform().CertFindExtension(pszObjId, cExtensions, rgExtensions);
}
BOOL CryptDecodeObjectEx(DWORD dwCertEncodingType, CRYPT_STRUCT_TYPE lpszStructType,
                         const BYTE* pbEncoded, DWORD cbEncoded, DWORD dwFlags,
                         const void* pDecodePara, void* pvStructInfo, DWORD* pcbStructInfo) {
    return CurrentCertPlatform().CryptDecodeObjectEx(dwCertEncodingType, lpszStructType, pbEncoded,
                                                     cbEncoded, dwFlags, pDecodePara, pvStructInfo,
                                                     pcbStructInfo);
}
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, void* pvData,
                                       DWORD* pcbData) {
    return CurrentCertPlatform().CertGetCertificateContextProperty(pCertContext, dwPropId, pvData,
                                                                   pcbData);
}
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT pCertContext, DWORD dwPropId, DWORD dwFlags,
                                       const void* pvData) {
    return CurrentCertPlatform().CertSetCertificateContextProperty(pCertContext, dwPropId, dwFlags,
                                                                   pvData);
}
LONG CertVerifyTimeValidity(const FILETIME* pTimeToVerify, const CERT_INFO* pCertInfo) {
    return CurrentCertPlatform().CertVerifyTimeValidity(pTimeToVerify, pCertInfo);
}
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT pCert, DWORD dwFlags, void* pvParameters,
                                       HCRYPTPROV* phCryptProv, DWORD* pdwKeySpec,
                                       BOOL* pfCallerFreeProv) {
    return CurrentCertPlatform().CryptAcquireCertificatePrivateKey(
        pCert, dwFlags, pvParameters, phCryptProv, pdwKeySpec, pfCallerFreeProv);
}
BOOL CryptEnumProvidersW(DWORD dwIndex, DWORD* pdwReserved, DWORD dwFlags, DWORD* pdwProvType,
                         LPWSTR szProvName, DWORD* pcbProvName) {
    return CurrentCertPlatform().CryptEnumProvidersW(dwIndex, pdwReserved, dwFlags, pdwProvType,
                                                     szProvName, pcbProvName);
}
BOOL CryptAcquireContextW(HCRYPTPROV* phProv, LPCWSTR szContainer, LPCWSTR szProvider,
                          DWORD dwProvType, DWORD dwFlags) {
    return CurrentCertPlatform().CryptAcquireContextW(phProv, szContainer, szProvider, dwProvType,
                                                      dwFlags);
}
BOOL CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags) {
    // A provider, key or hash handle is looked up by whichever platform is current when it is
    // used, not necessarily the one that issued it.
    return CurrentCertPlatform().CryptGetProvParam(hProv, dwParam, pbData, pdwDataLen, dwFlags);
}
BOOL CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
    return CurrentCertPlatform().CryptGetUserKey(hProv, dwKeySpec, phUserKey);
}
BOOL CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                      DWORD dwFlags) {
    return CurrentCertPlatform().CryptGetKeyParam(hKey, dwParam, pbData, pdwDataLen, dwFlags);
}
BOOL CryptDestroyKey(HCRYPTKEY hKey) { return CurrentCertPlatform().CryptDestroyKey(hKey); }
BOOL CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                     HCRYPTHASH* phHash) {
    return CurrentCertPlatform().CryptCreateHash(hProv, Algid, hKey, dwFlags, phHash);
}
BOOL CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen, DWORD dwFlags) {
    return CurrentCertPlatform().CryptHashData(hHash, pbData, dwDataLen, dwFlags);
}
BOOL CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                       DWORD dwFlags) {
    return CurrentCertPlatform().CryptGetHashParam(hHash, dwParam, pbData, pdwDataLen, dwFlags);
}
BOOL CryptSignHashW(HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags,
                    BYTE* pbSignature, DWORD* pdwSigLen) {
    return CurrentCertPlatform().CryptSignHashW(hHash, dwKeySpec, szDescription, dwFlags,
                                                pbSignature, pdwSigLen);
}
BOOL CryptDestroyHash(HCRYPTHASH hHash) { return CurrentCertPlatform().CryptDestroyHash(hHash); }
BOOL CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
    return CurrentCertPlatform().CryptReleaseContext(hProv, dwFlags);
}
BOOL CryptEncodeObject(DWORD dwCertEncodingType, CRYPT_STRUCT_TYPE lpszStructType,
                       const void* pvStructInfo, BYTE* pbEncoded, DWORD* pcbEncoded) {
    return CurrentCertPlatform().CryptEncodeObject(dwCertEncodingType, lpszStructType, pvStructInfo,
                                                   pbEncoded, pcbEncoded);
}
