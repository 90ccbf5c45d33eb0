/*
 * Draws a list of certificate rows on a GTK drawing area placed inside a parent widget, usually a
 * scrolled window. SubclassWindow creates the surface and connects its signals; Initialize loads
 * three images, takes the row items and enables the tooltip; AddString then grows the row count
 * and the surface's height. The static thunks pass GTK signals to the handlers, which keep the
 * selected index and read the hovered row from the pointer's current position through HitTest.
 * Each drawn row is built off screen with a highlight, pictures and four text lines. A double
 * click is handed to an idle callback that opens the certificate viewer.
 */
#include "dialog/CertificateListCtrl.h"

#include <algorithm>

#include "common/ResultCodes.h"
#include "common/Trace.h"
#include "common/Utf.h"

static constexpr char kUnit[] = "CertificateListCtrl";

namespace {

using window_system::CairoPtr;
using window_system::CairoSurfacePtr;
using window_system::Rect;

struct Rgb {
    double r, g, b;
};
// Cairo takes colour channels as 0.0 to 1.0, so each byte is divided by 255, e.g. 0xDD (221) gives
// about 0.867.
constexpr Rgb FromBytes(int r, int g, int b) { return {r / 255.0, g / 255.0, b / 255.0}; }

// Highlight colours: the selected row (hovered or not) and a row that is only hovered.
constexpr Rgb kSelectedTop = FromBytes(0xDD, 0xEC, 0xFD);
constexpr Rgb kSelectedBottom = FromBytes(0xC2, 0xDC, 0xFD);
constexpr Rgb kSelectedBorder = FromBytes(0x7D, 0xB6, 0xCE);
constexpr Rgb kHoverTop = FromBytes(0xFD, 0xFE, 0xFF);
constexpr Rgb kHoverBottom = FromBytes(0xB9, 0xD7, 0xFC);
constexpr Rgb kHoverBorder = FromBytes(0xF3, 0xF8, 0xFF);

// The picture is a 48-pixel square whose top-left corner is 14 pixels into the row.
constexpr int kPictureLeft = 14;
constexpr int kPictureTop = 14;
constexpr int kPictureSize = 48;
constexpr int kPictureSquare = 80;  // the frame is centred in the square at the row's left edge
// Text starts at x = 80, the width of the picture square, and stops 15 pixels short of the row's
// right edge.
constexpr int kTextLeft = 80;
constexpr int kTextRightMargin = 15;
constexpr double kCornerRadius = 3.0;  // 6 x 6 corner ellipses

// One entry per text line: y is the line's top within the row, and face, height and width are
// passed on to DrawTextWithFont.
struct LineFont {
    int y;
    const char16_t* face;
    int height;
    int width;
};
// The four entries match the four lines drawn per row: subject name, issuer, serial number and
// validity.
constexpr LineFont kVistaFonts[4] = {{5, u"Microsoft YaHei", 20, 8},
                                     {25, u"Microsoft YaHei", 18, 6},
                                     {40, u"Microsoft YaHei", 18, 6},
                                     {55, u"Microsoft YaHei", 18, 6}};
constexpr LineFont kClassicFonts[4] = {
    {5, u"Arial", 16, 8}, {25, u"Arial", 14, 6}, {40, u"Arial", 14, 6}, {55, u"Arial", 14, 6}};

// Four quarter arcs run clockwise from the top-right corner, and cairo joins them with straight
// edges; starting a new sub-path keeps the outline from being joined to an earlier current point.
void RoundedOutline(cairo_t* cr, double x0, double y0, double x1, double y1, double r) {
    cairo_new_sub_path(cr);
    cairo_arc(cr, x1 - r, y0 + r, r, -G_PI / 2, 0);
    cairo_arc(cr, x1 - r, y1 - r, r, 0, G_PI / 2);
    cairo_arc(cr, x0 + r, y1 - r, r, G_PI / 2, G_PI);
    cairo_arc(cr, x0 + r, y0 + r, r, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
}

void DrawHighlight(cairo_t* cr, int w, int h, const Rgb& top, const Rgb& bottom,
                   const Rgb& border) {
    // A vertical two-colour gradient inside a one-pixel rounded border.
    cairo_pattern_t* gradient = cairo_pattern_create_linear(0, 1, 0, h - 1);
    cairo_pattern_add_color_stop_rgb(gradient, 0, top.r, top.g, top.b);
    cairo_pattern_add_color_stop_rgb(gradient, 1, bottom.r, bottom.g, bottom.b);
    // The fill is inset one pixel so the border drawn next covers the outer ring of pixels.
    cairo_rectangle(cr, 1, 1, w - 2, h - 2);
    cairo_set_source(cr, gradient);
    cairo_fill(cr);
    cairo_pattern_destroy(gradient);
    // Half-pixel coordinates put the one-pixel stroke exactly on pixel centres, so it is not
    // blurred across two pixels.
    RoundedOutline(cr, 0.5, 0.5, w - 0.5, h - 0.5, kCornerRadius);
    cairo_set_source_rgb(cr, border.r, border.g, border.b);
    cairo_set_line_width(cr, 1.0);
    cairo_stroke(cr);
}

// Scales the whole image to w by h, e.g. a 32 by 32 image drawn at 48 by 48 is scaled by 1.5.
void DrawImageScaled(cairo_t* cr, GdkPixbuf* image, int x, int y, int w, int h) {
    const int iw = gdk_pixbuf_get_width(image);
    const int ih = gdk_pixbuf_get_height(image);
    // A zero-sized image would divide by zero in the scale below, so it is skipped.
    if (iw <= 0 || ih <= 0) return;
    cairo_save(cr);
    cairo_translate(cr, x, y);
    cairo_scale(cr, static_cast<double>(w) / iw, static_cast<double>(h) / ih);
    gdk_cairo_set_source_pixbuf(cr, image, 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_rectangle(cr, 0, 0, iw, ih);
    cairo_fill(cr);
    cairo_restore(cr);
}

}  // namespace

// m_nCurSel -1 means no row is selected; m_nViewerSource 0 means no viewer callback is pending.
CCertificateList::CCertificateList()
    : m_bMouseTracking(0),
      m_bVistaOrLater(0),
      m_hWnd(nullptr),
      m_hSurface(nullptr),
      m_hToolTip(nullptr),
      m_nCount(0),
      m_nCurSel(-1),
      m_nViewerSource(0) {}

CCertificateList::~CCertificateList() {
    // A pending idle viewer callback would otherwise call into this destroyed object.
    if (m_nViewerSource != 0) g_source_remove(m_nViewerSource);
    // DestroyThunk clears m_hSurface when the widget dies, so handlers are disconnected only from
    // a surface still alive.
    if (m_hSurface != nullptr) g_signal_handlers_disconnect_by_data(m_hSurface, this);
}

// Runs once: a second call, or a null parent, does nothing. It must come before Initialize, which
// uses the surface for the tooltip.
void CCertificateList::SubclassWindow(GtkWidget* hWnd) {
    if (m_hWnd != nullptr || hWnd == nullptr) return;
    m_hWnd = hWnd;
    m_hSurface = gtk_drawing_area_new();
    gtk_widget_set_can_focus(m_hSurface, TRUE);
    // A drawing area gets none of these events unless asked for; can_focus above is needed too for
    // key presses.
    gtk_widget_add_events(m_hSurface, GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK |
                                          GDK_ENTER_NOTIFY_MASK | GDK_BUTTON_PRESS_MASK |
                                          GDK_KEY_PRESS_MASK);
    g_signal_connect(m_hSurface, "draw", G_CALLBACK(DrawThunk), this);
    g_signal_connect(m_hSurface, "motion-notify-event", G_CALLBACK(MotionThunk), this);
    g_signal_connect(m_hSurface, "leave-notify-event", G_CALLBACK(LeaveThunk), this);
    g_signal_connect(m_hSurface, "button-press-event", G_CALLBACK(ButtonThunk), this);
    g_signal_connect(m_hSurface, "key-press-event", G_CALLBACK(KeyThunk), this);
    g_signal_connect(m_hSurface, "query-tooltip", G_CALLBACK(QueryTooltipThunk), this);
    g_signal_connect(m_hSurface, "destroy", G_CALLBACK(DestroyThunk), this);
    // The parent must be a GtkContainer; the list's geometry then comes from the surface's
    // allocation inside it.
    gtk_container_add(GTK_CONTAINER(m_hWnd), m_hSurface);
}

// The three images load in order, and a failure returns at once, keeping any images already loaded
// but not the items.
HRESULT CCertificateList::Initialize(HINSTANCE hInstance, BOOL bVistaOrLater,
                                     std::vector<CertificateListItem> vtrItems) {
    TRACE_SCOPE();
    HRESULT hResult = S_OK;
    GdkPixbuf* pImage = nullptr;
    m_bMouseTracking = 0;
    m_bVistaOrLater = bVistaOrLater;

    hResult = LoadImageFromResource(hInstance, IDB_SYSTEM_CERTIFICATE, &pImage);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "LoadImageFromResource (System certificate)", hResult,
                      "FAILED(hResult)");
        return hResult;
    }
    // The smart pointer takes ownership, which lets pImage be reused for the next load.
    m_pSystemCertImage.reset(pImage);
    OK_STEP_W(kUnit, "LoadImageFromResource (System certificate)");

