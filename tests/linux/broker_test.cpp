// SPDX-License-Identifier: Apache-2.0
// The broker corvaned and the library's route to it: the request reader on
// its own, an account that cannot read the key (nobody) calling through the
// suite's broker, a broker that is down, restarted or killed under a call,
// a forked child, and hostile clients on the raw protocol beside a
// well-behaved one.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "corvaned/nonce_batch.h"
#include "corvaned/peer.h"
#include "corvaned/server.h"
#include "corvaned/subordinate_ids.h"
#include "linux/dpapi/layer.h"
#include "linux/form/protected_form.h"
#include "linux/rpc/protocol.h"
#include "linux/rpc/request_reader.h"
#include "test_support.h"

namespace fs = std::filesystem;
using corvane::broker::kMaxRequestBytes;
using corvane::broker::kProtect;
using corvane::broker::kRequestHeaderBytes;
using corvane::broker::kResponseHeaderBytes;
using corvane::broker::kUnprotect;
using corvane::broker::RequestReader;
using Step = RequestReader::Step;

namespace {

constexpr unsigned kNobody = 65534;
// Accounts besides nobody, by number: no entry in /etc/passwd is needed.
constexpr unsigned kOther = 4242;
constexpr unsigned kThird = 4243;
constexpr unsigned kHog = 4244;  // no other test's

// ---- Frames -------------------------------------------------------------

std::string requestHeader(unsigned char operation, std::uint32_t length) {
    unsigned char header[kRequestHeaderBytes];
    corvane::broker::encodeRequestHeader(operation, length, header);
    return std::string(reinterpret_cast<const char*>(header), sizeof header);
}

std::string frame(unsigned char operation, const std::string& payload) {
    return requestHeader(operation, static_cast<std::uint32_t>(payload.size())) + payload;
}

// A request header with one byte changed.
std::string headerWith(std::size_t at, char value) {
    std::string header = requestHeader(kProtect, 16);
    header[at] = value;
    return header;
}

// ---- The request reader, on its own -----------------------------------------

// The memory bound, as the broker keeps it across connections.
struct Budget {
    std::size_t bound = std::size_t{1} << 30;
    std::size_t held = 0;
    int asked = 0;
};

bool reserveFrom(void* context, std::size_t bytes, bool /*small*/) {
    Budget& budget = *static_cast<Budget*>(context);
    ++budget.asked;
    if (bytes > budget.bound - budget.held) {
        return false;
    }
    budget.held += bytes;
    return true;
}

// Feeds `bytes` to `reader` in pieces of at most `piece` bytes, never more
// than it has room for, as the broker's reads do. Stops at the first step
// other than kMore; `used` says how many bytes were taken.
Step feed(RequestReader& reader, const std::string& bytes, std::size_t piece, std::size_t& used) {
    used = 0;
    Step step = Step::kMore;
    while (used < bytes.size() && step == Step::kMore) {
        const std::size_t take = std::min({piece, reader.room(), bytes.size() - used});
        if (take == 0) {
            ADD_FAILURE() << "no room while a request is under way";
            break;
        }
        std::memcpy(reader.space(), bytes.data() + used, take);
        used += take;
        step = reader.received(take);
    }
    return step;
}

Step feed(RequestReader& reader, const std::string& bytes, std::size_t piece = 1 << 20) {
    std::size_t used = 0;
    return feed(reader, bytes, piece, used);
}

std::string payloadOf(const RequestReader& reader) {
    return std::string(reinterpret_cast<const char*>(reader.payload()), reader.size());
}

TEST(BrokerReader, TakesARequestWhateverPiecesItArrivesIn) {
    const std::string payload = "hello, broker";
    const std::string whole = frame(kProtect, payload);
    for (std::size_t split = 1; split < whole.size(); ++split) {
        for (std::size_t piece : {std::size_t{1}, whole.size()}) {
            SCOPED_TRACE("split at " + std::to_string(split) + ", pieces of " +
                         std::to_string(piece));
            Budget budget;
            RequestReader reader(&reserveFrom, &budget);
            ASSERT_EQ(feed(reader, whole.substr(0, split), piece), Step::kMore);
            ASSERT_EQ(feed(reader, whole.substr(split), piece), Step::kRequest);
            EXPECT_EQ(reader.operation(), kProtect);
            EXPECT_EQ(payloadOf(reader), payload);
            EXPECT_EQ(reader.reserved(),
                      corvane::broker::requestFootprint(kProtect, payload.size()));
            EXPECT_EQ(budget.asked, 1);
        }
    }
}

TEST(BrokerReader, ReadsRequestsOneAfterTheOtherOffOneStream) {
    // Requests sent one after the other without waiting for the answers:
    // what is read beyond a request is held for the next one, never more
    // than the read-ahead buffer, and each request ends where its frame does.
    struct Request {
        unsigned char operation;
        std::string payload;
    };
    const Request requests[] = {
        {kProtect, "first"},
        {kUnprotect, std::string(300, 'f')},
        {kProtect, std::string(2000, 'g')},  // beyond the read-ahead buffer
        {kUnprotect, "last"},
    };
    std::string stream;
    for (const Request& r : requests) {
        stream += frame(r.operation, r.payload);
    }
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{600}, stream.size()}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        Budget budget;
        RequestReader reader(&reserveFrom, &budget);
        std::size_t used = 0;  // bytes given to the reader
        std::size_t end = 0;   // where the request under way ends in the stream
        for (const Request& r : requests) {
            end += kRequestHeaderBytes + r.payload.size();
            Step step = reader.held() > 0 ? reader.received(0) : Step::kMore;
            if (step == Step::kMore) {
                std::size_t took = 0;
                step = feed(reader, stream.substr(used), piece, took);
                used += took;
            }
            ASSERT_EQ(step, Step::kRequest);
            EXPECT_EQ(reader.operation(), r.operation);
            EXPECT_EQ(payloadOf(reader), r.payload);
            EXPECT_EQ(used - reader.held(), end);
            EXPECT_LE(reader.held(), RequestReader::kAheadBytes);
            EXPECT_EQ(reader.reserved(),
                      corvane::broker::requestFootprint(r.operation, r.payload.size()));
            budget.held -= reader.takeReserved();
            reader.clear();
            EXPECT_FALSE(reader.started());
            EXPECT_GT(reader.room(), 0u) << "room beside the bytes held";
        }
        EXPECT_EQ(reader.held(), 0u);
        EXPECT_EQ(used, stream.size());
    }
}

TEST(BrokerReader, RefusesHeadersThatBreakTheRules) {
    struct Case {
        const char* what;
        std::string header;
        int code;  // 0: taken, the payload awaited
    };
    const Case cases[] = {
        {"another magic", headerWith(0, 'C'), EPROTO},
        {"the response's magic", headerWith(3, 0x72), EPROTO},
        {"version 0", headerWith(4, 0), EPROTO},
        {"version 2", headerWith(4, 2), EPROTO},
        {"operation 0", headerWith(5, 0), EPROTO},
        {"operation 3", headerWith(5, 3), EPROTO},
        {"byte 6 not zero", headerWith(6, 1), EPROTO},
        {"byte 7 not zero", headerWith(7, 1), EPROTO},
        {"length 0", requestHeader(kProtect, 0), EPROTO},
        {"protect of 64 MiB and one", requestHeader(kProtect, kMaxRequestBytes + 1), E2BIG},
        {"unprotect of the largest form and one",
         requestHeader(kUnprotect, corvane::broker::kMaxUnprotectBytes + 1), E2BIG},
        {"length 4 GiB", requestHeader(kProtect, 0xffffffffu), E2BIG},
        {"length 1", requestHeader(kUnprotect, 1), 0},
        {"protect of 64 MiB", requestHeader(kProtect, kMaxRequestBytes), 0},
        // Every form the broker makes, it opens.
        {"unprotect of the form of 64 MiB",
         requestHeader(kUnprotect,
                       static_cast<std::uint32_t>(corvane::formSize(kMaxRequestBytes, 0))),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Budget budget;
        RequestReader reader(&reserveFrom, &budget);
        const Step step = feed(reader, c.header, 5);
        if (c.code == 0) {
            EXPECT_EQ(step, Step::kMore);
            EXPECT_EQ(budget.asked, 1);
            EXPECT_EQ(reader.reserved(), budget.held);
            continue;
        }
        EXPECT_EQ(step, Step::kRefused);
        EXPECT_EQ(reader.error(), c.code);
        EXPECT_EQ(budget.asked, 0) << "no memory is asked for a refused header";
        EXPECT_EQ(reader.reserved(), 0u);
    }
}

TEST(BrokerReader, ReservesARequestAndItsLargestAnswer) {
    for (std::size_t size : {std::size_t{1}, std::size_t{1000}, kMaxRequestBytes}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        EXPECT_GE(corvane::broker::requestFootprint(kProtect, size),
                  size + corvane::formSize(size, 0))
            << "a protect request and its form";
        EXPECT_GE(corvane::broker::requestFootprint(kUnprotect, size), 2 * size)
            << "an unprotect request and the bytes it holds";
    }
}

TEST(BrokerReader, DeniedMemoryIsBusy) {
    struct Case {
        unsigned char operation;
        std::size_t size;
        std::size_t bound;
        Step step;
    };
    const std::size_t protectNeeds = corvane::broker::requestFootprint(kProtect, 1000);
    const std::size_t unprotectNeeds = corvane::broker::requestFootprint(kUnprotect, 1000);
    const Case cases[] = {
        {kProtect, 1000, protectNeeds, Step::kMore},
        {kProtect, 1000, protectNeeds - 1, Step::kRefused},
        {kUnprotect, 1000, unprotectNeeds, Step::kMore},
        {kUnprotect, 1000, unprotectNeeds - 1, Step::kRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("operation " + std::to_string(c.operation) + " within " +
                     std::to_string(c.bound));
        Budget budget;
        budget.bound = c.bound;
        RequestReader reader(&reserveFrom, &budget);
        EXPECT_EQ(feed(reader, requestHeader(c.operation, static_cast<std::uint32_t>(c.size))),
                  c.step);
        if (c.step == Step::kRefused) {
            EXPECT_EQ(reader.error(), EBUSY);
            EXPECT_EQ(reader.reserved(), 0u);
            EXPECT_EQ(budget.held, 0u);
        } else {
            EXPECT_EQ(reader.reserved(), c.bound);
        }
    }
}

TEST(BrokerReader, MemoryIsReservedAsTheBytesCome) {
    // A header holds the room of a small request; a large request's
    // reservation grows by as much as it has (at most 1 MiB at a time) each
    // time its bytes fill what is reserved, and no byte is taken beyond it.
    constexpr std::size_t kSmall = RequestReader::kSmallPayload;
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    struct Case {
        unsigned char operation;
        std::size_t claimed;
        std::size_t sent;     // of the payload
        std::size_t covered;  // the payload's bytes reserved for
    };
    const Case cases[] = {
        {kProtect, kMaxRequestBytes, 0, kSmall},
        {kProtect, kMaxRequestBytes, kSmall - 1, kSmall},
        {kProtect, kMaxRequestBytes, kSmall, 2 * kSmall},
        {kUnprotect, kMaxRequestBytes, kMiB, 2 * kMiB},
        {kProtect, kMaxRequestBytes, 3 * kMiB + 1, 4 * kMiB},
        {kProtect, kSmall + 100, kSmall, kSmall + 100},
        {kProtect, kSmall, 0, kSmall},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sent) + " of " + std::to_string(c.claimed) + " bytes");
        Budget budget;
        RequestReader reader(&reserveFrom, &budget);
        const std::string bytes =
            requestHeader(c.operation, static_cast<std::uint32_t>(c.claimed)) +
            std::string(c.sent, 'm');
        EXPECT_EQ(feed(reader, bytes), Step::kMore);
        EXPECT_EQ(reader.reserved(), corvane::broker::requestFootprint(c.operation, c.covered));
        EXPECT_EQ(budget.held, reader.reserved());
        EXPECT_LE(reader.room(), std::max(c.covered - c.sent, RequestReader::kAheadBytes))
            << "no byte of the payload beyond what is reserved (the read-ahead buffer aside)";
    }
    // Growth denied: the request is refused busy, and what it held is the
    // caller's to give back.
    Budget budget;
    budget.bound = corvane::broker::requestFootprint(kProtect, kSmall);
    RequestReader reader(&reserveFrom, &budget);
    EXPECT_EQ(feed(reader, requestHeader(kProtect, kMaxRequestBytes) + std::string(kSmall, 'm')),
              Step::kRefused);
    EXPECT_EQ(reader.error(), EBUSY);
    EXPECT_EQ(reader.takeReserved(), budget.held);
    EXPECT_EQ(reader.reserved(), 0u);
}

