// SPDX-License-Identifier: Apache-2.0
#include "linux/rpc/request_reader.h"

#include <sodium.h>

#include <cerrno>
#include <cstdlib>

namespace corvane {
namespace broker {

// Points into header_ until its 12 bytes are in, then into payload_. room() stops at the same
// boundary, so one read never runs from the header into the payload, nor past the payload into the
// next request.
unsigned char* RequestReader::space() noexcept {
    return headerGot_ < kRequestHeaderBytes ? header_ + headerGot_ : payload_ + payloadGot_;
}

std::size_t RequestReader::room() const noexcept {
    return headerGot_ < kRequestHeaderBytes ? kRequestHeaderBytes - headerGot_
                                            : length_ - payloadGot_;
}

// count must not exceed room(): nothing here checks it.
RequestReader::Step RequestReader::received(std::size_t count) noexcept {
    if (headerGot_ < kRequestHeaderBytes) {
        headerGot_ += count;
        if (headerGot_ < kRequestHeaderBytes) {
            return Step::kMore;
        }
        std::uint32_t length = 0;
        if (const int refused = decodeRequestHeader(header_, operation_, length)) {
            error_ = refused;
            return Step::kRefused;
        }
        // A protect request of 100 bytes counts as 100 + 100 + 4096 = 4296, an unprotect request
        // of 100 as 200.
        const std::size_t footprint = requestFootprint(operation_, length);
        if (!reserve_(context_, footprint)) {
            error_ = EBUSY;
            return Step::kRefused;
        }
        // Recorded before the allocation, so that after ENOMEM reserved() still tells the caller
        // what to give back.
        reserved_ = footprint;
        length_ = length;
        payload_ = static_cast<unsigned char*>(std::malloc(length_));
        if (payload_ == nullptr) {
            error_ = ENOMEM;
            return Step::kRefused;
        }
        payloadGot_ = 0;
        return Step::kMore;
    }
    payloadGot_ += count;
    return payloadGot_ < length_ ? Step::kMore : Step::kRequest;
}

void RequestReader::clear() noexcept {
    if (payload_ != nullptr) {
        // A protect request holds unprotected bytes; an unprotect request
        // holds a protected form, which is no secret.
        if (operation_ != kUnprotect) {
            // Only the first payloadGot_ bytes have been received, so a request cut off midway has
            // just those wiped.
            sodium_memzero(payload_, payloadGot_);
        }
        std::free(payload_);
    }
    payload_ = nullptr;
    headerGot_ = 0;
    payloadGot_ = 0;
    length_ = 0;
    operation_ = 0;
    reserved_ = 0;
    error_ = 0;
}

}  // namespace broker
}  // namespace corvane
