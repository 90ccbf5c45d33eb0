// FILETIME and SYSTEMTIME arithmetic (proleptic Gregorian calendar, UTC) and the conversion to
// local time through the C library's time zone.
#include <ctime>

#include "base/LastError.h"
#include "platform/crypt/CertInternal.h"

namespace cert_internal {

namespace {
// FILETIME counts 100-ns intervals from 1601-01-01; Unix time counts seconds from 1970-01-01.
constexpr int64_t kSecondsFrom1601To1970 = 11644473600LL;
// As a worked value, the Unix epoch is FILETIME 11644473600 × 10^7 = 116444736000000000.
constexpr int64_t kIntervalsPerSecond = 10000000LL;
}  // namespace

// Days since 1970-01-01 of a civil date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day) {
    // Counting years from March puts February, and its leap day, at the end of the year; January
    // and February belong to the previous year.
    year -= month <= 2;
    // Floor division, so years before 0 fall into the era below; yoe is then 0 to 399.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(year - era * 400);
    // Day of the March-based year: March 1 is 0, and January 1 is (153 × 10 + 2) / 5 = 306.
    const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01: era 4, yoe 369 and doy 306 give doe 135080, and 4 × 146097 + 135080 − 719468
    // = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
    // The inverse of DaysFromCivil: day 0 gives doe 135080, yoe 369, doy 306 and mp 10, hence
    // 1970-01-01.
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2);
}

// The 64-bit count is unsigned, so the result is never below −11644473600; the remainder is in
// 100-ns units, 0 to 9999999.
int64_t FileTimeToUnixSeconds(const FILETIME& time, uint32_t* hundred_ns_rest) {
    const uint64_t value = (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    if (hundred_ns_rest != nullptr)
        *hundred_ns_rest = static_cast<uint32_t>(value % kIntervalsPerSecond);
    return static_cast<int64_t>(value / kIntervalsPerSecond) - kSecondsFrom1601To1970;
}

// Any instant at or before 1601-01-01 becomes a zero FILETIME, and its fraction is dropped.
FILETIME UnixSecondsToFileTime(int64_t seconds, uint32_t hundred_ns) {
    const int64_t since_1601 = seconds + kSecondsFrom1601To1970;
    const uint64_t value =
        since_1601 <= 0 ? 0 : static_cast<uint64_t>(since_1601) * kIntervalsPerSecond + hundred_ns;
    return FILETIME{static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

}  // namespace cert_internal

namespace {

void FillSystemTime(int64_t seconds, uint32_t milliseconds, SYSTEMTIME* out) {
    // C++ division truncates toward zero, so a negative remainder is moved into the previous day:
    // −1 s becomes day −1 at 86399 s, which is 1969-12-31 23:59:59.
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t year = 0;
    unsigned month = 0, day = 0;
    cert_internal::CivilFromDays(days, &year, &month, &day);
    out->wYear = static_cast<WORD>(year);
    out->wMonth = static_cast<WORD>(month);
    out->wDay = static_cast<WORD>(day);
    // Sunday is 0; the +11 keeps negative day counts positive, so day −1 gives 3, a Wednesday.
    out->wDayOfWeek = static_cast<WORD>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    out->wHour = static_cast<WORD>(rest / 3600);
    out->wMinute = static_cast<WORD>(rest / 60 % 60);
    out->wSecond = static_cast<WORD>(rest % 60);
    out->wMilliseconds = static_cast<WORD>(milliseconds);
}

// wDayOfWeek is not checked; the conversions that write a SYSTEMTIME recompute it.
bool ValidSystemTime(const SYSTEMTIME& t) {
    return t.wYear >= 1601 && t.wYear <= 30827 && t.wMonth >= 1 && t.wMonth <= 12 && t.wDay >= 1 &&
           t.wDay <= 31 && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 &&
           t.wMilliseconds < 1000;
}

// Milliseconds are left to the caller to add.
int64_t SystemTimeSeconds(const SYSTEMTIME& t) {
    return cert_internal::DaysFromCivil(t.wYear, t.wMonth, t.wDay) * 86400 + t.wHour * 3600LL +
           t.wMinute * 60LL + t.wSecond;
}

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* lpFileTime, SYSTEMTIME* lpSystemTime) {
    // A high word with its top bit set, meaning a count of 2^63 or more, is refused.
    if (lpFileTime == nullptr || lpSystemTime == nullptr || (lpFileTime->dwHighDateTime >> 31)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    uint32_t rest = 0;
    const int64_t seconds = cert_internal::FileTimeToUnixSeconds(*lpFileTime, &rest);
    // 10000 intervals of 100 ns make one millisecond.
    FillSystemTime(seconds, rest / 10000, lpSystemTime);
    return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* lpSystemTime, FILETIME* lpFileTime) {
    if (lpSystemTime == nullptr || lpFileTime == nullptr || !ValidSystemTime(*lpSystemTime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpFileTime = cert_internal::UnixSecondsToFileTime(SystemTimeSeconds(*lpSystemTime),
                                                       lpSystemTime->wMilliseconds * 10000u);
    return TRUE;
}

// Only a null zone is accepted, and the conversion then uses the C library's current zone; any
// given zone information fails with ERROR_INVALID_PARAMETER.
BOOL SystemTimeToTzSpecificLocalTime(const void* lpTimeZoneInformation,
                                     const SYSTEMTIME* lpUniversalTime, SYSTEMTIME* lpLocalTime) {
    if (lpTimeZoneInformation != nullptr || lpUniversalTime == nullptr || lpLocalTime == nullptr ||
        !ValidSystemTime(*lpUniversalTime)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const time_t utc = static_cast<time_t>(SystemTimeSeconds(*lpUniversalTime));
    struct tm local {};
    if (localtime_r(&utc, &local) == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The local broken-down time is folded back into seconds as if it were UTC, so FillSystemTime
    // writes the local wall-clock fields; the milliseconds pass through unchanged.
    const int64_t local_seconds =
        cert_internal::DaysFromCivil(local.tm_year + 1900LL,
                                     static_cast<unsigned>(local.tm_mon + 1),
                                     static_cast<unsigned>(local.tm_mday)) *
            86400 +
        local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec;
    FillSystemTime(local_seconds, lpUniversalTime->wMilliseconds, lpLocalTime);
    return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* lpSystemTimeAsFileTime) {
    // A null target is ignored and no error is set; nanoseconds divided by 100 give the 100-ns
    // fraction.
    if (lpSystemTimeAsFileTime == nullptr) return;
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    *lpSystemTimeAsFileTime =
        cert_internal::UnixSecondsToFileTime(now.tv_sec, static_cast<uint32_t>(now.tv_nsec / 100));
}
