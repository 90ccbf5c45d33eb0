// The thread's last error value, set by the platform layer the way the calling code expects of
// a failed platform call (a false or null result plus an error number to read back).
#pragma once

#include <cstdint>

// A platform (Win32-style) error number, a type of its own so that it is never taken for a result
// code or for a routine's plain number; common/ResultCodes.h names them and converts them.
enum class PlatformError : uint32_t {};
inline constexpr uint32_t ErrorNumber(PlatformError error) { return static_cast<uint32_t>(error); }

PlatformError GetLastError();
void SetLastError(PlatformError error);

// Keeps the last error across a scope (tracing must never change it).
class LastErrorKeeper {
  public:
    LastErrorKeeper() : saved_(GetLastError()) {}
    ~LastErrorKeeper() { SetLastError(saved_); }
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;

  private:
    PlatformError saved_;
};
