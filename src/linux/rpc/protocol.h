// SPDX-License-Identifier: Apache-2.0
// The frames that the corvane program's clients and the broker corvaned
// exchange over the broker's Unix stream socket, laid out in
// linux/layout/layouts.h; docs/broker.md describes the same with reasons.
#ifndef CORVANE_BROKER_PROTOCOL_H
#define CORVANE_BROKER_PROTOCOL_H

#include <cstddef>
#include <cstdint>

#include "base/little_endian.h"
#include "linux/layout/layouts.h"

namespace corvane {
namespace broker {

// The largest payload of a request of `operation`.
constexpr std::size_t maxPayload(unsigned char operation) noexcept {
    return operation == kUnprotect ? kMaxUnprotectBytes : kMaxRequestBytes;
}

// Writes a request header.
inline void encodeRequestHeader(unsigned char operation, std::uint32_t length,
                                unsigned char (&header)[kRequestHeaderBytes]) noexcept {
    for (int i = 0; i < 4; ++i) {
        header[i] = kRequestMagic[i];
    }
    header[4] = kVersion;
    header[5] = operation;
    header[6] = 0;
    header[7] = 0;
    storeU32(header + 8, length);
}

// Writes a response header.
inline void encodeResponseHeader(unsigned char operation, std::uint32_t status,
                                 std::uint32_t length,
                                 unsigned char (&header)[kResponseHeaderBytes]) noexcept {
    for (int i = 0; i < 4; ++i) {
        header[i] = kResponseMagic[i];
    }
    header[4] = kVersion;
    header[5] = operation;
    header[6] = 0;
    header[7] = 0;
    storeU32(header + 8, status);
    storeU32(header + 12, length);
}

// Checks a request header: 0 with the operation and payload length, or
// EPROTO for a frame that breaks the rules, E2BIG for a length over the
// operation's limit (maxPayload).
int decodeRequestHeader(const unsigned char* header, unsigned char& operation,
                        std::uint32_t& length) noexcept;

// Checks a response header to a request of `operation`: 0 with the status
// and payload length, or EPROTO. A success carries between 1 and `limit`
// bytes and names the operation; a failure carries none, a status that is an
// errno value (1 to kMaxStatus), and names the operation or 0x00 (a
// refusal).
int decodeResponseHeader(const unsigned char* header, unsigned char operation, std::size_t limit,
                         std::uint32_t& status, std::uint32_t& length) noexcept;

}  // namespace broker
}  // namespace corvane

#endif  // CORVANE_BROKER_PROTOCOL_H
