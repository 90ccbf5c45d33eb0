// Every result code the system names, the three conversion rules that make result codes out of
// platform errors and SKF (GM/T 0016) SAR values, and the named conversions between result codes,
// platform errors and the plain numbers of internal routines. Logic uses these names, never bare
// numbers.
#pragma once

#include <cstdint>

#include "base/LastError.h"
#include "base/Types.h"

namespace result_detail {
constexpr HRESULT Code(uint32_t value) { return static_cast<HRESULT>(value); }
}  // namespace result_detail

// The system's own codes: severity bit, customer bit, facility 7 and the string-table id.
constexpr HRESULT VELK_OK = result_detail::Code(0);
constexpr HRESULT VELK_E_NO_AVAILABLE_CERT = result_detail::Code(0xA0071001u);
constexpr HRESULT VELK_E_USER_CANCELED = result_detail::Code(0xA0071002u);
constexpr HRESULT VELK_E_QUERY_TYPE_NOT_SUPPORTED = result_detail::Code(0xA0071003u);
constexpr HRESULT VELK_E_BASE64_DECODE = result_detail::Code(0xA0071005u);
constexpr HRESULT VELK_E_CERT_ALREADY_REGISTERED = result_detail::Code(0xA0071009u);
constexpr HRESULT VELK_E_NO_KEY_USAGE = result_detail::Code(0xA0071020u);
constexpr HRESULT VELK_E_NO_SUBJECT_KEY_ID = result_detail::Code(0xA0071021u);
constexpr HRESULT VELK_E_ASN1_DECODE = result_detail::Code(0xA0071041u);
constexpr HRESULT VELK_E_INVALID_PKCS7_FORMAT = result_detail::Code(0xA0071104u);
constexpr HRESULT VELK_E_DEVICE_NOT_UNIQUE = result_detail::Code(0xA0071601u);
constexpr HRESULT VELK_E_CERT_NOT_READY = result_detail::Code(0xA0072001u);
constexpr HRESULT VELK_E_INVALID_HASH_ALG = result_detail::Code(0xA0072020u);
constexpr HRESULT VELK_E_INVALID_CERT_USAGE = result_detail::Code(0xA0072021u);
constexpr HRESULT VELK_E_INVALID_SIGN_TYPE = result_detail::Code(0xA0072022u);
constexpr HRESULT VELK_E_INVALID_KEY_ALG = result_detail::Code(0xA0072401u);
constexpr HRESULT VELK_E_JSON_CREATE = result_detail::Code(0xA0073202u);
constexpr HRESULT VELK_E_JSON_PARAM_TYPE = result_detail::Code(0xA0073204u);
constexpr HRESULT VELK_E_SKF_FUNCTION_UNAVAILABLE = result_detail::Code(0xA0074003u);
constexpr HRESULT VELK_E_SKF_DATA_FORMAT = result_detail::Code(0xA0074004u);
constexpr HRESULT VELK_E_SKF_DEVICE_UNAVAILABLE = result_detail::Code(0xA0074005u);

// Internal values with the customer bit but no severity bit; their callers convert them.
constexpr HRESULT VELK_I_USER_CANCELED = result_detail::Code(0x20001002u);  // selection dialog

