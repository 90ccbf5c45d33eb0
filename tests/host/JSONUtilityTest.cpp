// The parameter readers and the response builder in-process, for what no host function can
// reach: positions past the end, negative positions, and the value kinds no handler uses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "common/ResultCodes.h"
#include "host/JSONUtility.h"

namespace {

struct ReaderCase {
    const char* params;
    int index;
    int string_result;  // ConverJSONArrayItemtoNULLEndString
    const char* text;   // its text on success
    int bool_result;    // ConverJSONArrayItemtobool
    int flag;           // its flag on success
};

TEST(JsonParameterReaders, ReadByPosition) {
    // The hex value does not fit in an int, so the cast turns it into the negative int that both
    // readers return.
    constexpr int kType = static_cast<int>(0xA0073204u);  // VELK_E_JSON_PARAM_TYPE
    // Strings and flags are read from bare array elements, from objects' "param" members or from
    // plain objects' members in order. A missing or null "param", or the wrong kind of value,
    // gives the type error. A position outside the children, or a non-container, gives 87.
    const ReaderCase cases[] = {
        {R"(["abc",true])", 0, 0, "abc", kType, 0},
        {R"(["abc",true])", 1, kType, nullptr, 0, 1},
        {R"([{"param":"abc"},{"param":false}])", 0, 0, "abc", kType, 0},
        {R"([{"param":"abc"},{"param":false}])", 1, kType, nullptr, 0, 0},
        {R"({"first":"abc","second":true})", 0, 0, "abc", kType, 0},  // members in order
        {R"([{},{"param":null}])", 0, kType, nullptr, kType, 0},      // no "param" member
        {R"([{},{"param":null}])", 1, kType, nullptr, kType, 0},
        {R"([5,"true",[]])", 2, kType, nullptr, kType, 0},
        {R"(["abc"])", 1, 87, nullptr, 87, 0},  // past the last parameter
        {R"([])", 0, 87, nullptr, 87, 0},
        {R"(["abc"])", -1, 87, nullptr, 87, 0},
        {R"("abc")", 0, 87, nullptr, 87, 0},  // a string has no children
    };
    for (const ReaderCase& c : cases) {
        // All rows share one loop, so the trace labels each failure with its input text and
        // position.
        SCOPED_TRACE(std::string(c.params) + " at " + std::to_string(c.index));
        cJSON* params = cJSON_Parse(c.params);
        // An ASSERT inside the loop ends the whole test at the first fixture that fails to parse,
        // not just this row.
        ASSERT_NE(params, nullptr);
        // Starting from null lets the failing rows check that the reader left the pointer null.
        char* text = nullptr;
        EXPECT_EQ(ConverJSONArrayItemtoNULLEndString(c.index, params, &text), c.string_result);
        if (c.text != nullptr) {
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(text, c.text);
        } else {
            EXPECT_EQ(text, nullptr);
        }
        // The test frees the text with free, so it expects a malloc-family buffer; for failing
        // rows this is free(nullptr), which does nothing.
        free(text);
        uint8_t flag = 9;
        EXPECT_EQ(ConverJSONArrayItemtobool(c.index, params, &flag), c.bool_result);
        // On failure the flag's contents are not checked, only the result code.
        if (c.bool_result == 0) {
            EXPECT_EQ(flag, c.flag);
        }
        cJSON_Delete(params);
    }
    // Null params and a null output pointer must give 87 rather than crash.
    EXPECT_EQ(ConverJSONArrayItemtoNULLEndString(0, nullptr, nullptr), 87);
    EXPECT_EQ(ConverJSONArrayItemtobool(0, nullptr, nullptr), 87);
}

TEST(ConstructResponseJSON, ValueKinds) {
    const uint8_t yes = 1;
    const double number = 2.5;
    const int32_t integer = -7;
    const HRESULT failed = static_cast<HRESULT>(-5);
    struct Case {
        HRESULT code;
        int kind;
        const void* value;
        int result;
        const char* printed;  // null: no object
    };
    // With S_OK the value is printed according to its kind, and a null string value leaves
    // "result" out entirely. Kind 2 is accepted with a failing code but gives -1 with S_OK.
    const Case cases[] = {
        {S_OK, RESPONSE_VALUE_TRUE, &yes, 0, R"({"function":"F","errorcode":0,"result":true})"},
        {S_OK, RESPONSE_VALUE_NUMBER, &number, 0, R"({"function":"F","errorcode":0,"result":2.5})"},
        {S_OK, RESPONSE_VALUE_INT, &integer, 0, R"({"function":"F","errorcode":0,"result":-7})"},
        {S_OK, RESPONSE_VALUE_STRING, nullptr, 0, R"({"function":"F","errorcode":0})"},
        {failed, RESPONSE_VALUE_STRING, "text", 0,
         R"({"function":"F","errorcode":-5,"result":false})"},
        {failed, 2, &yes, 0, R"({"function":"F","errorcode":-5,"result":false})"},
        {S_OK, 2, &yes, -1, nullptr},  // a kind outside the table
    };
    for (const Case& c : cases) {
        // The trace names only the kind, so rows sharing a kind are told apart by the expected
        // text in the failure message.
        SCOPED_TRACE(c.kind);
        cJSON* response = nullptr;
        EXPECT_EQ(ConstructResponseJSON(&response, "F", c.code, c.kind, c.value), c.result);
        if (c.printed == nullptr) {
            EXPECT_EQ(response, nullptr);
            continue;
        }
        ASSERT_NE(response, nullptr);
        // The unformatted print keeps insertion order, so each expected string also fixes the
        // order function, errorcode, result.
        char* printed = cJSON_PrintUnformatted(response);
        EXPECT_STREQ(printed, c.printed);
        free(printed);
        cJSON_Delete(response);
    }
    cJSON* response = nullptr;
    // An empty function name gives 87 and must leave no object behind.
    EXPECT_EQ(ConstructResponseJSON(&response, "", S_OK, RESPONSE_VALUE_STRING, "x"), 87);
    EXPECT_EQ(response, nullptr);
}

}  // namespace

namespace {

// The extension's "origin" member: read by its exact name, only as a string, and never a reason to
// fail a request that older callers send without it.
TEST(ParseRequestMsgToJSON, ReadsTheOriginMemberTheExtensionAdds) {
    // A null expected origin means no origin may come back: the member is missing, is an object
    // rather than a string, or is spelled "Origin".
    const std::pair<const char*, const char*> cases[] = {
        {R"({"function":"GetVersion","params":[],"origin":"https://sign.example.com"})",
         "https://sign.example.com"},
        {R"({"function":"GetVersion","params":[]})", nullptr},
        {R"({"function":"GetVersion","params":[],"origin":{"href":"https://x.example"}})", nullptr},
        {R"({"function":"GetVersion","params":[],"Origin":"https://x.example"})", nullptr},
    };
    for (const auto& [request, origin] : cases) {
        SCOPED_TRACE(request);
        char* function = nullptr;
        char* got = nullptr;
        // The second and fourth arguments are null; every row must still parse with result 0 and
        // yield the function name.
        EXPECT_EQ(ParseRequestMsgToJSON(&function, nullptr, request, nullptr, &got), 0);
        EXPECT_STREQ(function, "GetVersion");
        if (origin != nullptr) {
            EXPECT_STREQ(got, origin);
        } else {
            EXPECT_EQ(got, nullptr);
        }
        free(function);
        free(got);
    }
}

}  // namespace
