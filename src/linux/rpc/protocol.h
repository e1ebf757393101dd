// SPDX-License-Identifier: Apache-2.0
// The frames that the corvane program's clients and the broker corvaned
// exchange over the broker's Unix stream socket. docs/broker.md describes
// the same with reasons. All integers are little-endian.
//
// Request, client to broker: a 12-byte header, then the payload.
//   offset  size  field
//   0       4     magic "crvq" (0x63 0x72 0x76 0x71)
//   4       1     protocol version, 0x01
//   5       1     operation: 0x01 protect, 0x02 unprotect
//   6       2     zero
//   8       4     payload length n: 1 to kMaxRequestBytes for protect, 1 to
//                 kMaxUnprotectBytes for unprotect
//   12      n     protect: the bytes to protect; unprotect: a protected form
//
// Response, broker to client: a 16-byte header, then the payload.
//   offset  size  field
//   0       4     magic "crvr" (0x63 0x72 0x76 0x72)
//   4       1     protocol version, 0x01
//   5       1     the request's operation; 0x00 when the request (or the
//                 connection) was refused before its operation was known
//   6       2     zero
//   8       4     status: 0, or the errno value the call failed with, 1 to
//                 kMaxStatus
//   12      4     payload length m: 0 after a failure
//   16      m     protect: the protected form; unprotect: the bytes
//
// A connection carries any number of requests, one after the other; each is
// answered before the next is read. A frame that breaks these rules is
// answered with EPROTO (E2BIG for a length over the limit) and the
// connection is closed.
#ifndef CORVANE_BROKER_PROTOCOL_H
#define CORVANE_BROKER_PROTOCOL_H

#include <cstddef>
#include <cstdint>

#include "base/little_endian.h"
#include "linux/layout/form_layout.h"

namespace corvane {
namespace broker {

constexpr unsigned char kRequestMagic[4] = {0x63, 0x72, 0x76, 0x71};
constexpr unsigned char kResponseMagic[4] = {0x63, 0x72, 0x76, 0x72};
constexpr unsigned char kVersion = 0x01;
constexpr unsigned char kProtect = 0x01;
constexpr unsigned char kUnprotect = 0x02;

constexpr std::size_t kRequestHeaderBytes = 12;
constexpr std::size_t kResponseHeaderBytes = 16;

// The largest status: errno values lie below 4096.
constexpr std::uint32_t kMaxStatus = 4095;

// The largest payload of a protect request.
constexpr std::size_t kMaxRequestBytes = std::size_t{64} << 20;
// The largest payload of an unprotect request: the form that the broker
// makes of the largest protect request (it protects with no description),
// so that every form the broker makes, it opens.
constexpr std::size_t kMaxUnprotectBytes = kMaxRequestBytes + kMinFormBytes;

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
