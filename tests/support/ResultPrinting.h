// How GoogleTest prints result codes and platform error numbers: as the numbers a trace or a reply
// shows (0x80004005, 87), not as raw object bytes. Include it in every test that compares them.
#pragma once

#include <cstdio>
#include <ostream>

#include "base/LastError.h"
#include "base/Types.h"

inline void PrintTo(HRESULT code, std::ostream* os) {
    char text[16];
    static_cast<void>(std::snprintf(text, sizeof text, "0x%08X", ResultBits(code)));
    *os << text;
}

// A platform error is a small number, or a result code's bits kept in the last error.
inline void PrintTo(PlatformError error, std::ostream* os) {
    const uint32_t number = ErrorNumber(error);
    if (number <= 0xFFFFu) {
        *os << number;
        return;
    }
    char text[16];
    static_cast<void>(std::snprintf(text, sizeof text, "0x%08X", number));
    *os << text;
}