    hResult = LoadImageFromResource(hInstance, IDB_KEY_CERTIFICATE, &pImage);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "LoadImageFromResource (Key certificate)", hResult, "FAILED(hResult)");
        return hResult;
    }
    m_pKeyCertImage.reset(pImage);
    OK_STEP_W(kUnit, "LoadImageFromResource (Key certificate)");

    hResult = LoadImageFromResource(hInstance, IDB_CERTIFICATE_FRAME, &pImage);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "LoadImageFromResource (Certificate frame)", hResult,
                      "FAILED(hResult)");
        return hResult;
    }
    m_pFrameImage.reset(pImage);
    OK_STEP_W(kUnit, "LoadImageFromResource (Certificate frame)");

    // The item vector is independent of m_nCount; drawing and double-click check both before
    // reading an item.
    m_vtrItems = std::move(vtrItems);

    // The tool covers the whole list and starts with an empty text.
    m_hToolTip = m_hSurface;
    m_strToolTipText.clear();
    // With no surface yet (Initialize before SubclassWindow) the tooltip stays off.
    if (m_hToolTip != nullptr) gtk_widget_set_has_tooltip(m_hToolTip, TRUE);
    return S_OK;
}

// Adds a row slot, not text. Example: the third call returns index 2 and asks for a height of 3
// rows, which lets the scrolled parent scroll over all rows.
int CCertificateList::AddString() {
    ++m_nCount;
    if (m_hSurface != nullptr) {
        gtk_widget_set_size_request(m_hSurface, -1, m_nCount * certificate_rows::kRowHeight);
    }
    return m_nCount - 1;
}

