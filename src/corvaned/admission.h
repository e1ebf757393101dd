// SPDX-License-Identifier: Apache-2.0
// Admission and accounting: the broker's table of open connections, by the
// account each is counted against, and the request memory they hold. Which
// connection makes room for a new one, and which request's memory fits, is
// decided here; the workers (server.cpp) only ask.
#ifndef CORVANE_BROKER_ADMISSION_H
#define CORVANE_BROKER_ADMISSION_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "linux/rpc/protocol.h"
#include "linux/rpc/request_reader.h"

namespace corvane {
namespace broker {

struct Limits {
    // Connections open at once. When all are taken, a new connection takes
    // the place of the oldest idle connection of the account that holds
    // most; when none is idle, it is answered EBUSY and closed.
    std::size_t maxConnections = 4096;
    // The part of them that one account's connections may hold; beyond it
    // a new connection of that account is answered EBUSY and closed.
    std::size_t maxConnectionsPerAccount = 512;
    // Memory that the requests being served and their answers may hold at
    // once, across all connections; a request beyond it is refused (EBUSY).
    std::size_t maxBytesInFlight = std::size_t{512} << 20;
    // The part of it that the connections of one account may hold: two of
    // the largest requests, so that no account alone can keep another's
    // largest request out.
    std::size_t maxBytesPerAccount = 2 * requestFootprint(kProtect, kMaxRequestBytes);
    // The part of maxBytesInFlight that only small requests (of
    // RequestReader::kSmallPayload bytes at most) may take, so that no
    // account or set of accounts can take the last of it with large ones.
    std::size_t keptForSmallBytes = std::size_t{64} << 20;
    // From a request's first byte to its last, for sending an answer, and
    // for the rest of a refused request, which is read and dropped so that
    // its client gets to read the answer.
    int requestTimeoutMs = 10000;
    // A connection with no request under way is closed after this.
    int idleTimeoutMs = 60000;
    // Threads that serve connections; 0: one per processor, at most 16.
    unsigned workers = 0;
    // Requests that one connection's pipelined requests are served at a
    // time before its worker turns to its other connections.
    unsigned requestsPerTurn = 2;
};

// A connection as the table of open connections sees it. When the table is
// full, a new connection takes the place of the oldest idle connection (no
// request under way) of the account that holds most; when none is idle, of
// the request that has waited longest for its next bytes, of the account
// that holds most among those that hold more than the new connection's. A
// request starting, becoming whole and ending moves a seat between idle,
// reading and busy without the table's lock; only opening and closing a
// connection take it.
struct Account;

struct Seat {
    enum State {
        kBusy,     // a whole request is served, or its answer sent
        kIdle,     // waits for a request
        kReading,  // a request's bytes are coming, or a refused one's drained
        kEvicted,  // closed to make room: its socket is shut down, and its
                   // worker ends it
    };

    int fd = -1;
    // The account the connection is counted against.
    uid_t uid = static_cast<uid_t>(-1);
    std::atomic<int> state{kBusy};
    // When it became idle, or its request's last bytes came, in
    // steady-clock nanoseconds.
    std::atomic<std::int64_t> since{0};
    // Its account, from admission on; the other seats of the account, under
    // the table's lock.
    Account* account = nullptr;
    Seat* previous = nullptr;
    Seat* next = nullptr;
};

// The connections of one account that has any open, and the request memory
// they hold.
struct Account {
    std::size_t open = 0;
    std::size_t closing = 0;  // shut down to make room, not yet ended
    Seat* first = nullptr;    // its seats, in no order
    std::atomic<std::size_t> bytes{0};
};

enum class Admission {
    kTaken,
    kAccountFull,  // the account holds its part of the connections
    kFull,         // every connection is taken, none idle, and no account that
                   // holds more than this one has a request under way
};

class AccountTable {
public:
    explicit AccountTable(const Limits& limits) noexcept : limits_(limits) {}
    AccountTable(const AccountTable&) = delete;
    AccountTable& operator=(const AccountTable&) = delete;

    // Reserves `bytes` of the memory bound for a request on the admitted
    // `seat`; false when they do not fit the bound or its account's part,
    // or, unless the request is `small`, the bound less the part kept for
    // small requests. Takes no lock.
    bool reserve(Seat& seat, std::size_t bytes, bool small) noexcept;
    void giveBack(Seat& seat, std::size_t bytes) noexcept;

    // Counts a new connection in the table, within the bounds of Limits;
    // may shut down another connection to make room (see Seat). kTaken, or
    // why not.
    Admission admit(Seat& seat) noexcept;
    // A request's first bytes came on `seat`. False when it was closed to
    // make room meanwhile.
    bool reading(Seat& seat) noexcept;
    // More of its bytes came.
    void progress(Seat& seat) noexcept;
    // The request is whole, and is served. False when it was closed to make
    // room meanwhile.
    bool busy(Seat& seat) noexcept;
    // `seat` waits for its next request.
    void idle(Seat& seat) noexcept;
    // `seat` is closed; its place is free.
    void leave(Seat& seat) noexcept;
    // Connections counted, and those of `uid`.
    std::size_t connectionCount() noexcept;
    std::size_t connectionCount(uid_t uid) noexcept;
    // Request memory held, in all.
    std::size_t bytesHeld() const noexcept { return inFlight_.load(std::memory_order_relaxed); }

private:
    // Shuts down a connection to make room for one of `asker` (see Seat);
    // false when none may go. Under mutex_.
    bool evictLocked(const Account& asker) noexcept;

    const Limits& limits_;
    std::mutex mutex_;
    std::size_t open_ = 0;
    std::size_t closing_ = 0;
    std::unordered_map<uid_t, Account> seats_;
    // Request memory held, in all.
    std::atomic<std::size_t> inFlight_{0};
};

}  // namespace broker
}  // namespace corvane

#endif  // CORVANE_BROKER_ADMISSION_H
