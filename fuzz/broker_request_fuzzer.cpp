// SPDX-License-Identifier: Apache-2.0
// The broker's request reader on any byte stream, fed in pieces of any
// size as a connection's reads bring them: never a crash, a leak or an
// access out of bounds. Every whole request is the frame's own bytes and
// runs through the layer as the broker runs it; what is read beyond it
// stays within the read-ahead buffer; a refused frame ends the stream as it
// ends a connection; the memory bound always balances.
//
// Input: two bytes that choose the pieces' sizes, then the stream.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "linux/rpc/protocol.h"
#include "linux/rpc/request_reader.h"
#include "platform_dpapi.h"

namespace {

using corvane::broker::RequestReader;

// The memory bound across connections, small here so that claimed lengths
// beyond it are refused rather than allocated.
constexpr std::size_t kBound = std::size_t{1} << 18;

struct Budget {
    std::size_t held = 0;
};

bool reserve(void* context, std::size_t bytes, bool /*small*/) {
    Budget& budget = *static_cast<Budget*>(context);
    if (bytes > kBound - budget.held) {
        return false;
    }
    budget.held += bytes;
    return true;
}

void check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

// Piece sizes from 1 to 2^k bytes, k and the sequence chosen by the input.
class Pieces {
public:
    Pieces(std::uint8_t seed, std::uint8_t scale)
        : state_(seed * 2654435761u + 1), shift_(scale % 17) {}
    std::size_t next() {
        state_ = state_ * 1103515245u + 12345u;
        return 1 + ((state_ >> 8) & ((std::size_t{1} << shift_) - 1));
    }

private:
    std::uint32_t state_;
    unsigned shift_;
};

// The request through the layer, as the broker serves it.
void serve(const RequestReader& reader) {
    DATA_BLOB in{static_cast<DWORD>(reader.size()), const_cast<BYTE*>(reader.payload())};
    DATA_BLOB out{};
    if (reader.operation() == corvane::broker::kProtect) {
        if (!CryptProtectData(&in, L"", nullptr, nullptr, nullptr,
                              CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out)) {
            return;  // no key to be had here
        }
        DATA_BLOB back{};
        check(CryptUnprotectData(&out, nullptr, nullptr, nullptr, nullptr,
                                 CRYPTPROTECT_UI_FORBIDDEN, &back) == TRUE);
        check(back.cbData == in.cbData && std::memcmp(back.pbData, in.pbData, in.cbData) == 0);
        LocalFree(back.pbData);
        LocalFree(out.pbData);
        return;
    }
    if (CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                           &out)) {
        check(out.cbData > 0);
        LocalFree(out.pbData);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    Pieces pieces(data[0], data[1]);
    const std::uint8_t* stream = data + 2;
    const std::size_t length = size - 2;

    Budget budget;
    RequestReader reader(&reserve, &budget);
    std::size_t at = 0;
    std::size_t frameStart = 0;
    while (at < length || reader.held() > 0) {
        RequestReader::Step step = RequestReader::Step::kMore;
        if (reader.held() > 0) {
            // Read ahead beyond the last request: the next one's start.
            step = reader.received(0);
        } else {
            const std::size_t room = reader.room();
            check(room > 0 && reader.space() != nullptr);
            std::size_t take = pieces.next();
            take = take < room ? take : room;
            take = take < length - at ? take : length - at;
            std::memcpy(reader.space(), stream + at, take);
            at += take;
            step = reader.received(take);
        }
        check(reader.held() <= RequestReader::kAheadBytes);
        if (step == RequestReader::Step::kMore) {
            check(reader.started() && reader.held() == 0);
            continue;
        }
        if (step == RequestReader::Step::kRefused) {
            const int error = reader.error();
            check(error == EPROTO || error == E2BIG || error == EBUSY || error == ENOMEM);
            break;
        }
        // A whole request: exactly the frame's bytes, within the rules, its
        // memory reserved.
        const unsigned char operation = reader.operation();
        check(operation == corvane::broker::kProtect || operation == corvane::broker::kUnprotect);
        check(reader.size() >= 1 && reader.size() <= corvane::broker::maxPayload(operation));
        const std::size_t frameEnd = at - reader.held();
        check(frameEnd - frameStart == corvane::broker::kRequestHeaderBytes + reader.size());
        check(std::memcmp(reader.payload(),
                          stream + frameStart + corvane::broker::kRequestHeaderBytes,
                          reader.size()) == 0);
        check(reader.reserved() == corvane::broker::requestFootprint(operation, reader.size()));
        check(budget.held == reader.reserved());
        serve(reader);
        budget.held -= reader.takeReserved();
        reader.clear();
        check(!reader.started() && reader.room() > 0);
        frameStart = frameEnd;
    }
    // What the connection held goes back when it ends.
    budget.held -= reader.takeReserved();
    reader.clear();
    check(budget.held == 0);
    return 0;
}
