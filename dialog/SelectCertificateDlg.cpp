/*
 * Runs a modal certificate picker on GTK. RunWindowSelectCertificateDialog puts the dialog on the
 * stack. DoModal then builds the window from template 101's geometry, fills it in OnInitDialog and
 * runs a ModalLoop until OnOK or OnCancel ends it through EndDialog. m_vtrCertificates holds one
 * reference per certificate, and the rows in m_vtrCertificateItems point at those same contexts.
 * OnOK hands out its own duplicated reference, so OnDestroy can release the list once the loop
 * returns. m_dwErrorCode collects each step's result and is read back after the loop. The static
 * thunks route GTK signals to member handlers through the `this` given at connect time.
 */
#include "dialog/SelectCertificateDlg.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/LastError.h"
#include "certificates/CertificateFilters.h"
#include "certificates/CertificateInfo.h"
#include "common/Conversions.h"
#include "common/ResultCodes.h"
#include "common/Trace.h"
#include "common/Utf.h"
#include "platform/window/OriginDisplay.h"
#include "resources/StringTable.h"

static constexpr char kUnit[] = "SelectCertificateDlg";

namespace {

using certificate_rows::DialogUnitsToPixelsX;
using certificate_rows::DialogUnitsToPixelsY;
using window_system::GObjectPtr;
using window_system::Rect;

// Template 101, in dialog units: the client area and the four controls.
struct TemplateRect {
    int x, y, cx, cy;
};
// Converted to pixels, the client area is 423 by 535 before the origin band and the list resize
// change its height.
constexpr TemplateRect kTemplateClient{0, 0, 282, 329};
constexpr TemplateRect kTemplateOK{170, 308, 50, 14};
constexpr TemplateRect kTemplateCancel{225, 308, 50, 14};
constexpr TemplateRect kTemplateList{13, 37, 255, 264};
constexpr TemplateRect kTemplateRule{7, 27, 268, 1};

// Right and bottom add a separately converted width and height rather than converting x + cx. Each
// size therefore rounds on its own, and equal template sizes always give equal pixel sizes.
Rect ToPixels(const TemplateRect& r) {
    Rect rect;
    rect.left = DialogUnitsToPixelsX(r.x);
    rect.top = DialogUnitsToPixelsY(r.y);
    rect.right = rect.left + DialogUnitsToPixelsX(r.cx);
    rect.bottom = rect.top + DialogUnitsToPixelsY(r.cy);
    return rect;
}

constexpr int kHeadingLeft = 15;
constexpr int kHeadingTop = 12;
constexpr int kHeadingRightMargin = 20;
constexpr COLORREF kHeadingColor = 0x00993300;  // red 0x00, green 0x33, blue 0x99
// The band under the heading that names the requesting site: at least room for two lines of
// text, more when a long name needs it (the name is never cut, so its end, the part that says
// whose site it is, always shows).
constexpr int kOriginBand = 36;
// LoadLine's stack buffer, in UTF-16 units including the terminator.
constexpr int kLineBuffer = 256;         // every formatted line is built in 256 characters
// OnInitDialog compares this with 6 to set m_bVistaOrLater, which picks the heading font in
// OnPaint.
constexpr int kSystemMajorVersion = 10;  // this window system has the modern UI fonts

// The template's push buttons are 14 dialog units high; the theme's roomier padding is trimmed so
// the buttons keep that size.
constexpr char kButtonStyle[] = "button { padding: 0 6px; min-height: 0; min-width: 0; }";

// The buffer starts zeroed, so a failed load still yields an empty string. Callers treat a count
// of 0 in *pnRetCode as failure.
std::u16string LoadLine(HINSTANCE hInstance, uint32_t uID, int* pnRetCode) {
    char16_t szBuffer[kLineBuffer] = {};
    *pnRetCode = LoadStringW(hInstance, uID, szBuffer, kLineBuffer);
    return std::u16string(szBuffer);
}

// Returning TRUE stops any other draw handler from painting over the rule.
gboolean DrawRule(GtkWidget* widget, cairo_t* cr, gpointer) {
    // A static edge: shadow above, highlight below.
    const int w = gtk_widget_get_allocated_width(widget);
    const int h = gtk_widget_get_allocated_height(widget);
    // The grey top row and the white rows below it give the etched two-tone edge.
    cairo_set_source_rgb(cr, 0xA0 / 255.0, 0xA0 / 255.0, 0xA0 / 255.0);
    cairo_rectangle(cr, 0, 0, w, 1);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_rectangle(cr, 0, 1, w, h - 1);
    cairo_fill(cr);
    return TRUE;
}

}  // namespace

