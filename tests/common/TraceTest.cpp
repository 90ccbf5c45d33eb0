/*
 * Tests the trace facility. It checks that events of a disabled flag evaluate none of their
 * arguments and that FunctionName trims a full signature to the qualified name. It also checks
 * that a control file under XDG_RUNTIME_DIR/tessora sets the flags and a file sink, read by Start
 * and again by RefreshControl. Tracing must not disturb the platform last error.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base/LastError.h"
#include "common/Trace.h"
#include "tests/support/ResultPrinting.h"

namespace {

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Trace, EventsOfAnOffFlagFormatNothing) {
    // With every flag cleared the counter stays 0. This shows the macros skip argument evaluation
    // entirely, even the comma expression.
    trace::g_enable_flags.store(0);
    int evaluated = 0;
    auto touch = [&] { return ++evaluated; };
    TRACE_INFO("%d", touch());
    FAILED_STEP("Unit", "step", touch(), "reason");
    FAILED_STEP_W("Unit", "step", -1, (touch(), "reason"));
    EXPECT_EQ(0, evaluated);
}

TEST(Trace, FunctionNameDropsReturnTypeAndParameters) {
    EXPECT_EQ(
        "CCryptoAgent::SetSM2CSPList",
        trace::FunctionName("HRESULT CCryptoAgent::SetSM2CSPList(const char16_t*, short int*)"));
    EXPECT_EQ("ReadFromNativeMessaging",
              trace::FunctionName("int ReadFromNativeMessaging(char**, int, uint32_t*)"));
    EXPECT_EQ("Get", trace::FunctionName("const char* Get()"));
}

TEST(Trace, ControlFileSwitchesFlagsAndFileSinkAndKeepsLastError) {
    char dir_template[] = "/tmp/tessora-trace-test-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir_template));
    const std::string dir = dir_template;
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    ASSERT_TRUE(std::filesystem::create_directories(dir + "/tessora"));
    const std::string log = dir + "/trace.log";
    // Flags 0x5 enable the info flag but not the wide-error flag.
    std::ofstream(dir + "/tessora/trace.conf") << "flags 0x5\nsink file " << log << "\n";

    trace::Start("common_tests");
    EXPECT_TRUE(trace::IsEnabled(trace::kFlagInfo));
    EXPECT_FALSE(trace::IsEnabled(trace::kFlagWideError));
    // The last error is set before tracing and must survive the log writes.
    SetLastError(PlatformError{1234});
    OK_STEP("IOStream", "write");
    FAILED_STEP("IOStream", "New memory", -1, "!pbyWriteBuf");
    EXPECT_EQ(PlatformError{1234}, GetLastError());
    const std::string text = Slurp(log);
    EXPECT_NE(std::string::npos, text.find("[IOStream("));
    EXPECT_NE(std::string::npos, text.find("--OK\n"));
    // The failure code -1 is printed as 0xffffffff.
    EXPECT_NE(std::string::npos, text.find("--Failed:(0xffffffff) [Reason:!pbyWriteBuf]"));

    // Switched off from outside: the next refresh sees it.
    std::ofstream(dir + "/tessora/trace.conf") << "flags 0\nsink file " << log << "\n";
    // Rewriting the file alone changes nothing until RefreshControl reads it again.
    trace::RefreshControl();
    EXPECT_FALSE(trace::IsEnabled(trace::kFlagInfo));
    // Tracing is stopped before its directory and log are removed.
    trace::Stop();
    std::filesystem::remove_all(dir);
}

}  // namespace