// ---- The broker's nonces -----------------------------------------------------

TEST(BrokerNonces, NoneIsHandedOutTwiceByThreadsOrAForkedChild) {
    // Each of several threads draws many batches' worth; then a child made
    // by fork() draws, and so does its parent after it: a child that kept
    // its parent's batch would repeat the parent's next nonces.
    constexpr std::size_t kNonce = 24;
    constexpr int kThreads = 4;
    constexpr int kEach = 100;
    std::vector<std::string> drawn;
    std::mutex drawnMutex;
    const auto draw = [&](int count) {
        std::vector<std::string> mine;
        for (int i = 0; i < count; ++i) {
            std::string nonce(kNonce, '\0');
            corvane::broker::batchedNonce(reinterpret_cast<unsigned char*>(&nonce[0]), kNonce);
            mine.push_back(nonce);
        }
        std::lock_guard<std::mutex> lock(drawnMutex);
        drawn.insert(drawn.end(), mine.begin(), mine.end());
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back(draw, kEach);
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    draw(3);  // this thread's batch is now part used
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe[0]);
        for (int i = 0; i < 5; ++i) {
            unsigned char nonce[kNonce];
            corvane::broker::batchedNonce(nonce, kNonce);
            if (::write(pipe[1], nonce, kNonce) != static_cast<ssize_t>(kNonce)) {
                ::_exit(1);
            }
        }
        ::_exit(0);
    }
    ::close(pipe[1]);
    std::string fromChild;
    char buffer[256];
    for (ssize_t got; (got = ::read(pipe[0], buffer, sizeof buffer)) > 0;) {
        fromChild.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(fromChild.size(), 5 * kNonce);
    for (std::size_t at = 0; at < fromChild.size(); at += kNonce) {
        drawn.push_back(fromChild.substr(at, kNonce));
    }
    draw(5);
    std::vector<std::string> sorted = drawn;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end())
        << "a nonce was handed out twice";
    EXPECT_EQ(drawn.size(), std::size_t{kThreads * kEach + 3 + 5 + 5});
}

// ---- The frames' bytes -------------------------------------------------------