CSelectCertificateDlg::CSelectCertificateDlg()
    : m_hInstance(nullptr),
      m_bVistaOrLater(0),
      m_szHeading{},
      m_dwErrorCode(S_OK),
      m_pstCertificate(nullptr),
      m_hWnd(nullptr),
      m_hClient(nullptr),
      m_hOK(nullptr),
      m_hCancel(nullptr),
      m_hList(nullptr),
      m_hRule(nullptr),
      m_hOrigin(nullptr),
      m_nOriginBand(0),
      m_pModalLoop(nullptr),
      m_nCloseSource(0),
      m_nClientWidth(0),
      m_nClientHeight(0),
      m_nLeft(0) {}

// Covers a dialog destroyed without DoModal reaching its end. The idle source carries `this`, so
// it must be removed before the object goes, or CloseCommandThunk would run on a destroyed dialog.
CSelectCertificateDlg::~CSelectCertificateDlg() {
    if (m_nCloseSource != 0) g_source_remove(m_nCloseSource);
    if (m_hWnd != nullptr) window_system::DestroyWindowNow(m_hWnd);
    ReleaseCertificates();  // only left when LoadCertificates ran without a window
}

// Null unless OnOK duplicated a context. The dialog never frees this reference, so whoever takes
// it owns it.
PCCERT_CONTEXT CSelectCertificateDlg::GetSelectedCertificate() {
    TRACE_SCOPE();
    return m_pstCertificate;
}

HRESULT CSelectCertificateDlg::GetErrorCode() {
    TRACE_SCOPE();
    return m_dwErrorCode;
}

// The rows are cleared with the references because each row's pCertificate points into
// m_vtrCertificates and would otherwise dangle.
void CSelectCertificateDlg::ReleaseCertificates() {
    for (PCCERT_CONTEXT pCertificate : m_vtrCertificates) CertFreeCertificateContext(pCertificate);
    m_vtrCertificates.clear();
    m_vtrCertificateItems.clear();
}

// The owner window is not used. The result is -1 when the window system cannot start; otherwise it
// is what loop.Run returns, which OnOK and OnCancel set to IDOK or IDCANCEL through EndDialog.
intptr_t CSelectCertificateDlg::DoModal(HWND, const SELECT_CERTIFICATE_DIALOG_PARAM* lParam) {
    TRACE_SCOPE();
    if (!window_system::StartWindowSystem()) return -1;
    window_system::ModalLoop loop;
    // This is set before anything can call EndDialog and cleared after Run, so a late EndDialog
    // does nothing.
    m_pModalLoop = &loop;
    // The browser gone (its pipe hung up) answers as Cancel would.
    loop.SetHangUpAction([this] { OnCancel(); });
    CreateFromTemplate();
    OnInitDialog(lParam);
    const intptr_t nResult = loop.Run();
    m_pModalLoop = nullptr;
    OnDestroy();
    // A pending close source must go before the window, since the loop that would have run it has
    // stopped.
    if (m_nCloseSource != 0) {
        g_source_remove(m_nCloseSource);
        m_nCloseSource = 0;
    }
    window_system::DestroyWindowNow(m_hWnd);
    m_hWnd = nullptr;
    TRACE_INFO("CSelectCertificateDlg::DoModal: result %ld", static_cast<long>(nResult));
    return nResult;
}