// Platform codes the system itself returns.
constexpr HRESULT S_OK = result_detail::Code(0);
constexpr HRESULT E_NOTIMPL = result_detail::Code(0x80004001u);
constexpr HRESULT E_POINTER = result_detail::Code(0x80004003u);
constexpr HRESULT E_FAIL = result_detail::Code(0x80004005u);
constexpr HRESULT E_INVALIDARG = result_detail::Code(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = result_detail::Code(0x8007000Eu);
constexpr HRESULT HRESULT_INVALID_DATA = result_detail::Code(0x8007000Du);  // ERROR_INVALID_DATA
constexpr HRESULT HRESULT_TOO_MANY_OPEN_FILES = result_detail::Code(0x80070004u);  // no device name
constexpr HRESULT HRESULT_INTERNAL_ERROR =
    result_detail::Code(0x8007054Fu);                                        // ERROR_INTERNAL_ERROR
constexpr HRESULT HRESULT_MOD_NOT_FOUND = result_detail::Code(0x8007007Eu);  // ERROR_MOD_NOT_FOUND
constexpr HRESULT HRESULT_CANCELLED = result_detail::Code(0x800704C7u);      // ERROR_CANCELLED
constexpr HRESULT NTE_BAD_SIGNATURE = result_detail::Code(0x80090006u);
constexpr HRESULT NTE_BAD_ALGID = result_detail::Code(0x80090008u);
constexpr HRESULT NTE_INTERNAL_ERROR = result_detail::Code(0x8009002Du);
// The bare -1 (0xFFFFFFFF) that some operations return as their code, an allocation that failed.
constexpr HRESULT HRESULT_MINUS_ONE = result_detail::Code(0xFFFFFFFFu);

// Platform (Win32-style) error numbers used by the platform layer's last error.
constexpr PlatformError ERROR_SUCCESS{0};
constexpr PlatformError ERROR_FILE_NOT_FOUND{2};
constexpr PlatformError ERROR_TOO_MANY_OPEN_FILES{4};
constexpr PlatformError ERROR_NOT_ENOUGH_MEMORY{8};
constexpr PlatformError ERROR_INVALID_DATA{13};
constexpr PlatformError ERROR_INVALID_PARAMETER{87};
constexpr PlatformError ERROR_INSUFFICIENT_BUFFER{122};
constexpr PlatformError ERROR_MOD_NOT_FOUND{126};
constexpr PlatformError ERROR_PROC_NOT_FOUND{127};
constexpr PlatformError ERROR_BAD_EXE_FORMAT{193};
constexpr PlatformError ERROR_MORE_DATA{234};
constexpr PlatformError ERROR_NO_MORE_ITEMS{259};
constexpr PlatformError ERROR_CANCELLED{1223};
constexpr PlatformError ERROR_INTERNAL_ERROR{1359};
constexpr PlatformError ERROR_TLW_WITH_WSCHILD{1406};

// RESULT_FROM_LAST_ERROR: e <= 0 (as a signed number) stays; with the customer bit 0xA007xxxx;
// else 0x8007xxxx.
constexpr HRESULT RESULT_FROM_LAST_ERROR(PlatformError e) {
    const uint32_t v = ErrorNumber(e);
    if (static_cast<int32_t>(v) <= 0) return result_detail::Code(v);
    if (v & 0x20000000u) return result_detail::Code(0xA0070000u | (v & 0xFFFFu));
    return result_detail::Code(0x80070000u | (v & 0xFFFFu));
}

// The success of the internal routines that return plain numbers rather than result codes (0
// beside -1, 87, kVerifyFailed and the numbers of result codes); where such a number becomes a
// result code, ResultFromRoutineNumber says so.
constexpr int kPlainOk = 0;

// The same rule applied to the plain number of an internal routine (87 becomes 0x80070057, -1
// stays -1, a result code that is already a failure stays). Named apart so that each place where
// a routine's number becomes a result code says so.
constexpr HRESULT ResultFromRoutineNumber(int32_t n) {
    return RESULT_FROM_LAST_ERROR(PlatformError{static_cast<uint32_t>(n)});
}

// A routine's plain number taken as a result code unconverted, where a reply carries the number
// as the routine gave it (87 stays 87).
constexpr HRESULT RoutineNumberAsResult(int32_t n) {
    return result_detail::Code(static_cast<uint32_t>(n));
}

// The plain rule (HRESULT_FROM_WIN32): e <= 0 (as a signed number) stays; otherwise 0x8007xxxx.
constexpr HRESULT HRESULT_FROM_WIN32(PlatformError e) {
    const uint32_t v = ErrorNumber(e);
    if (static_cast<int32_t>(v) <= 0) return result_detail::Code(v);
    return result_detail::Code(0x80070000u | (v & 0xFFFFu));
}

// The platform keeps some failures in its last error as a result code's own bits (CRYPT_E_*,
// NTE_*, SCARD_*), and its callers read them back unchanged: these two carry the bits across.
constexpr PlatformError ResultAsPlatformError(HRESULT hr) { return PlatformError{ResultBits(hr)}; }
constexpr HRESULT PlatformErrorAsResult(PlatformError e) {
    return result_detail::Code(ErrorNumber(e));
}

// The SKF rule: a non-zero SAR r becomes 0xA0000000 | (r & 0x0F0000FF); SAR_OK stays 0.
constexpr HRESULT RESULT_FROM_SAR(uint32_t sar) {
    if (sar == 0) return VELK_OK;
    return result_detail::Code(0xA0000000u | (sar & 0x0F0000FFu));
}

// Which rule turns the thread's last error into a result code at a call site: the one that keeps
// the customer bit (RESULT_FROM_LAST_ERROR) or the plain one (HRESULT_FROM_WIN32).
enum class LastErrorRule { kKeepCustomerBit, kPlain };

// The thread's last error as the result code of a platform call that has just failed. Never
// success: a failed call that left no error number (or a non-failure one) gives E_FAIL, so the
// caller cannot carry on as if the call had worked.
inline HRESULT LastErrorAsResult(LastErrorRule eRule = LastErrorRule::kKeepCustomerBit) {
    const PlatformError eError = GetLastError();
    const HRESULT hResult = eRule == LastErrorRule::kPlain ? HRESULT_FROM_WIN32(eError)
                                                           : RESULT_FROM_LAST_ERROR(eError);
    return FAILED(hResult) ? hResult : E_FAIL;
}
