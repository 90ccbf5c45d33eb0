/*
 * Serves Invoke from one table, kHostFunctions, which describes each host function the browser can
 * call. Invoke compares the request's function name against the table in order, ignoring ASCII
 * letter case, and hands the first match to Handle. Handle runs every function the same way. First
 * CheckArguments checks the parameter array, the agent and the count. Then ReadParameters reads
 * each declared parameter, converting texts to UTF-16. Then the descriptor's operation runs on the
 * global g_pobjCryptoAgent, a text result is converted to UTF-8, and ConstructResponseJSON builds
 * the response. The response code stays -1 until every step succeeds, and Handle frees all buffers
 * on each path.
 */
#include "host/nmMessageSigning.h"

#include <cstdlib>

#include "agent/CryptoAgent.h"
#include "base/Ascii.h"
#include "common/Conversions.h"
#include "common/ResultCodes.h"
#include "common/Trace.h"
#include "common/Version.h"
#include "host/JSONUtility.h"
#include "host/TessoraHost.h"

// The unit name that HANDLER_FAILED_STEP puts on every failure line here, whichever handler's name
// the line carries.
static constexpr char kUnit[] = "nmMessageSigning";

// The shared steps below write their lines in the name of the handler that called them.
#define HANDLER_OK_STEP(function, step)                                                   \
    do {                                                                                  \
        if (::trace::IsEnabled(::trace::kFlagInfo)) ::trace::StepOkW((function), (step)); \
    } while (0)
// The code is evaluated once into step_code_. A negative code is traced when wide errors are
// enabled; any other code is traced only when info lines are, so a zero or positive failure code
// stays out of an error-only trace.
#define HANDLER_FAILED_STEP(function, step, code, reason)                                      \
    do {                                                                                       \
        const int32_t step_code_ = static_cast<int32_t>(code);                                 \
        if (::trace::IsEnabled(step_code_ < 0 ? ::trace::kFlagWideError : ::trace::kFlagInfo)) \
            ::trace::StepFailedW(kUnit, __LINE__, (function), (step), step_code_, (reason));   \
    } while (0)