void CSelectCertificateDlg::CreateFromTemplate() {
    // The language picks both the template texts and the origin line, so they always match.
    const uint16_t wLanguage = GetUserDefaultUILanguage();
    const DialogTemplateTexts& texts = SelectCertificateDialogTexts(wLanguage);
    const Rect client = ToPixels(kTemplateClient);
    m_nClientWidth = client.Width();
    m_nClientHeight = client.Height();
    // A request from a web page names its site above everything the person decides on; the rule,
    // the list and the buttons move down to make room.
    const std::string strAsking = origin_display::CertificateRequestLine(wLanguage);
    // An empty line means no web page is asking; the band then stays 0, and every later offset by
    // m_nOriginBand adds nothing.
    if (!strAsking.empty()) {
        const int nWidth = m_nClientWidth - kHeadingLeft - kHeadingRightMargin;
        m_hOrigin = gtk_label_new(strAsking.c_str());
        gtk_widget_set_name(m_hOrigin, "request-origin");
        gtk_label_set_xalign(GTK_LABEL(m_hOrigin), 0);
        gtk_label_set_line_wrap(GTK_LABEL(m_hOrigin), TRUE);
        gtk_label_set_line_wrap_mode(GTK_LABEL(m_hOrigin), PANGO_WRAP_WORD_CHAR);
        gtk_label_set_max_width_chars(GTK_LABEL(m_hOrigin), 1);  // the width below decides
        // The label is measured at its final wrapped width, and the band then gets the natural
        // height plus 8 pixels, never less than kOriginBand.
        gtk_widget_set_size_request(m_hOrigin, nWidth, -1);
        int nMinimum = 0;
        int nNatural = 0;
        gtk_widget_get_preferred_height_for_width(m_hOrigin, nWidth, &nMinimum, &nNatural);
        m_nOriginBand = std::max(kOriginBand, nNatural + 8);
    }
    // This height also feeds CenterWindow, and AdjustWindowSize later corrects it for the list.
    m_nClientHeight += m_nOriginBand;

    m_hWnd = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(m_hWnd);
    gtk_window_set_title(window, Utf16ToUtf8String(texts.caption).c_str());
    gtk_window_set_modal(window, TRUE);
    gtk_window_set_resizable(window, FALSE);
    gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_default_size(window, m_nClientWidth, m_nClientHeight);

    m_hClient = gtk_fixed_new();
    gtk_widget_set_size_request(m_hClient, m_nClientWidth, m_nClientHeight);
    gtk_container_add(GTK_CONTAINER(m_hWnd), m_hClient);

    GObjectPtr<GtkCssProvider> style(gtk_css_provider_new());
    gtk_css_provider_load_from_data(style.get(), kButtonStyle, -1, nullptr);

    // Each control is shifted down by the band, so a template y of 0 lands just below the origin
    // text.
    auto place = [this](GtkWidget* control, const Rect& rect) {
        gtk_widget_set_size_request(control, rect.Width(), rect.Height());
        gtk_fixed_put(GTK_FIXED(m_hClient), control, rect.left, rect.top + m_nOriginBand);
    };
    m_hOK = gtk_button_new_with_label(Utf16ToUtf8String(texts.ok).c_str());
    m_hCancel = gtk_button_new_with_label(Utf16ToUtf8String(texts.cancel).c_str());
    for (GtkWidget* button : {m_hOK, m_hCancel}) {
        gtk_style_context_add_provider(gtk_widget_get_style_context(button),
                                       GTK_STYLE_PROVIDER(style.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    // Together with gtk_window_set_default below, this makes Enter in the window press OK.
    gtk_widget_set_can_default(m_hOK, TRUE);

    m_hList = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(m_hList), GTK_POLICY_NEVER,
                                   GTK_POLICY_AUTOMATIC);
    // Overlay scrollbars are off, so the scrollbar takes real width inside the list's fixed pixel
    // width.
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(m_hList), FALSE);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(m_hList), GTK_SHADOW_NONE);

    m_hRule = gtk_drawing_area_new();
    g_signal_connect(m_hRule, "draw", G_CALLBACK(DrawRule), nullptr);

    // Children in the template's order, which is also the Tab order (see MoveFocus).
    place(m_hOK, ToPixels(kTemplateOK));
    place(m_hCancel, ToPixels(kTemplateCancel));
    place(m_hList, ToPixels(kTemplateList));
    place(m_hRule, ToPixels(kTemplateRule));
    if (m_hOrigin != nullptr) {
        gtk_widget_set_size_request(m_hOrigin, m_nClientWidth - kHeadingLeft - kHeadingRightMargin,
                                    m_nOriginBand);
        // The label takes the rule's own template top, which is not shifted. It fills the space
        // that the rule, list and buttons vacated by moving down by the band.
        gtk_fixed_put(GTK_FIXED(m_hClient), m_hOrigin, kHeadingLeft, ToPixels(kTemplateRule).top);
    }
    gtk_window_set_default(window, m_hOK);

    // The heading is painted on the client background in OnPaint, not held in a widget.
    g_signal_connect(m_hClient, "draw", G_CALLBACK(PaintThunk), this);
    g_signal_connect(m_hOK, "clicked", G_CALLBACK(OkThunk), this);
    g_signal_connect(m_hCancel, "clicked", G_CALLBACK(CancelThunk), this);
    g_signal_connect(m_hWnd, "delete-event", G_CALLBACK(CloseThunk), this);
    g_signal_connect(m_hWnd, "key-press-event", G_CALLBACK(KeyThunk), this);
    // The window is realized before OnInitDialog so that CenterWindow can query its monitor.
    gtk_widget_realize(m_hWnd);
}

