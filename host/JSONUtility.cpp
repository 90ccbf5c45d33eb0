/*
 * Parses a browser extension's JSON request into its function name, an optional randomId and
 * origin, and its "params" array, reads string or boolean parameters from that array by index, and
 * builds the response object and its text. ParseRequestMsgToJSON runs first, and the Conver*
 * readers then take items from the params tree it hands over. ConstructResponseJSON builds the
 * function, errorcode and result members, and ConvertJSONToResponseMsg adds the randomId and
 * prints them. When there is no object, or printing fails, FormatErrorResponseMsg's fixed-format
 * error text is used. Handed-out strings are released with free and the params tree with
 * cJSON_Delete.
 */
#include "host/JSONUtility.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/Ascii.h"
#include "common/Conversions.h"
#include "common/ResultCodes.h"
#include "common/Trace.h"
#include "common/Utf.h"

// Unit name passed to every trace step written in this file.
static constexpr char kUnit[] = "JSONUtility";

// The shared reader steps write their lines in the name of the reader that called them.
#define READER_OK_STEP(function, step)                             \
    do {                                                           \
        if (::trace::IsEnabled(::trace::kFlagInfo))                \
            ::trace::StepOkA(kUnit, __LINE__, (function), (step)); \
    } while (0)
// __LINE__ here is the line inside GetParameterItem that used the macro, while `function` is the
// calling reader's __PRETTY_FUNCTION__.
#define READER_FAILED_STEP(function, step, code, reason)                                          \
    do {                                                                                          \
        if (::trace::IsEnabled(::trace::kFlagError))                                              \
            ::trace::StepFailedA(kUnit, __LINE__, (function), (step), static_cast<int32_t>(code), \
                                 (reason));                                                       \
    } while (0)

