// The DER length field (X.690 8.1.3: definite form, as short as possible). The one writer of it,
// for the platform's structure encoder and the signing code's element encoder alike.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr size_t kMaxDerLengthOctets = 1 + sizeof(size_t);

// Writes the length field for a content of `length` bytes into `octets` and gives its size: one
// byte up to 127, else 0x80 | k followed by k bytes, most significant first.
size_t WriteDerLength(size_t length, uint8_t (&octets)[kMaxDerLengthOctets]);
