// The dialog's pieces that need no display: the row texts and order, the visible row count, the
// embedded pictures and the text drawing with its cut at the right limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/ResultCodes.h"
#include "common/Utf.h"
#include "dialog/CertificateRows.h"
#include "platform/runtime/Resources.h"
#include "platform/window/FoundationLibrary.h"
#include "resources/StringTable.h"
#include "tests/support/ResultPrinting.h"

namespace {

using certificate_rows::FormatLine;
using certificate_rows::IssuerDisplayName;
using certificate_rows::ScanNameAfter;

// Converts the UTF-8 literals in the tables below, the Chinese ones included, into the UTF-16 text
// that the row functions take and return.
std::u16string U(const char* utf8) { return Utf8ToUtf16String(utf8); }

// Loads one string table entry of the test module in the given language. The buffer starts zeroed,
// so a missing id fails the EXPECT_GT and also yields an empty string, which then fails the
// caller's comparison too.
std::u16string Line(uint32_t id, uint16_t language) {
    char16_t buffer[256] = {};
    EXPECT_GT(LoadStringW(GetModuleHandleW(nullptr), id, language, buffer, 256), 0) << id;
    return buffer;
}

// One rendered name text, with the results expected from both scans of it.
struct NameCase {
    const char* text;
    const char* subject_cn;   // scanned for "CN="
    const char* issuer_name;  // the issuer line's name
};

class NameScanTest : public testing::TestWithParam<NameCase> {};

// The cases show the issuer name falling back to the common name when no "O=" occurs ("CN=Root CA"
// gives "Root CA"), and empty when neither occurs. The common name stops at the next comma, so
// "CN=LOGO=1, O=Org" gives "LOGO=1".
TEST_P(NameScanTest, ScansLikeThePatternNotLikeAParser) {
    const NameCase& c = GetParam();
    EXPECT_EQ(ScanNameAfter(U(c.text), u"CN="), U(c.subject_cn));
    EXPECT_EQ(IssuerDisplayName(U(c.text)), U(c.issuer_name));
}

INSTANTIATE_TEST_SUITE_P(
    Names, NameScanTest,
    testing::Values(NameCase{"CN=Root CA, O=Example Org, C=CN", "Root CA", "Example Org"},
                    NameCase{"CN=Root CA", "Root CA", "Root CA"},
                    // The first "O=" lies inside the common name.
                    NameCase{"CN=LOGO=1, O=Org", "LOGO=1", "1"}, NameCase{"O=Org, C=CN", "", "Org"},
                    NameCase{"C=CN, L=Beijing", "", ""}, NameCase{"CN=, O=", "", ""},
                    NameCase{"CN=张三, O=测试机构", "张三", "测试机构"}));

// Three hundred x's exceed the scan limit; the result is exactly kNameMax x's, and the ", O=Org"
// after them never matters.
TEST(NameScanTest, LongNamesAreCutToTheBuffer) {
    const std::u16string long_name(300, u'x');
    EXPECT_EQ(ScanNameAfter(u"CN=" + long_name + u", O=Org", u"CN="),
              std::u16string(certificate_rows::kNameMax, u'x'));
}

// Numbers are padded: a year to four digits (999 becomes 0999) but a five-digit year stays whole,
// and months and days to two digits.
TEST(RowLineTest, StringTableLinesFormatInBothLanguages) {
    struct Case {
        uint32_t id;
        uint16_t language;
        std::vector<certificate_rows::FormatArgument> args;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {IDS_ISSUER_LINE, 1033, {std::u16string_view(u"1")}, "Issuer: 1"},
        {IDS_ISSUER_LINE, 2052, {std::u16string_view(u"Org")}, "颁发者: Org"},
        {IDS_SERIAL_NUMBER_LINE, 1033, {std::u16string_view(u"0a0201")}, "SN: 0a0201"},
        {IDS_VALIDITY_LINE,
         1033,
         {2024, 1, 5, 2030, 12, 31},
         "Valid From: 2024/01/05 to 2030/12/31"},
        {IDS_VALIDITY_LINE, 2052, {999, 2, 3, 10000, 11, 9}, "有效期: 0999/02/03 至 10000/11/09"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Utf16ToUtf8String(FormatLine(Line(c.id, c.language), c.args)), c.expected);
    }
}

// The full line would be "SN: " plus 400 hex digits, 404 characters; it is cut to kLineMax with
// the prefix kept.
TEST(RowLineTest, LongSerialLineIsCutAt255Characters) {
    const std::u16string hex(size_t{2} * 200, u'a');  // a 200-byte serial number
    const std::u16string line = FormatLine(Line(IDS_SERIAL_NUMBER_LINE, 1033), {hex});
    ASSERT_EQ(line.size(), certificate_rows::kLineMax);
    EXPECT_EQ(line.substr(0, 6), u"SN: aa");
}

TEST(RowOrderTest, SmartCardRowsFirstThenNamesIgnoringCase) {
    // Fills only the name and the key flag; every other field keeps its default.
    auto row = [](const char16_t* name, BOOL key) {
        CertificateListItem item;
        item.strSubjectCN = name;
        item.bKeyCertificate = key;
        return item;
    };
    std::vector<CertificateListItem> rows = {row(u"Bob", 0), row(u"carol", 1), row(u"alice", 0),
                                             row(u"", 0),    row(u"Zed", 1),   row(u"_x", 0)};
    // Trace: the key rows carol and Zed come first, ordered c before z without regard to case;
    // then the other rows, with the empty name ahead of every non-empty one.
    certificate_rows::SortRows(rows);
    std::vector<std::u16string> names;
    names.reserve(rows.size());
    for (const auto& r : rows) names.push_back(r.strSubjectCN);
    // '_' (0x5F) sorts after the folded letters' upper-case range but before 'a' (0x61).
    EXPECT_EQ(names, (std::vector<std::u16string>{u"carol", u"Zed", u"", u"_x", u"alice", u"Bob"}));
}

// Read from the cases: never more rows than certificates (1 at 768 px gives 1), fewer when the
// height runs out (10 at 1080 px gives 7), and never under one, even with no certificates or a 300
// px screen.
TEST(RowCountTest, ScreenHeightGivesWholeRowsWithAMinimumOfOne) {
    struct Case {
        size_t certificates;
        int screen;
        int rows;
    };
    // {certificates, screen height, rows}
    const Case cases[] = {{5, 768, 3},   {1, 768, 1}, {3, 768, 3}, {3, 1080, 3},
                          {10, 1080, 7}, {4, 579, 1}, {4, 420, 1}, {0, 300, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(certificate_rows::VisibleRowCount(c.screen, c.certificates), c.rows)
            << c.screen << " px, " << c.certificates << " certificates";
    }
}

// The pairs fit x = units × 6 / 4 and y = units × 13 / 8, rounded to the nearest pixel; for
// example 329 × 13 / 8 = 534.6, which becomes 535.
TEST(TemplateGeometryTest, DialogUnitsUseTheEightPointFontBaseUnits) {
    EXPECT_EQ(certificate_rows::DialogUnitsToPixelsX(282), 423);
    EXPECT_EQ(certificate_rows::DialogUnitsToPixelsY(329), 535);
    EXPECT_EQ(certificate_rows::DialogUnitsToPixelsX(13), 20);  // 19.5 rounds up
    EXPECT_EQ(certificate_rows::DialogUnitsToPixelsY(264), 429);
}

// --- pictures ---

TEST(ImageTest, EmbeddedPicturesDecodeWithTheirSizes) {
    // Embedded picture ids with their side length: each picture is square and must keep an alpha
    // channel.
    const struct {
        uint32_t id;
        int size;
    } cases[] = {{105, 128}, {106, 128}, {107, 62}};
    for (const auto& c : cases) {
        GdkPixbuf* image = nullptr;
        ASSERT_EQ(LoadImageFromResource(GetModuleHandleW(nullptr), c.id, &image), S_OK) << c.id;
        // Takes ownership only after the load succeeded, so each pixbuf is freed at the end of its
        // iteration.
        window_system::PixbufPtr owned(image);
        EXPECT_EQ(gdk_pixbuf_get_width(image), c.size);
        EXPECT_EQ(gdk_pixbuf_get_height(image), c.size);
        EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image));
    }
}