int CCertificateList::SetCurSel(int nIndex) {
    // -1 is accepted and clears the selection; an index outside 0 to count-1 is refused with -1
    // and nothing changes.
    if (nIndex < -1 || nIndex >= m_nCount) return -1;
    m_nCurSel = nIndex;
    EnsureVisible(nIndex);
    Invalidate();
    return nIndex;
}

int CCertificateList::GetCurSel() const { return m_nCurSel; }

int CCertificateList::GetCount() const { return m_nCount; }

Rect CCertificateList::GetItemRect(int nIndex) const {
    Rect rect;
    int nItemHeight = 0;
    OnMeasureItem(&nItemHeight);
    // Rows are stacked with no gaps, so row 2 starts at y = 2 times the row height.
    rect.top = nIndex * nItemHeight;
    rect.bottom = rect.top + nItemHeight;
    rect.right = m_hSurface != nullptr ? gtk_widget_get_allocated_width(m_hSurface) : 0;
    return rect;
}

void CCertificateList::BringWindowToTop() {
    // Siblings in a GtkFixed do not overlap here, and the dialog orders Tab itself, so
    // there is nothing to restack.
}

void CCertificateList::Focus() {
    if (m_hSurface != nullptr) gtk_widget_grab_focus(m_hSurface);
}

