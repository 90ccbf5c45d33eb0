// The SKF module loader and the device functions against softskf, in this process: what the
// host's answers cannot show (reference counts, the name list as handed on, entry points).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/ResultCodes.h"
#include "common/Utf.h"
#include "tests/support/ResultPrinting.h"
#include "tests/support/SoftSkfTesting.h"
#include "usbkey/SKFDevice.h"
#include "usbkey/SKFModule.h"

namespace {

using softskf_testing::Device;
using softskf_testing::RawNameList;

// Each test gets its own softskf state file, and the fixture names it in SOFTSKF_STATE before any
// library loads, so the load and unload counts seen here belong to that test alone.
class SkfModuleTest : public ::testing::Test {
  protected:
    SkfModuleTest() : state_(dir_.path() / "state") {
        // The last argument 1 overwrites any SOFTSKF_STATE inherited from the environment running
        // the tests.
        setenv("SOFTSKF_STATE", state_.path().c_str(), 1);
    }
    ~SkfModuleTest() override {
        // The module is freed while SOFTSKF_STATE still names the state file. The call comes first
        // so the unload is logged where the test can read it.
        SKFreeModule(&module_);
        unsetenv("SOFTSKF_STATE");
    }

    // SKLoadModule takes a UTF-16 path, so the UTF-8 path is converted first; on success the
    // loaded module lands in module_.
    HRESULT Load(const std::string& library) {
        return SKLoadModule(Utf8ToUtf16String(library).c_str(), &module_);
    }