// Whatever the cause of failure, the out pointer must stay null. An empty size or a null byte
// pointer is rejected as E_INVALIDARG, while bytes that do not decode give E_POINTER.
TEST(ImageTest, FailuresHandOutNoImage) {
    const std::vector<uint8_t> not_png = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
    struct Case {
        const char* what;
        // A plain function pointer: the lambdas capture nothing, which lets them convert to it, so
        // the bytes are passed in as an argument.
        HRESULT (*load)(GdkPixbuf**, const std::vector<uint8_t>&);
        HRESULT expected;
    };
    const Case cases[] = {
        {"size 0",
         [](GdkPixbuf** p, const std::vector<uint8_t>& b) {
             return _LoadImageFromData(0, b.data(), p);
         },
         E_INVALIDARG},
        {"null bytes",
         [](GdkPixbuf** p, const std::vector<uint8_t>&) {
             return _LoadImageFromData(9, nullptr, p);
         },
         E_INVALIDARG},
        {"undecodable bytes",
         [](GdkPixbuf** p, const std::vector<uint8_t>& b) {
             return _LoadImageFromData(static_cast<DWORD>(b.size()), b.data(), p);
         },
         E_POINTER},
        {"unknown resource id",
         [](GdkPixbuf** p, const std::vector<uint8_t>&) {
             // Id 104 is not among the embedded pictures, so the error comes from the resource
             // lookup rather than from decoding.
             return LoadImageFromResource(GetModuleHandleW(nullptr), 104, p);
         },
         HRESULT(0x80070716u)},  // ERROR_RESOURCE_NAME_NOT_FOUND, converted
    };
    for (const Case& c : cases) {
        GdkPixbuf* image = nullptr;
        EXPECT_EQ(c.load(&image, not_png), c.expected) << c.what;
        EXPECT_EQ(image, nullptr) << c.what;
    }
}