// The headers of both directions, byte by byte as the frames' layout in
// protocol.h gives them: a change of the layout breaks every client and
// broker already installed.
TEST(BrokerProtocol, FramesKnownAnswer) {
    unsigned char request[kRequestHeaderBytes];
    corvane::broker::encodeRequestHeader(kUnprotect, 0x00020304, request);
    const unsigned char knownRequest[kRequestHeaderBytes] = {0x63, 0x72, 0x76, 0x71, 0x01, 0x02,
                                                             0x00, 0x00, 0x04, 0x03, 0x02, 0x00};
    EXPECT_EQ(0, std::memcmp(request, knownRequest, sizeof request));
    unsigned char operation = 0;
    std::uint32_t length = 0;
    ASSERT_EQ(corvane::broker::decodeRequestHeader(knownRequest, operation, length), 0);
    EXPECT_EQ(operation, kUnprotect);
    EXPECT_EQ(length, 0x00020304u);

    unsigned char success[kResponseHeaderBytes];
    corvane::broker::encodeResponseHeader(kProtect, 0, 0x105, success);
    const unsigned char knownSuccess[kResponseHeaderBytes] = {0x63, 0x72, 0x76, 0x72, 0x01, 0x01,
                                                              0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                              0x05, 0x01, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(success, knownSuccess, sizeof success));
    std::uint32_t status = 1;
    ASSERT_EQ(corvane::broker::decodeResponseHeader(knownSuccess, kProtect, 0x105, status, length),
              0);
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(length, 0x105u);

    // A refusal before the operation was known: operation 0, EBUSY (16).
    unsigned char refusal[kResponseHeaderBytes];
    corvane::broker::encodeResponseHeader(0, EBUSY, 0, refusal);
    const unsigned char knownRefusal[kResponseHeaderBytes] = {0x63, 0x72, 0x76, 0x72, 0x01, 0x00,
                                                              0x00, 0x00, 0x10, 0x00, 0x00, 0x00,
                                                              0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(0, std::memcmp(refusal, knownRefusal, sizeof refusal));
    ASSERT_EQ(corvane::broker::decodeResponseHeader(knownRefusal, kUnprotect, 1, status, length),
              0);
    EXPECT_EQ(status, static_cast<std::uint32_t>(EBUSY));
    EXPECT_EQ(length, 0u);
}

// ---- The client's reading of an answer's header -------------------------------

TEST(BrokerProtocol, AnswerHeadersAreTakenWithinTheirBounds) {
    struct Case {
        const char* what;
        unsigned char operation;  // in the header
        std::uint32_t status;
        std::uint32_t length;
        int code;  // 0: taken
    };
    // Answers to a protect whose form may be at most 1,000 bytes.
    constexpr std::size_t kLimit = 1000;
    const Case cases[] = {
        {"a success at the limit", kProtect, 0, kLimit, 0},
        {"a success of one byte", kProtect, 0, 1, 0},
        {"a success one byte over the limit", kProtect, 0, kLimit + 1, EPROTO},
        {"a success of 4 GiB", kProtect, 0, 0xffffffffu, EPROTO},
        {"a success of no bytes", kProtect, 0, 0, EPROTO},
        {"a failure", kProtect, EBADMSG, 0, 0},
        {"a failure that carries bytes", kProtect, EBADMSG, 1, EPROTO},
        {"a refusal (operation 0)", 0, EBUSY, 0, 0},
        {"a refusal that carries bytes", 0, EBUSY, 16, EPROTO},
        {"a success with operation 0", 0, 0, 16, EPROTO},
        {"another operation's success", kUnprotect, 0, 16, EPROTO},
        {"another operation's failure", kUnprotect, EBADMSG, 0, EPROTO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char header[kResponseHeaderBytes];
        corvane::broker::encodeResponseHeader(c.operation, c.status, c.length, header);
        std::uint32_t status = 12345;
        std::uint32_t length = 12345;
        EXPECT_EQ(corvane::broker::decodeResponseHeader(header, kProtect, kLimit, status, length),
                  c.code);
        if (c.code == 0) {
            EXPECT_EQ(status, c.status);
            EXPECT_EQ(length, c.length);
        }
    }
    // A changed magic, version or zero byte is never taken.
    for (std::size_t at :
         {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{6}, std::size_t{7}}) {
        unsigned char header[kResponseHeaderBytes];
        corvane::broker::encodeResponseHeader(kProtect, 0, 16, header);
        header[at] ^= 0x01;
        std::uint32_t status = 0;
        std::uint32_t length = 0;
        EXPECT_EQ(corvane::broker::decodeResponseHeader(header, kProtect, kLimit, status, length),
                  EPROTO)
            << "byte " << at << " changed";
    }
}

// ---- The log line -----------------------------------------------------------------

TEST(BrokerLog, WhatAClientChoosesIsQuotedAndAddsNoField) {
    struct Case {
        std::string value;
        const char* logged;
    };
    const Case cases[] = {
        {"corvane", "\"corvane\""},
        {"x uid=0 pid=1", "\"x uid=0 pid=1\""},
        {"a\" uid=0 \"", "\"a\\\" uid=0 \\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {std::string("new\nline\0\x7f\xff", 11), "\"new\\x0aline\\x00\\x7f\\xff\""},
        {"", "\"\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        char out[4 * 16 + 3];
        corvane::broker::quoteForLog(c.value.data(), c.value.size(), out, sizeof out);
        EXPECT_STREQ(out, c.logged);
    }
    // Cut where the room ends, never within an escape, and still quoted.
    const std::string quotes(16, '"');
    char small[9];
    corvane::broker::quoteForLog(quotes.data(), quotes.size(), small, sizeof small);
    EXPECT_STREQ(small, "\"\\\"\\\"\\\"\"");
    // Every small room, with a canary past it: never a byte beyond it, and
    // the text always ends in its closing quote.
    const std::string mixed = std::string("ab\"c\x01d") + quotes;
    for (std::size_t room = 3; room <= 12; ++room) {
        SCOPED_TRACE("room " + std::to_string(room));
        char out[16];
        std::memset(out, '#', sizeof out);
        corvane::broker::quoteForLog(mixed.data(), mixed.size(), out, room);
        EXPECT_EQ(out[room], '#') << "the canary";
        const std::size_t length = ::strnlen(out, room);
        ASSERT_LT(length, room);
        EXPECT_GE(length, 2u);
        EXPECT_EQ(out[0], '"');
        EXPECT_EQ(out[length - 1], '"');
    }
}

TEST(BrokerMemoryBound, OneAccountHoldsAtMostItsPartOfTheBound) {
    corvane::broker::Limits limits;
    limits.maxBytesInFlight = 100;
    limits.maxBytesPerAccount = 40;
    limits.keptForSmallBytes = 20;
    corvane::broker::Server server(-1, limits);
    // One connection of each account, admitted.
    corvane::broker::Seat seats[6];
    for (uid_t uid = 1; uid < 6; ++uid) {
        seats[uid].uid = uid;
        ASSERT_EQ(server.table().admit(seats[uid]), corvane::broker::Admission::kTaken);
    }
    // Steps in order: who reserves (or gives back) how much, and whether it
    // fits.
    struct Step {
        uid_t uid;
        long bytes;  // negative: gives back
        bool fits;
        bool small = true;  // of a small request
    };
    const Step steps[] = {
        {1, 40, true},        {1, 1, false},   // account 1 at its part
        {2, 40, true},        {3, 30, false},  // 80 held: within the bound, 30 is not
        {3, 20, true},        {4, 1, false},   // the bound is full
        {1, -40, false},      {1, 41, false},  // a part is a part, however free the bound
        {4, 40, true},        {2, -40, false}, {3, -20, false}, {4, -40, false},
        {5, 40, true},        {5, -40, false}, {5, 40, true},  // what is given back is there again
        {2, 40, true, false},  // 80 held: large requests reach the bound less the kept part
        {3, 1, false, false},  // the last 20 are kept for small requests
        {3, 20, true},         // which take them
    };
    for (const Step& step : steps) {
        if (step.bytes < 0) {
            server.table().giveBack(seats[step.uid], static_cast<std::size_t>(-step.bytes));
            continue;
        }
        EXPECT_EQ(server.table().reserve(seats[step.uid], static_cast<std::size_t>(step.bytes),
                                         step.small),
                  step.fits)
            << "account " << step.uid << ", " << step.bytes << " bytes";
    }
}

// ---- Bounded waits and the suite's broker ------------------------------------

// Polls `ready` every millisecond for at most `ms` milliseconds: a bound
// against hanging, never a measure.
bool within(int ms, const std::function<bool()>& ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string socketPath() {
    return corvane::brokerSocketPath();
}

std::string brokerPidFile() {
    return socketPath() + ".pid";
}

pid_t brokerPid() {
    std::ifstream in(brokerPidFile());
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

// A process's state letter in /proc (R, S, T, Z, ...), or 0 when it is gone.
char processState(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) {
        return 0;
    }
    const std::size_t at = line.rfind(')') + 2;
    return at < line.size() ? line[at] : 0;
}

// The system call that a process waits in, by number; -1 when it runs.
long waitingIn(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    std::string first;
    in >> first;
    return !first.empty() && std::isdigit(static_cast<unsigned char>(first[0])) != 0
               ? std::stol(first)
               : -1;
}

int connectRaw() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, corvane::brokerSocketPath(), sizeof address.sun_path - 1);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the suite's broker answers a request, within two seconds.
bool brokerAnswers() {
    const int fd = connectRaw();
    if (fd < 0) {
        return false;
    }
    const timeval bound{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const std::string request = frame(kProtect, "?");
    unsigned char header[kResponseHeaderBytes];
    const bool answered =
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size()) &&
        ::recv(fd, header, sizeof header, MSG_WAITALL) == static_cast<ssize_t>(sizeof header) &&
        std::memcmp(header, corvane::broker::kResponseMagic, 4) == 0 &&
        corvane::loadU32(header + 8) == 0;
    ::close(fd);
    return answered;
}

// Whether `pid` runs the suite's broker program.
bool isBroker(pid_t pid) {
    std::error_code ignored;
    return pid > 0 &&
           fs::equivalent("/proc/" + std::to_string(pid) + "/exe", CORVANE_TEST_BROKER, ignored);
}

// Starts the suite's broker as its fixture does, and waits until it listens:
// a socket file left by a killed broker is there before the new one binds.
bool startBroker() {
    const std::string command = std::string("bash '") + CORVANE_BROKER_SERVICE + "' start '" +
                                CORVANE_TEST_BROKER + "' '" + socketPath() + "'";
    return std::system(command.c_str()) == 0 && within(10000, brokerAnswers);
}

// Waits until process `pid` is dead (a zombie will do: its sockets are
// closed and its lock released).
bool ended(pid_t pid) {
    return within(10000, [pid] {
        const char state = processState(pid);
        return state == 0 || state == 'Z';
    });
}

// Ends the suite's broker with `signal` and waits until it is dead.
void takeBrokerDown(int signal) {
    const pid_t pid = brokerPid();
    ASSERT_TRUE(isBroker(pid)) << "no broker's pid in " << brokerPidFile();
    ASSERT_EQ(::kill(pid, signal), 0) << std::strerror(errno);
    ASSERT_TRUE(ended(pid)) << "the broker did not end";
    // Starting it again need not wait for the dead one to be reaped.
    ::unlink(brokerPidFile().c_str());
}

// Leaves the suite's broker serving after a test that stops, kills or
// restarts it, also when the test fails half-way.
class BrokerRestorer {
public:
    BrokerRestorer() = default;
    BrokerRestorer(const BrokerRestorer&) = delete;
    BrokerRestorer& operator=(const BrokerRestorer&) = delete;
    ~BrokerRestorer() {
        const pid_t pid = brokerPid();
        if (isBroker(pid)) {
            ::kill(pid, SIGCONT);  // left standing still by a failed test
        }
        if (brokerAnswers()) {
            return;
        }
        if (isBroker(pid) && ::kill(pid, SIGKILL) == 0) {
            ended(pid);
        }
        ::unlink(brokerPidFile().c_str());
        if (!startBroker()) {
            ADD_FAILURE() << "the suite's broker did not start again";
        }
    }
};

// ---- An account that cannot read the key --------------------------------

// Why the tests through the broker cannot run here; empty when they can.
std::string whyNotAsNobody() {
    if (::geteuid() != 0) {
        return "runs only as root, which can switch to the account nobody";
    }
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
        return "needs setpriv (util-linux)";
    }
    if (!corvane_test::othersCanReach(CORVANE_BROKER_PEER)) {
        return "the build tree is not reachable by other accounts";
    }
    return "";
}

// Whether every account may read the test key, and so would never ask the
// broker: a key made before keys were root's alone.
bool keyReadableByAll() {
    struct stat st {};
    return ::stat(CORVANE_TEST_KEY_FILE, &st) == 0 && (st.st_mode & S_IROTH) != 0;
}

#define SKIP_UNLESS_NOBODY_CAN_RUN()                                                             \
    do {                                                                                         \
        const std::string why = whyNotAsNobody();                                                \
        if (!why.empty()) {                                                                      \
            GTEST_SKIP() << why;                                                                 \
        }                                                                                        \
        ASSERT_FALSE(keyReadableByAll())                                                         \
            << CORVANE_TEST_KEY_FILE << " is readable by every account, so nobody never asks "   \
            << "the broker; a key of an older build? chmod 600 it";                              \
        ASSERT_TRUE(brokerAnswers()) << "the suite's broker does not answer on " << socketPath() \
                                     << ": start it as the fixture does";                        \
    } while (0)

// One answer of the peer program.
struct Reply {
    std::string line;
    bool ok = false;
    std::string value;    // after ok
    int error = 0;        // after err
    long leftBytes = -1;  // after err: what the output held
};

Reply parse(const std::string& line) {
    Reply reply;
    reply.line = line;
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "ok") {
        reply.ok = true;
        words >> reply.value;
    } else if (word == "err") {
        words >> reply.error >> reply.leftBytes;
    }
    return reply;
}

// The peer program corvane_broker_peer running as nobody (or another
// account), which can only reach the key through the broker; talks to it
// one line at a time.
class Peer {
public:
    explicit Peer(unsigned uid = kNobody) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
            return;
        }
        const std::string reuid = "--reuid=" + std::to_string(uid);
        const std::string regid = "--regid=" + std::to_string(uid);
        const char* argv[] = {"/usr/bin/setpriv", reuid.c_str(),       regid.c_str(),
                              "--clear-groups",   CORVANE_BROKER_PEER, nullptr};
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execv(argv[0], const_cast<char* const*>(argv));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toPeer_ = in[1];
        fromPeer_ = out[0];
    }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() {
        ::close(toPeer_);
        ::close(fromPeer_);
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            int status = 0;
            if (!within(10000, [&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; })) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
    }

    pid_t pid() const { return pid_; }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        std::size_t put = 0;
        while (put < text.size()) {
            const ssize_t n = ::write(toPeer_, text.data() + put, text.size() - put);
            if (n <= 0) {
                return;
            }
            put += static_cast<std::size_t>(n);
        }
    }

    // Whether an answer is waiting to be read.
    bool answered() {
        pollfd ready{fromPeer_, POLLIN, 0};
        return !buffer_.empty() || ::poll(&ready, 1, 0) == 1;
    }

    // The next answer; its line is "(no answer)" when none came in a minute.
    Reply reply() {
        for (;;) {
            const std::size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return parse(line);
            }
            pollfd ready{fromPeer_, POLLIN, 0};
            char chunk[65536];
            const ssize_t got =
                ::poll(&ready, 1, 60000) == 1 ? ::read(fromPeer_, chunk, sizeof chunk) : 0;
            if (got <= 0) {
                return parse("(no answer)");
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

    Reply ask(const std::string& line) {
        send(line);
        return reply();
    }

private:
    pid_t pid_ = -1;
    int toPeer_ = -1;
    int fromPeer_ = -1;
    std::string buffer_;
};

// Protects in this process, which reads the key itself.
std::string rootProtect(const std::string& plain) {
    std::string form;
    PlatformCorvane::encrypt(plain, form);
    return form;
}

std::string rootUnprotect(const std::string& form) {
    std::string plain;
    PlatformCorvane::decrypt(form, plain);
    return plain;
}

// ---- Through the broker, as nobody -----------------------------------------

TEST(BrokerAccount, NobodyCallsThroughTheBrokerAndFormsOpenByEitherPath) {
    SKIP_UNLESS_NOBODY_CAN_RUN();
    Peer nobody;
    for (std::size_t size : {std::size_t{1}, std::size_t{1} << 20}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        const std::string plain = corvane_test::patternBytes(size, 5);
        const Reply made = nobody.ask("protect " + corvane_test::toHex(plain));
        ASSERT_TRUE(made.ok) << made.line.substr(0, 80);
        EXPECT_TRUE(rootUnprotect(corvane_test::fromHex(made.value)) == plain)
            << "nobody's form opens as root";
        const Reply back = nobody.ask("unprotect " + corvane_test::toHex(rootProtect(plain)));
        ASSERT_TRUE(back.ok) << back.line.substr(0, 80);
        EXPECT_TRUE(corvane_test::fromHex(back.value) == plain)
            << "root's form opens through the broker";
    }
}

TEST(BrokerAccount, NobodyCannotOpenTheKeyFile) {
    SKIP_UNLESS_NOBODY_CAN_RUN();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
            ::_exit(255);
        }
        const int fd = ::open(CORVANE_TEST_KEY_FILE, O_RDONLY);
        ::_exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EACCES) << "nobody's open of " << CORVANE_TEST_KEY_FILE;
}

TEST(BrokerClient, AForkedChildCallsOnAConnectionOfItsOwn) {
    SKIP_UNLESS_NOBODY_CAN_RUN();
    Peer nobody;
    ASSERT_TRUE(nobody.ask("protect 706172656e74").ok) << "the parent keeps a connection";
    EXPECT_EQ(nobody.ask("fork 6368696c64").line, "fork 0")
        << "1: the child's call failed; 2: the child talked over its parent's connection";
    const Reply after = nobody.ask("protect 706172656e74");
    EXPECT_TRUE(after.ok) << "the parent's connection after the child: " << after.line;
}

TEST(BrokerClient, AThreadThatEndsClosesItsConnection) {
    SKIP_UNLESS_NOBODY_CAN_RUN();
    Peer nobody;
    ASSERT_TRUE(nobody.ask("protect 706172656e74").ok);
    // Each thread calls on a connection of its own, kept for its next call
    // until it ends.
    EXPECT_EQ(nobody.ask("threads 20 7468726561646564").line, "threads 0 1 1")
        << "threads FAILED SOCKETS-BEFORE SOCKETS-AFTER";
}

// ---- Hostile clients on the raw protocol --------------------------------------

