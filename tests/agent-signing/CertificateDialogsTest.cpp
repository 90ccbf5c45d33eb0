// The selection dialog entry: when a window is needed, what the dialog is given, and how its
// outcome becomes a result code. The modal dialog itself is replaced by a scripted runner.
#include <gtest/gtest.h>

#include <vector>

#include "base/LastError.h"
#include "platform/crypt/CertServices.h"
#include "platform/window/CertificateDialogs.h"
#include "tests/support/ResultPrinting.h"
#include "tests/support/StandInCertPlatform.h"

namespace {

// What the scripted dialog saw and how it ends.
struct ScriptedDialog {
    // Counts runner invocations, so a test can tell whether the entry point went as far as the
    // modal dialog or settled the request without one.
    int calls = 0;
    int rows = 0;  // certificates in the store it was given
    // A shallow copy of the parameter block the entry point built: text pointers still refer to
    // the caller's strings, so checks on them must run while the request is alive.
    SELECT_CERTIFICATE_DIALOG_PARAM param = {};
    // Returned as the dialog's modal result; the table test uses IDOK, IDCANCEL and -1 to reach
    // each result path.
    int modal_result = IDOK;
    // Written to the runner's error out-parameter, which the entry point turns into an HRESULT
    // when the dialog does not end with IDOK.
    PlatformError code = ERROR_SUCCESS;
    // When false the runner hands back no certificate, as a cancelled or failed dialog would.
    bool choose_first = true;
};
// Global because the runner is a plain function pointer with no context argument; SetUp and each
// table row reset it.
ScriptedDialog g_dialog;

// Enumerates the store it is given, counting rows and keeping a duplicate of the first
// certificate. The enumeration call receives the previous context on each step, so the duplicate
// is what keeps the first one alive after the loop.
int RunScriptedDialog(const SELECT_CERTIFICATE_DIALOG_PARAM* param, PCCERT_CONTEXT* chosen,
                      PlatformError* code) {
    ++g_dialog.calls;
    g_dialog.param = *param;
    g_dialog.rows = 0;
    PCCERT_CONTEXT first = nullptr;
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(param->hCertStore, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(param->hCertStore, c)) {
        if (g_dialog.rows++ == 0) first = CertDuplicateCertificateContext(c);
    }
    // On a choice, ownership of the duplicate passes to the caller through chosen; otherwise it is
    // released here so no reference is left behind. An empty store leaves chosen null even when
    // choosing.
    if (g_dialog.choose_first)
        *chosen = first;
    else
        CertFreeCertificateContext(first);
    *code = g_dialog.code;
    return g_dialog.modal_result;
}

// Fails the n-th addition to a store and counts opened and closed stores.
class CountingPlatform : public StandInCertPlatform {
  public:
    // Compared after the pre-increment below, so adds is already 1 at the first addition and 0 can
    // never match.
    int fail_add_at = 0;  // 1-based; 0 = never
    int adds = 0;
    int opened = 0;
    int closed = 0;
    // Only successful opens are counted, so a failed open cannot unbalance the opened/closed check
    // in TearDown.
    HCERTSTORE CertOpenStore(CERT_STORE_PROV provider, DWORD encoding, HCRYPTPROV prov, DWORD flags,
                             const void* para) override {
        HCERTSTORE store =
            StandInCertPlatform::CertOpenStore(provider, encoding, prov, flags, para);
        if (store != nullptr) ++opened;
        return store;
    }
    BOOL CertCloseStore(HCERTSTORE store, DWORD flags) override {
        ++closed;
        return StandInCertPlatform::CertCloseStore(store, flags);
    }
    BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT cert, DWORD disposition,
                                          PCCERT_CONTEXT* out) override {
        // With fail_add_at = 2, the first certificate is added, the second fails with the
        // out-of-memory error set just before, and the third is never tried.
        if (++adds == fail_add_at) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return FALSE;
        }
        return StandInCertPlatform::CertAddCertificateContextToStore(store, cert, disposition, out);
    }
};

class DialogEntryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Fresh dialog state per test; the runner installed before this test is kept and put back
        // in TearDown.
        g_dialog = ScriptedDialog();
        previous_runner_ = SetSelectCertificateDialogRunner(&RunScriptedDialog);
        key_ = MakeRsaKey(1024);
        // Three certificates from one key that differ only in serial, so they stay three distinct
        // rows and are not merged as identical.
        for (long serial : {1, 2, 3}) {
            TestCertificateSpec spec;
            spec.serial = serial;
            const std::vector<uint8_t> der = MakeTestCertificate(key_.get(), spec);
            certs_.push_back(CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                          der.data(),
                                                          static_cast<DWORD>(der.size())));
            ASSERT_NE(certs_.back(), nullptr);
        }
        // Basic layout, variant 0, with the owner flag set; individual tests change only what they
        // probe.
        request_.basic.dwVariant = 0;
        request_.basic.dwUseOwner = 1;
    }
    void TearDown() override {
        SetSelectCertificateDialogRunner(previous_runner_);
        for (PCCERT_CONTEXT c : certs_) CertFreeCertificateContext(c);
        // Every store the entry point opened must be closed, on success and on the failed-addition
        // path alike.
        EXPECT_EQ(platform_.opened, platform_.closed);
    }

    CountingPlatform platform_;
    // Declared after platform_, so it is constructed after it and destroyed before it.
    ScopedCertPlatform scoped_{&platform_};
    SelectCertificateDialogRunner previous_runner_ = nullptr;
    SharedPkey key_;
    std::vector<PCCERT_CONTEXT> certs_;
    CUSTOM_CRYPTUI_SELECTCERTIFICATE_STRUCT request_ = {};
};

// One candidate is returned directly: no dialog and no store. The returned context is a separate
// reference, so freeing it leaves certs_[0] readable.
TEST_F(DialogEntryTest, SingleCandidateIsTakenWithoutWindowAsFreshReference) {
    PCCERT_CONTEXT chosen = nullptr;
    ASSERT_EQ(CustomCryptUIDlgSelectCertificate(&request_, &chosen, {certs_[0]}), S_OK);
    EXPECT_EQ(g_dialog.calls, 0);
    EXPECT_EQ(platform_.opened, 0);
    ASSERT_NE(chosen, nullptr);
    CertFreeCertificateContext(chosen);
    // The caller's own reference is untouched.
    EXPECT_GT(certs_[0]->cbCertEncoded, 0u);
    EXPECT_NE(certs_[0]->pCertInfo, nullptr);
}

TEST_F(DialogEntryTest, OutcomeOfTheDialogBecomesTheResult) {
    const struct {
        const char* name;
        DWORD force;
        int modal_result;
        PlatformError code;
        bool choose;
        HRESULT expected;
    } cases[] = {
        {"chosen", 0, IDOK, ERROR_SUCCESS, true, S_OK},
        {"forced for one", 1, IDOK, ERROR_SUCCESS, true, S_OK},
        {"cancelled", 0, IDCANCEL, PlatformError{0x20001002u}, false,
         static_cast<HRESULT>(0xA0071002u)},
        {"failed step", 0, IDCANCEL, PlatformError{0x8009000Du}, false,
         static_cast<HRESULT>(0x8009000Du)},
        {"not created", 0, -1, ERROR_SUCCESS, false, static_cast<HRESULT>(0x8007057Eu)},
    };
    for (const auto& c : cases) {
        g_dialog = ScriptedDialog();
        g_dialog.modal_result = c.modal_result;
        g_dialog.code = c.code;
        g_dialog.choose_first = c.choose;
        request_.basic.dwForceDialog = c.force;
        // The forced row gets a single candidate, so only the force flag can explain the dialog
        // call; the other rows get all three certificates.
        std::vector<PCCERT_CONTEXT> candidates = c.force ? std::vector{certs_[0]} : certs_;
        PCCERT_CONTEXT chosen = nullptr;
        EXPECT_EQ(CustomCryptUIDlgSelectCertificate(&request_, &chosen, candidates), c.expected)
            << c.name;
        EXPECT_EQ(g_dialog.calls, 1) << c.name;
        // A certificate comes back exactly when the result is S_OK; rows that do not choose must
        // also not leak one.
        EXPECT_EQ(chosen != nullptr, c.expected == S_OK) << c.name;
        CertFreeCertificateContext(chosen);
    }
}