namespace {

// The response code of a handler until it has succeeded.
constexpr HRESULT kHandlerFailed = HRESULT_MINUS_ONE;

// The checks every handler begins with: the parameter array, the agent and the parameter count.
// Their failed lines carry E_INVALIDARG; the response carries -1.
bool CheckArguments(const char* pszFunction, const cJSON* pArgs, const char* pszArgsReason,
                    const CCryptoAgent* pobjCryptoAgent, int nExpectedCount,
                    const char* pszCountReason) {
    int nArgsCount = 0;

    // The three checks run in this order and stop at the first failure, so a null array is the one
    // reported even when the agent is also missing.
    if (NULL == pArgs) {
        HANDLER_FAILED_STEP(pszFunction, "Check parameter(pArgs)", E_INVALIDARG, pszArgsReason);
        return false;
    }
    HANDLER_OK_STEP(pszFunction, "Check parameter(pArgs)");
    if (NULL == pobjCryptoAgent) {
        HANDLER_FAILED_STEP(pszFunction, "Check parameter(pobjCryptoAgent)", E_INVALIDARG,
                            "NULL == pobjCryptoAgent");
        return false;
    }
    HANDLER_OK_STEP(pszFunction, "Check parameter(pobjCryptoAgent)");
    nArgsCount = cJSON_GetArraySize(pArgs);
    // The count must match exactly. GetLastErrorDesc expects 0, so it still needs a present, empty
    // parameter array, and a call with one parameter too many is refused rather than trimmed.
    if (nExpectedCount != nArgsCount) {
        HANDLER_FAILED_STEP(pszFunction, "Check parameter(Args count)", E_INVALIDARG,
                            pszCountReason);
        return false;
    }
    HANDLER_OK_STEP(pszFunction, "Check parameter(Args count)");
    return true;
}

// Reads the text parameter at nIndex and converts it to UTF-16. Returns 0, or the
// response code of the failure.
HRESULT ReadTextParameter(const char* pszFunction, const cJSON* pArgs, int nIndex,
                          const char* pszReadStep, const char* pszConvertStep, char** ppszUTF8,
                          char16_t** ppwszText) {
    // The reader returns plain numbers such as 87 or -1. They go through ResultFromRoutineNumber
    // for the trace line and through RoutineNumberAsResult for the response code.
    int nResult = ConverJSONArrayItemtoNULLEndString(nIndex, pArgs, ppszUTF8);
    if (kPlainOk != nResult) {
        HANDLER_FAILED_STEP(pszFunction, pszReadStep, ResultFromRoutineNumber(nResult),
                            "VELK_OK != nResult");
        return RoutineNumberAsResult(nResult);
    }
    HANDLER_OK_STEP(pszFunction, pszReadStep);
    TRACE_INFO("%s: parameter %d = %s", trace::FunctionName(pszFunction).c_str(), nIndex,
               trace::Text(*ppszUTF8).c_str());

    // On either failure the UTF-8 copy stays in *ppszUTF8. The caller owns both out buffers on
    // every return and frees them.
    HRESULT hResult = UTF8ToUTF16(*ppszUTF8, ppwszText, nullptr);
    if (FAILED(hResult)) {
        HANDLER_FAILED_STEP(pszFunction, pszConvertStep, hResult, "FAILED(hResult)");
        return hResult;
    }
    HANDLER_OK_STEP(pszFunction, pszConvertStep);
    return VELK_OK;
}

// The agent's result: true when the handler may go on.
bool CheckAgentResult(const char* pszFunction, const char* pszStep, HRESULT hResult) {
    // FAILED treats only negative codes as failures, so a positive success code from the agent
    // lets the handler go on.
    if (FAILED(hResult)) {
        HANDLER_FAILED_STEP(pszFunction, pszStep, hResult, "FAILED(hResult)");
        return false;
    }
    HANDLER_OK_STEP(pszFunction, pszStep);
    return true;
}

// The agent's text result as UTF-8. Returns 0 or the conversion's failure.
HRESULT ConvertResultText(const char* pszFunction, const char* pszStep, const char16_t* pwszText,
                          char** ppszUTF8) {
    // The UTF-8 buffer belongs to the caller, which frees it after the response is built, also
    // when this step fails.
    HRESULT hResult = UTF16ToUTF8(pwszText, ppszUTF8, nullptr);
    if (FAILED(hResult)) {
        HANDLER_FAILED_STEP(pszFunction, pszStep, hResult, "FAILED(hResult)");
        return hResult;
    }
    HANDLER_OK_STEP(pszFunction, pszStep);
    TRACE_INFO("%s: result %s", trace::FunctionName(pszFunction).c_str(),
               trace::Text(*ppszUTF8).c_str());
    return VELK_OK;
}

// The response of the functions whose value is the agent's out flag.
void ConstructFlagResponse(cJSON** ppResponseJSON, const char* pszFuncName, HRESULT hResponseCode,
                           VARIANT_BOOL bFlag) {
    // Only VARIANT_TRUE counts as true; any other value yields 0. The value kind is picked from
    // the same byte, and ConstructResponseJSON reads "result" from the byte for both kinds.
    const uint8_t byFlag = (VARIANT_TRUE == bFlag) ? 1 : 0;
    ConstructResponseJSON(ppResponseJSON, pszFuncName, hResponseCode,
                          byFlag ? RESPONSE_VALUE_TRUE : RESPONSE_VALUE_FALSE, &byFlag);
}

// What a handler hands the agent and what the agent hands back.
constexpr int kMaxParameters = 3;
// Slot i of apwszText holds the text parameter at JSON index i, so a text at index 1 lands in
// apwszText[1] whatever precedes it. There is one flag slot, and each function in the table
// declares at most one flag parameter.
struct Arguments {
    char16_t* apwszText[kMaxParameters] = {};
    VARIANT_BOOL bFlag = VARIANT_FALSE;
};
// Handle owns bstrText and releases it with SysFreeString whether or not the operation succeeded.
struct Outcome {
    VARIANT_BOOL bFlag = VARIANT_FALSE;
    BSTR bstrText = nullptr;
};

enum class ParameterKind { kNone, kText, kFlag };
// eKind selects how ReadParameters reads the entry. kNone fills the slots after a function's last
// parameter.
struct Parameter {
    ParameterKind eKind = ParameterKind::kNone;
    const char* pszReadStep = nullptr;
    const char* pszConvertStep = nullptr;  // text parameters: the UTF-8 to UTF-16 step
    const char* pszTraceName = nullptr;    // flag parameters: the name its value is traced with
};

// Decides both what Handle does after the agent returns and which value kind the response gets.
enum class ResultKind {
    kFlag,            // the agent's out flag: "result" true or false
    kText,            // the agent's text, as UTF-8
    kProductVersion,  // the version, without asking the agent
};

// One host function: its name (compared without regard to ASCII letter case and answered as
// written here), the name its trace lines carry, its parameters and the agent operation, with
// the step texts of each part.
struct HostFunction {
    // Written unchanged into the response's "function" member, so a request for "getversion" is
    // answered as "GetVersion".
    const char* pszName;
    const char* pszTraceName;
    const char* pszArgsReason;
    const char* pszCountReason;
    // Only the first nParameters entries are read; the rest stay kNone.
    Parameter aParameters[kMaxParameters];
    // Null only for GetVersion, whose ResultKind makes Handle leave before the operation would be
    // called.
    HRESULT (*pfnOperation)(CCryptoAgent&, const Arguments&, Outcome&);
    const char* pszAgentStep;
    const char* pszResultStep;
    // Also the exact count CheckArguments demands.
    int nParameters;  // -1: the parameters are not looked at
    ResultKind eResult;
    // GetLastErrorDesc answers every failure with -1, so that the agent's last result code, which
    // it describes, is never replaced by one of its own.
    bool bAnswerFailureCode;
};

// Builds a text parameter descriptor. The trace name stays null because only flag parameters trace
// their value.
constexpr Parameter Text(const char* pszReadStep, const char* pszConvertStep) {
    return {ParameterKind::kText, pszReadStep, pszConvertStep, nullptr};
}
// The read step text that several functions share; SelectCertificate instead names each filter in
// its own step texts.
constexpr char kReadText[] = "ConverJSONArrayItemtoNULLEndString";

// In the order the names are compared.
constexpr HostFunction kHostFunctions[] = {
    {
        .pszName = "SelectCertificate",
        .pszTraceName = "nmSelectCertificate",
        .pszArgsReason = "NULL == pArgs",
        .pszCountReason = "3 != nArgsCount",
        .aParameters = {Text("ConverJSONArrayItemtoNULLEndString(SubjectDNFilter)",
                             "UTF8ToUTF16(SubjectDNFilter)"),
                        Text("ConverJSONArrayItemtoNULLEndString(IssuerDNFilter)",
                             "UTF8ToUTF16(IssuerDNFilter)"),
                        Text("ConverJSONArrayItemtoNULLEndString(SNFilter)",
                             "UTF8ToUTF16(SNFilter)")},
        .pfnOperation =
            [](CCryptoAgent& agent, const Arguments& in, Outcome& out) {
                // The three filters pass in request order. The agent writes its yes or no into
                // out.bFlag, which becomes "result".
                return agent.SelectCertificate(in.apwszText[0], in.apwszText[1], in.apwszText[2],
                                               &out.bFlag);
            },
        .pszAgentStep = "pobjCryptoAgent->SelectCertificate",
        .pszResultStep = nullptr,
        .nParameters = 3,
        .eResult = ResultKind::kFlag,
        .bAnswerFailureCode = true,
    },
    {
        .pszName = "GetSignCertInfo",
        .pszTraceName = "nmGetSignCertInfo",
        .pszArgsReason = "NULL == pArgs",
        .pszCountReason = "1 != nArgsCount",
        .aParameters = {Text(kReadText, "UTF8ToUTF16(pszUTF8InfoType)")},
        .pfnOperation =
            [](CCryptoAgent& agent, const Arguments& in, Outcome& out) {
                return agent.GetSignCertInfo(in.apwszText[0], &out.bstrText);
            },
        .pszAgentStep = "GetSignCertInfo",
        .pszResultStep = "UTF16ToUTF8(bstrInfoContent)",
        .nParameters = 1,
        .eResult = ResultKind::kText,
        .bAnswerFailureCode = true,
    },
    {
        .pszName = "SignMsgPKCS7",
        .pszTraceName = "nmSignMsgPKCS7",
        .pszArgsReason = "NULL == pArgs",
        .pszCountReason = "3 != nArgsCount",
        .aParameters = {Text(kReadText, "UTF8ToUTF16(pszUTF8SrcData)"),
                        Text(kReadText, "UTF8ToUTF16(pszUTF8HashAlg)"),
                        {ParameterKind::kFlag, "ConverJSONArrayItemtobool(bWithSrc)", nullptr,
                         "bWithSrc"}},
        .pfnOperation =
            [](CCryptoAgent& agent, const Arguments& in, Outcome& out) {
                // in.bFlag is the boolean read from index 2.
                return agent.SignMsgPKCS7(in.apwszText[0], in.apwszText[1], in.bFlag,
                                          &out.bstrText);
            },
        .pszAgentStep = "SignMsgPKCS7",
        .pszResultStep = "UTF16ToUTF8(bstrSignature)",
        .nParameters = 3,
        .eResult = ResultKind::kText,
        .bAnswerFailureCode = true,
    },
    {
        .pszName = "SetSM2CSPList",
        .pszTraceName = "nmSetSM2CSPList",
        .pszArgsReason = "NULL == pArgs",
        .pszCountReason = "1 != nArgsCount",
        .aParameters = {Text(kReadText, "UTF8ToUTF16(pszUTF8SM2CSPList)")},
        .pfnOperation =
            [](CCryptoAgent& agent, const Arguments& in, Outcome& out) {
                return agent.SetSM2CSPList(in.apwszText[0], &out.bFlag);
            },
        .pszAgentStep = "pobjCryptoAgent->SetSM2CSPList",
        .pszResultStep = nullptr,
        .nParameters = 1,
        .eResult = ResultKind::kFlag,
        .bAnswerFailureCode = true,
    },
    {
        .pszName = "GetKeyID",
        .pszTraceName = "nmGetKeyID",
        .pszArgsReason = "NULL == pJSONArgs",
        .pszCountReason = "1 != nArgsCount",
        .aParameters = {Text(kReadText, "UTF8ToUTF16(pszUTF8KeyType)")},
        .pfnOperation = [](CCryptoAgent& agent, const Arguments& in,
                           Outcome& out) { return agent.GetKeyID(in.apwszText[0], &out.bstrText); },
        .pszAgentStep = "GetKeyID",
        .pszResultStep = "UTF16ToUTF8(bstrKeyID)",
        .nParameters = 1,
        .eResult = ResultKind::kText,
        .bAnswerFailureCode = true,
    },
    {
        .pszName = "GetLastErrorDesc",
        .pszTraceName = "nmGetLastErrorDesc",
        .pszArgsReason = "NULL == pArgs",
        .pszCountReason = "0 != nArgsCount",
        .aParameters = {},
        .pfnOperation = [](CCryptoAgent& agent, const Arguments&,
                           Outcome& out) { return agent.GetLastErrorDesc(&out.bstrText); },
        .pszAgentStep = "GetLastErrorDesc",
        .pszResultStep = "UTF16ToUTF8",
        .nParameters = 0,
        .eResult = ResultKind::kText,
        .bAnswerFailureCode = false,
    },
    {
        .pszName = "GetVersion",
        .pszTraceName = "nmGetVersion",
        .pszArgsReason = nullptr,
        .pszCountReason = nullptr,
        .aParameters = {},
        .pfnOperation = nullptr,
        .pszAgentStep = nullptr,
        .pszResultStep = nullptr,
        .nParameters = -1,
        .eResult = ResultKind::kProductVersion,
        .bAnswerFailureCode = false,
    },
};

// Reads the parameters a function declares. Returns 0, or the response code of the failure.
HRESULT ReadParameters(const HostFunction& function, const cJSON* pArgs,
                       char* (&apszUTF8)[kMaxParameters], Arguments& stArguments) {
    // Parameter i is read from JSON index i and stored in slot i. The loop stops at the first
    // failure, and the buffers of earlier parameters stay in apszUTF8 and stArguments for Handle
    // to free.
    const char* pszFunction = function.pszTraceName;
    for (int i = 0; i < function.nParameters; ++i) {
        const Parameter& parameter = function.aParameters[i];
        if (parameter.eKind == ParameterKind::kText) {
            const HRESULT hResult = ReadTextParameter(pszFunction, pArgs, i, parameter.pszReadStep,
                                                      parameter.pszConvertStep, &apszUTF8[i],
                                                      &stArguments.apwszText[i]);
            if (VELK_OK != hResult) return hResult;
            continue;
        }
        // Every entry that is not a text is read as a boolean, so kFlag is the only other kind a
        // function may declare within nParameters.
        uint8_t byFlag = 0;
        const int nResult = ConverJSONArrayItemtobool(i, pArgs, &byFlag);
        if (kPlainOk != nResult) {
            HANDLER_FAILED_STEP(pszFunction, parameter.pszReadStep,
                                ResultFromRoutineNumber(nResult), "VELK_OK != nResult");
            return RoutineNumberAsResult(nResult);
        }
        HANDLER_OK_STEP(pszFunction, parameter.pszReadStep);
        TRACE_INFO("%s: %s = %d", pszFunction, parameter.pszTraceName, byFlag);
        // Stored as VARIANT_TRUE or VARIANT_FALSE, the two values the agent takes.
        stArguments.bFlag = byFlag ? VARIANT_TRUE : VARIANT_FALSE;
    }
    return VELK_OK;
}

// Every host function runs here: the checks, the parameters, the agent, the response. It
// always builds *ppResponseJSON and returns 0.
int Handle(const HostFunction& function, cJSON** ppResponseJSON, const cJSON* pArgs,
           CCryptoAgent* pobjCryptoAgent) {
    const char* pszFunction = function.pszTraceName;
    ::trace::TraceHelper trace_scope_(pszFunction);
    // Starts at -1 so that every early exit answers with -1 unless the Fail label replaces it.
    HRESULT hResponseCode = kHandlerFailed;
    HRESULT hResult = VELK_OK;
    char* apszUTF8[kMaxParameters] = {};
    Arguments stArguments;
    Outcome stOutcome;
    char* pszUTF8Result = nullptr;

    // GetVersion answers with kProductVersion at once. It needs no parameter array, agent or
    // count, so even a null pArgs gets a successful response.
    if (function.eResult == ResultKind::kProductVersion) {
        hResponseCode = VELK_OK;
        goto Exit;
    }
    // A failed check jumps to Exit, not Fail, so the response carries -1 even for functions whose
    // bAnswerFailureCode is set.
    if (!CheckArguments(pszFunction, pArgs, function.pszArgsReason, pobjCryptoAgent,
                        function.nParameters, function.pszCountReason))
        goto Exit;
    hResult = ReadParameters(function, pArgs, apszUTF8, stArguments);
    if (VELK_OK != hResult) goto Fail;

    // CheckArguments has already refused a null agent, so the dereference has a target.
    hResult = function.pfnOperation(*pobjCryptoAgent, stArguments, stOutcome);
    if (!CheckAgentResult(pszFunction, function.pszAgentStep, hResult)) goto Fail;
    // Flag results need no conversion; their value is already in stOutcome.bFlag.
    if (function.eResult == ResultKind::kText) {
        hResult = ConvertResultText(pszFunction, function.pszResultStep, stOutcome.bstrText,
                                    &pszUTF8Result);
        if (VELK_OK != hResult) goto Fail;
    }
    hResponseCode = VELK_OK;
    goto Exit;

Fail:
    // Suppose GetKeyID's agent call fails with a negative HRESULT: that code becomes "errorcode".
    // When GetLastErrorDesc fails, the response keeps -1.
    if (function.bAnswerFailureCode) hResponseCode = hResult;
Exit:
    // Every path reaches this switch, so each call builds a response. On failure pszUTF8Result is
    // still null and the response code is not 0, which makes "result" false.
    switch (function.eResult) {
        case ResultKind::kFlag:
            ConstructFlagResponse(ppResponseJSON, function.pszName, hResponseCode, stOutcome.bFlag);
            break;
        case ResultKind::kText:
            ConstructResponseJSON(ppResponseJSON, function.pszName, hResponseCode,
                                  RESPONSE_VALUE_STRING, pszUTF8Result);
            break;
        case ResultKind::kProductVersion:
            ConstructResponseJSON(ppResponseJSON, function.pszName, hResponseCode,
                                  RESPONSE_VALUE_STRING, kProductVersion);
            break;
    }
    // Slots a function did not use are null, and freeing a null pointer does nothing, so all three
    // slots are released unconditionally.
    for (int i = 0; i < kMaxParameters; ++i) {
        free(apszUTF8[i]);
        free(stArguments.apwszText[i]);
    }
    free(pszUTF8Result);
    SysFreeString(stOutcome.bstrText);
    return 0;
}

// Folds both characters with FoldAsciiCase and compares them. The result is true only when both
// strings end at the same place. For example, "getversion" matches "GetVersion", but "GetVersion2"
// does not, because its '2' meets the other's terminator.
bool AsciiCaseEqual(const char* a, const char* b) {
    for (;; ++a, ++b) {
        const char ca = FoldAsciiCase(*a);
        const char cb = FoldAsciiCase(*b);
        if (ca != cb) return false;
        if (ca == 0) return true;
    }
}

}  // namespace

int Invoke(cJSON** ppResponseJSON, const char* pszFuncName, const cJSON* pParams) {
    TRACE_SCOPE();
    TRACE_INFO("Invoke: function %s", trace::Text(pszFuncName).c_str());
    // A null name matches nothing and falls through to the -1 below.
    if (pszFuncName != nullptr) {
        for (const HostFunction& function : kHostFunctions) {
            // The first descriptor whose name matches wins, and Handle's result is always 0.
            if (AsciiCaseEqual(pszFuncName, function.pszName))
                return Handle(function, ppResponseJSON, pParams, g_pobjCryptoAgent);
        }
    }
    TRACE_ERROR("Invoke: unknown function %s", trace::Text(pszFuncName).c_str());
    // No response object is built here; the caller then answers with the fixed error response
    // text.
    return -1;
}