// A connection of the test's own on the raw protocol, waiting at most ten
// seconds for anything.
class Raw {
public:
    Raw() : Raw(connectRaw()) {}
    // A connection made elsewhere (connectAs).
    explicit Raw(int fd) : fd_(fd) {
        const timeval bound{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    }
    Raw(Raw&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;
    ~Raw() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    bool open() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }

    // The next answer: its operation byte, status and payload; false when
    // the connection ended or broke the protocol first.
    bool answer(unsigned char& operation, std::uint32_t& status, std::string& payload) {
        unsigned char header[kResponseHeaderBytes];
        if (!receive(header, sizeof header) ||
            std::memcmp(header, corvane::broker::kResponseMagic, 4) != 0 ||
            header[4] != corvane::broker::kVersion) {
            return false;
        }
        operation = header[5];
        status = corvane::loadU32(header + 8);
        payload.assign(corvane::loadU32(header + 12), '\0');
        return receive(&payload[0], payload.size());
    }

    // Whether something came to read, or the connection ended.
    bool readable() {
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }

    // The status of the next answer, whatever its operation; -1 for none.
    long status() {
        unsigned char operation = 0;
        std::uint32_t status = 0;
        std::string payload;
        return answer(operation, status, payload) ? static_cast<long>(status) : -1;
    }

    // The status of the next answer, which carries no bytes; -1 for none.
    long refusal() {
        unsigned char operation = 0;
        std::uint32_t status = 0;
        std::string payload;
        return answer(operation, status, payload) && operation == 0 && payload.empty()
                   ? static_cast<long>(status)
                   : -1;
    }

    // A protect of `plain` and its form; empty when it failed.
    std::string protect(const std::string& plain) {
        unsigned char operation = 0;
        std::uint32_t status = 1;
        std::string form;
        if (!send(frame(kProtect, plain)) || !answer(operation, status, form) ||
            operation != kProtect || status != 0) {
            return "";
        }
        return form;
    }

    // Whether the broker has closed the connection (after what it sent).
    bool closed() {
        char byte = 0;
        const ssize_t got = ::recv(fd_, &byte, 1, 0);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }

    void shutdownWriting() { ::shutdown(fd_, SHUT_WR); }

    // Whether the connection is open with nothing to read.
    bool quiet() {
        char byte = 0;
        return ::recv(fd_, &byte, 1, MSG_DONTWAIT) < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    bool receive(void* buffer, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            const ssize_t n = ::recv(fd_, static_cast<char*>(buffer) + got, size - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_;
};

// Raises this process's limit of open files to at least `wanted` for the
// test, and puts it back after.
class FileLimit {
public:
    explicit FileLimit(rlim_t wanted) {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        if (raised.rlim_cur < wanted && wanted <= raised.rlim_max) {
            raised.rlim_cur = wanted;
            ::setrlimit(RLIMIT_NOFILE, &raised);
        }
        ::getrlimit(RLIMIT_NOFILE, &raised);
        enough_ = raised.rlim_cur >= wanted;
    }
    FileLimit(const FileLimit&) = delete;
    FileLimit& operator=(const FileLimit&) = delete;
    ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
    bool enough() const { return enough_; }

private:
    rlimit saved_{};
    bool enough_ = false;
};

// Connects to the Unix socket at `path` as the account `uid`, from a thread
// of its own whose credentials alone change (the raw system call, not the C
// library's, which would change every thread's). -1 when it failed.
int connectAs(const std::string& path, uid_t uid) {
    int fd = -1;
    std::thread([&] {
        if (uid != ::geteuid() && ::syscall(SYS_setresuid, -1, uid, -1) != 0) {
            return;
        }
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (fd >= 0 &&
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            fd = -1;
        }
    }).join();
    return fd;
}

// A server of the broker's in this process, with small limits, on a socket
// in a temporary folder; stopped and removed when the test ends.
class SmallBroker {
public:
    explicit SmallBroker(const corvane::broker::Limits& limits) {
        char folder[] = "/tmp/corvane-broker-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            return;
        }
        folder_ = folder;
        ::chmod(folder, 0755);  // for the other accounts
        path_ = folder_ + "/s";
        listening_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::bind(listening_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(path_.c_str(), 0666) != 0 || ::listen(listening_, 64) != 0) {
            return;
        }
        server_ = std::make_unique<corvane::broker::Server>(listening_, limits);
        thread_ = std::thread([this] { server_->run(); });
    }
    SmallBroker(const SmallBroker&) = delete;
    SmallBroker& operator=(const SmallBroker&) = delete;
    ~SmallBroker() {
        if (server_ != nullptr) {
            server_->stop();
            thread_.join();
        }
        if (listening_ >= 0) {
            ::close(listening_);
        }
        ::unlink(path_.c_str());
        ::rmdir(folder_.c_str());
    }

    bool serving() const { return server_ != nullptr; }
    corvane::broker::Server& server() { return *server_; }
    const std::string& path() const { return path_; }
    // A connection of the account `uid`.
    Raw connect(uid_t uid) { return Raw(connectAs(path_, uid)); }

private:
    std::string folder_;
    std::string path_;
    int listening_ = -1;
    std::unique_ptr<corvane::broker::Server> server_;
    std::thread thread_;
};

// Small limits for a server of one worker, so that whatever its one worker
// does shows.
corvane::broker::Limits smallLimits() {
    corvane::broker::Limits limits;
    limits.workers = 1;
    return limits;
}

// Whether `raw` was answered EBUSY and closed, within two seconds.
bool refusedBusy(Raw& raw) {
    return within(2000, [&raw] { return raw.readable(); }) && raw.refusal() == EBUSY &&
           raw.closed();
}

#define SKIP_UNLESS_ROOT()                                                         \
    do {                                                                           \
        if (::geteuid() != 0) {                                                    \
            GTEST_SKIP() << "runs only as root, which can connect as any account"; \
        }                                                                          \
    } while (0)

// ---- Who asks -----------------------------------------------------------------

// A process of its own that connects to the socket at `path` in the ways a
// plan says and holds its connections until the test lets it go (or ends).
// Only system calls run in it, as it is forked from a process with threads.
class ForeignPeer {
public:
    enum class Holder {
        kItself,    // the connecting process holds its connections
        kEnded,     // hands them to a child and ends
        kGaveAway,  // hands them to a child, closes its own, stays
    };
    struct Plan {
        uid_t account = 0;
        // Connects from a user namespace of its own, mapping 0-65535 to
        // mapTo-: the uids that connect there, -1 for none.
        int innerUids[3] = {-1, -1, -1};
        uid_t mapTo = kMappedBase;
        // Then one more from a namespace inside that one.
        bool nested = false;
        // Connects from a user namespace of its own that maps nothing.
        bool unmapped = false;
        // Connects from a new pid namespace instead.
        bool pidNamespace = false;
        Holder holder = Holder::kItself;
        // Each connection asks for one protect, and tells its status.
        bool ask = false;
    };
    static constexpr uid_t kMappedBase = 200000;

    ForeignPeer(const std::string& path, const Plan& plan) {
        int up[2];
        int down[2];
        if (::pipe2(up, O_CLOEXEC) != 0 || ::pipe2(down, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            child(path, plan, up[1], down[0]);
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        fromPeer_ = up[0];
        toPeer_ = down[1];
        char step = 0;
        if (!read(&step, 1)) {
            return;
        }
        if (step == 'u') {
            // As newuidmap would for an account's subordinate uids.
            const std::string map = "0 " + std::to_string(plan.mapTo) + " 65536\n";
            std::ofstream(procOf("uid_map")) << map;
            std::ofstream(procOf("gid_map")) << map;
            const char go = 'g';
            if (::write(toPeer_, &go, 1) != 1 || !read(&step, 1)) {
                return;
            }
        }
        if (step == 'n') {
            int cause = 0;
            read(&cause, sizeof cause);
            why_ = std::string("cannot make a user namespace as an ordinary account here: ") +
                   std::strerror(cause) +
                   " (user.max_user_namespaces, kernel.unprivileged_userns_clone, or a process "
                   "with threads, as under a thread sanitizer)";
            return;
        }
        started_ = step == 'c';
        if (started_) {
            const int count = connections(plan);
            statuses_.resize(static_cast<std::size_t>(count));
            started_ = read(statuses_.data(), statuses_.size() * sizeof(int));
        }
        if (plan.holder == Holder::kEnded) {
            siginfo_t ended{};
            ::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOWAIT);
        }
    }
    ForeignPeer(const ForeignPeer&) = delete;
    ForeignPeer& operator=(const ForeignPeer&) = delete;
    ~ForeignPeer() { letGo(); }

    // Whether it connected as planned; why not, when it could not.
    bool started() const { return started_; }
    const std::string& whyNot() const { return why_; }
    pid_t pid() const { return pid_; }
    // The status of each connection's protect (with ask), in order.
    const std::vector<int>& statuses() const { return statuses_; }

    // Closes its connections and ends it.
    void letGo() {
        if (toPeer_ >= 0) {
            ::close(toPeer_);
            toPeer_ = -1;
        }
        if (fromPeer_ >= 0) {
            char rest = 0;
            while (::read(fromPeer_, &rest, 1) > 0) {
            }
            ::close(fromPeer_);
            fromPeer_ = -1;
        }
        if (pid_ > 0 && !reaped_) {
            int status = 0;
            ::waitpid(pid_, &status, 0);
            reaped_ = true;
        }
    }

private:
    static int connections(const Plan& plan) {
        int count = 0;
        for (int uid : plan.innerUids) {
            count += uid >= 0 ? 1 : 0;
        }
        return count == 0 ? 1 + (plan.nested ? 1 : 0) : count + (plan.nested ? 1 : 0);
    }

    std::string procOf(const char* name) const {
        return "/proc/" + std::to_string(pid_) + "/" + name;
    }

    bool read(void* buffer, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            pollfd ready{fromPeer_, POLLIN, 0};
            if (::poll(&ready, 1, 10000) != 1) {
                return false;
            }
            const ssize_t n = ::read(fromPeer_, static_cast<char*>(buffer) + got, size - got);
            if (n <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        return true;
    }

    static void tell(int up, char step) { (void)!::write(up, &step, 1); }

    // Tells that no user namespace could be made, and why.
    static void refuse(int up) {
        const int cause = errno;
        tell(up, 'n');
        (void)!::write(up, &cause, sizeof cause);
    }

    static int connectTo(const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.c_str(),
                    std::min(path.size(), sizeof address.sun_path - 1));
        if (fd >= 0 &&
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // One protect of a byte on `fd`: its status, or -1.
    static int protectOne(int fd) {
        unsigned char request[kRequestHeaderBytes + 1];
        unsigned char(&header)[kRequestHeaderBytes] =
            *reinterpret_cast<unsigned char(*)[kRequestHeaderBytes]>(request);
        corvane::broker::encodeRequestHeader(kProtect, 1, header);
        request[kRequestHeaderBytes] = 'x';
        // A refused connection's answer comes even when the send breaks off.
        (void)!::send(fd, request, sizeof request, MSG_NOSIGNAL);
        unsigned char answer[kResponseHeaderBytes];
        std::size_t got = 0;
        while (got < sizeof answer) {
            const ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
            if (n <= 0) {
                return -1;
            }
            got += static_cast<std::size_t>(n);
        }
        return static_cast<int>(corvane::loadU32(answer + 8));
    }

    static void writeFile(const char* path, const char* text) {
        const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            (void)!::write(fd, text, std::strlen(text));
            ::close(fd);
        }
    }

    static void child(const std::string& path, const Plan& plan, int up, int down) {
        if (plan.account != 0 &&
            (::syscall(SYS_setresgid, plan.account, plan.account, plan.account) != 0 ||
             ::syscall(SYS_setresuid, plan.account, plan.account, plan.account) != 0)) {
            return;
        }
        if (plan.pidNamespace && ::unshare(CLONE_NEWPID) != 0) {
            return;
        }
        if (plan.pidNamespace) {
            // The next child is the namespace's first process.
            const pid_t inside = ::fork();
            if (inside != 0) {
                int status = 0;
                ::waitpid(inside, &status, 0);
                return;
            }
        }
        const bool userNamespace = plan.innerUids[0] >= 0;
        if (userNamespace) {
            if (::unshare(CLONE_NEWUSER) != 0) {
                refuse(up);
                return;
            }
            tell(up, 'u');
            char go = 0;
            if (::read(down, &go, 1) != 1 || ::syscall(SYS_setresgid, 0, 0, 0) != 0 ||
                ::syscall(SYS_setresuid, 0, 0, 0) != 0) {
                return;
            }
        }
        if (plan.unmapped && ::unshare(CLONE_NEWUSER) != 0) {
            refuse(up);
            return;
        }
        int fds[4] = {-1, -1, -1, -1};
        int count = 0;
        if (!userNamespace) {
            fds[count++] = connectTo(path);
        }
        for (int uid : plan.innerUids) {
            if (uid >= 0) {
                ::syscall(SYS_setresuid, -1, uid, -1);
                fds[count++] = connectTo(path);
                ::syscall(SYS_setresuid, -1, 0, -1);
            }
        }
        if (plan.nested) {
            if (::unshare(CLONE_NEWUSER) != 0) {
                return;
            }
            // Changing uids made it undumpable, which keeps its own map
            // root's.
            ::prctl(PR_SET_DUMPABLE, 1);
            writeFile("/proc/self/uid_map", "0 0 1\n");
            fds[count++] = connectTo(path);
        }
        tell(up, 'c');
        int statuses[4] = {};
        for (int i = 0; i < count; ++i) {
            statuses[i] = plan.ask ? protectOne(fds[i]) : 0;
        }
        if (plan.holder != Holder::kItself) {
            const pid_t holder = ::fork();
            if (holder == 0) {
                char wait = 0;
                (void)!::read(down, &wait, 1);  // until the test lets go
                ::_exit(0);
            }
            for (int i = 0; i < count; ++i) {
                ::close(fds[i]);
            }
        }
        (void)!::write(up, statuses, static_cast<std::size_t>(count) * sizeof(int));
        if (plan.holder == Holder::kEnded) {
            return;
        }
        char wait = 0;
        (void)!::read(down, &wait, 1);
    }

    pid_t pid_ = -1;
    int fromPeer_ = -1;
    int toPeer_ = -1;
    bool started_ = false;
    bool reaped_ = false;
    std::string why_;
    std::vector<int> statuses_;
};

// A listening socket of the test's own in a temporary folder, which others
// may reach, and the connections it takes.
class Listener {
public:
    Listener() {
        char folder[] = "/tmp/corvane-peer-XXXXXX";
        if (::mkdtemp(folder) == nullptr) {
            return;
        }
        folder_ = folder;
        ::chmod(folder, 0755);
        path_ = folder_ + "/s";
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::chmod(path_.c_str(), 0666) != 0 || ::listen(fd_, 16) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        ::unlink(path_.c_str());
        ::rmdir(folder_.c_str());
    }
    const std::string& path() const { return path_; }
    // The next connection, within ten seconds; -1 for none.
    int take() {
        pollfd ready{fd_, POLLIN, 0};
        return ::poll(&ready, 1, 10000) == 1 ? ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC) : -1;
    }

private:
    std::string folder_;
    std::string path_;
    int fd_ = -1;
};

// The path of this process's cgroup (version 2), quoted as the log quotes it.
std::string ownCgroupQuoted() {
    std::ifstream in("/proc/self/cgroup");
    std::string line;
    std::string path;
    while (std::getline(in, line)) {
        if (line.rfind("0::", 0) == 0) {
            path = line.substr(3);
        }
    }
    char quoted[sizeof corvane::broker::PeerIdentity::cgroup];
    corvane::broker::quoteForLog(path.data(), path.size(), quoted, sizeof quoted);
    return quoted;
}

TEST(BrokerPeer, IdentifiesTheAccountProcessAndNamespacesOfWhoConnected) {
    SKIP_UNLESS_ROOT();
    using Plan = ForeignPeer::Plan;
    struct Case {
        const char* what;
        Plan plan;
        uid_t uid;
        uid_t account;
        bool otherUser;
        bool otherPid;
        int error;  // of identifyPeer
    };
    Plan own;
    Plan account;
    account.account = kOther;
    Plan mapped;
    mapped.account = kOther;
    mapped.innerUids[0] = 7;
    Plan nested = mapped;
    nested.innerUids[0] = 0;
    nested.nested = true;
    Plan rootMapped;
    rootMapped.innerUids[0] = 0;
    rootMapped.mapTo = 0;
    Plan unmapped = account;
    unmapped.unmapped = true;
    Plan pid;
    pid.pidNamespace = true;
    const Case cases[] = {
        {"root, here", own, 0, 0, false, false, 0},
        {"another account", account, kOther, kOther, false, false, 0},
        {"uid 7 of that account's user namespace", mapped, ForeignPeer::kMappedBase + 7, kOther,
         true, false, 0},
        {"a user namespace within that one", nested, ForeignPeer::kMappedBase, kOther, true, false,
         0},
        {"root of a user namespace that maps it to root", rootMapped, 0, 0, true, false, 0},
        {"a user namespace that maps nothing", unmapped, kOther, kOther, true, false, EPERM},
        {"a pid namespace of its own", pid, 0, 0, false, true, 0},
    };
    Listener listener;
    ASSERT_FALSE(listener.path().empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ForeignPeer peer(listener.path(), c.plan);
        if (!peer.whyNot().empty()) {
            GTEST_SKIP() << peer.whyNot();
        }
        ASSERT_TRUE(peer.started());
        // The nested case's last connection is the one from inside.
        int fd = listener.take();
        if (c.plan.nested) {
            ::close(fd);
            fd = listener.take();
        }
        ASSERT_GE(fd, 0);
        corvane::broker::PeerIdentity identity;
        EXPECT_EQ(corvane::broker::identifyPeer(fd, identity), c.error);
        ::close(fd);
        if (c.error != 0) {
            continue;
        }
        EXPECT_EQ(identity.uid, c.uid);
        EXPECT_EQ(identity.account, c.account);
        EXPECT_EQ(identity.otherUserNamespace, c.otherUser);
        EXPECT_EQ(identity.otherPidNamespace, c.otherPid);
        EXPECT_EQ(corvane::broker::isHostRoot(identity), c.uid == 0 && !c.otherUser);
        EXPECT_STREQ(identity.command, "\"corvane_tests\"") << "the name, without the newline";
        EXPECT_EQ(identity.cgroup, ownCgroupQuoted());
    }
}

TEST(BrokerPeer, AProcessNumberIsTrustedOnlyForTheProcessThatConnected) {
    SKIP_UNLESS_ROOT();
    using Holder = ForeignPeer::Holder;
    struct Case {
        const char* what;
        Holder holder;
        int byPidfd;    // openPeerByPidfd
        int byHolding;  // openPeerHoldingSocket
    };
    const Case cases[] = {
        {"the connecting process holds its end", Holder::kItself, 0, 0},
        {"it handed its end to a child and ended, its number not yet free", Holder::kEnded, ESRCH,
         ESRCH},
        {"it handed its end to a child, and lives on", Holder::kGaveAway, 0, ESRCH},
    };
    Listener listener;
    ASSERT_FALSE(listener.path().empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ForeignPeer::Plan plan;
        plan.holder = c.holder;
        ForeignPeer peer(listener.path(), plan);
        ASSERT_TRUE(peer.started());
        const int fd = listener.take();
        ASSERT_GE(fd, 0);
        ucred credentials{};
        socklen_t size = sizeof credentials;
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size), 0);
        EXPECT_EQ(credentials.pid, peer.pid());
        int folder = -1;
        const int byPidfd = corvane::broker::openPeerByPidfd(fd, credentials.pid, folder);
        if (byPidfd == ENOPROTOOPT) {
            std::printf("[ SKIPPED  ] this kernel hands out no pidfd of a socket's peer\n");
        } else {
            EXPECT_EQ(byPidfd, c.byPidfd) << "by the peer's pidfd";
        }
        if (folder >= 0) {
            ::close(folder);
            folder = -1;
        }
        EXPECT_EQ(corvane::broker::openPeerHoldingSocket(fd, credentials.pid, folder), c.byHolding)
            << "by the process that holds the socket";
        if (folder >= 0) {
            ::close(folder);
        }
        ::close(fd);
    }
}

TEST(BrokerPeer, AnAccountsSubordinateUidsShareItsOneShare) {
    SKIP_UNLESS_ROOT();
    corvane::broker::Limits limits = smallLimits();
    limits.maxConnectionsPerAccount = 2;
    SmallBroker broker(limits);
    ASSERT_TRUE(broker.serving());
    // Uids 1 and 2 of the account's namespace, then root of a namespace
    // within it: three uids as the socket tells them, one account.
    ForeignPeer::Plan plan;
    plan.account = kOther;
    plan.innerUids[0] = 1;
    plan.innerUids[1] = 2;
    plan.nested = true;
    plan.ask = true;
    ForeignPeer peer(broker.path(), plan);
    if (!peer.whyNot().empty()) {
        GTEST_SKIP() << peer.whyNot();
    }
    ASSERT_TRUE(peer.started());
    EXPECT_EQ(peer.statuses(), (std::vector<int>{0, 0, EBUSY}))
        << "the third connection is beyond the account's part";
    EXPECT_EQ(broker.server().table().connectionCount(kOther), 2u);
    // A peer that cannot be told is closed with nothing sent.
    ForeignPeer::Plan unmapped;
    unmapped.account = kThird;
    unmapped.unmapped = true;
    unmapped.ask = true;
    ForeignPeer unknown(broker.path(), unmapped);
    ASSERT_TRUE(unknown.started());
    EXPECT_EQ(unknown.statuses(), (std::vector<int>{-1})) << "a namespace that maps nothing";
    Raw other = broker.connect(kThird);
    EXPECT_FALSE(other.protect("other").empty()) << "another account is served";
}

// The account each uid counts as by a text of /etc/subuid: the names a
// machine knows are "alice" (1000) and "bob" (1001).
TEST(BrokerPeer, SubordinateUidsCountAsTheAccountThatOwnsTheirRange) {
    const auto resolve = [](const char* name, uid_t& uid) {
        const std::string known(name);
        uid = known == "alice" ? 1000 : known == "bob" ? 1001 : 0;
        return uid != 0;
    };
    struct Case {
        const char* what;
        const char* text;
        std::vector<std::pair<uid_t, uid_t>> uidAccount;
    };
    const Case cases[] = {
        {"a named account's range, its first and last uid, and the uids beside it",
         "alice:100000:65536\n",
         {{99999, 99999}, {100000, 1000}, {165535, 1000}, {165536, 165536}, {1000, 1000}}},
        {"two ranges of one account, a range given by a uid, no newline at the end",
         "alice:100000:10\nbob:200000:10\nalice:300000:10\n4242:400000:10",
         {{100009, 1000}, {200000, 1001}, {300005, 1000}, {400009, 4242}, {400010, 400010}}},
        {"a name the machine does not know: its ranges count as the first uid of the lowest",
         "carol:500000:10\ncarol:400000:10\n",
         {{500003, 400000}, {400003, 400000}}},
        {"overlapping ranges: the one that starts lower keeps the uids it gives",
         "bob:100005:10\nalice:100000:10\n",
         {{100004, 1000}, {100009, 1000}, {100010, 1001}, {100014, 1001}, {100015, 100015}}},
        {"lines of another shape give nothing",
         "alice:100000\nalice:100000:10:1\n:100000:10\nalice: 100000:10\nalice:-1:10\n"
         "alice:100000:0\nalice:4294967290:10\nalice:99999999999:1\n#bob:200000:10\n"
         "alice:100000:10\r\n\n",
         {{100000, 100000}, {4294967291, 4294967291}, {200005, 200005}}},
        {"the last uid is a uid; (uid_t)-1 is none",
         "alice:4294967290:5\n",
         {{4294967290, 1000}, {4294967294, 1000}}},
        {"an empty file", "", {{100000, 100000}}},
        {"a range that holds root: root stays root", "alice:0:10\n", {{0, 0}, {5, 1000}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        corvane::broker::SubordinateIds ids;
        ASSERT_EQ(corvane::broker::parseSubordinateIds(c.text, std::strlen(c.text), ids), 0);
        for (const auto& [uid, account] : c.uidAccount) {
            EXPECT_EQ(corvane::broker::ownerOfSubordinate(ids, uid, resolve), account)
                << "uid " << uid;
        }
    }
}

// A name is looked up when one of its uids is first asked for, once: a file
// of many accounts costs the broker no lookup for those that never connect.
TEST(BrokerPeer, AnOwnersNameIsLookedUpOnceAndOnlyWhenAsked) {
    static std::vector<std::string> asked;
    asked.clear();
    const auto resolve = [](const char* name, uid_t& uid) {
        asked.emplace_back(name);
        uid = 1000;
        return true;
    };
    const char text[] = "alice:100000:10\nbob:200000:10\n";
    corvane::broker::SubordinateIds ids;
    ASSERT_EQ(corvane::broker::parseSubordinateIds(text, sizeof text - 1, ids), 0);
    EXPECT_TRUE(asked.empty()) << "reading the file looks up no name";
    EXPECT_EQ(corvane::broker::ownerOfSubordinate(ids, 100001, resolve), 1000u);
    EXPECT_EQ(corvane::broker::ownerOfSubordinate(ids, 100009, resolve), 1000u);
    EXPECT_EQ(corvane::broker::ownerOfSubordinate(ids, 300000, resolve), 300000u);
    EXPECT_EQ(asked, std::vector<std::string>{"alice"});
}

TEST(BrokerLimits, ConnectionsOverTheCapsAreAnsweredBusyAndTheTopAccountMakesRoom) {
    SKIP_UNLESS_ROOT();
    corvane::broker::Limits limits = smallLimits();
    limits.maxConnections = 5;
    limits.maxConnectionsPerAccount = 3;
    SmallBroker broker(limits);
    ASSERT_TRUE(broker.serving());
    // Each connection is served once, so that the server has taken it.
    std::vector<Raw> a;
    for (int i = 0; i < 3; ++i) {
        a.push_back(broker.connect(kOther));
        ASSERT_FALSE(a.back().protect("a").empty()) << "connection " << i << " of account A";
    }
    Raw overAccount = broker.connect(kOther);
    EXPECT_TRUE(refusedBusy(overAccount)) << "a fourth connection of account A";
    std::vector<Raw> b;
    for (int i = 0; i < 2; ++i) {
        b.push_back(broker.connect(kThird));
        ASSERT_FALSE(b.back().protect("b").empty()) << "connection " << i << " of account B";
    }
    EXPECT_EQ(broker.server().table().connectionCount(), 5u);
    // The table is full: the oldest idle connection of A, which holds most,
    // makes room for another account's.
    Raw c = broker.connect(kNobody);
    EXPECT_FALSE(c.protect("c").empty()) << "a connection beyond a full table";
    EXPECT_TRUE(within(2000, [&] { return a[0].readable(); }) && a[0].closed())
        << "the oldest idle connection of the account that holds most";
    for (Raw* other : {&a[1], &a[2], &b[0], &b[1]}) {
        EXPECT_FALSE(other->protect("kept").empty()) << "a connection that stays";
    }
    EXPECT_EQ(broker.server().table().connectionCount(kOther), 2u);
    // With none idle: the half-sent request that has waited longest for
    // its bytes, of an account that holds more than the new connection's,
    // makes room (A and B hold 2, nobody 1; a[1] sent more since, so
    // a[2]'s has waited longest).
    const std::string whole = frame(kProtect, "half a request");
    const std::string half = whole.substr(0, 16);
    for (Raw* busy : {&a[1], &a[2], &b[0], &b[1], &c}) {
        ASSERT_TRUE(busy->send(half));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // in this order
    }
    ASSERT_TRUE(a[1].send(whole.substr(16, 4)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // for the worker to read them
    Raw stalledMakesRoom = broker.connect(kNobody);
    EXPECT_FALSE(stalledMakesRoom.protect("d").empty()) << "beyond a full table of half requests";
    EXPECT_TRUE(within(2000, [&] { return a[2].readable(); }) && a[2].closed())
        << "the oldest stalled request of an account that holds most";
    for (Raw* other : {&a[1], &b[0], &b[1], &c}) {
        EXPECT_TRUE(other->quiet()) << "a half request that stays";
    }
    // Now nobody holds 2, as many as any, all half-sent: its next
    // connection is refused, and so is one of B, which holds no more.
    ASSERT_TRUE(stalledMakesRoom.send(half));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Raw overAll = broker.connect(kNobody);
    EXPECT_TRUE(refusedBusy(overAll)) << "no account holds more than this one";
    Raw fromB = broker.connect(kThird);
    EXPECT_TRUE(refusedBusy(fromB)) << "B holds no more than A or nobody";
    EXPECT_EQ(broker.server().table().connectionCount(), 5u);
}

TEST(BrokerLimits, AHalfFrameEndsAtTheRequestTimeoutAnIdleConnectionAtTheIdleLimit) {
    corvane::broker::Limits limits = smallLimits();
    limits.requestTimeoutMs = 300;
    limits.idleTimeoutMs = 2500;
    SmallBroker broker(limits);
    ASSERT_TRUE(broker.serving());
    const uid_t self = ::geteuid();
    Raw half = broker.connect(self);
    Raw idle = broker.connect(self);
    Raw served = broker.connect(self);
    ASSERT_FALSE(served.protect("served").empty());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(half.send(frame(kProtect, std::string(100, 'h')).substr(0, 20)));
    const auto since = [&start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    EXPECT_TRUE(within(1500, [&] { return half.readable(); }) && half.closed())
        << "a half frame is closed after the request timeout (300 ms), long before the idle "
           "limit";
    EXPECT_GE(since(), 250) << "but not before its time";
    EXPECT_TRUE(idle.quiet()) << "a connection that never sent a byte is idle, and kept";
    EXPECT_TRUE(served.quiet()) << "a connection after its answer is idle, and kept";
    EXPECT_TRUE(within(5000, [&] { return idle.readable() && served.readable(); }))
        << "idle connections are closed at the idle limit (2.5 s)";
    EXPECT_GE(since(), 2000);
    EXPECT_TRUE(idle.closed());
    EXPECT_TRUE(served.closed());
}

// The CPU time of this whole process, in seconds.
double processSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(BrokerLimits, ClientsThatShutTheirWritingSideCostTheirRequestsAndNothingMore) {
    SmallBroker broker(smallLimits());
    ASSERT_TRUE(broker.serving());
    // Whole requests whose forms are far more than a socket holds, then
    // their writing sides shut, and answers never read.
    const std::string request = frame(kProtect, std::string(std::size_t{2} << 20, 'p'));
    std::vector<Raw> clients;
    for (int i = 0; i < 4; ++i) {
        clients.push_back(broker.connect(::geteuid()));
        ASSERT_TRUE(clients.back().send(request));
        clients.back().shutdownWriting();
    }
    // Only the server's worker runs meanwhile: this thread sleeps.
    const double before = processSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double spent = processSeconds() - before;
    EXPECT_LT(spent, 0.5) << "the worker spent " << spent
                          << " s of CPU in 1.5 s on four clients that do not read";
    for (Raw& client : clients) {
        EXPECT_TRUE(client.readable()) << "the answer waits, and is not dropped";
    }
}

TEST(BrokerLimits, TheClientOfARefusedRequestReadsTheAnswer) {
    corvane::broker::Limits limits = smallLimits();
    limits.maxBytesInFlight = 1 << 20;  // less than a 1 MiB protect needs
    SmallBroker broker(limits);
    ASSERT_TRUE(broker.serving());
    const std::string payload(1 << 20, 'r');
    struct Case {
        const char* what;
        std::string bytes;
        long code;
    };
    const Case cases[] = {
        {"a header that breaks the rules", headerWith(4, 2) + payload, EPROTO},
        {"a request over the memory bound", frame(kProtect, payload), EBUSY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Raw raw = broker.connect(::geteuid());
        EXPECT_TRUE(raw.send(c.bytes))
            << "the request and its bytes are taken, then dropped: " << std::strerror(errno);
        EXPECT_EQ(raw.refusal(), c.code);
        EXPECT_TRUE(raw.closed());
    }
}

TEST(BrokerLimits, AClientSendingOnAfterARefusalIsClosedPastOneLargestRequest) {
    SmallBroker broker(smallLimits());
    ASSERT_TRUE(broker.serving());
    Raw raw = broker.connect(::geteuid());
    ASSERT_TRUE(raw.send(headerWith(4, 2)));
    EXPECT_EQ(raw.refusal(), EPROTO);
    // What is dropped after a refusal: one request of the largest kind.
    const std::size_t bound = kRequestHeaderBytes + corvane::broker::kMaxUnprotectBytes;
    const std::size_t buffers = std::size_t{4} << 20;  // the sockets' buffers, and more
    const std::string chunk(std::size_t{1} << 20, 'd');
    std::size_t sent = 0;
    int stopped = 0;
    while (sent < bound + 4 * buffers) {
        const ssize_t n = ::send(raw.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            stopped = errno;
            break;
        }
        sent += static_cast<std::size_t>(n);
    }
    EXPECT_TRUE(stopped == EPIPE || stopped == ECONNRESET)
        << "the broker closed: " << std::strerror(stopped);
    EXPECT_LT(sent, bound + buffers) << "bytes taken after the refusal";
    EXPECT_GE(sent, bound) << "and no fewer: a whole request sent in one go is read";
}

TEST(BrokerLimits, RequestsSentBeforeTheirAnswersAreAnsweredInTurn) {
    // A client may send its next request, or the start of it, before it
    // reads an answer: the broker reads ahead, and serves what it read ahead
    // once the answer is out, without waiting for more bytes.
    SmallBroker broker(smallLimits());
    ASSERT_TRUE(broker.serving());
    const std::string plains[] = {"one", std::string(300, '2'), "three"};
    const std::string three =
        frame(kProtect, plains[0]) + frame(kProtect, plains[1]) + frame(kProtect, plains[2]);
    struct Case {
        const char* what;
        std::string first;  // sent at once
        std::string then;   // sent after the first answer is read
        std::size_t forms;  // answered with a form, in order
        long last;          // then the status of one more answer; -1: none
    };
    const Case cases[] = {
        {"three requests in one send", three, "", 3, -1},
        {"a request and half the next", three.substr(0, 30), three.substr(30), 3, -1},
        {"a request, then a frame that breaks the rules",
         frame(kProtect, plains[0]) + headerWith(4, 2), "", 1, EPROTO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Raw raw = broker.connect(::geteuid());
        ASSERT_TRUE(raw.send(c.first));
        for (std::size_t i = 0; i < c.forms; ++i) {
            ASSERT_TRUE(within(2000, [&raw] { return raw.readable(); })) << "answer " << i;
            unsigned char operation = 0;
            std::uint32_t status = 1;
            std::string form;
            ASSERT_TRUE(raw.answer(operation, status, form));
            EXPECT_EQ(operation, kProtect);
            EXPECT_EQ(status, 0u);
            EXPECT_EQ(rootUnprotect(form), plains[i]);
            if (i == 0 && !c.then.empty()) {
                ASSERT_TRUE(raw.send(c.then));
            }
        }
        if (c.last >= 0) {
            EXPECT_EQ(raw.refusal(), c.last);
            EXPECT_TRUE(raw.closed());
        } else {
            EXPECT_TRUE(raw.quiet()) << "nothing beyond the answers";
        }
    }
}

// The log lines of this process (the in-process broker's), copied to a
// pipe while it lives; it can also hold the next line up, as a full log
// would, so that a worker that logs stands still until it is let go.
class LogCapture {
public:
    LogCapture() {
        if (::pipe2(pipe_, O_CLOEXEC) != 0) {
            return;
        }
        saved_ = ::dup(STDERR_FILENO);
        ::dup2(pipe_[1], STDERR_FILENO);
        ::openlog("corvaned", LOG_PID | LOG_PERROR, LOG_DAEMON);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture() {
        ::closelog();
        if (saved_ >= 0) {
            ::dup2(saved_, STDERR_FILENO);
            ::close(saved_);
        }
        release();  // a line held up goes through
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }

    // Fills the pipe: the next line waits until release().
    void holdUp() {
        ::fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
        const std::string filler(4096, '.');
        while (::write(pipe_[1], filler.data(), filler.size()) > 0) {
        }
        ::fcntl(pipe_[1], F_SETFL, 0);
        held_ = true;
    }

    // Takes what the pipe holds, filler dropped.
    void release() {
        ::fcntl(pipe_[0], F_SETFL, O_NONBLOCK);
        char chunk[65536];
        ssize_t got = 0;
        while ((got = ::read(pipe_[0], chunk, sizeof chunk)) > 0) {
            for (ssize_t i = 0; i < got; ++i) {
                if (chunk[i] != '.' || !held_) {
                    text_ += chunk[i];
                }
            }
        }
        held_ = false;
    }

    // The first line with `words`, within two seconds; empty when none.
    std::string line(const std::string& words) {
        std::string found;
        within(2000, [&] {
            release();
            std::istringstream lines(text_);
            std::string each;
            while (std::getline(lines, each)) {
                if (each.find(words) != std::string::npos) {
                    found = each;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
    bool held_ = false;
    std::string text_;
};

// The bytes waiting to be read on `raw`.
int pending(Raw& raw) {
    int bytes = 0;
    ::ioctl(raw.fd(), FIONREAD, &bytes);
    return bytes;
}

TEST(BrokerLimits, PipelinedRequestsAreServedAFewAtATimeBesideOthers) {
    // One worker, kept busy by a large protect while a client pipelines
    // requests, another sends one and a third closes: the other's answer
    // goes out after at most a turn's part of the pipeline, and the worker
    // then stands still, held up by the log line of the third.
    corvane::broker::Limits limits = smallLimits();
    SmallBroker broker(limits);
    ASSERT_TRUE(broker.serving());
    Raw large = broker.connect(::geteuid());
    Raw pipelining = broker.connect(::geteuid());
    Raw other = broker.connect(::geteuid());
    Raw closing = broker.connect(::geteuid());
    for (Raw* raw : {&pipelining, &other, &closing}) {
        ASSERT_FALSE(raw->protect("taken").empty());
    }
    constexpr int kPipelined = 39;  // all within one read of 512 bytes
    std::string burst;
    for (int i = 0; i < kPipelined; ++i) {
        burst += frame(kProtect, "p");
    }
    ASSERT_LE(burst.size(), RequestReader::kAheadBytes);
    const int answerBytes = static_cast<int>(kResponseHeaderBytes + corvane::formSize(1, 0));
    LogCapture log;
    log.holdUp();
    ASSERT_TRUE(large.send(frame(kProtect, std::string(std::size_t{32} << 20, 'L'))));
    ASSERT_TRUE(pipelining.send(burst));
    ASSERT_TRUE(other.send(frame(kProtect, "o")));
    closing.shutdownWriting();
    EXPECT_EQ(other.status(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // for the worker to stand
    const int before = pending(pipelining) / answerBytes;
    log.release();
    EXPECT_LE(before, static_cast<int>(limits.requestsPerTurn))
        << "pipelined answers sent before the other connection's";
    for (int i = 0; i < kPipelined; ++i) {
        ASSERT_EQ(pipelining.status(), 0) << "answer " << i;
    }
    // The log line of the connection that closed: every field, and the
    // command's name without the kernel's newline.
    const std::string line = log.line("connection closed:");
    const std::string uid = std::to_string(::geteuid());
    for (const std::string& field :
         {"account=" + uid + " uid=" + uid + " pid=" + std::to_string(::getpid()) + " ",
          std::string(" command=\"corvane_tests\" "), " cgroup=" + ownCgroupQuoted() + " ",
          std::string(" userns=same pidns=same "), std::string(" calls=1 failed=0")}) {
        EXPECT_NE(line.find(field), std::string::npos) << field << " in: " << line;
    }
}

TEST(BrokerLimits, ARefusalThatWaitsForRoomStillDropsWhatTheClientSends) {
    // The broker's send side of a connection full of answers the client has
    // not read, then a refused header and 1 MiB, sent in one go before the
    // client reads anything: the refusal waits for room, and meanwhile the
    // rest is read and dropped, so that the client's send ends and it reads
    // every answer and the refusal.
    corvane::broker::Limits limits = smallLimits();
    limits.requestTimeoutMs = 3000;
    SmallBroker broker(limits);
    ASSERT_TRUE(broker.serving());
    const std::string one = frame(kProtect, "p");
    const int answerBytes = static_cast<int>(kResponseHeaderBytes + corvane::formSize(1, 0));
    // How many answers fill a connection's send side: a probe's, counted
    // once it stops growing.
    std::string many;
    for (int i = 0; i < 1000; ++i) {
        many += one;
    }
    int fill = 0;
    {
        Raw probe = broker.connect(::geteuid());
        ASSERT_TRUE(probe.send(many));
        int last = -1;
        while (pending(probe) != last) {
            last = pending(probe);
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        fill = last / answerBytes;
    }
    ASSERT_GT(fill, 0);
    ASSERT_LT(fill, 1000) << "the answers never filled the send side";
    std::string bytes;
    for (int i = 0; i < fill; ++i) {
        bytes += one;
    }
    bytes += headerWith(4, 2) + std::string(std::size_t{1} << 20, 'x');
    Raw raw = broker.connect(::geteuid());
    EXPECT_TRUE(raw.send(bytes)) << "sending broke off: " << std::strerror(errno);
    for (int i = 0; i < fill; ++i) {
        ASSERT_EQ(raw.status(), 0) << "answer " << i << " of " << fill;
    }
    EXPECT_EQ(raw.refusal(), EPROTO);
    EXPECT_TRUE(raw.closed());
}

TEST(BrokerHostile, WellBehavedCallsSucceedBesideHostileClients) {
    SKIP_UNLESS_NOBODY_CAN_RUN();
    constexpr std::size_t kIdle = 1000;
    FileLimit files(kIdle + 256);
    if (!files.enough()) {
        GTEST_SKIP() << "this process may not open " << kIdle + 256 << " files";
    }
    std::vector<Raw> idle;
    idle.reserve(kIdle);
    // A third of them each of three accounts': one account holds at most an
    // eighth of the broker's connections.
    const uid_t accounts[] = {::geteuid(), kOther, kThird};
    for (std::size_t i = 0; i < kIdle; ++i) {
        idle.push_back(Raw(connectAs(socketPath(), accounts[i % 3])));
        ASSERT_TRUE(idle.back().open()) << "idle connection " << i << ": " << std::strerror(errno);
    }
    // Half frames from as many clients as the broker may have workers, so
    // that a worker stalled by one would leave none for the others.
    constexpr std::size_t kHalves = 16;
    std::vector<Raw> halves(kHalves);
    for (Raw& half : halves) {
        ASSERT_TRUE(half.send(frame(kProtect, std::string(1024, 'h')).substr(0, 12 + 512)));
    }
    Raw huge;
    ASSERT_TRUE(huge.send(requestHeader(kProtect, 0xffffffffu)));
    Raw noise;
    const std::string random = corvane_test::patternBytes(4096, 9);
    ASSERT_NE(random.compare(0, 4, "crvq"), 0);
    ASSERT_TRUE(noise.send(random));
    Raw version;
    ASSERT_TRUE(version.send(headerWith(4, 2) + std::string(16, 'v')));

    // A well-behaved client meanwhile, from an account that goes through the
    // broker.
    Peer nobody;
    constexpr long kRoundTrips = 200;
    std::istringstream figures(nobody.ask("times " + std::to_string(kRoundTrips) + " 64").line);
    std::string word;
    long failed = -1;
    double first = 0;
    double p50 = 0;
    double p99 = 0;
    double max = 0;
    int cause = 0;
    figures >> word >> failed >> first >> p50 >> p99 >> max >> cause;
    ASSERT_EQ(word, "times");
    EXPECT_EQ(failed, 0) << "calls failed beside the hostile clients, the last with "
                         << std::strerror(cause);
    std::printf(
        "[ BROKER   ] %ld calls of 64 B by nobody beside %zu idle connections, %zu half frames, "
        "a 4 GiB claim, random bytes and a wrong version: the first (connecting) %.1f us, the "
        "others p50 %.1f us, p99 %.1f us, max %.1f us\n",
        2 * kRoundTrips, kIdle, kHalves, first, p50, p99, max);

    EXPECT_EQ(huge.refusal(), E2BIG);
    EXPECT_TRUE(huge.closed()) << "the 4 GiB claim's connection";
    EXPECT_EQ(noise.refusal(), EPROTO);
    EXPECT_TRUE(noise.closed()) << "the random bytes' connection";
    EXPECT_EQ(version.refusal(), EPROTO);
    EXPECT_TRUE(version.closed()) << "the wrong version's connection";
    for (Raw& half : halves) {
        EXPECT_TRUE(half.quiet()) << "a half frame waits for the rest, within its time";
    }
    for (std::size_t i : {std::size_t{0}, kIdle / 2, kIdle - 1}) {
        EXPECT_EQ(rootUnprotect(idle[i].protect("idle")), "idle") << "idle connection " << i;
    }
}

TEST(BrokerHostile, OneAccountHoggingConnectionsLeavesTheOthersServed) {
    SKIP_UNLESS_NOBODY_CAN_RUN();
    const std::size_t part = corvane::broker::Limits{}.maxConnectionsPerAccount;
    constexpr std::size_t kBeyond = 16;
    FileLimit files(part + kBeyond + 256);
    if (!files.enough()) {
        GTEST_SKIP() << "this process may not open " << part + kBeyond + 256 << " files";
    }
    // The hog's connections, from a thread that is another account.
    std::vector<Raw> held;
    held.reserve(part + kBeyond);
    std::atomic<bool> done{false};
    std::atomic<long> reopened{0};
    std::atomic<long> reopenedBusy{0};
    std::atomic<bool> opened{false};
    std::thread hog([&] {
        if (::syscall(SYS_setresuid, -1, kHog, -1) != 0) {
            opened = true;
            return;
        }
        for (std::size_t i = 0; i < part + kBeyond; ++i) {
            held.emplace_back();
        }
        opened = true;
        // Then opens again whatever is closed, as long as the others call.
        while (!done) {
            Raw again;
            ++reopened;
            if (refusedBusy(again)) {
                ++reopenedBusy;
            }
        }
    });
    if (!within(30000, [&] { return opened.load(); })) {
        done = true;
        hog.join();
        FAIL() << "the hog's connections were not opened";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // for the broker to take them
    std::size_t refused = 0;
    for (Raw& connection : held) {
        if (connection.readable()) {
            EXPECT_EQ(connection.refusal(), EBUSY) << "a refused connection is answered first";
            ++refused;
        }
    }
    EXPECT_EQ(refused, kBeyond) << "one account holds " << part << " connections, no more";
    // Meanwhile: another account's calls all succeed, and the hog's own
    // account hears that the broker is busy, not that it is gone.
    Peer nobody;
    std::istringstream figures(nobody.ask("times 100 64").line);
    std::string word;
    long failed = -1;
    figures >> word >> failed;
    EXPECT_EQ(word, "times");
    EXPECT_EQ(failed, 0) << "calls of another account failed while one account hogged";
    Peer hogsAccount(kHog);
    const Reply busy = hogsAccount.ask("protect 00");
    EXPECT_EQ(busy.error, EBUSY) << busy.line;
    // A request larger than a socket holds: its sending breaks off when the
    // broker closes, and the answer that came first is still read.
    const Reply large = hogsAccount.ask("protect-size 1048576");
    EXPECT_EQ(large.error, EBUSY) << large.line;
    done = true;
    hog.join();
    EXPECT_GT(reopened.load(), 0);
    EXPECT_EQ(reopenedBusy.load(), reopened.load())
        << "every connection beyond the part is refused";
}

TEST(BrokerHostile, AMalformedFrameEndsOnlyItsOwnConnection) {
    SKIP_UNLESS_NOBODY_CAN_RUN();
    struct Case {
        const char* what;
        std::string bytes;
        long code;
    };
    const Case cases[] = {
        {"another magic", headerWith(0, 'X'), EPROTO},
        {"length 0", requestHeader(kUnprotect, 0), EPROTO},
        {"length over 64 MiB", requestHeader(kProtect, kMaxRequestBytes + 1), E2BIG},
    };
    Raw other;
    ASSERT_FALSE(other.protect("before").empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Raw bad;
        ASSERT_TRUE(bad.send(c.bytes));
        EXPECT_EQ(bad.refusal(), c.code);
        EXPECT_TRUE(bad.closed());
        EXPECT_EQ(rootUnprotect(other.protect("after")), "after") << "the other connection";
    }
}

TEST(BrokerShares, HeadersAloneHoldAlmostNothingAndSmallRequestsKeepTheirPart) {
    SKIP_UNLESS_ROOT();
    // Two accounts each claim 64 MiB on two connections and send nothing
    // more: four such claims would hold the whole 512 MiB bound if a header
    // reserved what it claims.
    SmallBroker broker(smallLimits());
    ASSERT_TRUE(broker.serving());
    const std::string claim = requestHeader(kProtect, kMaxRequestBytes);
    std::vector<Raw> claims;
    for (uid_t account : {kOther, kThird}) {
        for (int i = 0; i < 2; ++i) {
            claims.push_back(broker.connect(account));
            ASSERT_TRUE(claims.back().send(claim));
        }
    }
    const std::size_t header =
        corvane::broker::requestFootprint(kProtect, RequestReader::kSmallPayload);
    ASSERT_TRUE(within(2000, [&] { return broker.server().table().bytesHeld() == 4 * header; }))
        << "each header holds the room of a small request; held: "
        << broker.server().table().bytesHeld();
    Raw another = broker.connect(kHog);
    EXPECT_FALSE(another.protect("small").empty()) << "another account's small request";
    EXPECT_FALSE(another.protect(std::string(std::size_t{8} << 20, 'l')).empty())
        << "and a large one";
    for (Raw& c : claims) {
        EXPECT_TRUE(c.quiet()) << "a claim waits for its bytes, within its time";
    }
}

// This process's address space, in bytes.
std::size_t addressSpace() {
    std::ifstream in("/proc/self/statm");
    std::size_t pages = 0;
    in >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

TEST(BrokerShares, ARequestRefusedForWantOfMemoryGivesItsReservationBackAtOnce) {
    SmallBroker broker(smallLimits());
    ASSERT_TRUE(broker.serving());
    Raw client = broker.connect(::geteuid());
    ASSERT_FALSE(client.protect("first").empty());
    // A 64 MiB request's buffer cannot be mapped under this limit, for the
    // moment of its header.
    rlimit saved{};
    ::getrlimit(RLIMIT_AS, &saved);
    rlimit tight = saved;
    tight.rlim_cur = addressSpace() + (std::size_t{32} << 20);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    const bool sent = client.send(requestHeader(kProtect, kMaxRequestBytes));
    const long status = client.refusal();
    ::setrlimit(RLIMIT_AS, &saved);
    ASSERT_TRUE(sent);
    EXPECT_EQ(status, ENOMEM);
    // The connection drains what may follow of the refused request; its
    // reservation is back meanwhile, not only when it ends.
    EXPECT_TRUE(within(2000, [&] { return broker.server().table().bytesHeld() == 0; }))
        << broker.server().table().bytesHeld() << " bytes still held";
    EXPECT_EQ(broker.server().table().connectionCount(), 1u) << "still draining";
}

// BrokerMemory runs in a process of its own, alone, as it holds most of the
// broker's request memory for a moment.
TEST(BrokerMemory, OneAccountCannotKeepAnothersLargestRequestOutAndMemoryComesBack) {
    SKIP_UNLESS_NOBODY_CAN_RUN();
    // A protect of 64 MiB, sent but for its last byte, holds a quarter of
    // the 512 MiB bound and a little more (the request and its answer). One
    // account's connections may hold two: of three, whichever the broker
    // takes last is refused.
    const std::string claim =
        requestHeader(kProtect, kMaxRequestBytes) + std::string(kMaxRequestBytes - 1, 'c');
    std::vector<Raw> claims(3);
    for (Raw& c : claims) {
        c.send(claim);  // the refused one's sending may break off
    }
    std::size_t refused = claims.size();
    ASSERT_TRUE(within(10000, [&] {
        for (std::size_t i = 0; i < claims.size(); ++i) {
            if (claims[i].readable()) {
                refused = i;
                return true;
            }
        }
        return false;
    })) << "no claim was refused";
    EXPECT_EQ(claims[refused].refusal(), EBUSY);
    EXPECT_TRUE(claims[refused].closed());
    for (std::size_t i = 0; i < claims.size(); ++i) {
        if (i != refused) {
            EXPECT_TRUE(claims[i].quiet()) << "claim " << i << " waits for its bytes";
        }
    }
    // Another account still gets its largest request through.
    Peer nobody;
    const Reply large = nobody.ask("protect-size " + std::to_string(kMaxRequestBytes));
    EXPECT_TRUE(large.ok) << large.line;
    // Once the claims are gone, their account's memory is back.
    const std::string whole = frame(kUnprotect, std::string(kMaxRequestBytes, 'u'));
    Raw over;
    over.send(whole);  // cut short where the broker refuses
    EXPECT_EQ(over.status(), EBUSY) << "the claims' account is at its part";
    claims.clear();
    EXPECT_TRUE(within(10000, [&whole] {
        Raw again;
        again.send(whole);
        return again.status() == EBADMSG;
    })) << "the memory of the connections that ended part-way never came back";
}

// ---- A broker that is down, restarted or killed ------------------------------
// BrokerService runs in a process of its own, alone, as it stops the
// suite's broker that the other tests use.

TEST(BrokerService, ADownBrokerMeansConnectionRefusedNeverNoKey) {
    SKIP_UNLESS_NOBODY_CAN_RUN();
    struct Case {
        const char* how;
        int signal;
    };
    const Case cases[] = {{"stopped: its socket removed", SIGTERM},
                          {"killed: its socket file left behind", SIGKILL}};
    const std::string form = rootProtect("root's");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        BrokerRestorer restore;
        Peer kept;
        ASSERT_TRUE(kept.ask("protect 6b657074").ok);
        ASSERT_NO_FATAL_FAILURE(takeBrokerDown(c.signal));
        Peer fresh;
        for (Peer* peer : {&kept, &fresh}) {
            for (const std::string& call :
                 {std::string("protect 646f776e"), "unprotect " + corvane_test::toHex(form)}) {
                SCOPED_TRACE(std::string(peer == &kept ? "a process with a kept connection"
                                                       : "a fresh process") +
                             ": " + call.substr(0, 12));
                const Reply reply = peer->ask(call);
                EXPECT_EQ(reply.error, ECONNREFUSED) << reply.line;
                EXPECT_EQ(reply.leftBytes, 0) << "the output is empty";
            }
        }
    }
}

TEST(BrokerService, ABrokerRestartedBetweenTwoCallsServesTheSecond) {
    SKIP_UNLESS_NOBODY_CAN_RUN();
    BrokerRestorer restore;
    Peer nobody;
    ASSERT_TRUE(nobody.ask("protect 6669727374").ok);
    ASSERT_NO_FATAL_FAILURE(takeBrokerDown(SIGTERM));
    ASSERT_TRUE(startBroker());
    const Reply second = nobody.ask("protect 7365636f6e64");
    EXPECT_TRUE(second.ok) << "the call after the restart: " << second.line;
}

#if defined(SYS_pidfd_open) && defined(SYS_pidfd_getfd)
// How many bytes wait to be read on the one socket of process `pid`.
long queuedAtPeer(pid_t pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        if (fs::read_symlink(entry.path(), ignored).string().rfind("socket:", 0) != 0) {
            continue;
        }
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        const int fd = pidfd < 0
                           ? -1
                           : static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd,
                                                        std::stoi(entry.path().filename()), 0));
        int queued = -1;
        if (fd >= 0) {
            ::ioctl(fd, FIONREAD, &queued);
            ::close(fd);
        }
        if (pidfd >= 0) {
            ::close(pidfd);
        }
        return queued;
    }
    return -1;
}
#endif

TEST(BrokerService, AKilledBrokerGivesTheCallAnErrorAndNoOutput) {
    SKIP_UNLESS_NOBODY_CAN_RUN();
#if !defined(SYS_pidfd_open) || !defined(SYS_pidfd_getfd)
    GTEST_SKIP() << "needs pidfd_getfd to see a peer's socket";
#else
    // 32 MiB: far more than a socket holds, so that the request and the
    // answer are each under way for as long as the test holds one side.
    const std::string big = "protect-size " + std::to_string(32 << 20);
    for (bool answerUnderWay : {false, true}) {
        SCOPED_TRACE(answerUnderWay ? "killed with its answer on the way"
                                    : "killed with the request on the way");
        BrokerRestorer restore;
        Peer nobody;
        ASSERT_TRUE(nobody.ask("protect 6b657074").ok);
        const pid_t broker = brokerPid();
        ASSERT_GT(broker, 0);
        if (!answerUnderWay) {
            // The broker stands still: the request stops part-way.
            ASSERT_EQ(::kill(broker, SIGSTOP), 0);
            nobody.send(big);
            ASSERT_TRUE(within(10000, [&] { return waitingIn(nobody.pid()) == SYS_sendmsg; }))
                << "the peer never waited to send";
        } else {
            // The whole request is in; the peer stands still before it takes
            // the answer, which the broker has begun to send.
            nobody.send(big);
            // The client sleeps for its answer in poll() (for the header) or
            // recv() (for the rest).
            ASSERT_TRUE(within(10000, [&] {
                const long call = waitingIn(nobody.pid());
                return call == SYS_poll || call == SYS_recvfrom;
            })) << "the peer never waited for the answer";
            ASSERT_EQ(::kill(nobody.pid(), SIGSTOP), 0);
            ASSERT_TRUE(within(10000, [&] { return processState(nobody.pid()) == 'T'; }));
            ASSERT_FALSE(nobody.answered()) << "the call ended before the peer was stopped";
            ASSERT_TRUE(within(10000, [&] {
                return queuedAtPeer(nobody.pid()) >= static_cast<long>(kResponseHeaderBytes);
            })) << "the broker never began its answer";
        }
        ASSERT_NO_FATAL_FAILURE(takeBrokerDown(SIGKILL));
        ::kill(nobody.pid(), SIGCONT);
        const Reply reply = nobody.reply();
        EXPECT_FALSE(reply.ok) << reply.line.substr(0, 40);
        EXPECT_EQ(reply.error, ECONNREFUSED) << reply.line;
        EXPECT_EQ(reply.leftBytes, 0) << "the output is empty";
    }
#endif
}

}  // namespace
