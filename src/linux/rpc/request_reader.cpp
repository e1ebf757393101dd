// SPDX-License-Identifier: Apache-2.0
#include "linux/rpc/request_reader.h"

#include <sodium.h>
#include <sys/mman.h>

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
    return direct() ? covered_ - payloadGot_ : kAheadBytes - aheadEnd_;
}

RequestReader::Step RequestReader::received(std::size_t count) noexcept {
    if (direct()) {
        payloadGot_ += count;
        return payloadGot_ < length_ ? grow() : Step::kRequest;
    }
    aheadEnd_ += count;
    return takeAhead();
}

RequestReader::Step RequestReader::grow() noexcept {
    if (payloadGot_ < covered_ || covered_ == length_) {
        return Step::kMore;
    }
    const std::size_t step = std::min(covered_, kLargeStep);
    const std::size_t next = std::min(length_, covered_ + step);
    const std::size_t more =
        requestFootprint(operation_, next) - requestFootprint(operation_, covered_);
    if (!reserve_(context_, more, false)) {
        error_ = EBUSY;
        return Step::kRefused;
    }
    reserved_ += more;
    covered_ = next;
    return Step::kMore;
}

RequestReader::Step RequestReader::takeAhead() noexcept {
    for (;;) {
        const bool inHeader = headerGot_ < kRequestHeaderBytes;
        const std::size_t wanted =
            inHeader ? kRequestHeaderBytes - headerGot_ : covered_ - payloadGot_;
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
            if (payloadGot_ == length_) {
                return Step::kRequest;
            }
            const Step step = grow();
            if (step != Step::kMore || held() == 0) {
                return step;
            }
            continue;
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
    const bool small = length <= kSmallPayload;
    const std::size_t first = small ? length : kSmallPayload;
    const std::size_t footprint = requestFootprint(operation_, first);
    if (!reserve_(context_, footprint, small)) {
        error_ = EBUSY;
        return Step::kRefused;
    }
    reserved_ += footprint;
    covered_ = first;
    length_ = length;
    payloadGot_ = 0;
    if (length_ < kMappedPayload) {
        payload_ = static_cast<unsigned char*>(std::malloc(length_));
    } else {
        // Pages are taken as the bytes are written, and none is counted
        // against the system's commit until then.
        void* mapping = ::mmap(nullptr, length_, PROT_READ | PROT_WRITE,
                               MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        payload_ = mapping == MAP_FAILED ? nullptr : static_cast<unsigned char*>(mapping);
        mapped_ = payload_ != nullptr;
        if (mapped_) {
            // Fewer faults as the bytes come: 2 MiB at a time where the
            // system has such pages.
            ::madvise(payload_, length_, MADV_HUGEPAGE);
        }
    }
    if (payload_ == nullptr) {
        error_ = ENOMEM;
        return Step::kRefused;
    }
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
        if (mapped_) {
            ::munmap(payload_, length_);
        } else {
            std::free(payload_);
        }
    }
    payload_ = nullptr;
    mapped_ = false;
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
    covered_ = 0;
    operation_ = 0;
    error_ = 0;
}

}  // namespace broker
}  // namespace corvane