// With no runner installed, several candidates give the same result as the row in which the dialog
// is not created (modal result -1).
TEST_F(DialogEntryTest, WithoutDialogSeveralCandidatesGiveNotCreated) {
    SetSelectCertificateDialogRunner(nullptr);
    PCCERT_CONTEXT chosen = nullptr;
    EXPECT_EQ(CustomCryptUIDlgSelectCertificate(&request_, &chosen, certs_),
              static_cast<HRESULT>(0x8007057Eu));
    EXPECT_EQ(chosen, nullptr);
}

TEST_F(DialogEntryTest, IdenticalCandidatesShowAsOneRow) {
    // A second reference to the same certificate; deduplication has to work on the certificate
    // itself, not on pointer identity.
    PCCERT_CONTEXT same = CertDuplicateCertificateContext(certs_[1]);
    PCCERT_CONTEXT chosen = nullptr;
    // Two references to one certificate give a single row, and the chosen certificate has the same
    // encoded length as the original.
    ASSERT_EQ(CustomCryptUIDlgSelectCertificate(&request_, &chosen, {certs_[1], same}), S_OK);
    EXPECT_EQ(g_dialog.rows, 1);
    ASSERT_NE(chosen, nullptr);
    EXPECT_EQ(chosen->cbCertEncoded, certs_[1]->cbCertEncoded);
    CertFreeCertificateContext(chosen);
    CertFreeCertificateContext(same);
}

TEST_F(DialogEntryTest, RequestOutOfRangeIsRefusedWithoutWindow) {
    // Variant 2 lies outside the two layouts (0 and 1) the other tests use; the request is refused
    // with no dialog call.
    request_.dwVariant = 2;
    PCCERT_CONTEXT chosen = nullptr;
    EXPECT_EQ(CustomCryptUIDlgSelectCertificate(&request_, &chosen, certs_), E_INVALIDARG);
    // The store-based entry reports bad arguments through the thread's last error, not through a
    // result code.
    EXPECT_EQ(CustomCryptUIDlgSelectCertificateFromStore(nullptr, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(g_dialog.calls, 0);
}

TEST_F(DialogEntryTest, FailedAdditionStopsBeforeTheDialogAndClosesTheStore) {
    // The second addition fails, so the error surfaces as the result after one store has been
    // opened and closed, and the dialog is never reached.
    platform_.fail_add_at = 2;
    PCCERT_CONTEXT chosen = nullptr;
    EXPECT_EQ(CustomCryptUIDlgSelectCertificate(&request_, &chosen, certs_),
              static_cast<HRESULT>(0x80070008u));
    EXPECT_EQ(g_dialog.calls, 0);
    EXPECT_EQ(platform_.opened, 1);
    EXPECT_EQ(platform_.closed, 1);
}

// Extended layout, variant 1: each caption and the owner window come through unchanged, and no
// heading is set.
TEST_F(DialogEntryTest, ExtendedLayoutPassesItsTextsAndOwnerAndNoHeading) {
    CUSTOM_CRYPTUI_SELECTCERTIFICATE_STRUCT request = {};
    // Only compared for identity after passing through the entry point.
    auto* owner = reinterpret_cast<HWND>(0x1234);
    request.extended.dwVariant = 1;
    request.extended.szTitle = u"Title";
    request.extended.szOKText = u"Sign";
    request.extended.szCancelText = u"Stop";
    request.extended.dwUseOwner = 1;
    request.extended.hwndOwner = owner;
    PCCERT_CONTEXT chosen = nullptr;
    ASSERT_EQ(CustomCryptUIDlgSelectCertificate(&request, &chosen, {certs_[0]}), S_OK);
    CertFreeCertificateContext(chosen);
    ASSERT_EQ(g_dialog.calls, 1);  // a caption forces the dialog even for one candidate
    EXPECT_EQ(std::u16string(g_dialog.param.szTitle), u"Title");
    EXPECT_EQ(std::u16string(g_dialog.param.szOKText), u"Sign");
    EXPECT_EQ(std::u16string(g_dialog.param.szCancelText), u"Stop");
    EXPECT_EQ(g_dialog.param.szHeading, nullptr);
    EXPECT_EQ(g_dialog.param.hwndOwner, owner);
}

}  // namespace
