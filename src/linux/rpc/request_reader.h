// SPDX-License-Identifier: Apache-2.0
// Reads one request at a time off a connection's byte stream, whatever
// sizes the stream arrives in. Knows nothing of sockets, so that any byte
// sequence can be fed to it.
//
// Small pieces are read ahead into a buffer of its own, so that a small
// request's header and payload come in one read; a large payload is read
// straight into the request's buffer. Bytes read ahead beyond a request (a
// client that sent its next request before the answer) are held for the
// next one, and never more than the read-ahead buffer.
//
// Memory is reserved as the bytes come, not as the header claims: a small
// request (kSmallPayload at most) reserves all it needs at its header; a
// larger one reserves the room of a small one at its header and then, each
// time its bytes fill what is reserved, as much again as it has, at most
// kLargeStep more. A header alone holds almost nothing: the buffer's pages
// are taken only as its bytes are written (the largest, of kMappedPayload
// bytes and more, are mapped on their own, in huge pages where the system
// has them, and go back to the system when the request ends).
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

    // Asked for `bytes` more memory for the request under way, when its
    // header is in and as its bytes come; `small` for a request of
    // kSmallPayload bytes at most. Returns whether they may be taken (the
    // memory bound across all connections).
    using Reserve = bool (*)(void* context, std::size_t bytes, bool small);

    RequestReader(Reserve reserve, void* context) noexcept : reserve_(reserve), context_(context) {}
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;
    ~RequestReader() {
        clear();
        dropHeld();
    }

    // The most that is read ahead, and so held beyond a request.
    static constexpr std::size_t kAheadBytes = 512;
    // The largest request whose memory is all reserved at its header.
    static constexpr std::size_t kSmallPayload = 16384;
    // The most that a large request reserves at once beyond its bytes.
    static constexpr std::size_t kLargeStep = std::size_t{1} << 20;
    // The smallest request whose buffer is a mapping of its own.
    static constexpr std::size_t kMappedPayload = std::size_t{32} << 20;

    // Where the next bytes go, and how many at most: more than the request
    // needs when they go to the read-ahead buffer.
    unsigned char* space() noexcept;
    std::size_t room() const noexcept;

    // Takes `count` bytes just written to space(). 0 goes on with the bytes
    // held beyond the last request (after clear()).
    Step received(std::size_t count) noexcept;

    // Bytes read beyond the request: the start of the next one.
    std::size_t held() const noexcept { return aheadEnd_ - aheadAt_; }
    // Wipes and drops the bytes held, and says how many there were: the
    // rest of a refused request goes unread.
    std::size_t dropHeld() noexcept;

    // Whether part of a request has come in.
    bool started() const noexcept { return headerGot_ > 0; }

    unsigned char operation() const noexcept { return operation_; }
    const unsigned char* payload() const noexcept { return payload_; }
    std::size_t size() const noexcept { return length_; }
    // The memory reserved for the request so far, to give back.
    std::size_t reserved() const noexcept { return reserved_; }
    // Hands the reservation over to the caller, who gives it back: the
    // reader's count is 0 after. Whatever ended the request (its answer, a
    // refusal, the connection's end), what was reserved is taken here.
    std::size_t takeReserved() noexcept {
        const std::size_t taken = reserved_;
        reserved_ = 0;
        return taken;
    }
    int error() const noexcept { return error_; }

    // Frees the request, ready for the next one, and wipes it first unless
    // it is an unprotect request's (which holds only a form). The bytes held
    // beyond it stay, moved to the front. The reserved memory is the
    // caller's to take (takeReserved) and give back before.
    void clear() noexcept;

private:
    // The payload's buffer, once the header is in: decodes it and reserves
    // and allocates the request. kMore, or kRefused.
    Step startPayload() noexcept;
    // Moves bytes read ahead into the request, until it is whole or none
    // are left.
    Step takeAhead() noexcept;
    // Whether the next bytes go straight into the payload.
    bool direct() const noexcept;
    // Reserves the next part of a large request once its bytes fill what is
    // reserved. kMore, or kRefused (EBUSY).
    Step grow() noexcept;

    Reserve reserve_;
    void* context_;
    unsigned char header_[kRequestHeaderBytes] = {};
    std::size_t headerGot_ = 0;
    unsigned char operation_ = 0;
    std::size_t length_ = 0;
    unsigned char* payload_ = nullptr;
    bool mapped_ = false;  // payload_ is a mapping of its own
    std::size_t payloadGot_ = 0;
    // The payload's bytes that the reservation covers.
    std::size_t covered_ = 0;
    std::size_t reserved_ = 0;
    int error_ = 0;
    // Read ahead: [aheadAt_, aheadEnd_) is not yet taken; every other byte
    // is zero, since a protect request's bytes pass through here.
    unsigned char ahead_[kAheadBytes] = {};
    std::size_t aheadAt_ = 0;
    std::size_t aheadEnd_ = 0;
};

// What a request of `operation` with `size` bytes may hold in memory at
// once: the request and its answer.
constexpr std::size_t requestFootprint(unsigned char operation, std::size_t size) noexcept {
    return size + (operation == kProtect ? size + 4096 : size);
}

}  // namespace broker
}  // namespace corvane

#endif  // CORVANE_BROKER_REQUEST_READER_H