// Uses where the pointer is now over the surface, not an event's coordinates, so it works from
// draw and idle callbacks too; -1 when no row is under the pointer.
int CCertificateList::HitTest() const {
    if (m_hSurface == nullptr) return -1;
    GdkWindow* window = gtk_widget_get_window(m_hSurface);
    if (window == nullptr) return -1;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return -1;
    int x = 0;
    int y = 0;
    gdk_window_get_device_position(window, pointer, &x, &y, nullptr);
    for (int n = 0; n < GetCount(); ++n) {
        const Rect rect = GetItemRect(n);
        if (x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom) return n;
    }
    return -1;
}

void CCertificateList::OnMeasureItem(int* pnItemHeight) const {
    *pnItemHeight = certificate_rows::kRowHeight;
}

void CCertificateList::OnMouseMove() {
    // GTK reports the pointer leaving once the surface asks for crossing events, which it does.
    if (m_bMouseTracking == 0) m_bMouseTracking = 1;
    Invalidate();
}

void CCertificateList::OnMouseLeave() {
    m_bMouseTracking = 0;
    Invalidate();
}

void CCertificateList::OnLButtonDown() {
    const int row = HitTest();
    // Focus is taken even when the click misses every row, so arrow keys work afterwards; such a
    // click keeps the current selection.
    if (m_hSurface != nullptr) gtk_widget_grab_focus(m_hSurface);
    if (row != -1) SetCurSel(row);
}

void CCertificateList::OnLButtonDblClk() {
    const int row = HitTest();
    // The row must exist both in the count and in the items, and a row with no certificate opens
    // nothing.
    if (row == -1 || row >= static_cast<int>(m_vtrItems.size())) return;
    PCCERT_CONTEXT pCertificate = m_vtrItems[row].pCertificate;
    if (pCertificate == nullptr) return;
    TRACE_INFO("Certificate viewer for row %d", row);
    // The viewer is parented to the dialog's top-level window when that is a GtkWindow, otherwise
    // it gets no parent.
    GtkWidget* toplevel = m_hWnd != nullptr ? gtk_widget_get_toplevel(m_hWnd) : nullptr;
    window_system::ShowCertificateViewer(
        (toplevel != nullptr && GTK_IS_WINDOW(toplevel)) ? GTK_WINDOW(toplevel) : nullptr,
        pCertificate->pbCertEncoded, pCertificate->cbCertEncoded);
}

bool CCertificateList::OnKeyDown(guint nKey) {
    if (m_nCount <= 0) return false;
    int nVisible = 1;
    if (m_hWnd != nullptr && GTK_IS_SCROLLED_WINDOW(m_hWnd)) {
        GtkAdjustment* adjustment =
            gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(m_hWnd));
        // Rows per page, e.g. a 300-pixel page with 75-pixel rows gives 4; a parent that is not a
        // scrolled window counts as 1.
        nVisible = static_cast<int>(gtk_adjustment_get_page_size(adjustment)) /
                   certificate_rows::kRowHeight;
    }
    // Paging moves one row less than a full page, and at least one row.
    const int nPage = std::max(nVisible - 1, 1);
    // With no selection, moves start from row 0, so Down selects row 1.
    const int nCurrent = m_nCurSel < 0 ? 0 : m_nCurSel;
    int nNext = 0;  // every key handled below sets it
    switch (nKey) {
        case GDK_KEY_Up:
        case GDK_KEY_KP_Up:
        case GDK_KEY_Left:
        case GDK_KEY_KP_Left:
            nNext = nCurrent - 1;
            break;
        case GDK_KEY_Down:
        case GDK_KEY_KP_Down:
        case GDK_KEY_Right:
        case GDK_KEY_KP_Right:
            nNext = nCurrent + 1;
            break;
        case GDK_KEY_Page_Up:
        case GDK_KEY_KP_Page_Up:
            nNext = nCurrent - nPage;
            break;
        case GDK_KEY_Page_Down:
        case GDK_KEY_KP_Page_Down:
            nNext = nCurrent + nPage;
            break;
        case GDK_KEY_Home:
        case GDK_KEY_KP_Home:
            nNext = 0;
            break;
        case GDK_KEY_End:
        case GDK_KEY_KP_End:
            nNext = m_nCount - 1;
            break;
        default:
            return false;  // Enter, Escape and Tab belong to the dialog
    }
    // Clamping keeps every move inside the list, e.g. Page Down by 3 from row 8 of 10 gives 11,
    // clamped to 9.
    SetCurSel(std::clamp(nNext, 0, m_nCount - 1));
    return true;
}

