// SPDX-License-Identifier: Apache-2.0
#include "linux/rpc/protocol.h"

#include <cerrno>
#include <cstring>

namespace corvane {
namespace broker {

// Needs all kRequestHeaderBytes bytes at header. The outputs are written only once every check has
// passed, so a refused frame leaves the caller's variables as they were.
int decodeRequestHeader(const unsigned char* header, unsigned char& operation,
                        std::uint32_t& length) noexcept {
    if (std::memcmp(header, kRequestMagic, sizeof kRequestMagic) != 0 || header[4] != kVersion ||
        (header[5] != kProtect && header[5] != kUnprotect) || header[6] != 0 || header[7] != 0) {
        return EPROTO;
    }
    const std::uint32_t n = loadU32(header + 8);
    if (n == 0) {
        return EPROTO;
    }
    // The operation was checked above, so maxPayload picks the limit that fits it; a length equal
    // to the limit passes.
    if (n > maxPayload(header[5])) {
        return E2BIG;
    }
    operation = header[5];
    length = n;
    return 0;
}

int decodeResponseHeader(const unsigned char* header, unsigned char operation, std::size_t limit,
                         std::uint32_t& status, std::uint32_t& length) noexcept {
    const std::uint32_t s = loadU32(header + 8);
    const std::uint32_t n = loadU32(header + 12);
    // An answer sent before the operation was known has 0 in its place, accepted here only beside
    // a nonzero status.
    const bool refusal = header[5] == 0 && s != 0;
    if (std::memcmp(header, kResponseMagic, sizeof kResponseMagic) != 0 || header[4] != kVersion ||
        (header[5] != operation && !refusal) || header[6] != 0 || header[7] != 0) {
        return EPROTO;
    }
    // A success carries bytes; a failure carries a cause, which the caller
    // is given as errno, and none.
    if ((s == 0) == (n == 0) || s > kMaxStatus || n > limit) {
        // Status 0 with length 0, or status 5 with length 10, makes both sides equal and ends
        // here.
        return EPROTO;
    }
    status = s;
    length = n;
    return 0;
}

}  // namespace broker
}  // namespace corvane
