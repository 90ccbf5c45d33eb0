// Basic types shared by every layer: result codes, flags and text.
#pragma once

#include <cstddef>
#include <cstdint>

// A result code, HRESULT layout: 0 is success, negative is failure. A type of its own, so that no
// plain number (an errno, a SAR value, a routine's -1) passes for one unnoticed, and nodiscard, so
// that every function returning one has its result looked at.
enum class [[nodiscard]] HRESULT : int32_t{};
using VARIANT_BOOL = int16_t;  // -1 true, 0 false
using BOOL = int32_t;
using DWORD = uint32_t;
using BYTE = uint8_t;
using WCHAR = char16_t;  // UTF-16 code unit; wchar_t is 32-bit on Linux and never used for text
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;

constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;
// Macros, as GLib and the SKF headers spell them, so the definitions never collide.
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// The number itself, for the edges that need one: trace lines, the reply's errorcode, exit codes.
inline constexpr int32_t ResultValue(HRESULT hr) { return static_cast<int32_t>(hr); }
inline constexpr uint32_t ResultBits(HRESULT hr) { return static_cast<uint32_t>(hr); }

inline constexpr bool SUCCEEDED(HRESULT hr) { return ResultValue(hr) >= 0; }
inline constexpr bool FAILED(HRESULT hr) { return ResultValue(hr) < 0; }