// Scrolls as little as needed: a row above the view is aligned to the top, one below it to the
// bottom.
void CCertificateList::EnsureVisible(int nIndex) {
    if (nIndex < 0 || m_hWnd == nullptr || !GTK_IS_SCROLLED_WINDOW(m_hWnd)) return;
    GtkAdjustment* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(m_hWnd));
    const Rect rect = GetItemRect(nIndex);
    const double value = gtk_adjustment_get_value(adjustment);
    const double page = gtk_adjustment_get_page_size(adjustment);
    if (rect.top < value) {
        gtk_adjustment_set_value(adjustment, rect.top);
    } else if (page > 0 && rect.bottom > value + page) {
        gtk_adjustment_set_value(adjustment, rect.bottom - page);
    }
}

void CCertificateList::Invalidate() {
    if (m_hSurface != nullptr) gtk_widget_queue_draw(m_hSurface);
}

void CCertificateList::OnDraw(cairo_t* cr) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
    // Only rows that meet the clip area are drawn, e.g. clip y 100 to 250 with 75-pixel rows gives
    // rows 1 to 3.
    const int first = std::max(0, static_cast<int>(y1) / certificate_rows::kRowHeight);
    // Only rows that exist are drawn: an item without a row is never read.
    const int last = std::min({m_nCount, static_cast<int>(m_vtrItems.size()),
                               static_cast<int>(y2) / certificate_rows::kRowHeight + 1});
    for (int n = first; n < last; ++n) DrawItem(n, n == m_nCurSel, cr, GetItemRect(n));
}

// hDC is the cairo context of the surface being painted; the row is drawn at rcItem within it.
void CCertificateList::DrawItem(int nItemID, bool bSelected, HDC hDC, const Rect& rcItem) {
    if (nItemID < 0 || nItemID >= static_cast<int>(m_vtrItems.size())) return;
    const CertificateListItem& item = m_vtrItems[nItemID];
    const int w = rcItem.Width();
    const int h = rcItem.Height();
    // A row with no width (the surface not yet allocated) draws nothing.
    if (w <= 0 || h <= 0) return;

    // The row is composed off screen and copied to the screen in one operation.
    CairoSurfacePtr surface(
        cairo_surface_create_similar(cairo_get_target(hDC), CAIRO_CONTENT_COLOR, w, h));
    CairoPtr memory(cairo_create(surface.get()));
    cairo_t* cr = memory.get();
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);

    // Read once per row drawn and used twice: for the hover highlight and for the tooltip text.
    const int hover = HitTest();
    // The selected style wins when the selected row is also hovered.
    if (bSelected) {
        DrawHighlight(cr, w, h, kSelectedTop, kSelectedBottom, kSelectedBorder);
    } else if (hover == nItemID) {
        DrawHighlight(cr, w, h, kHoverTop, kHoverBottom, kHoverBorder);
    }

    // Only a bKeyCertificate of exactly 1 picks the key picture; every other value gets the system
    // one.
    GdkPixbuf* picture =
        item.bKeyCertificate == 1 ? m_pKeyCertImage.get() : m_pSystemCertImage.get();
    if (picture != nullptr)
        DrawImageScaled(cr, picture, kPictureLeft, kPictureTop, kPictureSize, kPictureSize);
    if (m_pFrameImage != nullptr) {
        const int fw = gdk_pixbuf_get_width(m_pFrameImage.get());
        const int fh = gdk_pixbuf_get_height(m_pFrameImage.get());
        // The frame keeps its own size and is centred in the 80-pixel square, e.g. a 64 by 64
        // frame starts at (8, 8).
        DrawImageScaled(cr, m_pFrameImage.get(), (kPictureSquare - fw) / 2,
                        (kPictureSquare - fh) / 2, fw, fh);
    }

    const LineFont* fonts = m_bVistaOrLater == 1 ? kVistaFonts : kClassicFonts;
    const std::u16string* lines[4] = {&item.strSubjectCN, &item.strIssuer, &item.strSerialNumber,
                                      &item.strValidity};
    // rcItem.right is the surface's allocated width, so long lines are bounded by the visible
    // width.
    const int nRight = rcItem.right - kTextRightMargin;
    for (int i = 0; i < 4; ++i) {
        DrawTextWithFont(fonts[i].face, cr, lines[i]->c_str(), kTextLeft, fonts[i].y, nRight,
                         fonts[i].width, fonts[i].height, RGB(0, 0, 0));
    }

    // Flushing finishes pending drawing on the off-screen surface before it is used as a source.
    cairo_surface_flush(surface.get());
    cairo_save(hDC);
    cairo_set_source_surface(hDC, surface.get(), rcItem.left, rcItem.top);
    cairo_rectangle(hDC, rcItem.left, rcItem.top, w, h);
    cairo_fill(hDC);
    cairo_restore(hDC);

    // The tooltip follows the hovered row's name; an unchanged name is not set again.
    if (hover == nItemID && m_strToolTipText != item.strSubjectCN) {
        m_strToolTipText = item.strSubjectCN;
        TRACE_INFO("Tooltip text set for row %d", nItemID);
    }
}

