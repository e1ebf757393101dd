// SPDX-License-Identifier: Apache-2.0
// The broker's request reader wipes a request's payload before it frees
// it, seen through a free() of the test program's own that searches every
// freed block: a protect request holds some account's plaintext, which must
// not stay in the broker's freed memory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "linux/rpc/protocol.h"
#include "linux/rpc/request_reader.h"
#include "scanning_free.h"

namespace {

using corvane::broker::RequestReader;

bool reserveAll(void*, std::size_t, bool) {
    return true;
}

// Feeds `bytes` whole, as far as the reader takes them.
RequestReader::Step feed(RequestReader& reader, const std::string& bytes) {
    std::size_t used = 0;
    RequestReader::Step step = RequestReader::Step::kMore;
    while (used < bytes.size() && step == RequestReader::Step::kMore) {
        const std::size_t take = std::min(reader.room(), bytes.size() - used);
        std::memcpy(reader.space(), bytes.data() + used, take);
        used += take;
        step = reader.received(take);
    }
    return step;
}

TEST(BrokerWiping, TheRequestReaderWipesAPayloadBeforeItFreesIt) {
    if (!corvane_test::scanningFreeAvailable()) {
        GTEST_SKIP() << "a sanitizer's run-time owns free()";
    }
    const std::string secret =
        "an account's plaintext on its way to the broker, " + std::string(200, 's');
    unsigned char header[corvane::broker::kRequestHeaderBytes];
    corvane::broker::encodeRequestHeader(corvane::broker::kProtect,
                                         static_cast<std::uint32_t>(secret.size()), header);
    const std::string frame = std::string(reinterpret_cast<char*>(header), sizeof header) + secret;
    // The stream fed before the connection ends. The reader lives on the
    // heap, as in a broker's connection, so that its read-ahead buffer is
    // searched too when it is freed.
    const std::string twice = frame + frame;
    struct Case {
        const char* what;
        std::size_t bytes;
    };
    const Case cases[] = {
        {"a whole request, after its call", frame.size()},
        {"a request cut short (its client gone)", sizeof header + secret.size() / 2},
        {"a request and the next one's start, read ahead", frame.size() + sizeof header + 60},
    };
    const std::string marker = secret.substr(0, 40);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto reader = std::make_unique<RequestReader>(&reserveAll, nullptr);
        feed(*reader, twice.substr(0, c.bytes));
        ASSERT_TRUE(reader->started());
        corvane_test::startScan(reinterpret_cast<const unsigned char*>(marker.data()),
                                marker.size());
        reader->clear();
        reader.reset();
        int freed = 0;
        const int holding = corvane_test::stopScan(freed);
        EXPECT_GE(freed, 2) << "the payload's block and the reader were freed";
        EXPECT_EQ(holding, 0) << "a freed block held the plaintext";
    }
}

}  // namespace