BOOL CSelectCertificateDlg::OnInitDialog(const SELECT_CERTIFICATE_DIALOG_PARAM* lParam) {
    TRACE_SCOPE();
    HRESULT hResult = S_OK;
    int nRetCode = 0;
    std::vector<CertificateListItem> vtrItems;

    // Centering uses the template height plus the band. AdjustWindowSize later recomputes the top,
    // and only m_nLeft is kept from here.
    CenterWindow();
    // The module holds no icon 102, so the window keeps no icon of its own.
    if (m_CertificateList.GetHwnd() == nullptr) m_CertificateList.SubclassWindow(m_hList);

    if (NULL == lParam) {
        hResult = E_INVALIDARG;
        FAILED_STEP_W(kUnit, "Check lParam passed to InitalDialog", hResult, "lParam == NULL");
        goto Exit;
    }
    // Without an instance, m_hInstance stays null for the string loads below.
    if (NULL != lParam->hInstance) m_hInstance = lParam->hInstance;
    if (NULL != lParam->szTitle)
        gtk_window_set_title(GTK_WINDOW(m_hWnd), Utf16ToUtf8String(lParam->szTitle).c_str());
    if (NULL != lParam->szHeading) {
        // A longer heading is cut to the buffer.
        const size_t nLength =
            std::min(std::u16string_view(lParam->szHeading).size(), certificate_rows::kHeadingMax);
        // This relies on m_szHeading holding at least kHeadingMax + 1 units, for the terminator
        // written next.
        std::memcpy(m_szHeading, lParam->szHeading, nLength * sizeof(char16_t));
        m_szHeading[nLength] = 0;
    }
    if (NULL != lParam->szOKText)
        gtk_button_set_label(GTK_BUTTON(m_hOK), Utf16ToUtf8String(lParam->szOKText).c_str());
    if (NULL != lParam->szCancelText) {
        gtk_button_set_label(GTK_BUTTON(m_hCancel),
                             Utf16ToUtf8String(lParam->szCancelText).c_str());
    }

    // An absent or empty heading falls back to the string table, and failing to load it fails the
    // whole setup.
    if (0 == m_szHeading[0]) {
        nRetCode = LoadStringW(m_hInstance, IDS_SELECT_CERTIFICATE_HEADING, m_szHeading,
                               static_cast<int>(std::size(m_szHeading)));
        if (0 == nRetCode) {
            hResult = LastErrorAsResult();
            FAILED_STEP_W(kUnit, "LoadString", hResult, "nRetCode == 0");
            goto Exit;
        }
    }
    OK_STEP_W(kUnit, "LoadString");

    // With the constant set to 10, this is always 1.
    m_bVistaOrLater = kSystemMajorVersion >= 6 ? 1 : 0;

    hResult = LoadCertificates(lParam->hCertStore);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "LoadCertificates", hResult, "FAILED(hResult)");
        goto Exit;
    }
    OK_STEP_W(kUnit, "LoadCertificates");

    // The list gets its own copy of the rows, but their certificate pointers still refer to
    // contexts owned by m_vtrCertificates.
    vtrItems = m_vtrCertificateItems;
    hResult = m_CertificateList.Initialize(m_hInstance, m_bVistaOrLater, std::move(vtrItems));
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "CCertificateList::Initialize", hResult, "FAILED(hResult)");
        goto Exit;
    }
    OK_STEP_W(kUnit, "CCertificateList::Initialize");

    // Sizing needs the certificate count, so it must come after LoadCertificates.
    AdjustWindowSize();
    for (size_t i = 0; i < m_vtrCertificates.size(); ++i) m_CertificateList.AddString();
    // Row 0 is selected even when there are no certificates; OnOK's range check then ignores the
    // press.
    m_CertificateList.SetCurSel(0);
    m_CertificateList.BringWindowToTop();
    hResult = S_OK;