    softskf_testing::TempDir dir_;
    softskf_testing::StateFile state_;
    SKFModule* module_ = nullptr;
};

// Reference counts traced: the load gives 1 and a connected device adds 1, making 2. Disconnecting
// drops it back to 1 without unloading the library; only SKFreeModule takes it to zero, with
// exactly one unload and no handle open.
TEST_F(SkfModuleTest, ConnectedDeviceHoldsTheLibraryUntilItIsReleased) {
    state_.Write(Device("KEY1", "4A31000123"));
    ASSERT_EQ(Load(SOFTSKF_LIBRARY), S_OK);
    ASSERT_NE(module_, nullptr);
    EXPECT_EQ(module_->nRefCount, 1);

    SKFDevice* device = nullptr;
    ASSERT_EQ(SKGetDevice(module_, &device), S_OK);
    ASSERT_NE(device, nullptr);
    EXPECT_STREQ(device->pszDeviceName.get(), "KEY1");
    EXPECT_EQ(module_->nRefCount, 2);

    // Disconnecting also clears the caller's pointer, so a later disconnect cannot reach the
    // released device.
    EXPECT_EQ(SkDisconnectDevice(&device), kPlainOk);
    EXPECT_EQ(device, nullptr);
    EXPECT_EQ(module_->nRefCount, 1);
    EXPECT_EQ(state_.Unloads(), 0);

    SKFreeModule(&module_);
    EXPECT_EQ(module_, nullptr);
    EXPECT_EQ(state_.Loads(), 1);
    EXPECT_EQ(state_.Unloads(), 1);
    EXPECT_EQ(state_.UnloadsWithOpenHandles(), 0);
}

// Every failed load must leave module_ null. A missing file or folder answers 0x8007007E; text in
// the library's place, or a folder, answers 0x800700C1; an empty path answers 0x80070057.
TEST_F(SkfModuleTest, LoaderFailuresBecomeResultCodes) {
    const auto not_a_library = dir_.path() / "libtext.so";
    std::ofstream(not_a_library) << "not a shared object\n";
    struct Case {
        std::string path;
        uint32_t code;
    } cases[] = {
        {(dir_.path() / "absent.so").string(), 0x8007007E},
        {(dir_.path() / "no-such-dir" / "absent.so").string(), 0x8007007E},
        {not_a_library.string(), 0x800700C1},
        {dir_.path().string(), 0x800700C1},  // a folder in the library's place
        {"", 0x80070057},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(ResultBits(Load(c.path)), c.code);
        EXPECT_EQ(module_, nullptr);
    }
    // A null path and a null out pointer are both refused with the empty path's code.
    EXPECT_EQ(ResultBits(SKLoadModule(nullptr, &module_)), 0x80070057u);
    EXPECT_EQ(ResultBits(SKLoadModule(u"/x.so", nullptr)), 0x80070057u);
}

// Entry points are looked up one by one, so a library lacking SKF_EnumDev still loads. Only
// SkEnumDevice fails, with 0xA0074003, and it hands out no list.
TEST_F(SkfModuleTest, LibraryWithoutEnumDevLoadsAndFailsOnlyAtEnumeration) {
    state_.Write(Device("KEY1", "4A31000123"));
    ASSERT_EQ(Load(SOFTSKF_NO_ENUMDEV_LIBRARY), S_OK);
    EXPECT_FALSE(module_->pLibrary->Exports(SkfFunction::SKF_EnumDev));
    EXPECT_TRUE(module_->pLibrary->Exports(SkfFunction::SKF_ConnectDev));
    EXPECT_TRUE(module_->pLibrary->Exports(SkfFunction::SKF_GetDevInfo));

    char* names = nullptr;
    EXPECT_EQ(static_cast<uint32_t>(SkEnumDevice(module_, &names)), 0xA0074003u);
    EXPECT_EQ(names, nullptr);
}

struct NameListCase {
    const char* label;
    std::string configuration;
    uint32_t enum_code;
    const char* text;      // what SkEnumDevice hands on
    uint32_t device_code;  // what SKGetDevice makes of it
    // A size query reporting one or two bytes is taken as no device, and the list is never
    // fetched.
    bool fills;            // whether the list is fetched after the size query
};

void PrintTo(const NameListCase& c, std::ostream* os) { *os << c.label; }

class NameListTest : public SkfModuleTest, public ::testing::WithParamInterface<NameListCase> {};

// The softskf call log shows whether the list was fetched: two calls when it was, one when the
// size query ended enumeration. SKGetDevice is then checked against the same list; the count back
// at 1 shows any device it made has let go of the module.
TEST_P(NameListTest, ListIsCheckedAndJoined) {
    const NameListCase& c = GetParam();
    state_.Write(Device("KEY1", "4A31000123") + softskf_testing::LogCalls() + c.configuration);
    ASSERT_EQ(Load(SOFTSKF_LIBRARY), S_OK);

    char* names = nullptr;
    EXPECT_EQ(static_cast<uint32_t>(SkEnumDevice(module_, &names)), c.enum_code);
    // A null list is compared as "(none)"; the caller owns the list and frees it with std::free.
    EXPECT_EQ(names == nullptr ? std::string("(none)") : std::string(names), c.text);
    std::free(names);
    EXPECT_EQ(state_.Events("call").size(), c.fills ? 2u : 1u);

    SKFDevice* device = nullptr;
    EXPECT_EQ(ResultBits(SKGetDevice(module_, &device)), c.device_code);
    EXPECT_EQ(device != nullptr, c.device_code == 0);
    if (device != nullptr) {
        EXPECT_EQ(SkDisconnectDevice(&device), kPlainOk);
    }
    EXPECT_EQ(module_->nRefCount, 1);
}

// Worked cases: a one-name list comes back as KEY1. Two names are joined with '|', and SKGetDevice
// refuses more than one with 0xA0071601. A list of only terminators yields "|", which SKGetDevice
// rejects with 0x80070004.
INSTANTIATE_TEST_SUITE_P(
    Lists, NameListTest,
    ::testing::Values(
        NameListCase{"OneName", RawNameList("4b4559310000"), 0, "KEY1", 0, true},
        NameListCase{"TwoNames", RawNameList("4b45593100 4b45593200 00"), 0, "KEY1|KEY2",
                     0xA0071601, true},
        NameListCase{"SizeTwo", RawNameList("0000"), 0xA0074005, "(none)", 0xA0074005, false},
        NameListCase{"SizeOne", RawNameList("00"), 0xA0074005, "(none)", 0xA0074005, false},
        NameListCase{"EndsInLetterAndOneNul", RawNameList("4b45593100 4b455932 00"), 0xA0074004,
                     "(none)", 0xA0074004, true},
        NameListCase{"OnlyTerminators", RawNameList("000000"), 0, "|", 0x80070004, true},
        // The filling call claims more bytes than the buffer it was given.
        NameListCase{"SizeBeyondBuffer", RawNameList("4b4559310000", "fill_size = 64\n"),
                     0xA0074004, "(none)", 0xA0074004, true}),
    [](const ::testing::TestParamInfo<NameListCase>& info) { return info.param.label; });

// Two conventions meet here: the Sk device functions answer a null record with plain 87, while
// SKGetDevice answers with the result code 0x80070057.
TEST_F(SkfModuleTest, NullRecordsAreRefused) {
    char* names = nullptr;
    SKFDevice* device = nullptr;
    EXPECT_EQ(SkEnumDevice(nullptr, &names), 87);
    EXPECT_EQ(SkConnectDevice(&device, nullptr, "KEY1"), 87);
    EXPECT_EQ(SkDisconnectDevice(&device), 87);
    EXPECT_EQ(SkDisconnectDevice(nullptr), 87);
    EXPECT_EQ(ResultBits(SKGetDevice(nullptr, &device)), 0x80070057u);
    SKFreeModule(nullptr);  // nothing to release, and no crash
}

}  // namespace
