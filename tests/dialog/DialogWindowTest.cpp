// The selection dialog as a real window on a private X server, driven like a person would:
// keys and clicks through xdotool, the close box through WM_DELETE_WINDOW, and screenshots
// taken with ImageMagick's import and checked pixel by pixel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/ResultCodes.h"
#include "dialog/SelectCertificateDlg.h"
#include "platform/runtime/RequestOrigin.h"
#include "platform/runtime/Resources.h"
#include "tests/dialog/DialogTestSupport.h"
#include "tests/support/ResultPrinting.h"
#include "tests/support/StandInCertPlatform.h"

namespace {

using dialog_test::ColorDistance;
using dialog_test::RunCommand;
using dialog_test::Screenshot;
using dialog_test::WaitForWindow;

constexpr char kCaption[] = "Tessora Security";
// Matches the Xvfb screen made in DisplayEnvironment; the centring checks rely on both numbers.
constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;
// Client geometry of template 101 with three rows on a 768-pixel screen.
constexpr int kDialogWidth = 423;
// Evaluates to 535 + (246 - 429) = 535 - 183 = 352 pixels; the same -183 shift moves the OK button
// in DialogKeyboardTest.
constexpr int kDialogHeight = 535 + (3 * 80 + 6 - 429);
using dialog_test::kListLeft;
using dialog_test::kListTop;
// The largest per-channel difference, as ColorDistance measures it, accepted between a sampled
// pixel and the colour expected.
constexpr int kTolerance = 6;

std::string ScreenshotDir() {
    // The environment variable, when set, overrides the directory given at build time.
    const char* dir = std::getenv("TESSORA_SCREENSHOT_DIR");
    return dir != nullptr ? dir : TESSORA_SCREENSHOT_DEFAULT_DIR;
}

std::string TempPng(const char* name) {
    // The process id in the name keeps test processes running side by side from sharing one file.
    return testing::TempDir() + "/" + name + "-" + std::to_string(getpid()) + ".png";
}

// The pixel once it shows `expected` (within the tolerance), or as it is after five seconds.
uint32_t WaitForPixel(int x, int y, uint32_t expected) {
    uint32_t pixel = 0;
    // Up to 25 captures 200 ms apart; the last sample is returned even when it never matched, so
    // the caller's assertion prints the colour actually seen.
    for (int i = 0; i < 25; ++i) {
        Screenshot shot(TempPng("wait"));
        pixel = shot.Pixel(x, y);
        if (ColorDistance(pixel, expected) <= kTolerance) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return pixel;
}

// The dialog cut out of a screenshot, for the README.
void SaveDialogPicture(const Screenshot& shot, int x, int y, const std::string& name) {
    if (!shot.ok()) return;
    // The sub-pixbuf shares the screenshot's pixels and is sized to the three-row dialog, so x and
    // y plus that size must lie inside the screenshot.
    GdkPixbuf* crop = gdk_pixbuf_new_subpixbuf(shot.pixbuf, x, y, kDialogWidth, kDialogHeight);
    RunCommand("mkdir -p " + ScreenshotDir());
    gdk_pixbuf_save(crop, (ScreenshotDir() + "/" + name).c_str(), "png", nullptr, nullptr);
    g_object_unref(crop);
}

// Three certificates in the store's order bob, carol, Alice; the dialog lists them Alice, bob,
// carol.
class ThreeCertificates {
  public:
    // Serials 1, 2, 3 are added in the order bob, carol, Alice, so the listed order differs from
    // the store's; der_ keeps each encoding so that a chosen context can be mapped back to its
    // name.
    ThreeCertificates() {
        for (const auto& [cn, serial] :
             std::vector<std::pair<std::string, uint8_t>>{{"bob", 1}, {"carol", 2}, {"Alice", 3}}) {
            dialog_test::CertificateSpec spec;
            spec.subject = {{"C", "CN"}, {"O", "Org"}, {"CN", cn}};
            spec.issuer = {{"C", "CN"}, {"O", "Example Org"}, {"CN", "Root CA"}};
            spec.serial = {serial};
            der_[cn] = dialog_test::MakeCertificate(spec);
            store_.Add(der_[cn]);
        }
    }
    HCERTSTORE store() const { return store_.handle(); }
    // The name of the certificate a context stands for, or "" when it is none of them.
    std::string NameOf(PCCERT_CONTEXT context) const {
        // A null context gives "", while a context matching none of the three encodings, compared
        // length first and then byte by byte, gives "?".
        if (context == nullptr) return "";
        for (const auto& [cn, der] : der_) {
            if (der.size() == context->cbCertEncoded &&
                std::equal(der.begin(), der.end(), context->pbCertEncoded))
                return cn;
        }
        return "?";
    }

  private:
    dialog_test::MemoryStore store_;
    std::map<std::string, std::vector<uint8_t>> der_;
};

SELECT_CERTIFICATE_DIALOG_PARAM Param(HCERTSTORE store) {
    // Only the module handle and the store are set; every other field stays zero from
    // value-initialisation.
    SELECT_CERTIFICATE_DIALOG_PARAM param{};
    param.hInstance = GetModuleHandleW(nullptr);
    param.hCertStore = store;
    return param;
}

using dialog_test::WithPerson;

// result is the dialog's return value, code the error it reports and chosen the name NameOf found
// for the selected context.
struct DialogRun {
    int result = 0;
    PlatformError code = ERROR_SUCCESS;
    std::string chosen;
};

// One private X server for the whole process: GTK stays connected to the display it started on.
dialog_test::PrivateDisplay* g_display = nullptr;

class DisplayEnvironment : public testing::Environment {
  public:
    // gtest runs SetUp once before the first test and TearDown after the last, so every test in
    // the program shares one server and one DISPLAY value.
    void SetUp() override {
        g_display = new dialog_test::PrivateDisplay(kScreenWidth, kScreenHeight);
    }
    void TearDown() override {
        delete g_display;
        g_display = nullptr;
    }
};
// Registering during static initialisation hands ownership of the environment object to gtest.
const testing::Environment* const kDisplayEnvironment =
    testing::AddGlobalTestEnvironment(new DisplayEnvironment);

class DialogWindowTest : public testing::Test {
  protected:
    void SetUp() override {
        // Each test fails at once when the server did not start; the pointer is parked at (2, 2),
        // outside the centred dialog, so no row starts hovered.
        ASSERT_TRUE(g_display != nullptr && g_display->ok()) << "Xvfb did not start";
        RunCommand("xdotool mousemove 2 2");
    }
    // The dialog over the three certificates, through the entry's runner.
    DialogRun RunDialog() {
        DialogRun run;
        const SELECT_CERTIFICATE_DIALOG_PARAM param = Param(certificates_.store());
        PCCERT_CONTEXT chosen = nullptr;
        // chosen and code are filled by the runner; NameOf reads the context before it is freed
        // below.
        run.result = RunWindowSelectCertificateDialog(&param, &chosen, &run.code);
        run.chosen = certificates_.NameOf(chosen);
        CertFreeCertificateContext(chosen);
        return run;
    }
    ThreeCertificates certificates_;
};

// One scripted person: the xdotool actions, then the result, error code and chosen name the dialog
// has to give back.
struct PersonCase {
    const char* name;
    std::string actions;  // xdotool arguments, or "close-box"
    int result;
    PlatformError code;
    const char* chosen;
};

// The dialog's cancel code as the last error carries it.
constexpr PlatformError kCancelled = ResultAsPlatformError(VELK_I_USER_CANCELED);

// ctest shows the case by its name.
void PrintTo(const PersonCase& c, std::ostream* os) { *os << c.name; }

class DialogKeyboardTest : public DialogWindowTest,
                           public testing::WithParamInterface<PersonCase> {};

TEST_P(DialogKeyboardTest, PersonChoosesOrCancels) {
    const PersonCase& c = GetParam();
    DialogRun run;
    WithPerson(
        [&] { run = RunDialog(); },
        [&](unsigned long window) {
            const auto [x, y] = dialog_test::WindowOrigin(window);
            std::string actions = c.actions;
            // OKBUTTON is replaced with the OK button's centre on screen: x + 255 + 37 = x + 292
            // and y + 501 - 183 + 11 = y + 329 for the three-row dialog.
            const size_t at = actions.find("OKBUTTON");
            if (at != std::string::npos) {
                // The OK button's centre, below three rows.
                actions.replace(at, 8,
                                std::to_string(x + 255 + 37) + " " +
                                    std::to_string(y + 501 + (kDialogHeight - 535) + 11));
            }
            // close-box is not xdotool input: the window id goes to the WM_DELETE_WINDOW sender
            // named at build time.
            if (actions == "close-box") {
                RunCommand(std::string(TESSORA_SEND_DELETE_WINDOW) + " " + std::to_string(window));
            } else {
                RunCommand("xdotool " + actions);
            }
            // Half a second gives the dialog time to act on the input before WithPerson starts
            // pressing Escape.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        });
    // Checked after WithPerson returns, when the modal call has finished and run is filled.
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.chosen, c.chosen);
}

// The cases expect Return with nothing moved to take the first row, Alice, and a Tab cycle of
// Cancel, list, OK from the start, so four Tabs come round to Cancel; the name lambda lets a
// filter such as Keys/DialogKeyboardTest.PersonChoosesOrCancels/EscapeCancels pick one case.
INSTANTIATE_TEST_SUITE_P(
    Keys, DialogKeyboardTest,
    testing::Values(
        PersonCase{"ReturnTakesTheFirstRow", "key Return", IDOK, ERROR_SUCCESS, "Alice"},
        PersonCase{"TabTabDownReturnTakesTheSecond", "key Tab Tab Down Return", IDOK, ERROR_SUCCESS,
                   "bob"},
        PersonCase{"EndThenUp", "key Tab Tab End Up Return", IDOK, ERROR_SUCCESS, "bob"},
        PersonCase{"HomeAfterPageDown", "key Tab Tab Page_Down Home Return", IDOK, ERROR_SUCCESS,
                   "Alice"},
        PersonCase{"DownPastTheEndStaysOnTheLast", "key Tab Tab Down Down Down Down Return", IDOK,
                   ERROR_SUCCESS, "carol"},
        PersonCase{"TabFromTheListToOKThenReturn", "key Tab Tab Down Tab Return", IDOK,
                   ERROR_SUCCESS, "bob"},
        PersonCase{"TabToCancelThenReturnCancels", "key Tab Return", IDCANCEL, kCancelled, ""},
        PersonCase{"TabRoundBackToCancel", "key Tab Tab Tab Tab Return", IDCANCEL, kCancelled, ""},
        PersonCase{"ShiftTabBackToTheList", "key shift+Tab Down Return", IDOK, ERROR_SUCCESS,
                   "bob"},
        PersonCase{"ShiftTabTwiceToCancel", "key shift+Tab shift+Tab Return", IDCANCEL, kCancelled,
                   ""},
        PersonCase{"EscapeCancels", "key Escape", IDCANCEL, kCancelled, ""},
        PersonCase{"CloseBoxCancels", "close-box", IDCANCEL, kCancelled, ""},
        PersonCase{"ClickOnOK", "mousemove OKBUTTON click 1", IDOK, ERROR_SUCCESS, "Alice"}),
    [](const testing::TestParamInfo<PersonCase>& info) { return std::string(info.param.name); });

// Every bad input, no store, no module handle, or no parameter block at all, must end on its own
// with IDCANCEL, the cancel code and no certificate, as no person is set up to press keys.
TEST_F(DialogWindowTest, InitialisationFailuresCloseThroughCancelAtOnce) {
    const SELECT_CERTIFICATE_DIALOG_PARAM no_store = Param(nullptr);  // no rows can be loaded
    SELECT_CERTIFICATE_DIALOG_PARAM no_module = Param(certificates_.store());
    no_module.hInstance = nullptr;  // no heading can be loaded
    const std::vector<const SELECT_CERTIFICATE_DIALOG_PARAM*> params = {&no_store, &no_module,
                                                                        nullptr};
    for (const SELECT_CERTIFICATE_DIALOG_PARAM* param : params) {
        PCCERT_CONTEXT chosen = nullptr;
        PlatformError code = ERROR_SUCCESS;
        EXPECT_EQ(RunWindowSelectCertificateDialog(param, &chosen, &code), IDCANCEL);
        EXPECT_EQ(code, kCancelled);
        EXPECT_EQ(chosen, nullptr);
    }
}

TEST_F(DialogWindowTest, RowsHeadingAndHoverLookAsDrawn) {
    std::vector<std::u16string> tooltips;
    DialogRun run;
    bool pictures_ok = false;
    int window_x = -1, window_y = -1;
    uint32_t selected_top = 0, selected_bottom = 0, selected_border = 0, plain = 0;
    uint32_t hover_bottom = 0, hover_border = 0, selected_under_pointer = 0, after_leave = 0;
    int heading_hits = 0;
    // The dialog object lives here so that both the modal call and the timeout callback can reach
    // it.
    CSelectCertificateDlg dialog;
    WithPerson(
        [&] {
            const SELECT_CERTIFICATE_DIALOG_PARAM param = Param(certificates_.store());
            // Record the tooltip's text as it changes, on the dialog's own thread.
            struct Watch {
                CSelectCertificateDlg* dialog;
                std::vector<std::u16string>* texts;
            } watch{&dialog, &tooltips};
            // Every 20 ms a text is recorded only when it differs from the last one kept; watch
            // lives on this stack frame, which is why the source is removed before the lambda
            // returns.
            const guint poll = g_timeout_add(
                20,
                [](gpointer data) -> gboolean {
                    auto* w = static_cast<Watch*>(data);
                    const std::u16string& text = w->dialog->GetCertificateList().GetToolTipText();
                    if (w->texts->empty() || w->texts->back() != text) w->texts->push_back(text);
                    return G_SOURCE_CONTINUE;
                },
                &watch);
            run.result = static_cast<int>(dialog.DoModal(nullptr, &param));
            g_source_remove(poll);
            run.chosen = certificates_.NameOf(dialog.GetSelectedCertificate());
            CertFreeCertificateContext(dialog.GetSelectedCertificate());
        },
        [&](unsigned long window) {
            std::tie(window_x, window_y) = dialog_test::WindowOrigin(window);
            const int lx = window_x + kListLeft;
            const int ly = window_y + kListTop;
            {
                Screenshot shot(TempPng("rows"));
                pictures_ok = shot.ok();
                // In list coordinates: (5, 2) and (5, 77) near the top and bottom of the selected
                // first 80-pixel row, (40, 0) on its top border, and (5, 157) near the bottom of
                // the unselected second row.
                selected_top = shot.Pixel(lx + 5, ly + 2);
                selected_bottom = shot.Pixel(lx + 5, ly + 77);
                selected_border = shot.Pixel(lx + 40, ly);
                plain = shot.Pixel(lx + 5, ly + 80 + 77);
                // Counts pixels within 12 of the heading blue in the window box from (15, 12) to
                // (200, 40).
                for (int y = window_y + 12; y < window_y + 40; ++y) {
                    for (int x = window_x + 15; x < window_x + 200; ++x) {
                        if (ColorDistance(shot.Pixel(x, y), 0x003399) <= 12) ++heading_hits;
                    }
                }
                SaveDialogPicture(shot, window_x, window_y, "dialog-en.png");
            }
            // Hover over the third row, then over the second, then rest on the selected row.
            // Each step waits until the screen shows it, however slow the machine.
            auto move = [](int x, int y) {
                RunCommand("xdotool mousemove " + std::to_string(x) + " " + std::to_string(y));
            };
            // Row n, counted from 0, spans list y 80n to 80n + 79, so y 200 hovers the third row
            // and y 237 samples its lower part.
            move(lx + 5, ly + 160 + 40);
            hover_bottom = WaitForPixel(lx + 5, ly + 160 + 77, 0xB9D7FC);
            {
                Screenshot shot(TempPng("hover"));
                hover_border = shot.Pixel(lx + 40, ly + 160);
            }
            move(lx + 5, ly + 80 + 40);
            // Each move waits for the row it entered to repaint, so the tooltip poll can see every
            // row in turn.
            WaitForPixel(lx + 5, ly + 80 + 77, 0xB9D7FC);
            move(lx + 5, ly + 40);
            // Back on the first row, the second row must first lose its hover colour, then the
            // selected row must keep its own bottom colour under the pointer.
            WaitForPixel(lx + 5, ly + 80 + 77, 0xFFFFFF);
            selected_under_pointer = WaitForPixel(lx + 5, ly + 77, 0xC2DCFD);
            // Leave the list for the heading: no row keeps a hover highlight.
            move(lx + 5, ly + 80 + 40);
            WaitForPixel(lx + 5, ly + 80 + 77, 0xB9D7FC);
            // (300, 20) from the window's origin is in the heading, outside the list.
            move(window_x + 300, window_y + 20);
            after_leave = WaitForPixel(lx + 5, ly + 80 + 77, 0xFFFFFF);
            RunCommand("xdotool key Escape");
        });

    ASSERT_TRUE(pictures_ok);
    // Centred on the 1024 x 768 screen, sized to three rows.
    EXPECT_EQ(window_x, (kScreenWidth - kDialogWidth) / 2);
    EXPECT_EQ(window_y, (kScreenHeight - kDialogHeight) / 2);
    EXPECT_LE(ColorDistance(selected_top, 0xDDECFD), kTolerance) << std::hex << selected_top;
    EXPECT_LE(ColorDistance(selected_bottom, 0xC2DCFD), kTolerance) << std::hex << selected_bottom;
    EXPECT_LE(ColorDistance(selected_border, 0x7DB6CE), kTolerance) << std::hex << selected_border;
    // A row neither selected nor hovered is plain white, so exact equality is asserted.
    EXPECT_EQ(plain, 0xFFFFFFu) << std::hex << plain;
    EXPECT_LE(ColorDistance(hover_bottom, 0xB9D7FC), kTolerance) << std::hex << hover_bottom;
    EXPECT_LE(ColorDistance(hover_border, 0xF3F8FF), kTolerance) << std::hex << hover_border;
    EXPECT_LE(ColorDistance(selected_under_pointer, 0xC2DCFD), kTolerance)
        << std::hex << selected_under_pointer;
    EXPECT_EQ(after_leave, 0xFFFFFFu) << std::hex << after_leave;
    EXPECT_GT(heading_hits, 20);
    // The tip followed the rows under the pointer, each name set once.
    EXPECT_EQ(tooltips, (std::vector<std::u16string>{u"", u"carol", u"bob", u"Alice", u"bob"}));
    // Escape closed the dialog, so the result is a cancel.
    EXPECT_EQ(run.result, IDCANCEL);
}

TEST_F(DialogWindowTest, SmartCardRowShowsTheCardPicture) {
    // "card" has its key on a hardware provider and is listed first; "paper" has no key.
    StandInCertPlatform platform;
    // Until the end of the test the certificate calls reach this platform object, so the current
    // user's "MY" store opened below lists its personal_store.
    ScopedCertPlatform scoped(&platform);
    StandInCertPlatform::Key key;
    key.private_key = MakeSm2Key();
    StandInCertPlatform::Provider provider;
    provider.name = u"Card Provider";
    provider.imp_type = CRYPT_IMPL_HARDWARE;
    provider.containers = {{"card-key", {key}}};
    platform.providers = {provider};
    // paper goes into the store first, yet the samples below read the card from row 0 and paper
    // from row 1.
    for (const char* cn : {"paper", "card"}) {
        dialog_test::CertificateSpec spec;
        spec.subject = spec.issuer = {{"CN", cn}};
        spec.serial = {1};
        StandInCertPlatform::StoreCertificate entry;
        entry.certificate = dialog_test::MakeCertificate(spec);
        // Only the card entry names the provider and its container, which is how it gets a key.
        if (std::string(cn) == "card") {
            entry.provider = provider.name;
            entry.container = "card-key";
        }
        platform.personal_store.push_back(entry);
    }
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                      CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, u"MY");
    ASSERT_NE(store, nullptr);
    uint32_t card_centre = 0, paper_centre = 0;
    DialogRun run;
    WithPerson(
        [&] {
            const SELECT_CERTIFICATE_DIALOG_PARAM param = Param(store);
            PCCERT_CONTEXT chosen = nullptr;
            run.result = RunWindowSelectCertificateDialog(&param, &chosen, &run.code);
            CertFreeCertificateContext(chosen);
        },
        [&](unsigned long window) {
            const auto [x, y] = dialog_test::WindowOrigin(window);
            Screenshot shot(TempPng("pictures"));
            // The middle of each row's 48 x 48 picture at (14, 14).
            card_centre = shot.Pixel(x + kListLeft + 38, y + kListTop + 38);
            // 38 = 14 + 24, the middle of a 48-pixel picture starting 14 pixels in; row 1 is 80
            // pixels lower.
            paper_centre = shot.Pixel(x + kListLeft + 38, y + kListTop + 80 + 38);
            RunCommand("xdotool key Escape");
        });
    // Closed after WithPerson, once the dialog is done with it and while the scoped platform is
    // still in place.
    CertCloseStore(store, 0);
    auto blue_dominant = [](uint32_t rgb) {
        // Blue dominates when it exceeds red by more than 80, e.g. 0x3060C0 passes (192 > 48 + 80)
        // while 0x808080 fails.
        return static_cast<int>(rgb & 0xFF) > static_cast<int>((rgb >> 16) & 0xFF) + 80;
    };
    EXPECT_TRUE(blue_dominant(card_centre)) << std::hex << card_centre;     // the card's body
    EXPECT_FALSE(blue_dominant(paper_centre)) << std::hex << paper_centre;  // the sheet
    EXPECT_EQ(run.result, IDCANCEL);
}

TEST_F(DialogWindowTest, DoubleClickOpensTheViewerAndNeverConfirms) {
    DialogRun run;
    bool viewer_opened = false;
    bool dialog_open_after_viewer = false;
    bool viewer_on_blank_space = true;
    WithPerson([&] { run = RunDialog(); },
               [&](unsigned long window) {
                   const auto [x, y] = dialog_test::WindowOrigin(window);
                   const int lx = x + kListLeft;
                   // ly + 243 is below the third row's last line at ly + 239 but still inside the
                   // list.
                   const int ly = y + kListTop;
                   // Below the last row, inside the list: no viewer.
                   RunCommand("xdotool mousemove " + std::to_string(lx + 100) + " " +
                              std::to_string(ly + 243) + " click --repeat 2 --delay 60 1");
                   // WaitForWindow gives 0 after one second when no viewer appeared.
                   viewer_on_blank_space = WaitForWindow("Certificate", 1) != 0;
                   // On the third row: the viewer, and the dialog stays.
                   RunCommand("xdotool mousemove " + std::to_string(lx + 100) + " " +
                              std::to_string(ly + 160 + 40) + " click --repeat 2 --delay 60 1");
                   // The double click on list y 200, the third row, must open a window titled
                   // Certificate within five seconds.
                   const unsigned long viewer = WaitForWindow("Certificate", 5);
                   viewer_opened = viewer != 0;
                   // This Escape is meant for the viewer; 400 ms later the dialog must still be
                   // mapped and the viewer gone.
                   if (viewer_opened) RunCommand("xdotool key Escape");
                   std::this_thread::sleep_for(std::chrono::milliseconds(400));
                   dialog_open_after_viewer = dialog_test::WindowExists(kCaption) &&
                                              !dialog_test::WindowExists("Certificate");
                   // Return now confirms the dialog, which shows that the double click only opened
                   // the viewer and did not end the selection.
                   RunCommand("xdotool key Return");
                   std::this_thread::sleep_for(std::chrono::milliseconds(500));
               });
    EXPECT_FALSE(viewer_on_blank_space);
    EXPECT_TRUE(viewer_opened);
    EXPECT_TRUE(dialog_open_after_viewer);
    EXPECT_EQ(run.result, IDOK);
    EXPECT_EQ(run.chosen, "carol");  // the double-clicked row stayed selected
}

TEST_F(DialogWindowTest, ChineseHeadingIsDrawn) {
    // LC_ALL and LC_MESSAGES are cleared because either would take precedence over LANG.
    setenv("LANG", "zh_CN.UTF-8", 1);
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    int inked = 0;
    int blue = 0;
    DialogRun run;
    WithPerson([&] { run = RunDialog(); },
               [&](unsigned long window) {
                   const auto [x, y] = dialog_test::WindowOrigin(window);
                   Screenshot shot(TempPng("zh"));
                   // The heading's box: four CJK characters at 22 pixels, from (15, 12).
                   for (int py = y + 12; py < y + 40; ++py) {
                       for (int px = x + 15; px < x + 140; ++px) {
                           const uint32_t pixel = shot.Pixel(px, py);
                           // inked counts every non-white pixel in the box from (15, 12) to (140,
                           // 40), blue those within 12 of the heading colour; the checks need more
                           // than 150 and 20 of them.
                           if (pixel != 0xFFFFFFu) ++inked;
                           if (ColorDistance(pixel, 0x003399) <= 12) ++blue;
                       }
                   }
                   SaveDialogPicture(shot, x, y, "dialog-zh.png");
                   RunCommand("xdotool key Escape");
               },
               // Found by program: without a Chinese C library locale the title has no WM_NAME.
               "--classname dialog_window_tests");
    // LANG is removed so later tests in this process start without it.
    unsetenv("LANG");
    EXPECT_GT(inked, 150);
    EXPECT_GT(blue, 20);
    EXPECT_EQ(run.result, IDCANCEL);
}

TEST_F(DialogWindowTest, TheRequestingSiteGetsABandAboveTheRule) {
    // A web page's request: the band under the heading names its site, and the rule, the list
    // and the buttons move down by the band's 36 pixels.
    SetRequestOrigin("https://xn--fsqu00a.example");
    int band_inked = 0;
    int heading_blue = 0;
    uint32_t first_picture = 0xFFFFFF;
    DialogRun run;
    WithPerson([&] { run = RunDialog(); },
               [&](unsigned long window) {
                   const auto [x, y] = dialog_test::WindowOrigin(window);
                   Screenshot shot(TempPng("origin"));
                   // Scans from the heading down to kListTop + 36 below the window's top, the
                   // band's end; only pixels below y + 40 are counted as band text.
                   for (int py = y + 12; py < y + kListTop + 36; ++py) {
                       for (int px = x + 15; px < x + 300; ++px) {
                           const uint32_t pixel = shot.Pixel(px, py);
                           if (ColorDistance(pixel, 0x003399) <= 12) ++heading_blue;
                           // The band's text is the theme's, dark and not the heading's blue.
                           if (py > y + 40 && ColorDistance(pixel, 0x000000) < 0x60) ++band_inked;
                       }
                   }
                   // The first row's picture centre, list y 36 + 38, must not be white, showing
                   // the list moved down with the band.
                   first_picture = shot.Pixel(x + kListLeft + 38, y + kListTop + 36 + 38);
                   SaveDialogPicture(shot, x, y, "dialog-origin.png");
                   RunCommand("xdotool key Return");
               });
    // Cleared after WithPerson, so the origin was in place while the dialog was open and is gone
    // for later tests.
    ClearRequestOrigin();
    EXPECT_GT(heading_blue, 20);
    EXPECT_GT(band_inked, 100);
    EXPECT_NE(first_picture, 0xFFFFFFu);
    EXPECT_EQ(run.result, IDOK);
}

TEST_F(DialogWindowTest, ALongSiteNameWidensTheBandInsteadOfBeingCut) {
    // The end of a host name says whose site it is, so a long name wraps in full.
    auto height_with = [&](const std::string& origin) {
        SetRequestOrigin(origin);
        int height = -1;
        WithPerson([&] { RunDialog(); },
                   [&](unsigned long window) {
                       height = dialog_test::WindowHeight(window);
                       RunCommand("xdotool key Escape");
                   });
        ClearRequestOrigin();
        return height;
    };
    // Three 63-character labels, two dots and ".example" make a host of 3 × 63 + 2 + 8 = 199
    // characters.
    const std::string label(63, 'a');
    const int short_name = height_with("https://sign.example.com");
    const int long_name = height_with("https://" + label + "." + label + "." + label + ".example");
    EXPECT_GT(short_name, 0);
    // More than 20 pixels of extra height shows the long name took further lines in the band.
    EXPECT_GT(long_name, short_name + 20);
}

}  // namespace