Exit:
    m_dwErrorCode = hResult;
    if (SUCCEEDED(m_dwErrorCode)) {
        gtk_widget_show_all(m_hWnd);
        gtk_window_present(GTK_WINDOW(m_hWnd));
        // The first tab stop of the template, the default button: Enter takes the selected row.
        gtk_widget_grab_focus(m_hOK);
    } else {
        // As a dialog answers a close request: through the Cancel command.
        m_nCloseSource = g_idle_add(CloseCommandThunk, this);
    }
    return TRUE;
}

HRESULT CSelectCertificateDlg::LoadCertificates(HCERTSTORE hStore) {
    TRACE_SCOPE();
    HRESULT hResult = S_OK;
    int nRetCode = 0;
    WCHAR* pwszSubject = NULL;
    WCHAR* pwszIssuer = NULL;
    BYTE* pbSerialNumber = NULL;
    DWORD dwSerialNumberLength = 0;
    WCHAR* pwszSerialHex = NULL;
    SYSTEMTIME stFrom = {};
    SYSTEMTIME stTo = {};
    DWORD dwLength = 0;
    std::u16string strFormat;

    // Freeing the previous references first means a second call does not leak them.
    for (PCCERT_CONTEXT pCertificate : m_vtrCertificates) CertFreeCertificateContext(pCertificate);
    m_vtrCertificates.clear();
    hResult = ExtractCertificatesFromStore(hStore, m_vtrCertificates);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "ExtractCertificatesFromStore", hResult, "FAILED(hResult)");
        goto Exit;
    }
    OK_STEP_W(kUnit, "ExtractCertificatesFromStore");

    m_vtrCertificateItems.clear();
    for (PCCERT_CONTEXT pCertificate : m_vtrCertificates) {
        CertificateListItem stItem;

        // Key location; nothing here fails the operation.
        HCRYPTPROV hProvider = 0;
        DWORD dwKeySpec = 0;
        BOOL bCallerFree = FALSE;
        // A certificate without an accessible private key simply stays a software row.
        if (CryptAcquireCertificatePrivateKey(pCertificate, 0, NULL, &hProvider, &dwKeySpec,
                                              &bCallerFree)) {
            DWORD dwImpType = 0;
            DWORD dwImpTypeLength = sizeof(dwImpType);
            if (CryptGetProvParam(hProvider, PP_IMPTYPE, reinterpret_cast<BYTE*>(&dwImpType),
                                  &dwImpTypeLength, 0) &&
                (dwImpType & (CRYPT_IMPL_HARDWARE | CRYPT_IMPL_REMOVABLE)) != 0) {
                stItem.bKeyCertificate = 1;
            }
            CryptReleaseContext(hProvider, 0);
        }

        // dwLength is written by each getter and never read here.
        hResult = GetCertSubject(pCertificate, &pwszSubject, &dwLength, CERT_X500_NAME_STR);
        if (FAILED(hResult)) {
            FAILED_STEP_W(kUnit, "QueryCertContextInfo (Subject)", hResult, "FAILED(hResult)");
            goto Exit;
        }
        // A subject with no "CN=" gives an empty name, which sorts before every other name of its
        // kind.
        stItem.strSubjectCN = certificate_rows::ScanNameAfter(pwszSubject, u"CN=");

        hResult = GetCertIssuer(pCertificate, &pwszIssuer, &dwLength);
        if (FAILED(hResult)) {
            FAILED_STEP_W(kUnit, "QueryCertContextInfo (Issuer)", hResult, "FAILED(hResult)");
            goto Exit;
        }
        strFormat = LoadLine(m_hInstance, IDS_ISSUER_LINE, &nRetCode);
        if (0 == nRetCode) {
            hResult = LastErrorAsResult();
            FAILED_STEP_W(kUnit, "LoadString (Issuer)", hResult, "nRetCode == 0");
            goto Exit;
        }
        {
            const std::u16string strIssuerName = certificate_rows::IssuerDisplayName(pwszIssuer);
            // An issuer of "CN=Root, O=Example" shows "Example". The name's copy lives in this
            // block until FormatLine has copied it into the line.
            stItem.strIssuer =
                certificate_rows::FormatLine(strFormat, {std::u16string_view(strIssuerName)});
        }

        hResult = GetCertSerialNumber(pCertificate, &pbSerialNumber, &dwSerialNumberLength);
        if (FAILED(hResult)) {
            FAILED_STEP_W(kUnit, "QueryCertContextInfo (Serial number", hResult, "FAILED(hResult)");
            goto Exit;
        }
        hResult =
            ConvertBinaryDataToString(&pwszSerialHex, dwSerialNumberLength, pbSerialNumber, 1);
        if (FAILED(hResult)) {
            FAILED_STEP_W(kUnit, "FormatStringFromData (Serial number", hResult, "FAILED(hResult)");
            goto Exit;
        }
        strFormat = LoadLine(m_hInstance, IDS_SERIAL_NUMBER_LINE, &nRetCode);
        if (0 == nRetCode) {
            hResult = LastErrorAsResult();
            FAILED_STEP_W(kUnit, "LoadString (Serial number)", hResult, "nRetCode == 0");
            goto Exit;
        }
        stItem.strSerialNumber =
            certificate_rows::FormatLine(strFormat, {std::u16string_view(pwszSerialHex)});

        hResult = GetCertFromDate(pCertificate, &stFrom, &dwLength);
        if (FAILED(hResult)) {
            FAILED_STEP_W(kUnit, "QueryCertContextInfo (From-date", hResult, "FAILED(hResult)");
            goto Exit;
        }
        hResult = GetCertToDate(pCertificate, &stTo, &dwLength);
        if (FAILED(hResult)) {
            FAILED_STEP_W(kUnit, "QueryCertContextInfo (To-date", hResult, "FAILED(hResult)");
            goto Exit;
        }
        strFormat = LoadLine(m_hInstance, IDS_VALIDITY_LINE, &nRetCode);
        if (0 == nRetCode) {
            hResult = LastErrorAsResult();
            FAILED_STEP_W(kUnit, "LoadString (Valid date)", hResult, "nRetCode == 0");
            goto Exit;
        }
        // String 207 takes six numbers in this order, from-date year, month and day and then
        // to-date year, month and day. A "%02d" there turns a month of 5 into "05".
        stItem.strValidity = certificate_rows::FormatLine(
            strFormat, {int{stFrom.wYear}, int{stFrom.wMonth}, int{stFrom.wDay}, int{stTo.wYear},
                        int{stTo.wMonth}, int{stTo.wDay}});

        stItem.pCertificate = pCertificate;
        m_vtrCertificateItems.push_back(std::move(stItem));

        // Each buffer is freed and nulled per certificate, so the next iteration's getters start
        // from null and the Exit path never frees a buffer twice.
        std::free(pwszSubject);
        pwszSubject = NULL;
        std::free(pwszIssuer);
        pwszIssuer = NULL;
        std::free(pbSerialNumber);
        pbSerialNumber = NULL;
        std::free(pwszSerialHex);
        pwszSerialHex = NULL;
    }

    // Sorting after all rows are built leaves m_vtrCertificates in store order while the rows are
    // in display order; only the rows' own pointers link the two.
    certificate_rows::SortRows(m_vtrCertificateItems);
    hResult = S_OK;

