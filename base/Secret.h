// Wiping a secret (a PIN) from memory as soon as it has been used. explicit_bzero is a store the
// compiler may not drop as dead, unlike memset on a buffer that is about to be freed.
#pragma once

#include <string.h>

#include <cstddef>

inline void WipeSecret(void* data, size_t size) { explicit_bzero(data, size); }

// Any contiguous container of bytes or characters: std::string, std::vector<char>.
template <typename Container>
void WipeSecret(Container& secret) {
    WipeSecret(secret.data(), secret.size() * sizeof(*secret.data()));
}
