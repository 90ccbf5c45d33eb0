/*
 * Decodes PNG resources into GdkPixbuf images, and draws or measures text with Pango on a Cairo
 * context to honour a requested face, character width and cell height. LoadImageFromResource
 * finds, sizes and loads a resource and passes its bytes to _LoadImageFromData, which decodes a
 * private copy with a PNG loader. DrawTextWithFont and MeasureTextWithFont both call PrepareText,
 * which builds a layout and a horizontal scale. MeasurePrepared then reads the extent under that
 * scale. Drawing clips to an optional right edge; measuring uses a throwaway 1x1 surface and also
 * counts glyphs the font lacks.
 */
#include "platform/window/FoundationLibrary.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/LastError.h"
#include "common/FreePtr.h"
#include "common/ResultCodes.h"
#include "common/Trace.h"
#include "common/Utf.h"

static constexpr char kUnit[] = "FoundationLibrary";

namespace {

using window_system::CairoPtr;
using window_system::CairoSurfacePtr;
using window_system::FontDescriptionPtr;
using window_system::FontMetricsPtr;
using window_system::PangoLayoutPtr;
using window_system::PixbufLoaderPtr;

using ByteBlockPtr = FreePtr<BYTE>;

// Longer face names are cut to this many UTF-16 code units before conversion to UTF-8.
constexpr size_t kFaceNameMax = 31;     // a font face name holds at most 31 characters
constexpr int kDefaultCellHeight = 13;  // the default GUI font's cell height at 96 dpi
// The horizontal stretch a requested character width may apply; beyond it glyphs become
// unreadable, so the width is only approached.
constexpr double kMinStretch = 0.5;
constexpr double kMaxStretch = 2.0;

// A Pango layout of the text in the requested font, and the horizontal scale that gives the
// requested average character width. The cell height (ascent + descent) is made equal to the
// requested height, as a positive font height means for the platform's fonts.
struct PreparedText {
    PangoLayoutPtr layout;
    // Stays 1.0, meaning no stretch, when no width is requested or the font reports no average
    // width.
    double scale_x = 1.0;
};

PreparedText PrepareText(cairo_t* cr, const char16_t* face, const char16_t* text, int font_width,
                         int font_height) {
    PreparedText prepared;
    // The layout is made from cr, so its metrics and font options follow that context.
    prepared.layout.reset(pango_cairo_create_layout(cr));
    PangoLayout* layout = prepared.layout.get();

    std::string family;
    if (face != nullptr) {
        std::u16string_view face_view(face);
        family = Utf16ToUtf8String(face_view.substr(0, std::min(face_view.size(), kFaceNameMax)));
    } else {
        family = window_system::DefaultGuiFontFamily();
    }
    FontDescriptionPtr description(pango_font_description_new());
    pango_font_description_set_family(description.get(), family.c_str());
    pango_font_description_set_weight(description.get(), PANGO_WEIGHT_NORMAL);
    pango_font_description_set_style(description.get(), PANGO_STYLE_NORMAL);

    // A height of zero or less falls back to the default cell height of 13 pixels.
    const int height = font_height > 0 ? font_height : kDefaultCellHeight;
    // A first size in pixels, used only to measure how tall the resulting cell is.
    pango_font_description_set_absolute_size(description.get(), height * PANGO_SCALE);
    PangoContext* context = pango_layout_get_context(layout);
    // Latin metrics, so the width rule does not depend on the user's language.
    PangoLanguage* latin = pango_language_from_string("en");
    FontMetricsPtr metrics(pango_context_get_metrics(context, description.get(), latin));
    const int cell = pango_font_metrics_get_ascent(metrics.get()) +
                     pango_font_metrics_get_descent(metrics.get());
    if (cell > 0) {
        // Rescales so that ascent plus descent equals the requested height: if 13 px gives a 15 px
        // cell, the new size is 13 * 13 / 15 ≈ 11.27 px, in Pango units.
        const double size = static_cast<double>(height) * PANGO_SCALE * height * PANGO_SCALE / cell;
        pango_font_description_set_absolute_size(description.get(), size);
    }
    if (font_width > 0) {
        // The metrics are read again at the final size, since the average width grows and shrinks
        // with the size.
        FontMetricsPtr sized(pango_context_get_metrics(context, description.get(), latin));
        const int average = pango_font_metrics_get_approximate_char_width(sized.get());
        if (average > 0) {
            // The ratio is taken in Pango units: a requested width of 7 over an average of 6 *
            // PANGO_SCALE gives a scale of about 1.17.
            prepared.scale_x = std::clamp(static_cast<double>(font_width) * PANGO_SCALE / average,
                                          kMinStretch, kMaxStretch);
        }
    }
    pango_layout_set_font_description(layout, description.get());
    // A null text gives an empty layout, which measures as zero width.
    const std::string utf8 = text != nullptr ? Utf16ToUtf8String(text) : std::string();
    pango_layout_set_text(layout, utf8.c_str(), static_cast<int>(utf8.size()));
    return prepared;
}

// The text's extent in device pixels once the layout follows the context's stretch: call with the
// context translated to the text's origin and scaled by prepared.scale_x.
void MeasurePrepared(cairo_t* cr, const PreparedText& prepared, int* width, int* height) {
    // Makes the layout follow cr's current transform, which is why callers must translate and
    // scale before measuring.
    pango_cairo_update_layout(cr, prepared.layout.get());
    PangoRectangle logical{};
    pango_layout_get_extents(prepared.layout.get(), nullptr, &logical);
    *width = static_cast<int>(std::ceil(logical.width * prepared.scale_x / PANGO_SCALE));
    *height = static_cast<int>(std::ceil(static_cast<double>(logical.height) / PANGO_SCALE));
}

}  // namespace