Exit:
    std::free(pwszSubject);
    std::free(pwszIssuer);
    std::free(pbSerialNumber);
    std::free(pwszSerialHex);
    // On failure, every reference and every partial row is dropped, so a failed load leaves both
    // vectors empty.
    if (FAILED(hResult)) ReleaseCertificates();
    return hResult;
}

// A worked example: a work area of 1920 by 1040 at the origin with a 423 by 535 window gives left
// (1920 - 423) / 2 = 748 and top (1040 - 535) / 2 = 252.
void CSelectCertificateDlg::CenterWindow() {
    // No owner window across processes: centred over the work area of the dialog's monitor, then
    // kept inside it.
    const Rect area = window_system::MonitorWorkArea(m_hWnd);
    int left = area.left + (area.Width() - m_nClientWidth) / 2;
    int top = area.top + (area.Height() - m_nClientHeight) / 2;
    if (left + m_nClientWidth > area.right) left = area.right - m_nClientWidth;
    // The left edge is clamped after the right, so a window wider than the area lines up with its
    // left edge.
    if (left < area.left) left = area.left;
    if (top < area.top) top = area.top;
    gtk_window_move(GTK_WINDOW(m_hWnd), left, top);
    m_nLeft = left;
}

void CSelectCertificateDlg::AdjustWindowSize() {
    const int nScreen = window_system::GetSystemMetrics(window_system::SM_CYSCREEN);
    const int nFrame = window_system::GetSystemMetrics(window_system::SM_CYDLGFRAME);
    const int nRows = certificate_rows::VisibleRowCount(nScreen, m_vtrCertificates.size());
    // A worked example: 3 rows with a 3-pixel frame give 240 + 6 = 246 pixels. Against the
    // template's 429, that is a delta of -183, which shrinks the client and raises the buttons by
    // 183.
    const int nListHeight = certificate_rows::kRowHeight * nRows + 2 * nFrame;

    const Rect rcList = ToPixels(kTemplateList);
    const Rect rcOK = ToPixels(kTemplateOK);
    const Rect rcCancel = ToPixels(kTemplateCancel);
    const int nDelta = nListHeight - rcList.Height();
    m_nClientHeight += nDelta;

    // The top is centred on the full screen height rather than the work area, while the left kept
    // from CenterWindow stays.
    const int nTop = (nScreen - m_nClientHeight) / 2;
    gtk_widget_set_size_request(m_hClient, m_nClientWidth, m_nClientHeight);
    gtk_window_set_default_size(GTK_WINDOW(m_hWnd), m_nClientWidth, m_nClientHeight);
    gtk_window_resize(GTK_WINDOW(m_hWnd), m_nClientWidth, m_nClientHeight);
    gtk_window_move(GTK_WINDOW(m_hWnd), m_nLeft, nTop);
    gtk_widget_set_size_request(m_hList, rcList.Width(), nListHeight);
    // Only the buttons follow the list's bottom edge. The rule, the origin label and the list's
    // top do not move.
    gtk_fixed_move(GTK_FIXED(m_hClient), m_hOK, rcOK.left, rcOK.top + m_nOriginBand + nDelta);
    gtk_fixed_move(GTK_FIXED(m_hClient), m_hCancel, rcCancel.left,
                   rcCancel.top + m_nOriginBand + nDelta);
    TRACE_INFO("AdjustWindowSize: screen %d, rows %d, list height %d", nScreen, nRows, nListHeight);
}

