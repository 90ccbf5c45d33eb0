/*
 * Handles the agent's lifetime and two host functions: storing the SM2 provider list and
 * describing the last result. Operations store their result in m_hLastResult. GetLastErrorDesc
 * reads that field without changing it, so it describes whichever such call ran last. The provider
 * list is a heap copy owned by the agent. SetSM2CSPList replaces it, SelectCertificate reads it,
 * and the destructor frees it after dropping the chosen certificate and before the certificate
 * platform is released.
 */
#include "agent/CryptoAgent.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/Conversions.h"
#include "common/Trace.h"
#include "common/Utf.h"
#include "platform/crypt/CertServices.h"
#include "platform/runtime/Resources.h"

static constexpr char kUnit[] = "CryptoAgent";

CCryptoAgent::CCryptoAgent() = default;

void CCryptoAgent::PrepareOpenSsl() {
    // Runs once per agent: later calls return at once, so callers may invoke it before each use of
    // OpenSSL.
    if (m_bOpenSslPrepared) return;
    // Digest tables and error strings for the verification code (OpenSSL).
    OpenSSL_add_all_digests();
    ERR_load_crypto_strings();
    // Empties the thread's OpenSSL error queue after loading, so the first verification starts
    // with no stale errors.
    ERR_clear_error();
    m_bOpenSslPrepared = true;
}

CCryptoAgent::~CCryptoAgent() {
    std::free(m_lpwszSM2CSPList);
    m_lpwszSM2CSPList = nullptr;
    // Certificate contexts are let go here, before the platform release below.
    ReleaseChosenCertificate();
    // Shuts NSS down once nothing holds its objects any more.
    ReleaseCertPlatformResources();
}

HRESULT CCryptoAgent::SetSM2CSPList(const char16_t* bstrSM2CSPList, VARIANT_BOOL* pbResult) {
    TRACE_SCOPE();
    HRESULT hResult = S_OK;
    size_t nLength = 0;
    std::vector<std::u16string> vtrNames;

    // The result flag starts false and turns true only after the copy has succeeded.
    if (pbResult != nullptr) *pbResult = VARIANT_FALSE;
    // An oversized list is refused before anything else and leaves the stored list as it was.
    if (NULL != bstrSM2CSPList) {
        // nLength counts UTF-16 units without the terminator and is reused for the copy below.
        nLength = WcsLen(bstrSM2CSPList);
        if (nLength > kMaxSM2CSPListChars) {
            hResult = E_INVALIDARG;
            TRACE_INFO("CCryptoAgent::SetSM2CSPList: %zu characters", nLength);
            FAILED_STEP_W(kUnit, "Check Parameter(bstrSM2CSPList)", hResult,
                          "wcslen(bstrSM2CSPList) > kMaxSM2CSPListChars");
            goto Exit;
        }
        // The split only counts names: the stored copy is the original text, not vtrNames.
        SplitStrings(bstrSM2CSPList, vtrNames);
        if (vtrNames.size() > kMaxSM2CSPNames) {
            hResult = E_INVALIDARG;
            FAILED_STEP_W(kUnit, "Check Parameter(bstrSM2CSPList)", hResult,
                          "vtrNames.size() > kMaxSM2CSPNames");
            goto Exit;
        }
    }
    // The stored list goes before the parameter is looked at: an invalid call clears it too.
    std::free(m_lpwszSM2CSPList);
    m_lpwszSM2CSPList = nullptr;
    TRACE_INFO("CCryptoAgent::SetSM2CSPList: %s", trace::Text(bstrSM2CSPList).c_str());

    // For a NULL list nLength is still 0. This exit leaves m_lpwszSM2CSPList null, and
    // SelectCertificate then skips the providers' containers.
    if (NULL == bstrSM2CSPList || 0 == WcsLen(bstrSM2CSPList)) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "Check Parameter(bstrSM2CSPList)", hResult,
                      "NULL == bstrSM2CSPList || 0 == wcslen(bstrSM2CSPList)");
        goto Exit;
    }
    OK_STEP_W(kUnit, "Check Parameter(bstrSM2CSPList)");

    // nLength + 1 units leave room for the terminator copied below; for example, a list of 10
    // units takes 11 units, which is 22 bytes.
    m_lpwszSM2CSPList = static_cast<char16_t*>(std::calloc(nLength + 1, sizeof(char16_t)));
    if (!m_lpwszSM2CSPList) {
        hResult = E_OUTOFMEMORY;
        FAILED_STEP_W(kUnit, "New buffer", hResult, "!m_lpwszSM2CSPList");
        goto Exit;
    }
    OK_STEP_W(kUnit, "New buffer");
    std::memcpy(m_lpwszSM2CSPList, bstrSM2CSPList, (nLength + 1) * sizeof(char16_t));
    if (pbResult != nullptr) *pbResult = VARIANT_TRUE;

Exit:
    // Every exit, the parameter checks included, passes here, so GetLastErrorDesc sees this call's
    // result.
    m_hLastResult = hResult;
    return hResult;
}

HRESULT CCryptoAgent::GetLastErrorDesc(BSTR* pbstrDesc) {
    TRACE_SCOPE();
    constexpr int kDescriptionChars = 512;
    char16_t wszDescription[kDescriptionChars] = {};
    const HRESULT c = m_hLastResult;
    const uint32_t code = static_cast<uint32_t>(c);
    int nTextLength = 0;
    char szNumber[32] = {};
    int nNumberLength = 0;

    // The out pointer is cleared first. The method itself always returns S_OK, whatever the stored
    // result.
    if (pbstrDesc != nullptr) *pbstrDesc = nullptr;

    // Bit 29 is the HRESULT customer bit. Codes that set it take their text from the string
    // resources, keyed by the low 16 bits; for example, a code whose low word is 0x0123 loads
    // string 291.
    if (code & 0x20000000u) {
        TRACE_INFO("CCryptoAgent::GetLastErrorDesc: 0x%08x, id %u", code, code & 0xFFFFu);
        nTextLength =
            LoadStringW(g_hInstance, code & 0xFFFFu, wszDescription, kDescriptionChars - 1);
    } else {
        TRACE_INFO("CCryptoAgent::GetLastErrorDesc: 0x%08x", code);
        // All other codes are given to the system message formatter.
        nTextLength = FormatMessageW(code, wszDescription, kDescriptionChars - 1);
    }
    // A negative count is treated as no text, so the number then starts at index 0.
    if (nTextLength < 0) nTextLength = 0;

    // "\n(0x%08x)" right after the text, limited to the room that is left.
    nNumberLength = std::snprintf(szNumber, sizeof szNumber, "\n(0x%08x)", code);
    // The number has 13 characters and is widened one byte per unit. Copying stops before index
    // 511, so that unit stays zero as the terminator; for example, text of 505 units leaves room
    // for 6 of the 13.
    for (int i = 0; i < nNumberLength && nTextLength + i < kDescriptionChars - 1; ++i)
        wszDescription[nTextLength + i] = static_cast<char16_t>(szNumber[i]);

    TRACE_INFO("CCryptoAgent::GetLastErrorDesc: %s", trace::Text(wszDescription).c_str());
    if (pbstrDesc != nullptr) *pbstrDesc = SysAllocString(wszDescription);
    return S_OK;
}
