/*
 * Builds the dialog's display rows and their layout numbers without any window. ScanNameAfter and
 * IssuerDisplayName pull names out of distinguished-name text. FormatLine walks a string-table
 * format once and takes one argument in order for each %s or %d, with AppendNumber doing the
 * padding. RowPrecedes orders rows for SortRows, and VisibleRowCount and the DialogUnitsTo helpers
 * turn screen and template sizes into pixels.
 */
#include "dialog/CertificateRows.h"

#include <algorithm>

#include "base/Ascii.h"
#include "platform/window/WindowSystem.h"

namespace certificate_rows {

std::u16string ScanNameAfter(std::u16string_view text, std::u16string_view key) {
    // The search stops at the first match, even inside a longer attribute. The name ends at the
    // first comma, so a quoted value that holds a comma is cut there.
    const size_t start = text.find(key);
    if (start == std::u16string_view::npos) return {};
    std::u16string_view rest = text.substr(start + key.size());
    const size_t comma = rest.find(u',');
    if (comma != std::u16string_view::npos) rest = rest.substr(0, comma);
    return std::u16string(rest.substr(0, std::min(rest.size(), kNameMax)));
}

// "O=" is checked first, so an organisation wins over a common name even when "CN=" comes earlier
// in the text.
std::u16string IssuerDisplayName(std::u16string_view issuer) {
    if (issuer.find(u"O=") != std::u16string_view::npos) return ScanNameAfter(issuer, u"O=");
    return ScanNameAfter(issuer, u"CN=");
}

namespace {

// The magnitude is held in 64 bits, so negating INT_MIN cannot overflow. The width counts the
// sign. With zero padding the zeros go after the minus sign, so -5 at width 4 gives "-005"; with
// spaces it gives "  -5".
void AppendNumber(std::u16string& out, int value, int width, bool zero_pad) {
    std::u16string digits;
    const bool negative = value < 0;
    int64_t magnitude = value;
    if (negative) magnitude = -magnitude;
    do {
        digits.insert(digits.begin(), static_cast<char16_t>(u'0' + magnitude % 10));
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) digits.insert(digits.begin(), u'-');
    while (static_cast<int>(digits.size()) < width) {
        digits.insert(zero_pad ? (negative ? 1 : 0) : 0, 1, zero_pad ? u'0' : u' ');
    }
    out += digits;
}

}  // namespace

std::u16string FormatLine(std::u16string_view format, const std::vector<FormatArgument>& args) {
    std::u16string out;
    size_t next = 0;
    // A '%' in the last position has nothing after it and is copied as plain text.
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != u'%' || i + 1 >= format.size()) {
            out += format[i];
            continue;
        }
        size_t j = i + 1;
        if (format[j] == u'%') {
            out += u'%';
            i = j;
            continue;
        }
        bool zero_pad = false;
        int width = 0;
        if (format[j] == u'0') {
            zero_pad = true;
            ++j;
        }
        // The width is read even without a leading zero; it pads with spaces in that case, so
        // "%3d" with 7 gives "  7".
        while (j < format.size() && format[j] >= u'0' && format[j] <= u'9') {
            width = width * 10 + (format[j] - u'0');
            ++j;
        }
        if (j < format.size() && format[j] == u'w') ++j;  // %ws: a wide text
        // A format that ends inside a conversion, such as a trailing "%04", drops that partial
        // conversion.
        if (j >= format.size()) break;
        const FormatArgument* arg = next < args.size() ? &args[next] : nullptr;
        if (format[j] == u's') {
            // An argument is taken even when its type does not match. A text given to %d formats
            // as nothing, and the later conversions still use the arguments after it.
            ++next;
            if (arg != nullptr && std::holds_alternative<std::u16string_view>(*arg))
                out += std::get<std::u16string_view>(*arg);
        } else if (format[j] == u'd') {
            ++next;
            if (arg != nullptr && std::holds_alternative<int>(*arg))
                AppendNumber(out, std::get<int>(*arg), width, zero_pad);
        } else {
            // No argument is taken here, so "%x%d" with 5 gives "%x5".
            out.append(format.substr(i, j - i + 1));  // not a conversion we know: kept as text
        }
        i = j;
    }
    // The cut is made on the finished line, so a long argument can push the text after it past the
    // limit.
    if (out.size() > kLineMax) out.resize(kLineMax);
    return out;
}

// Case is folded on each unit before comparing. When one name is a prefix of the other, the
// shorter one sorts first, so "ab" comes before "abc".
int CompareNames(std::u16string_view a, std::u16string_view b) {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const char16_t x = FoldAsciiCase(a[i]);
        const char16_t y = FoldAsciiCase(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

bool RowPrecedes(const CertificateListItem& a, const CertificateListItem& b) {
    // Only the value 1 counts as a key certificate; any other nonzero BOOL sorts with the software
    // rows.
    const bool a_key = a.bKeyCertificate == 1;
    const bool b_key = b.bKeyCertificate == 1;
    if (a_key != b_key) return a_key;
    return CompareNames(a.strSubjectCN, b.strSubjectCN) < 0;
}

void SortRows(std::vector<CertificateListItem>& rows) {
    if (rows.size() >= 2) std::sort(rows.begin(), rows.end(), RowPrecedes);
}

// Division truncates toward zero. A screen of 1080 gives 580 / 80 = 7 rows, cut to 3 when there
// are 3 certificates. A screen of 400 gives -1, which the final max lifts to 1. No certificates
// also gives 1.
int VisibleRowCount(int screen_height, size_t certificate_count) {
    int rows = (screen_height - kScreenReserve) / kRowHeight;
    if (certificate_count < static_cast<size_t>(std::max(rows, 0)))
        rows = static_cast<int>(certificate_count);
    return std::max(rows, 1);
}

// A worked example: 282 units across gives 282 * 6 / 4 = 423 pixels.
int DialogUnitsToPixelsX(int units) { return window_system::MulDiv(units, kBaseUnitX, 4); }
// A worked example: the list's 264 units of height give 264 * 13 / 8 = 429 pixels.
int DialogUnitsToPixelsY(int units) { return window_system::MulDiv(units, kBaseUnitY, 8); }

}  // namespace certificate_rows