void CSelectCertificateDlg::OnPaint(cairo_t* hDC) {
    cairo_set_source_rgb(hDC, 1, 1, 1);
    cairo_paint(hDC);
    const int nClientWidth = gtk_widget_get_allocated_width(m_hClient);
    // The larger size goes with the first font, which is the one used while m_bVistaOrLater is 1.
    if (m_bVistaOrLater == 1) {
        DrawTextWithFont(u"Microsoft YaHei", hDC, m_szHeading, kHeadingLeft, kHeadingTop,
                         nClientWidth - kHeadingRightMargin, 8, 22, kHeadingColor);
    } else {
        DrawTextWithFont(u"Arial", hDC, m_szHeading, kHeadingLeft, kHeadingTop,
                         nClientWidth - kHeadingRightMargin, 8, 16, kHeadingColor);
    }
}

void CSelectCertificateDlg::OnOK() {
    TRACE_SCOPE();
    const int nSelected = m_CertificateList.GetCurSel();
    // Item 0 is selected at start and a single-selection list keeps its selection; without one
    // there is nothing to choose, so the press is ignored.
    if (nSelected < 0 || nSelected >= static_cast<int>(m_vtrCertificateItems.size())) return;
    // The dialog's own reference is released in OnDestroy, so the caller gets a separate one.
    m_pstCertificate =
        CertDuplicateCertificateContext(m_vtrCertificateItems[nSelected].pCertificate);
    // A failed duplicate still ends with IDOK, but leaves a null certificate and the error in
    // m_dwErrorCode.
    if (NULL == m_pstCertificate) {
        m_dwErrorCode = LastErrorAsResult();
        FAILED_STEP_W(kUnit, "CertDuplicateCertificateContext", m_dwErrorCode,
                      "m_pstCertificate == NULL");
    } else {
        m_dwErrorCode = S_OK;
        OK_STEP_W(kUnit, "CertDuplicateCertificateContext");
    }
    EndDialog(IDOK);
}

// Escape, the close box, a hung-up browser pipe and a failed setup all end here.
void CSelectCertificateDlg::OnCancel() {
    TRACE_SCOPE();
    m_dwErrorCode = VELK_I_USER_CANCELED;
    EndDialog(IDCANCEL);
}

// Called by DoModal after the loop returns, while the window still exists.
void CSelectCertificateDlg::OnDestroy() {
    TRACE_SCOPE();
    ReleaseCertificates();
}

