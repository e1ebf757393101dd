// SPDX-License-Identifier: Apache-2.0
#include "linux/rpc/request_reader.h"

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace corvane {
namespace broker {

bool RequestReader::direct() const noexcept {
    return aheadEnd_ == 0 && payload_ != nullptr && length_ - payloadGot_ >= kAheadBytes;
}

unsigned char* RequestReader::space() noexcept {
    return direct() ? payload_ + payloadGot_ : ahead_ + aheadEnd_;
}

std::size_t RequestReader::room() const noexcept {
    return direct() ? length_ - payloadGot_ : kAheadBytes - aheadEnd_;
}

RequestReader::Step RequestReader::received(std::size_t count) noexcept {
    if (direct()) {
        payloadGot_ += count;
        return payloadGot_ < length_ ? Step::kMore : Step::kRequest;
    }
    aheadEnd_ += count;
    return takeAhead();
}

RequestReader::Step RequestReader::takeAhead() noexcept {
    for (;;) {
        const bool inHeader = headerGot_ < kRequestHeaderBytes;
        const std::size_t wanted =
            inHeader ? kRequestHeaderBytes - headerGot_ : length_ - payloadGot_;
        const std::size_t take = std::min(wanted, held());
        std::memcpy(inHeader ? header_ + headerGot_ : payload_ + payloadGot_, ahead_ + aheadAt_,
                    take);
        sodium_memzero(ahead_ + aheadAt_, take);
        aheadAt_ += take;
        if (aheadAt_ == aheadEnd_) {
            aheadAt_ = aheadEnd_ = 0;
        }
        if (!inHeader) {
            payloadGot_ += take;
            return payloadGot_ < length_ ? Step::kMore : Step::kRequest;
        }
        headerGot_ += take;
        if (headerGot_ < kRequestHeaderBytes) {
            return Step::kMore;
        }
        const Step step = startPayload();
        if (step != Step::kMore) {
            return step;
        }
    }
}

RequestReader::Step RequestReader::startPayload() noexcept {
    std::uint32_t length = 0;
    if (const int refused = decodeRequestHeader(header_, operation_, length)) {
        error_ = refused;
        return Step::kRefused;
    }
    const std::size_t footprint = requestFootprint(operation_, length);
    if (!reserve_(context_, footprint)) {
        error_ = EBUSY;
        return Step::kRefused;
    }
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

std::size_t RequestReader::dropHeld() noexcept {
    const std::size_t count = held();
    sodium_memzero(ahead_ + aheadAt_, count);
    aheadAt_ = aheadEnd_ = 0;
    return count;
}

void RequestReader::clear() noexcept {
    if (payload_ != nullptr) {
        // A protect request holds unprotected bytes; an unprotect request
        // holds a protected form, which is no secret.
        if (operation_ != kUnprotect) {
            sodium_memzero(payload_, payloadGot_);
        }
        std::free(payload_);
    }
    payload_ = nullptr;
    // The bytes held move to the front, so that there is room after them.
    const std::size_t count = held();
    if (count > 0 && aheadAt_ > 0) {
        std::memmove(ahead_, ahead_ + aheadAt_, count);
        sodium_memzero(ahead_ + count, aheadEnd_ - count);
        aheadAt_ = 0;
        aheadEnd_ = count;
    }
    headerGot_ = 0;
    payloadGot_ = 0;
    length_ = 0;
    operation_ = 0;
    reserved_ = 0;
    error_ = 0;
}

}  // namespace broker
}  // namespace corvane