// TRUE stops other draw handlers from painting over the list.
gboolean CCertificateList::DrawThunk(GtkWidget*, cairo_t* cr, gpointer self) {
    static_cast<CCertificateList*>(self)->OnDraw(cr);
    return TRUE;
}

// Returning FALSE lets the event continue to other handlers.
gboolean CCertificateList::MotionThunk(GtkWidget*, GdkEventMotion*, gpointer self) {
    static_cast<CCertificateList*>(self)->OnMouseMove();
    return FALSE;
}

gboolean CCertificateList::LeaveThunk(GtkWidget*, GdkEventCrossing*, gpointer self) {
    static_cast<CCertificateList*>(self)->OnMouseLeave();
    return FALSE;
}

gboolean CCertificateList::ButtonThunk(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* list = static_cast<CCertificateList*>(self);
    // Only the primary button is handled; other buttons go on to other handlers.
    if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
    if (event->type == GDK_BUTTON_PRESS) list->OnLButtonDown();
    // GTK delivers a plain press before the double-press event, so the first click has already
    // selected the row. Only one viewer callback is queued at a time.
    if (event->type == GDK_2BUTTON_PRESS) {
        // The viewer runs its own modal loop; it starts once this press has been handled, so the
        // press and its release stay paired for GTK.
        if (list->m_nViewerSource == 0) list->m_nViewerSource = g_idle_add(ViewerThunk, list);
    }
    return TRUE;
}

void CCertificateList::DestroyThunk(GtkWidget*, gpointer self) {
    // The dialog's window took the list's widgets with it.
    auto* list = static_cast<CCertificateList*>(self);
    // Later calls find null widgets and skip their GTK work, and the destructor no longer
    // disconnects from the freed surface.
    list->m_hSurface = nullptr;
    list->m_hToolTip = nullptr;
    list->m_hWnd = nullptr;
}

gboolean CCertificateList::ViewerThunk(gpointer self) {
    auto* list = static_cast<CCertificateList*>(self);
    // Cleared first, so the destructor does not remove a source that has already run, and a new
    // double click can queue again.
    list->m_nViewerSource = 0;
    list->OnLButtonDblClk();
    // Runs after the viewer closes, selecting the row under the pointer at that moment.
    list->OnLButtonDown();  // the list's own double-click processing: select the row
    return G_SOURCE_REMOVE;
}

// TRUE consumes the navigation keys; the rest go on to the dialog.
gboolean CCertificateList::KeyThunk(GtkWidget*, GdkEventKey* event, gpointer self) {
    return static_cast<CCertificateList*>(self)->OnKeyDown(event->keyval) ? TRUE : FALSE;
}

gboolean CCertificateList::QueryTooltipThunk(GtkWidget*, gint, gint, gboolean, GtkTooltip* tooltip,
                                             gpointer self) {
    auto* list = static_cast<CCertificateList*>(self);
    // FALSE shows no tooltip: the text is set only while drawing a hovered row, and the pointer
    // must still be over a row.
    if (list->m_strToolTipText.empty() || list->HitTest() == -1) return FALSE;
    gtk_tooltip_set_text(tooltip, Utf16ToUtf8String(list->m_strToolTipText).c_str());
    return TRUE;
}