HRESULT LoadImageFromResource(HINSTANCE hInstance, uint32_t uResourceID, GdkPixbuf** ppImage) {
    TRACE_SCOPE();
    HRESULT hResult = S_OK;
    window_system::HRSRC hResource = nullptr;
    DWORD dwResSize = 0;
    const BYTE* lpResData = nullptr;
    TRACE_INFO("Resource ID: %u", uResourceID);

    // Looks the id up among the resources of type "PNG" only.
    hResource = window_system::FindResourceW(hInstance, uResourceID, u"PNG");
    if (NULL == hResource) {
        hResult = LastErrorAsResult();
        FAILED_STEP_W(kUnit, "FindResource", hResult, "hResource == NULL");
        goto Exit;
    }
    OK_STEP_W(kUnit, "FindResource");

    dwResSize = window_system::SizeofResource(hInstance, hResource);
    // A resource of zero bytes is a failure here, since there is nothing to decode.
    if (0 == dwResSize) {
        hResult = LastErrorAsResult();
        FAILED_STEP_W(kUnit, "SizeofResource", hResult, "dwResSize == 0");
        goto Exit;
    }
    OK_STEP_W(kUnit, "SizeofResource");

    lpResData = window_system::LoadResource(hInstance, hResource);
    if (NULL == lpResData) {
        hResult = LastErrorAsResult();
        FAILED_STEP_W(kUnit, "LoadResource", hResult, "lpResData == NULL");
        goto Exit;
    }
    OK_STEP_W(kUnit, "LoadResource");

    hResult = _LoadImageFromData(dwResSize, lpResData, ppImage);
    if (FAILED(hResult)) {
        FAILED_STEP_W(kUnit, "_LoadImageFromData", hResult, "FAILED(hResult)");
        goto Exit;
    }
    OK_STEP_W(kUnit, "_LoadImageFromData");

Exit:
    // Freed whenever it was loaded, including after decoding fails; the decoder works on its own
    // copy, so the bytes are no longer needed.
    if (NULL != lpResData) window_system::FreeResource(lpResData);
    return hResult;
}

