// The broker's service: protect and unprotect for every account that asks
// over the listening Unix socket, with the key that only this process
// reads. Every client is taken to be hostile: each connection is bounded in
// size, memory and time, and one that breaks the rules ends alone.
#ifndef CORVANE_BROKER_SERVER_H
#define CORVANE_BROKER_SERVER_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "broker/protocol.h"
#include "broker/request_reader.h"

namespace corvane {
namespace broker {

struct Limits {
    // Connections open at once; more are closed as soon as they are taken.
    std::size_t maxConnections = 4096;
    // Memory that the requests being served and their answers may hold at
    // once, across all connections; a request beyond it is refused (EBUSY).
    std::size_t maxBytesInFlight = std::size_t{512} << 20;
    // The part of it that the connections of one account may hold: two of
    // the largest requests, so that no account alone can keep another's
    // largest request out.
    std::size_t maxBytesPerAccount = 2 * requestFootprint(kProtect, kMaxRequestBytes);
    // From a request's first byte to its last, and for sending an answer.
    int requestTimeoutMs = 10000;
    // A connection with no request under way is closed after this.
    int idleTimeoutMs = 60000;
    // Threads that serve connections; 0: one per processor, at most 16.
    unsigned workers = 0;
};

class Server {
public:
    Server(int listening, const Limits& limits) noexcept;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Serves until stop(); returns 0, or an errno value when the service
    // could not start.
    int run() noexcept;

    // Makes run() return once the connections are closed, also when called
    // before run(). Safe to call from a signal handler.
    void stop() noexcept;

    // Reserves `bytes` of the memory bound for a request of the account
    // `uid`; false when they do not fit the bound or the account's part.
    bool reserve(uid_t uid, std::size_t bytes) noexcept;
    void giveBack(uid_t uid, std::size_t bytes) noexcept;

    const Limits& limits() const noexcept { return limits_; }
    int listening() const noexcept { return listening_; }
    int stopEvent() const noexcept { return stopEvent_; }
    std::atomic<std::size_t>& connections() noexcept { return connections_; }

private:
    int listening_;
    Limits limits_;
    int stopEvent_ = -1;
    std::atomic<std::size_t> connections_{0};
    // Memory held, in all and by each account that holds any.
    std::mutex memoryMutex_;
    std::size_t inFlight_ = 0;
    std::unordered_map<uid_t, std::size_t> byAccount_;
};

}  // namespace broker
}  // namespace corvane

#endif  // CORVANE_BROKER_SERVER_H