TEST(ImageTest, ImageOutlivesTheBytesItWasMadeFrom) {
    std::vector<uint8_t> bytes(kEmbeddedImages[0].bytes,
                               kEmbeddedImages[0].bytes + kEmbeddedImages[0].size);
    GdkPixbuf* image = nullptr;
    ASSERT_EQ(_LoadImageFromData(static_cast<DWORD>(bytes.size()), bytes.data(), &image), S_OK);
    window_system::PixbufPtr owned(image);
    // Snapshot of the decoded pixels, taken while the source bytes are still intact.
    std::vector<uint8_t> before(gdk_pixbuf_get_pixels(image),
                                gdk_pixbuf_get_pixels(image) + gdk_pixbuf_get_byte_length(image));
    // Zeroing, clearing and releasing the source bytes leaves the pixels unchanged only if the
    // decoder made its own copy.
    std::fill(bytes.begin(), bytes.end(), 0);
    bytes.clear();
    bytes.shrink_to_fit();
    EXPECT_TRUE(std::equal(before.begin(), before.end(), gdk_pixbuf_get_pixels(image)));
}

// --- text ---

// Columns of a white surface that received ink.
class TextSurface {
  public:
    // Paints the whole surface white first, so any pixel that is not white afterwards was ink from
    // the drawing under test.
    TextSurface(int width, int height)
        : surface_(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height)),
          cr_(cairo_create(surface_.get())) {
        cairo_set_source_rgb(cr_.get(), 1, 1, 1);
        cairo_paint(cr_.get());
    }
    cairo_t* context() { return cr_.get(); }
    // The right-most column with a pixel darker than the background, or -1.
    int LastInkedColumn() {
        // Flushes pending drawing so that the raw data read below is current.
        cairo_surface_flush(surface_.get());
        const int width = cairo_image_surface_get_width(surface_.get());
        const int height = cairo_image_surface_get_height(surface_.get());
        const int stride = cairo_image_surface_get_stride(surface_.get());
        const unsigned char* data = cairo_image_surface_get_data(surface_.get());
        int last = -1;
        for (int y = 0; y < height; ++y) {
            // Rows start at multiples of the stride, which may exceed width × 4. RGB24 keeps one
            // pixel in 32 bits with the top byte unused, hence the 0xFFFFFF mask.
            const auto* row =
                reinterpret_cast<const uint32_t*>(data + static_cast<ptrdiff_t>(y) * stride);
            for (int x = 0; x < width; ++x) {
                if ((row[x] & 0xFFFFFF) != 0xFFFFFF && x > last) last = x;
            }
        }
        return last;
    }

  private:
    window_system::CairoSurfacePtr surface_;
    window_system::CairoPtr cr_;
};

// A right limit of 120 must stop the ink just short of it. With 0 or a negative limit there is no
// cut, and forty W's drawn from x = 10 run past column 200.
TEST(DrawTextTest, TextIsCutAtThePositiveRightLimitOnly) {
    const std::u16string text(40, u'W');
    struct Case {
        int right;
        bool cut;
    };
    for (const Case& c : {Case{120, true}, Case{0, false}, Case{-5, false}}) {
        TextSurface surface(800, 40);
        DrawTextWithFont(u"Arial", surface.context(), text.c_str(), 10, 5, c.right, 6, 14,
                         RGB(0, 0, 0));
        const int last = surface.LastInkedColumn();
        if (c.cut) {
            EXPECT_LT(last, c.right);
            EXPECT_GT(last, 100);  // drawn up to the limit
        } else {
            EXPECT_GT(last, 200) << "right " << c.right;
        }
    }
}

// A null face and two named faces each give a measured height within one pixel of the cell height
// asked for.
TEST(DrawTextTest, FontHeightIsTheCellHeightWithAnyFace) {
    for (const char16_t* face :
         {static_cast<const char16_t*>(nullptr), u"Microsoft YaHei", u"Arial"}) {
        for (int height : {14, 18, 22}) {
            const auto extent = window_system::MeasureTextWithFont(face, u"Ag", 8, height);
            EXPECT_NEAR(extent.height, height, 1) << height;
        }
    }
}

// The Chinese heading must measure with no missing glyphs and, when drawn from x = 15, put ink
// more than 40 pixels further right.
TEST(DrawTextTest, ChineseRendersThroughTheSubstituteFont) {
    const std::u16string heading = Line(IDS_SELECT_CERTIFICATE_HEADING, 2052);
    const auto extent =
        window_system::MeasureTextWithFont(u"Microsoft YaHei", heading.c_str(), 8, 22);
    EXPECT_EQ(extent.missing_glyphs, 0);
    EXPECT_GT(extent.width, 40);
    TextSurface surface(300, 40);
    DrawTextWithFont(u"Microsoft YaHei", surface.context(), heading.c_str(), 15, 5, 280, 8, 22,
                     RGB(0, 0x33, 0x99));
    EXPECT_GT(surface.LastInkedColumn(), 15 + 40);
}

}  // namespace