HRESULT _LoadImageFromData(DWORD dwImageDataSize, const BYTE* pImageData, GdkPixbuf** ppImage) {
    TRACE_SCOPE();
    // A null output pointer is rejected too, before anything is written through it.
    if (NULL == pImageData || 0 == dwImageDataSize || NULL == ppImage) {
        FAILED_STEP_W(kUnit, "Check parameter", E_INVALIDARG,
                      "pImageData == NULL || dwImageDataSize == 0");
        return E_INVALIDARG;
    }
    *ppImage = NULL;
    window_system::RouteLibraryOutputToTrace();

    // The decoder reads a private copy, so the image never depends on the caller's bytes.
    ByteBlockPtr hMemoryObject(static_cast<BYTE*>(std::malloc(dwImageDataSize)));
    // A failed copy is recorded as ERROR_NOT_ENOUGH_MEMORY and turned into an HRESULT through the
    // last error.
    if (NULL == hMemoryObject) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        const HRESULT hResult = LastErrorAsResult();
        FAILED_STEP_W(kUnit, "GlobalAlloc", hResult, "hMemoryObject == NULL");
        return hResult;
    }
    OK_STEP_W(kUnit, "GlobalAlloc");
    std::memcpy(hMemoryObject.get(), pImageData, dwImageDataSize);

    // The loader accepts only PNG data; bytes in any other format fail at the write below.
    PixbufLoaderPtr pStream(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (NULL == pStream) {
        FAILED_STEP_W(kUnit, "CreateStreamOnHGlobal", E_OUTOFMEMORY, "FAILED(hResult)");
        return E_OUTOFMEMORY;
    }
    OK_STEP_W(kUnit, "CreateStreamOnHGlobal");

    GError* write_error = nullptr;
    const gboolean written =
        gdk_pixbuf_loader_write(pStream.get(), hMemoryObject.get(), dwImageDataSize, &write_error);
    // The error objects are owned from here on, so they are released on every return.
    window_system::GErrorPtr write_failure(write_error);
    // A loader is always closed, also after a failed write, or it complains when released.
    GError* close_error = nullptr;
    const gboolean closed = gdk_pixbuf_loader_close(pStream.get(), &close_error);
    window_system::GErrorPtr close_failure(close_error);
    // The pixbuf belongs to the loader and is taken only when both the write and the close
    // succeeded.
    GdkPixbuf* pImage = (written && closed) ? gdk_pixbuf_loader_get_pixbuf(pStream.get()) : NULL;
    if (NULL == pImage) {
        if (write_failure != nullptr) TRACE_ERROR("PNG decoding: %s", write_failure->message);
        if (close_failure != nullptr) TRACE_ERROR("PNG decoding: %s", close_failure->message);
        FAILED_STEP_W(kUnit, "FromStream", E_POINTER, "*ppImage == NULL");
        return E_POINTER;
    }
    OK_STEP_W(kUnit, "FromStream");
    *ppImage = GDK_PIXBUF(g_object_ref(pImage));
    return S_OK;
}

void DrawTextWithFont(const char16_t* lpwszFaceName, HDC hDC, const char16_t* lpwszText, int x,
                      int y, int nRight, int nFontWidth, int nFontHeight, COLORREF crTextColor) {
    // A null context or text draws nothing and leaves the context untouched.
    if (hDC == nullptr || lpwszText == nullptr) return;
    PreparedText prepared = PrepareText(hDC, lpwszFaceName, lpwszText, nFontWidth, nFontHeight);
    // The save and restore bracket the translate, scale and clip, so hDC is unchanged afterwards.
    cairo_save(hDC);
    cairo_translate(hDC, x, y);
    cairo_scale(hDC, prepared.scale_x, 1.0);
    int nTextWidth = 0;
    int nTextHeight = 0;
    MeasurePrepared(hDC, prepared, &nTextWidth, &nTextHeight);

    int nRectRight = x + nTextWidth;
    // An nRight of zero or less means no right limit; with x 10, a text width of 50 and nRight 40,
    // the text is clipped to 30 device pixels.
    if (nRight > 0 && nRectRight >= nRight) nRectRight = nRight;
    // When the right edge lies at or left of x, nothing is drawn.
    if (nRectRight > x && nTextHeight > 0) {
        // The clip is given in the stretched space, so it lands on the device pixel nRectRight.
        cairo_rectangle(hDC, 0, 0, (nRectRight - x) / prepared.scale_x, nTextHeight);
        cairo_clip(hDC);
        // The colour's low byte is red, the next green, the third blue: 0x0000FF draws pure red.
        cairo_set_source_rgb(hDC, (crTextColor & 0xFF) / 255.0, ((crTextColor >> 8) & 0xFF) / 255.0,
                             ((crTextColor >> 16) & 0xFF) / 255.0);
        pango_cairo_show_layout(hDC, prepared.layout.get());
    }
    cairo_restore(hDC);
}

namespace window_system {

TextExtent MeasureTextWithFont(const char16_t* face, const char16_t* text, int font_width,
                               int font_height) {
    TextExtent extent;
    // The 1x1 surface only supplies a context for font metrics; nothing is drawn on it.
    CairoSurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1));
    CairoPtr cr(cairo_create(surface.get()));
    PreparedText prepared = PrepareText(cr.get(), face, text, font_width, font_height);
    // No translate is needed here, because the origin does not affect the extent.
    cairo_scale(cr.get(), prepared.scale_x, 1.0);
    MeasurePrepared(cr.get(), prepared, &extent.width, &extent.height);
    // Counts the characters the chosen font could not show, so callers can detect a face that
    // lacks the glyphs.
    extent.missing_glyphs = pango_layout_get_unknown_glyphs_count(prepared.layout.get());
    return extent;
}

}  // namespace window_system
