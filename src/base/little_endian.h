// SPDX-License-Identifier: Apache-2.0
// Little-endian integers in byte strings, as every stored layout of the
// Linux layer and its tools writes them (the form, the ring, the sealed key
// file, the backups, the broker's frames).
#ifndef CORVANE_LITTLE_ENDIAN_H
#define CORVANE_LITTLE_ENDIAN_H

#include <cstddef>
#include <cstdint>

namespace corvane {

// The low `bytes` bytes of `value` at `p`, least significant first.
inline void storeLittle(unsigned char* p, std::uint64_t value, std::size_t bytes) noexcept {
    for (std::size_t i = 0; i < bytes; ++i) {
        p[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// The `bytes` bytes at `p` as an unsigned integer, least significant first.
inline std::uint64_t loadLittle(const unsigned char* p, std::size_t bytes) noexcept {
    std::uint64_t value = 0;
    for (std::size_t i = bytes; i-- > 0;) {
        value = value << 8 | p[i];
    }
    return value;
}

inline void storeU16(unsigned char* p, std::uint32_t value) noexcept {
    storeLittle(p, value, 2);
}
inline std::uint32_t loadU16(const unsigned char* p) noexcept {
    return static_cast<std::uint32_t>(loadLittle(p, 2));
}
inline void storeU32(unsigned char* p, std::uint32_t value) noexcept {
    storeLittle(p, value, 4);
}
inline std::uint32_t loadU32(const unsigned char* p) noexcept {
    return static_cast<std::uint32_t>(loadLittle(p, 4));
}

}  // namespace corvane

#endif  // CORVANE_LITTLE_ENDIAN_H
