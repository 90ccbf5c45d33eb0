// How the dialogs name the requesting site: internationalised host names in Unicode only when they
// cannot pass for another name, and the lines that carry the origin.

#include <gtest/gtest.h>

#include <string>

#include "platform/runtime/RequestOrigin.h"
#include "platform/window/OriginDisplay.h"

namespace {

struct HostCase {
    const char* what;
    const char* ascii;  // the host as the browser serialises an origin (punycode)
    const char* shown;
};

// The Unicode of each xn-- label is in the comment.
const HostCase kHosts[] = {
    {"plain ASCII", "sign.example.com", "sign.example.com"},
    {"ASCII with digits and hyphen", "e-sign2.example.cn", "e-sign2.example.cn"},
    {"Latin with an umlaut", "xn--bcher-kva.example",
     "b\xC3\xBC"
     "cher.example"},  // bücher
    {"Han only", "xn--fsqu00a.xn--fiqs8s", "\xE4\xBE\x8B\xE5\xAD\x90.\xE4\xB8\xAD\xE5\x9B\xBD"},
    {"Latin with Han", "xn--abc-xc0e.example", "abc\xE4\xBE\x8B.example"},  // abc例
    {"Cyrillic that is a word, not a look-alike", "xn--e1afmkfd.xn--p1ai",
     "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.\xD1\x80\xD1\x84"},  // пример.рф
    // Whole-script look-alikes: every letter confusable with ASCII.
    {"Cyrillic written as apple", "xn--80ak6aa92e.com", "xn--80ak6aa92e.com"},
    {"Greek omicron and alpha", "xn--mxa1a.example", "xn--mxa1a.example"},  // οα -> "oa"
    {"dotless i in github", "xn--gthub-n4a.com", "xn--gthub-n4a.com"},
    // Mixed scripts: Latin with a Cyrillic a.
    {"Latin with Cyrillic a", "xn--pypl-53dc.com", "xn--pypl-53dc.com"},  // pаypаl
    {"Latin with Greek", "xn--exmple-qxe.com", "xn--exmple-qxe.com"},     // exαmple
    {"Cyrillic and Greek", "xn--0xa0u.example", "xn--0xa0u.example"},
    // Characters outside the identifier profile.
    {"fraction slash that looks like a path", "xn--examplecom-896e.evil",
     "xn--examplecom-896e.evil"},
    {"invalid punycode stays as sent", "xn--zz-.example", "xn--zz-.example"},
};

class DisplayHostTest : public testing::TestWithParam<HostCase> {};

TEST_P(DisplayHostTest, ShowsUnicodeOnlyForNamesThatCannotImitateAnother) {
    EXPECT_EQ(origin_display::DisplayHost(GetParam().ascii), GetParam().shown) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(LookAlikes, DisplayHostTest, testing::ValuesIn(kHosts));

TEST(DisplayOrigin, KeepsSchemeAndPortAndEscapesWhatIsNoOrigin) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://sign.example.com", "https://sign.example.com"},
        {"http://localhost:8443", "http://localhost:8443"},
        {"https://xn--bcher-kva.example:444",
         "https://b\xC3\xBC"
         "cher.example:444"},
        {"https://xn--80ak6aa92e.com", "https://xn--80ak6aa92e.com"},
        {"http://[::1]:8080", "http://[::1]:8080"},
        // Not an origin: nothing outside printable ASCII reaches the window unescaped.
        {"https://bank.example.com\nis safe", "https://bank.example.com%0Ais%20safe"},
        {"https://b\xC3\xBC"
         "cher.example",
         "https://b%C3%BCcher.example"},
        {"https://example.com/path", "https://example.com/path"},
        {"no scheme", "no%20scheme"},
        {"https://host:port", "https://host:port"},
        {"100%", "100%25"},
    };
    for (const auto& [origin, shown] : cases) {
        EXPECT_EQ(origin_display::DisplayOrigin(origin), shown) << origin;
    }
}

TEST(RequestLines, NameTheRequestsOriginInBothLanguagesAndNothingWithoutOne) {
    ClearRequestOrigin();
    EXPECT_EQ(origin_display::CertificateRequestLine(1033), "");
    EXPECT_EQ(origin_display::KeyRequestLine(2052, "Token"), "");

    SetRequestOrigin("https://xn--fsqu00a.example");
    EXPECT_EQ(origin_display::CertificateRequestLine(1033),
              "https://\xE4\xBE\x8B\xE5\xAD\x90.example is asking to use your certificate");
    EXPECT_EQ(origin_display::CertificateRequestLine(2052),
              "https://\xE4\xBE\x8B\xE5\xAD\x90.example \xE6\xAD\xA3\xE5\x9C\xA8\xE8\xAF\xB7\xE6"
              "\xB1\x82\xE4\xBD\xBF\xE7\x94\xA8\xE6\x82\xA8\xE7\x9A\x84\xE8\xAF\x81\xE4\xB9\xA6");
    EXPECT_EQ(origin_display::KeyRequestLine(1033, "My %s Key"),
              "https://\xE4\xBE\x8B\xE5\xAD\x90.example is asking to sign with the key on "
              "\xE2\x80\x9CMy %s Key\xE2\x80\x9D");
    ClearRequestOrigin();
}

}  // namespace
