// SPDX-License-Identifier: Apache-2.0
// Reads one request at a time off a connection's byte stream, straight
// into its own buffers, whatever sizes the stream arrives in. Knows nothing
// of sockets, so that any byte sequence can be fed to it.
#ifndef CORVANE_BROKER_REQUEST_READER_H
#define CORVANE_BROKER_REQUEST_READER_H

#include <cstddef>
#include <cstdint>

#include "linux/rpc/protocol.h"

namespace corvane {
namespace broker {

class RequestReader {
public:
    enum class Step {
        kMore,     // give it more bytes
        kRequest,  // a whole request is in: operation(), payload(), size()
        kRefused,  // the frame broke the rules, or its memory was denied: error()
    };

    // Asked for `bytes` of memory for a request's payload when its header is
    // in; returns whether they may be taken (the memory bound across all
    // connections).
    using Reserve = bool (*)(void* context, std::size_t bytes);

    RequestReader(Reserve reserve, void* context) noexcept : reserve_(reserve), context_(context) {}
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;
    ~RequestReader() { clear(); }

    // Where the next bytes go, and how many at most.
    unsigned char* space() noexcept;
    std::size_t room() const noexcept;

    // Takes `count` bytes just written to space().
    Step received(std::size_t count) noexcept;

    // Whether part of a request has come in.
    bool started() const noexcept { return headerGot_ > 0; }

    unsigned char operation() const noexcept { return operation_; }
    const unsigned char* payload() const noexcept { return payload_; }
    std::size_t size() const noexcept { return length_; }
    // The memory that was reserved for the request, to give back.
    std::size_t reserved() const noexcept { return reserved_; }
    int error() const noexcept { return error_; }

    // Frees the request, ready for the next one, and wipes it first unless
    // it is an unprotect request's (which holds only a form). The reserved
    // memory is the caller's to give back before.
    void clear() noexcept;

private:
    Reserve reserve_;
    void* context_;
    unsigned char header_[kRequestHeaderBytes] = {};
    std::size_t headerGot_ = 0;
    unsigned char operation_ = 0;
    std::size_t length_ = 0;
    unsigned char* payload_ = nullptr;
    std::size_t payloadGot_ = 0;
    std::size_t reserved_ = 0;
    int error_ = 0;
};

// What a request of `operation` with `size` bytes may hold in memory at
// once: the request and its answer.
constexpr std::size_t requestFootprint(unsigned char operation, std::size_t size) noexcept {
    return size + (operation == kProtect ? size + 4096 : size);
}

}  // namespace broker
}  // namespace corvane

#endif  // CORVANE_BROKER_REQUEST_READER_H
