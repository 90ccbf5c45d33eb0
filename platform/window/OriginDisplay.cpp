#include "platform/window/OriginDisplay.h"

#include <unicode/uidna.h>
#include <unicode/uset.h>
#include <unicode/uspoof.h>

#include <memory>
#include <vector>

#include "platform/runtime/RequestOrigin.h"

namespace origin_display {
namespace {

struct IdnaClose {
    void operator()(UIDNA* idna) const { uidna_close(idna); }
};
using IdnaPtr = std::unique_ptr<UIDNA, IdnaClose>;
struct SpoofClose {
    void operator()(USpoofChecker* checker) const { uspoof_close(checker); }
};
using SpoofPtr = std::unique_ptr<USpoofChecker, SpoofClose>;
struct SetClose {
    void operator()(USet* set) const { uset_close(set); }
};
using SetPtr = std::unique_ptr<USet, SetClose>;

// Longer than any host name (RFC 1035: 253 characters) with its scheme and port.
constexpr size_t kMaxOrigin = 300;

bool IsAscii(std::string_view text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// UTS #46 ToUnicode (nontransitional, with the bidi and CONTEXTJ rules); false on any error.
bool ToUnicode(std::string_view ascii_host, std::string* unicode) {
    UErrorCode status = U_ZERO_ERROR;
    IdnaPtr idna(uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_UNICODE | UIDNA_CHECK_BIDI |
                                     UIDNA_CHECK_CONTEXTJ | UIDNA_USE_STD3_RULES,
                                 &status));
    if (U_FAILURE(status)) return false;
    std::vector<char> buffer(ascii_host.size() * 4 + 16);
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToUnicodeUTF8(
        idna.get(), ascii_host.data(), static_cast<int32_t>(ascii_host.size()), buffer.data(),
        static_cast<int32_t>(buffer.size()), &info, &status);
    if (U_FAILURE(status) || info.errors != 0) return false;
    unicode->assign(buffer.data(), static_cast<size_t>(length));
    return true;
}

// The checker of UTS #39 as browsers use it for their address bars: at most the Highly
// Restrictive level (one script, or Latin with Han and kana, Han with Bopomofo, Han with Hangul),
// only characters of the identifier profile, no invisible characters, one number system.
SpoofPtr MakeChecker() {
    UErrorCode status = U_ZERO_ERROR;
    SpoofPtr checker(uspoof_open(&status));
    if (U_FAILURE(status)) return nullptr;
    uspoof_setChecks(
        checker.get(),
        USPOOF_RESTRICTION_LEVEL | USPOOF_INVISIBLE | USPOOF_MIXED_NUMBERS | USPOOF_CHAR_LIMIT,
        &status);
    uspoof_setRestrictionLevel(checker.get(), USPOOF_HIGHLY_RESTRICTIVE);
    SetPtr allowed(uset_cloneAsThawed(uspoof_getRecommendedSet(&status)));
    if (U_FAILURE(status) || !allowed) return nullptr;
    uset_addAll(allowed.get(), uspoof_getInclusionSet(&status));
    uspoof_setAllowedChars(checker.get(), allowed.get(), &status);
    if (U_FAILURE(status)) return nullptr;
    return checker;
}

// One label that is not plain ASCII: safe when the checker passes it and its confusable skeleton
// is not plain ASCII. A skeleton of only ASCII means the label is written in other letters to look
// like an ASCII name (Cyrillic "аррӏе" for "apple", dotless "ı" in "gıthub").
bool SafeLabel(USpoofChecker* checker, std::string_view label) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t result = uspoof_check2UTF8(checker, label.data(),
                                             static_cast<int32_t>(label.size()), nullptr, &status);
    if (U_FAILURE(status) || result != 0) return false;
    std::vector<char> skeleton(label.size() * 8 + 16);
    const int32_t length =
        uspoof_getSkeletonUTF8(checker, 0, label.data(), static_cast<int32_t>(label.size()),
                               skeleton.data(), static_cast<int32_t>(skeleton.size()), &status);
    if (U_FAILURE(status)) return false;
    return !IsAscii(std::string_view(skeleton.data(), static_cast<size_t>(length)));
}

bool IsHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
}