namespace {

// The error response texts keep a blank after each comma; they are what a browser extension
// receives when a request could not be answered by a handler.
constexpr char kErrorResponseWithId[] =
    "{\"function\":\"%s\", \"errorcode\":%d, \"result\":false, \"randomId\":\"%s\"}";
// Used when there is no randomId; the %s fields receive text already escaped by
// JsonStringContents, and %d receives ResultValue of the code.
constexpr char kErrorResponse[] = "{\"function\":\"%s\", \"errorcode\":%d, \"result\":false}";

// A JSON text must be UTF-8 (RFC 8259, section 8.1): an invalid sequence taken from a request
// becomes U+FFFD before it is echoed, as the UTF-8 converters do. Valid text stays unchanged.
std::string ValidUtf8(const char* text) { return Utf16ToUtf8String(Utf8ToUtf16String(text)); }

// The contents of a JSON string for `text` (RFC 8259, section 7), escaped the way cJSON prints
// its strings, so that an echoed name can neither break the response nor add members to it.
std::string JsonStringContents(const char* text) {
    std::string out;
    // Iterating as unsigned char keeps UTF-8 bytes of 0x80 and above out of the control-character
    // branch, so multibyte sequences are copied byte for byte.
    for (unsigned char c : ValidUtf8(text)) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += HexDigit(c >> 4);
                    out += HexDigit(c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// The type of a cJSON item without its storage flags (cJSON_IsReference, cJSON_StringIsConst).
int ItemType(const cJSON* item) { return item != nullptr ? (item->type & 0xFF) : cJSON_Invalid; }

// The checks both parameter readers begin with: the item at `nIndex`, or the failure number.
int GetParameterItem(const char* pszFunction, int nIndex, const cJSON* pJSONArray,
                     const cJSON** ppJSONItem) {
    int nCount = 0;
    const cJSON* pJSONItem = nullptr;

    *ppJSONItem = nullptr;
    // A null array and a negative index are both rejected before cJSON is called.
    if (NULL == pJSONArray || nIndex < 0) {
        READER_FAILED_STEP(pszFunction, "Check Parameters(pJSONArray)", ERROR_INVALID_PARAMETER,
                           "(NULL == pJSONArray || nIndex < 0)");
        return static_cast<int>(ERROR_INVALID_PARAMETER);
    }
    READER_OK_STEP(pszFunction, "Check Parameters(pJSONArray)");

    // cJSON_GetArraySize counts the children of any item, so an object passed here is indexed by
    // member order.
    nCount = cJSON_GetArraySize(pJSONArray);
    TRACE_INFO("%s: parameter count %d, index %d", trace::FunctionName(pszFunction).c_str(), nCount,
               nIndex);
    // An empty array and an index past the end fail the same way: with 2 items, index 2 fails
    // because 2 <= 2.
    if (0 == nCount || nCount <= nIndex) {
        READER_FAILED_STEP(pszFunction, "Check Parameters(JSONArray nIndex)",
                           ERROR_INVALID_PARAMETER, "(0 == nCount || nCount <= nIndex)");
        return static_cast<int>(ERROR_INVALID_PARAMETER);
    }
    READER_OK_STEP(pszFunction, "Check Parameters(JSONArray nIndex)");

    pJSONItem = cJSON_GetArrayItem(pJSONArray, nIndex);
    // After the count check this lookup is not expected to fail, so a null item is reported as an
    // internal error rather than a parameter error.
    if (NULL == pJSONItem) {
        READER_FAILED_STEP(pszFunction, "cJSON_GetArrayItem", NTE_INTERNAL_ERROR,
                           "NULL == pJSONItem");
        return ResultValue(NTE_INTERNAL_ERROR);
    }
    READER_OK_STEP(pszFunction, "cJSON_GetArrayItem");
    *ppJSONItem = pJSONItem;
    // On 0, *ppJSONItem is a borrowed pointer into the caller's array, valid only while that tree
    // lives.
    return 0;
}

}  // namespace

// Returns 0 once "function" and "params" are found and every requested copy is made.
// ERROR_INVALID_PARAMETER means null or empty text, and -1 means any other failure. Copies already
// written to the outputs before a later failure stay there.
int ParseRequestMsgToJSON(char** ppszUTF8FuncName, cJSON** ppParamsArray, const char* pszRequestMsg,
                          char** ppszUTF8RandomId, char** ppszUTF8Origin) {
    TRACE_SCOPE_A();
    int nResult = -1;
    cJSON* pJsonRoot = nullptr;
    const cJSON* pFunction = nullptr;
    const char* pszUTF8FuncName = nullptr;
    cJSON* pParamsArray = nullptr;
    const cJSON* pRandomId = nullptr;
    const char* pszUTF8RandomId = nullptr;
    const char* pszUTF8Origin = nullptr;
    cJSON* pParamsCopy = nullptr;

    if (NULL == pszRequestMsg || 0 == strlen(pszRequestMsg)) {
        FAILED_STEP(kUnit, "Check Parameters(pszRequestMsg)", ERROR_INVALID_PARAMETER,
                    "(NULL == pszRequestMsg || 0 == strlen(pszRequestMsg))");
        nResult = static_cast<int>(ERROR_INVALID_PARAMETER);
        goto Exit;
    }
    OK_STEP(kUnit, "Check Parameters(pszRequestMsg)");

    // Text after the first complete value is ignored; cJSON limits the nesting depth, so a
    // deeply nested request fails here instead of exhausting the stack.
    pJsonRoot = cJSON_Parse(pszRequestMsg);
    if (NULL == pJsonRoot) {
        FAILED_STEP(kUnit, "cJSON_Parse(pszRequestMsg)", -1, "NULL == pJsonRoot");
        goto Exit;
    }
    OK_STEP(kUnit, "cJSON_Parse(pszRequestMsg)");

    // cJSON_GetObjectItem ignores the case of member names: "FUNCTION" and "Params" count.
    pFunction = cJSON_GetObjectItem(pJsonRoot, "function");
    if (NULL == pFunction) {
        FAILED_STEP(kUnit, "cJSON_GetObjectItem(function)", -1, "NULL == pFunction");
        goto Exit;
    }
    OK_STEP(kUnit, "cJSON_GetObjectItem(function)");

    pszUTF8FuncName = cJSON_GetStringValue(pFunction);
    if (NULL == pszUTF8FuncName) {
        FAILED_STEP(kUnit, "cJSON_GetObjectItem(pszUTF8FuncName)", -1, "NULL == pszUTF8FuncName");
        goto Exit;
    }
    OK_STEP(kUnit, "cJSON_GetObjectItem(pszUTF8FuncName)");
    TRACE_INFO("ParseRequestMsgToJSON: function %s", pszUTF8FuncName);

    pParamsArray = cJSON_GetObjectItem(pJsonRoot, "params");
    if (NULL == pParamsArray) {
        FAILED_STEP(kUnit, "cJSON_GetObjectItem(param)", -1, "NULL == pParamsArray");
        goto Exit;
    }
    OK_STEP(kUnit, "cJSON_GetObjectItem(param)");

    // randomId may be missing, but when present it must be a string: a numeric randomId fails the
    // whole parse.
    pRandomId = cJSON_GetObjectItem(pJsonRoot, "randomId");
    if (pRandomId != nullptr) {
        pszUTF8RandomId = cJSON_GetStringValue(pRandomId);
        if (NULL == pszUTF8RandomId) {
            FAILED_STEP(kUnit, "cJSON_GetObjectItem(pszUTF8RandomId)", -1,
                        "NULL == pszUTF8RandomId");
            goto Exit;
        }
        OK_STEP(kUnit, "cJSON_GetObjectItem(pszUTF8RandomId)");
        TRACE_INFO("ParseRequestMsgToJSON: randomId %s", pszUTF8RandomId);
        if (ppszUTF8RandomId != nullptr) {
            *ppszUTF8RandomId = CopyText(pszUTF8RandomId);
            if (!*ppszUTF8RandomId) {
                FAILED_STEP(kUnit, "New memory", -1, "!*ppszUTF8RandomId");
                goto Exit;
            }
            OK_STEP(kUnit, "New memory");
        }
    }

    // Copied only after the randomId copy succeeded, so a failure there leaves *ppszUTF8FuncName
    // unwritten.
    if (ppszUTF8FuncName != nullptr) {
        *ppszUTF8FuncName = CopyText(pszUTF8FuncName);
        if (!*ppszUTF8FuncName) {
            FAILED_STEP(kUnit, "New memory", -1, "!*ppszUTF8FuncName");
            goto Exit;
        }
        OK_STEP(kUnit, "New memory");
    }

    // Exact name: cJSON_GetObjectItemCaseSensitive, so that only the member the extension writes
    // counts, not a differently cased one a page slipped past it.
    pszUTF8Origin = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(pJsonRoot, "origin"));
    // A missing or non-string origin, or a null output, leaves *ppszUTF8Origin untouched rather
    // than setting it to null.
    if (ppszUTF8Origin != nullptr && pszUTF8Origin != nullptr) {
        TRACE_INFO("ParseRequestMsgToJSON: origin %s", pszUTF8Origin);
        *ppszUTF8Origin = CopyText(pszUTF8Origin);
        if (!*ppszUTF8Origin) {
            FAILED_STEP(kUnit, "New memory", -1, "!*ppszUTF8Origin");
            goto Exit;
        }
        OK_STEP(kUnit, "New memory");
    }

    if (ppParamsArray != nullptr) {
        // The parsed tree is deleted below, so its "params" subtree is handed over whole: the
        // caller gets the same tree a deep copy would give, without copying a message of
        // megabytes once more. The step keeps its name, so traces read as before.
        pParamsCopy = cJSON_DetachItemViaPointer(pJsonRoot, pParamsArray);
        // Detaching needs pParamsArray to be a child of the root, which it is because it was found
        // there just above.
        if (NULL == pParamsCopy) {
            FAILED_STEP(kUnit, "cJSON_Duplicate(params)", -1, "NULL == pParamsCopy");
            goto Exit;
        }
        OK_STEP(kUnit, "cJSON_Duplicate(params)");
        *ppParamsArray = pParamsCopy;
    }
    // When ppParamsArray is null, "params" stays in the tree and is freed with it at Exit.
    nResult = 0;

Exit:
    // This deletes the whole parsed tree except a detached "params"; the name, randomId and origin
    // pointers point into it, which is why they were copied first.
    cJSON_Delete(pJsonRoot);
    return nResult;
}

// Accepts the parameter either as "abc" or as {"param":"abc"}. Returns ERROR_INVALID_PARAMETER
// from the index checks, VELK_E_JSON_PARAM_TYPE for anything that is not a string, and -1 when the
// copy cannot be allocated.
int ConverJSONArrayItemtoNULLEndString(int nIndex, const cJSON* pJSONArray,
                                       char** ppszNULLEndString) {
    TRACE_SCOPE_A();
    int nResult = 0;
    const cJSON* pJSONItem = nullptr;
    const cJSON* pParam = nullptr;
    const char* pszJSONItem = nullptr;
    char* pszNULLEndString = nullptr;

    nResult = GetParameterItem(__PRETTY_FUNCTION__, nIndex, pJSONArray, &pJSONItem);
    if (nResult != 0) goto Exit;

    // An object takes this branch even without "param"; only a non-object falls to the bare-string
    // check.
    if (cJSON_IsObject(pJSONItem)) {
        // An object parameter carries its value in "param"; a missing member has no type and
        // fails like a member of the wrong type.
        pParam = cJSON_GetObjectItem(pJSONItem, "param");
        if (cJSON_String != ItemType(pParam)) {
            FAILED_STEP(kUnit, "cJSON_GetObjectItem(type)", VELK_E_JSON_PARAM_TYPE,
                        "cJSON_String != nItemType");
            nResult = ResultValue(VELK_E_JSON_PARAM_TYPE);
            goto Exit;
        }
        OK_STEP(kUnit, "cJSON_GetObjectItem(type)");
        pszJSONItem = pParam->valuestring;
        if (NULL == pszJSONItem) {
            FAILED_STEP(kUnit, "cJSON_GetObjectItem(valuestring)", VELK_E_JSON_PARAM_TYPE,
                        "NULL == pszJSONItem");
            nResult = ResultValue(VELK_E_JSON_PARAM_TYPE);
            goto Exit;
        }
        OK_STEP(kUnit, "cJSON_GetObjectItem(valuestring)");
    } else {
        if (cJSON_String != ItemType(pJSONItem)) {
            FAILED_STEP(kUnit, "JSONItem(type)", VELK_E_JSON_PARAM_TYPE,
                        "cJSON_String != pJSONItem->type");
            nResult = ResultValue(VELK_E_JSON_PARAM_TYPE);
            goto Exit;
        }
        OK_STEP(kUnit, "JSONItem(type)");
        // For a string item cJSON sets valuestring, so this null check only catches an
        // inconsistent item.
        pszJSONItem = pJSONItem->valuestring;
        if (NULL == pszJSONItem) {
            FAILED_STEP(kUnit, "JSONItem(valuestring)", VELK_E_JSON_PARAM_TYPE,
                        "NULL == pszJSONItem");
            nResult = ResultValue(VELK_E_JSON_PARAM_TYPE);
            goto Exit;
        }
        OK_STEP(kUnit, "JSONItem(valuestring)");
    }

    pszNULLEndString = CopyText(pszJSONItem);
    if (!pszNULLEndString) {
        FAILED_STEP(kUnit, "New memory", -1, "!pszNULLEndString");
        nResult = -1;
        goto Exit;
    }
    OK_STEP(kUnit, "New memory");
    // With a null output the copy is still made and then freed at Exit, so the call only validates
    // the parameter.
    if (ppszNULLEndString != nullptr) {
        *ppszNULLEndString = pszNULLEndString;
        pszNULLEndString = nullptr;
    }

Exit:
    free(pszNULLEndString);
    return nResult;
}

int ConverJSONArrayItemtobool(int nIndex, const cJSON* pJSONArray, uint8_t* pbyValue) {
    TRACE_SCOPE_A();
    int nResult = 0;
    const cJSON* pJSONItem = nullptr;
    int nItemType = cJSON_Invalid;

    nResult = GetParameterItem(__PRETTY_FUNCTION__, nIndex, pJSONArray, &pJSONItem);
    if (nResult != 0) goto Exit;

    // An object without "param" gives cJSON_Invalid through ItemType(nullptr) and fails below, as
    // do numbers and the string "true".
    nItemType = cJSON_IsObject(pJSONItem) ? ItemType(cJSON_GetObjectItem(pJSONItem, "param"))
                                          : ItemType(pJSONItem);
    if (cJSON_True != nItemType && cJSON_False != nItemType) {
        FAILED_STEP(kUnit, "cJSON_GetObjectItem(type)", VELK_E_JSON_PARAM_TYPE,
                    "(cJSON_True != nItemType && cJSON_False != nItemType)");
        nResult = ResultValue(VELK_E_JSON_PARAM_TYPE);
        goto Exit;
    }
    OK_STEP(kUnit, "cJSON_GetObjectItem(type)");
    // true stores 1 and false stores 0; with a null pbyValue the call is only a type check.
    if (pbyValue != nullptr) *pbyValue = (cJSON_True == nItemType) ? 1 : 0;

Exit:
    return nResult;
}

// On success *ppResponseJSON owns the new tree and the caller frees it with cJSON_Delete. On any
// failure it is null and the partial tree is deleted here.
int ConstructResponseJSON(cJSON** ppResponseJSON, const char* pszFuncName, HRESULT hResult,
                          int nValueKind, const void* pValue) {
    TRACE_SCOPE_A();
    int nResult = 0;
    cJSON* pResponseJSON = nullptr;
    cJSON* pResult = nullptr;

    if (ppResponseJSON != nullptr) *ppResponseJSON = nullptr;
    if (NULL == pszFuncName || 0 == strlen(pszFuncName)) {
        FAILED_STEP(kUnit, "Check Parameters(pszFuncName)", ERROR_INVALID_PARAMETER,
                    "(NULL == pszFuncName || 0 == strlen(pszFuncName))");
        nResult = static_cast<int>(ERROR_INVALID_PARAMETER);
        goto Exit;
    }
    OK_STEP(kUnit, "Check Parameters(pszFuncName)");

    pResponseJSON = cJSON_CreateObject();
    if (NULL == pResponseJSON) {
        FAILED_STEP(kUnit, "cJSON_CreateObject", VELK_E_JSON_CREATE, "NULL == pResponseJSON");
        nResult = ResultValue(VELK_E_JSON_CREATE);
        goto Exit;
    }
    OK_STEP(kUnit, "cJSON_CreateObject");

    // errorcode is stored as a double made from ResultValue(hResult); cJSON prints integral values
    // without a fraction.
    if (NULL == cJSON_AddStringToObject(pResponseJSON, "function", pszFuncName) ||
        NULL == cJSON_AddNumberToObject(pResponseJSON, "errorcode",
                                        static_cast<double>(ResultValue(hResult)))) {
        FAILED_STEP(kUnit, "cJSON_AddItemToObject", VELK_E_JSON_CREATE, "NULL == pItem");
        nResult = ResultValue(VELK_E_JSON_CREATE);
        goto Exit;
    }

    // Any code other than VELK_OK gives "result":false and ignores both pValue and nValueKind.
    if (hResult != VELK_OK) {
        pResult = cJSON_AddFalseToObject(pResponseJSON, "result");
    } else if (pValue != nullptr) {
        switch (nValueKind) {
            // Both kinds read one byte from pValue, and that byte alone sets the value: kind
            // RESPONSE_VALUE_FALSE with a byte of 1 still yields "result":true.
            case RESPONSE_VALUE_FALSE:
            case RESPONSE_VALUE_TRUE: {
                const bool bValue = *static_cast<const uint8_t*>(pValue) != 0;
                TRACE_INFO("ConstructResponseJSON: result %s", bValue ? "true" : "false");
                pResult = cJSON_AddBoolToObject(pResponseJSON, "result", bValue);
                break;
            }
            // pValue must point at a double for NUMBER and an int32_t for INT; for STRING it is
            // the text itself.
            case RESPONSE_VALUE_NUMBER: {
                const double dValue = *static_cast<const double*>(pValue);
                TRACE_INFO("ConstructResponseJSON: result %f", dValue);
                pResult = cJSON_AddNumberToObject(pResponseJSON, "result", dValue);
                break;
            }
            case RESPONSE_VALUE_STRING: {
                const char* pszValue = static_cast<const char*>(pValue);
                TRACE_INFO("ConstructResponseJSON: result %s", pszValue);
                pResult = cJSON_AddStringToObject(pResponseJSON, "result", pszValue);
                break;
            }
            case RESPONSE_VALUE_INT: {
                const int32_t nValue = *static_cast<const int32_t*>(pValue);
                TRACE_INFO("ConstructResponseJSON: result %d", nValue);
                pResult = cJSON_AddNumberToObject(pResponseJSON, "result", nValue);
                break;
            }
            // An unknown kind returns -1, and the object built so far is deleted at Exit.
            default:
                FAILED_STEP(kUnit, "Check Parameters(nValueKind)", -1, "unknown nValueKind");
                nResult = -1;
                goto Exit;
        }
    } else {
        pResult = pResponseJSON;  // code 0 without a value: no "result" member
    }
    // Catches only a failed "result" add; the no-value branch points pResult at the object itself,
    // so it passes.
    if (NULL == pResult) {
        FAILED_STEP(kUnit, "cJSON_AddItemToObject(result)", VELK_E_JSON_CREATE, "NULL == pResult");
        nResult = ResultValue(VELK_E_JSON_CREATE);
        goto Exit;
    }

    // With a null output the finished object is deleted at Exit, so the call only reports whether
    // it could be built.
    if (ppResponseJSON != nullptr) {
        *ppResponseJSON = pResponseJSON;
        pResponseJSON = nullptr;
    }

Exit:
    cJSON_Delete(pResponseJSON);
    return nResult;
}

// Every path returns 0, and the outcome is in *ppszResponseMsg: the printed object, the
// NTE_INTERNAL_ERROR error text, or null when even that text could not be allocated. pResponseJSON
// gains a randomId member but stays owned by the caller.
int ConvertJSONToResponseMsg(const char* pszFuncName, const char* pszRandomId, cJSON* pResponseJSON,
                             char** ppszResponseMsg) {
    TRACE_SCOPE_A();
    char* pszResponseMsg = nullptr;

    TRACE_INFO("ConvertJSONToResponseMsg: randomId %s, function %s",
               trace::Text(pszRandomId).c_str(), trace::Text(pszFuncName).c_str());
    if (ppszResponseMsg != nullptr) *ppszResponseMsg = nullptr;

    if (pResponseJSON != nullptr) {
        // An empty randomId is left out. A non-empty one is first made valid UTF-8, and cJSON
        // escapes it when printing.
        if (pszRandomId != nullptr && *pszRandomId != 0) {
            cJSON_AddStringToObject(pResponseJSON, "randomId", ValidUtf8(pszRandomId).c_str());
        }
        pszResponseMsg = cJSON_PrintUnformatted(pResponseJSON);
        if (pszResponseMsg != nullptr) goto Exit;
        // No memory for the printed object: the request still gets the error response text.
        FAILED_STEP(kUnit, "cJSON_PrintUnformatted", -1, "NULL == pszResponseMsg");
    }
    // Also reached when pResponseJSON is null, so the extension gets a response naming the
    // function instead of nothing.
    FormatErrorResponseMsg(pszFuncName, pszRandomId, NTE_INTERNAL_ERROR, &pszResponseMsg);

Exit:
    // Without an output pointer the text is freed here, so nothing is leaked.
    if (ppszResponseMsg != nullptr) {
        *ppszResponseMsg = pszResponseMsg;
    } else {
        free(pszResponseMsg);
    }
    return 0;
}

// Measures the text with snprintf, allocates that length plus a terminator, then prints into it.
// Returns 0, or -1 when measuring or allocating fails.
int FormatErrorResponseMsg(const char* pszFuncName, const char* pszRandomId, HRESULT hResult,
                           char** ppszResponseMsg) {
    TRACE_SCOPE_A();
    int nResult = 0;
    char* pszResponseMsg = nullptr;
    // An empty randomId counts as absent and selects the format without a randomId member.
    const bool bHaveRandomId = pszRandomId != nullptr && *pszRandomId != 0;
    // A null function name prints as an empty string.
    const std::string strFuncName = JsonStringContents(pszFuncName != nullptr ? pszFuncName : "");
    const std::string strRandomId = bHaveRandomId ? JsonStringContents(pszRandomId) : std::string();
    int nLength = 0;

    if (ppszResponseMsg != nullptr) *ppszResponseMsg = nullptr;
    if (bHaveRandomId) {
        // Example: for function sign and randomId r1, with ResultValue giving 5, the text is
        // {"function":"sign", "errorcode":5, "result":false, "randomId":"r1"}.
        nLength = snprintf(nullptr, 0, kErrorResponseWithId, strFuncName.c_str(),
                           ResultValue(hResult), strRandomId.c_str());
    } else {
        nLength = snprintf(nullptr, 0, kErrorResponse, strFuncName.c_str(), ResultValue(hResult));
    }
    // snprintf reports a negative length only on an output error; the output stays null then.
    if (nLength < 0) {
        nResult = -1;
        goto Exit;
    }
    // calloc zeroes the nLength + 1 bytes, so the buffer holds the text and its terminator.
    pszResponseMsg = static_cast<char*>(calloc(static_cast<size_t>(nLength) + 1, 1));
    if (!pszResponseMsg) {
        FAILED_STEP(kUnit, "New memory", -1, "!pszResponseMsg");
        nResult = -1;
        goto Exit;
    }
    OK_STEP(kUnit, "New memory");
    if (bHaveRandomId) {
        static_cast<void>(snprintf(pszResponseMsg, static_cast<size_t>(nLength) + 1,
                                   kErrorResponseWithId, strFuncName.c_str(), ResultValue(hResult),
                                   strRandomId.c_str()));  // nLength, measured above
    } else {
        static_cast<void>(snprintf(pszResponseMsg, static_cast<size_t>(nLength) + 1, kErrorResponse,
                                   strFuncName.c_str(),
                                   ResultValue(hResult)));  // nLength, measured above
    }

Exit:
    // As with ConvertJSONToResponseMsg, a null output pointer means the text is freed here.
    if (ppszResponseMsg != nullptr) {
        *ppszResponseMsg = pszResponseMsg;
    } else {
        free(pszResponseMsg);
    }
    return nResult;
}