void CSelectCertificateDlg::EndDialog(intptr_t nResult) {
    if (m_pModalLoop != nullptr) m_pModalLoop->End(nResult);
}

gboolean CSelectCertificateDlg::PaintThunk(GtkWidget*, cairo_t* cr, gpointer self) {
    static_cast<CSelectCertificateDlg*>(self)->OnPaint(cr);
    // Returning FALSE lets GTK draw the child controls after the white background and heading.
    return FALSE;  // the controls draw over the background
}

void CSelectCertificateDlg::OkThunk(GtkButton*, gpointer self) {
    static_cast<CSelectCertificateDlg*>(self)->OnOK();
}

void CSelectCertificateDlg::CancelThunk(GtkButton*, gpointer self) {
    static_cast<CSelectCertificateDlg*>(self)->OnCancel();
}

gboolean CSelectCertificateDlg::CloseThunk(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<CSelectCertificateDlg*>(self)->OnCancel();  // the close box is Cancel
    // Returning TRUE keeps GTK from destroying the window itself; DoModal destroys it after the
    // loop.
    return TRUE;
}

void CSelectCertificateDlg::MoveFocus(bool bBackward) {
    // GTK would order Tab by position and put the list, which lies above the buttons, first; a
    // dialog cycles its tab stops in the template's order instead: OK, Cancel, the list.
    GtkWidget* hFocus = gtk_window_get_focus(GTK_WINDOW(m_hWnd));
    // Anything not Cancel or inside the list counts as OK, including no focus at all.
    int nCurrent = 0;
    if (hFocus == m_hCancel)
        nCurrent = 1;
    else if (hFocus != nullptr && hFocus != m_hOK && gtk_widget_is_ancestor(hFocus, m_hList))
        nCurrent = 2;
    // Going backward adds 2, which steps back one in a cycle of three. From OK (0), Shift+Tab
    // gives 2, the list.
    const int nNext = (nCurrent + (bBackward ? 2 : 1)) % 3;
    if (nNext == 0)
        gtk_widget_grab_focus(m_hOK);
    else if (nNext == 1)
        gtk_widget_grab_focus(m_hCancel);
    else
        m_CertificateList.Focus();
}

gboolean CSelectCertificateDlg::KeyThunk(GtkWidget*, GdkEventKey* event, gpointer self) {
    auto* dialog = static_cast<CSelectCertificateDlg*>(self);
    const guint nModifiers = event->state & gtk_accelerator_get_default_mod_mask();
    switch (event->keyval) {
        case GDK_KEY_Escape:
            dialog->OnCancel();
            return TRUE;
        case GDK_KEY_Tab:
        case GDK_KEY_KP_Tab:
        case GDK_KEY_ISO_Left_Tab:
            // Tab with Ctrl, Alt or another modifier besides Shift is left to GTK's default
            // handling.
            if ((nModifiers & ~GDK_SHIFT_MASK) != 0) return FALSE;
            dialog->MoveFocus((nModifiers & GDK_SHIFT_MASK) != 0 ||
                              event->keyval == GDK_KEY_ISO_Left_Tab);
            return TRUE;
        default:
            return FALSE;
    }
}

gboolean CSelectCertificateDlg::CloseCommandThunk(gpointer self) {
    auto* dialog = static_cast<CSelectCertificateDlg*>(self);
    // The id is cleared first because returning G_SOURCE_REMOVE removes the source, and the
    // destructor or DoModal must not remove it again.
    dialog->m_nCloseSource = 0;
    dialog->OnCancel();
    return G_SOURCE_REMOVE;
}

int RunWindowSelectCertificateDialog(const SELECT_CERTIFICATE_DIALOG_PARAM* pParam,
                                     PCCERT_CONTEXT* ppSelectedCert, PlatformError* pdwErrorCode) {
    TRACE_SCOPE();
    // A null pParam is still passed on, and OnInitDialog rejects it. Both out pointers must be
    // valid, because they are written without a check.
    CSelectCertificateDlg dialog;
    const intptr_t nResult =
        dialog.DoModal(pParam != nullptr ? pParam->hwndOwner : nullptr, pParam);
    *ppSelectedCert = dialog.GetSelectedCertificate();
    *pdwErrorCode = ResultAsPlatformError(dialog.GetErrorCode());
    return static_cast<int>(nResult);
}