std::string Escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text.substr(0, kMaxOrigin)) {
        if (c > 0x20 && c < 0x7F && c != '%') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    if (text.size() > kMaxOrigin) out += "...";
    return out;
}

std::string Format(const char* format, std::string_view first, std::string_view second = {}) {
    std::string out;
    for (const char* p = format; *p != 0; ++p) {
        if (p[0] == '%' && p[1] == '1') {
            out += first;
            ++p;
        } else if (p[0] == '%' && p[1] == '2') {
            out += second;
            ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

}  // namespace

std::string DisplayHost(std::string_view ascii_host) {
    std::string ascii(ascii_host);
    std::string unicode;
    if (!ToUnicode(ascii_host, &unicode) || unicode == ascii) return ascii;
    SpoofPtr checker = MakeChecker();
    if (!checker) return ascii;
    // Label by label, as the address bars judge; one doubtful label shows the whole name in
    // ASCII.
    size_t start = 0;
    while (start <= unicode.size()) {
        size_t end = unicode.find('.', start);
        if (end == std::string::npos) end = unicode.size();
        const std::string_view label(unicode.data() + start, end - start);
        if (!IsAscii(label) && !SafeLabel(checker.get(), label)) return ascii;
        start = end + 1;
    }
    return unicode;
}

std::string DisplayOrigin(std::string_view origin) {
    // The serialisation of a tuple origin (the URL Standard): scheme "://" host [":" port], the
    // host in its ASCII form, an IPv6 address in brackets.
    const size_t separator = origin.find("://");
    if (origin.size() > kMaxOrigin || separator == std::string_view::npos || separator == 0)
        return Escaped(origin);
    const std::string_view scheme = origin.substr(0, separator);
    for (char c : scheme) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return Escaped(origin);
    }
    std::string_view rest = origin.substr(separator + 3);
    std::string_view host = rest;
    std::string_view port;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string_view::npos) return Escaped(origin);
        host = rest.substr(0, close + 1);
        for (char c : host.substr(1, host.size() - 2)) {
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                  c == ':' || c == '.'))
                return Escaped(origin);
        }
        port = rest.substr(close + 1);
    } else {
        const size_t colon = rest.find(':');
        if (colon != std::string_view::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon);
        }
        if (host.empty()) return Escaped(origin);
        for (char c : host) {
            if (!IsHostCharacter(c)) return Escaped(origin);
        }
    }
    if (!port.empty()) {
        if (port.front() != ':' || port.size() < 2 || port.size() > 6) return Escaped(origin);
        for (char c : port.substr(1)) {
            if (c < '0' || c > '9') return Escaped(origin);
        }
    }
    const std::string shown_host = host.front() == '[' ? std::string(host) : DisplayHost(host);
    return std::string(scheme) + "://" + shown_host + std::string(port);
}

std::string CertificateRequestLine(uint16_t language) {
    const std::string& origin = CurrentRequestOrigin();
    if (origin.empty()) return {};
    return Format(
        language == 2052 ? "%1 正在请求使用您的证书" : "%1 is asking to use your certificate",
        DisplayOrigin(origin));
}

std::string KeyRequestLine(uint16_t language, std::string_view token_name) {
    const std::string& origin = CurrentRequestOrigin();
    if (origin.empty()) return {};
    return Format(language == 2052
                      ? "%1 正在请求使用\xE2\x80\x9C%2\xE2\x80\x9D上的密钥签名"
                      : "%1 is asking to sign with the key on \xE2\x80\x9C%2\xE2\x80\x9D",
                  DisplayOrigin(origin), token_name);
}

}  // namespace origin_display
