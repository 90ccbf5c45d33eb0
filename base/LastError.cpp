/*
 * Keeps one error value for each thread, starting at zero.
 */
#include "base/LastError.h"

namespace {
thread_local PlatformError t_last_error{};
}

PlatformError GetLastError() { return t_last_error; }
void SetLastError(PlatformError error) { t_last_error = error; }
