// SPDX-License-Identifier: Apache-2.0
// Overwrites memory with zeros in a way the compiler may not drop, even
// right before the memory is released.
#ifndef CORVANE_WIPE_H
#define CORVANE_WIPE_H

#include <cstddef>
#include <cstring>

namespace corvane {

inline void wipe(void* bytes, std::size_t size) noexcept {
    if (size == 0) {
        return;
    }
#if defined(__GNUC__) || defined(__clang__)
    std::memset(bytes, 0, size);
    // The memory is taken to be read here, so the stores stay.
    __asm__ __volatile__("" : : "r"(bytes) : "memory");
#else
    volatile unsigned char* p = static_cast<volatile unsigned char*>(bytes);
    for (std::size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
#endif
}

}  // namespace corvane

#endif  // CORVANE_WIPE_H
