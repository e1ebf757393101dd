// SPDX-License-Identifier: Apache-2.0
#include "corvaned/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/spin_budget.h"
#include "corvaned/peer.h"
#include "linux/rpc/protocol.h"
#include "linux/rpc/request_reader.h"
#include "platform_dpapi.h"

namespace corvane {
namespace broker {
namespace {

using Clock = std::chrono::steady_clock;

// How long a worker keeps looking for events without sleeping after one.
constexpr auto kPollWindow = std::chrono::microseconds(30);

// The workers that look for events without sleeping.
SpinBudget polling;

struct Connection;
bool reserveFor(void* connection, std::size_t bytes, bool small);

constexpr const char* kEvictedReason = "closed to make room for another connection";

// Memory freed by a worker after which the heaps are trimmed.
constexpr std::size_t kTrimAfterBytes = std::size_t{1} << 20;

// The most that is read and dropped after a refused request: one whole
// request of the largest kind.
constexpr std::size_t kMaxDrainBytes = kRequestHeaderBytes + kMaxUnprotectBytes;

// One client's connection: reading a request, sending its answer, or
// sending a refusal and dropping the rest of the refused request.
struct Connection {
    enum class State { kReading, kAnswering, kDraining };

    Connection(int socket, Server& owner) noexcept : server(owner), reader(&reserveFor, this) {
        seat.fd = socket;
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Seat seat;
    Server& server;
    // Who connected: its account, process, command name and cgroup.
    PeerIdentity peer;
    RequestReader reader;
    State state = State::kReading;
    // The answer: its header, then its bytes from the platform layer.
    unsigned char header[kResponseHeaderBytes] = {};
    DATA_BLOB answer{};
    std::size_t sent = 0;
    // Bytes dropped after a refusal.
    std::size_t drained = 0;
    // Memory held for the request under way until its answer is sent.
    std::size_t reserved = 0;
    Clock::time_point deadline;
    unsigned calls = 0;
    unsigned failed = 0;
    // The worker's turn in which it last served a request here, and how
    // many it served in that turn.
    std::uint64_t turn = 0;
    unsigned servedInTurn = 0;
    // In the worker's list of connections to go on with next turn.
    bool waitingTurn = false;
    // The events the worker's epoll set watches for on this connection.
    std::uint32_t watching = EPOLLIN | EPOLLRDHUP;
};

bool reserveFor(void* connection, std::size_t bytes, bool small) {
    Connection& c = *static_cast<Connection*>(connection);
    return c.server.table().reserve(c.seat, bytes, small);
}

// Answers a connection that is not taken, and closes it.
void refuseConnection(int fd) noexcept {
    unsigned char header[kResponseHeaderBytes];
    encodeResponseHeader(0, EBUSY, 0, header);
    const ssize_t ignored = ::send(fd, header, sizeof header, MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)ignored;
    ::close(fd);
}

class Worker;
using Workers = std::vector<std::unique_ptr<Worker>>;

class Worker {
public:
    Worker(Server& server, const Workers& all) noexcept : server_(server), all_(all) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() {
        for (auto& entry : connections_) {
            finish(*entry.second, "broker stopping");
        }
        for (auto& arrival : arrivals_) {
            finish(*arrival, "broker stopping");
        }
        if (epoll_ >= 0) {
            ::close(epoll_);
        }
    }

    // Connections this worker serves, or has been handed and not yet taken.
    std::size_t load() const noexcept { return load_.load(std::memory_order_relaxed); }

    // Hands this worker a connection that another one accepted and
    // admitted.
    void hand(std::unique_ptr<Connection> connection) noexcept {
        load_.fetch_add(1, std::memory_order_relaxed);
        try {
            std::lock_guard<std::mutex> lock(arrivalsMutex_);
            arrivals_.push_back(std::move(connection));
        } catch (const std::bad_alloc&) {
            load_.fetch_sub(1, std::memory_order_relaxed);
            server_.table().leave(connection->seat);
            refuseConnection(connection->seat.fd);
            return;
        }
        inbox_.send();
    }

    int start() noexcept {
        if (inbox_.fd() < 0) {
            return inbox_.error();
        }
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) {
            return errno;
        }
        epoll_event arrivals{};
        arrivals.events = EPOLLIN;
        arrivals.data.fd = inbox_.fd();
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, inbox_.fd(), &arrivals) != 0) {
            return errno;
        }
        // Each new connection wakes one worker only.
        epoll_event listening{};
        listening.events = EPOLLIN | EPOLLEXCLUSIVE;
        listening.data.fd = server_.listening();
        epoll_event stop{};
        stop.events = EPOLLIN;
        stop.data.fd = server_.stopEvent();
        if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, server_.listening(), &listening) != 0 ||
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, server_.stopEvent(), &stop) != 0) {
            return errno;
        }
        return 0;
    }

    void run() noexcept {
        epoll_event events[64];
        Clock::time_point nextSweep = Clock::now();
        Clock::time_point lastEvent = Clock::now() - kPollWindow;
        // Right after an event a client's next request usually follows
        // within microseconds: looking again without sleeping spares the
        // wake-up, which costs more than the request itself, while there are
        // processors for it. Past the window the worker sleeps. It counts in
        // the polling budget from an event until a window passes without
        // one, serving, looking or asleep meanwhile: each such worker has a
        // caller on the other side that needs a processor too. At every
        // event it asks again whether it may look.
        struct Place {
            bool counted = false;
            bool mayLook = false;
            ~Place() {
                if (counted) {
                    polling.leave();
                }
            }
        } place;
        for (;;) {
            ++turn_;
            goOnWithHeld();
            if (place.counted && Clock::now() - lastEvent >= kPollWindow) {
                polling.leave();
                place.counted = false;
            }
            const bool look = (place.counted && place.mayLook) || !nextTurn_.empty();
            const int ready = ::epoll_wait(epoll_, events, 64, look ? 0 : sweepMs());
            if (ready > 0) {
                lastEvent = Clock::now();
                if (place.counted) {
                    polling.leave();
                }
                place.mayLook = polling.enter();
                place.counted = true;
            }
            if (ready < 0 && errno != EINTR) {
                syslog(LOG_ERR, "waiting for connections failed: %s", std::strerror(errno));
                return;
            }
            for (int i = 0; i < ready; ++i) {
                const int fd = events[i].data.fd;
                if (fd == server_.stopEvent()) {
                    return;
                }
                if (fd == server_.listening()) {
                    acceptAll();
                    continue;
                }
                if (fd == inbox_.fd()) {
                    takeArrivals();
                    continue;
                }
                const auto found = connections_.find(fd);
                if (found != connections_.end()) {
                    serve(*found->second, events[i].events);
                }
            }
            const Clock::time_point now = Clock::now();
            if (now >= nextSweep) {
                sweep(now);
                trim(now);
                nextSweep = now + std::chrono::milliseconds(sweepMs());
            }
        }
    }

private:
    // How often deadlines are looked at: a quarter of a second, or a
    // quarter of the request timeout when that is shorter.
    int sweepMs() const noexcept {
        const int quarter = server_.limits().requestTimeoutMs / 4;
        return quarter < 1 ? 1 : quarter < 250 ? quarter : 250;
    }

    void acceptAll() noexcept {
        for (;;) {
            const int fd =
                ::accept4(server_.listening(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // Out of descriptors or memory: leave the rest waiting
                    // for a moment instead of spinning on them.
                    const timespec pause{0, 10 * 1000 * 1000};
                    ::nanosleep(&pause, nullptr);
                }
                return;  // EAGAIN, or another worker took it
            }
            add(fd);
        }
    }

    // Admits a new connection and gives it to the worker that serves the
    // fewest, so that every worker takes its share of the callers whatever
    // worker the listening socket woke.
    void add(int fd) noexcept {
        std::unique_ptr<Connection> connection;
        try {
            connection = std::make_unique<Connection>(fd, server_);
        } catch (const std::bad_alloc&) {
            refuseConnection(fd);
            return;
        }
        Connection& c = *connection;
        if (const int unknown = identifyPeer(fd, c.peer)) {
            // Counted against nobody, so served to nobody; nothing is sent.
            logUnidentified(c, unknown);
            ::close(fd);
            return;
        }
        c.seat.uid = c.peer.account;
        const Admission admission = server_.table().admit(c.seat);
        if (admission != Admission::kTaken) {
            logRefusal(c, admission);
            refuseConnection(fd);
            return;
        }
        c.deadline = Clock::now() + std::chrono::milliseconds(server_.limits().idleTimeoutMs);
        Worker* least = this;
        for (const auto& worker : all_) {
            if (worker->load() < least->load()) {
                least = worker.get();
            }
        }
        if (least == this) {
            load_.fetch_add(1, std::memory_order_relaxed);
            attach(std::move(connection));
        } else {
            least->hand(std::move(connection));
        }
    }

    void takeArrivals() noexcept {
        inbox_.drain();
        std::vector<std::unique_ptr<Connection>> arrived;
        {
            std::lock_guard<std::mutex> lock(arrivalsMutex_);
            arrived.swap(arrivals_);
        }
        for (auto& connection : arrived) {
            attach(std::move(connection));
        }
    }

    // Starts serving an admitted connection, counted in load_.
    void attach(std::unique_ptr<Connection> connection) noexcept {
        Connection& c = *connection;
        const int fd = c.seat.fd;
        epoll_event event{};
        event.events = c.watching;
        event.data.fd = fd;
        bool added = false;
        try {
            added = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0 &&
                    connections_.emplace(fd, std::move(connection)).second;
        } catch (const std::bad_alloc&) {
        }
        if (!added) {
            ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
            load_.fetch_sub(1, std::memory_order_relaxed);
            server_.table().leave(c.seat);
            refuseConnection(fd);
            return;
        }
        server_.table().idle(c.seat);
    }

    // Logs a refused connection, at most one line a second for the whole
    // broker (a client may be refused thousands of times a second), with
    // how many went unlogged before it.
    void logRefusal(const Connection& c, Admission why) noexcept {
        unsigned long unlogged = 0;
        if (!refusalLineDue(unlogged)) {
            return;
        }
        syslog(LOG_WARNING,
               "connection refused: account=%d uid=%d pid=%d command=%s cgroup=%s userns=%s "
               "pidns=%s reason=\"%s\" unlogged_before=%lu",
               static_cast<int>(c.peer.account), static_cast<int>(c.peer.uid),
               static_cast<int>(c.peer.pid), c.peer.command, c.peer.cgroup,
               c.peer.otherUserNamespace ? "other" : "same",
               c.peer.otherPidNamespace ? "other" : "same",
               why == Admission::kAccountFull ? "the account holds its part of the connections"
                                              : "every connection is taken, none may make room",
               unlogged);
    }

    // Logs a connection whose peer could not be identified, within the same
    // budget of lines as the refusals.
    void logUnidentified(const Connection& c, int cause) noexcept {
        unsigned long unlogged = 0;
        if (!refusalLineDue(unlogged)) {
            return;
        }
        syslog(LOG_WARNING,
               "connection refused: uid=%d pid=%d reason=\"the peer could not be identified: "
               "%s\" unlogged_before=%lu",
               static_cast<int>(c.peer.uid), static_cast<int>(c.peer.pid), std::strerror(cause),
               unlogged);
    }

    // Whether a refusal's line may be written now: one a second for the
    // whole broker, with how many went unlogged before it.
    static bool refusalLineDue(unsigned long& unlogged) noexcept {
        static std::atomic<std::int64_t> nextLine{0};
        static std::atomic<unsigned long> skipped{0};
        const std::int64_t now =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
                .count();
        std::int64_t due = nextLine.load(std::memory_order_relaxed);
        if (now < due || !nextLine.compare_exchange_strong(due, now + 1000)) {
            skipped.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        unlogged = skipped.exchange(0, std::memory_order_relaxed);
        return true;
    }

    void serve(Connection& c, std::uint32_t events) noexcept {
        if (c.seat.state.load(std::memory_order_acquire) == Seat::kEvicted) {
            close(c, kEvictedReason);
            return;
        }
        switch (c.state) {
            case Connection::State::kAnswering:
                // A request that came with the last one is served next.
                if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0 && send(c) == Sent::kAll &&
                    c.reader.held() > 0) {
                    read(c);
                }
                return;
            case Connection::State::kDraining:
                drain(c);
                return;
            case Connection::State::kReading:
                read(c);
                return;
        }
    }

    // Goes on with the connections whose requests held from their last
    // read waited for this turn.
    void goOnWithHeld() noexcept {
        if (nextTurn_.empty()) {
            return;
        }
        std::vector<int> due;
        due.swap(nextTurn_);
        for (int fd : due) {
            const auto found = connections_.find(fd);
            if (found == connections_.end()) {
                continue;
            }
            Connection& c = *found->second;
            c.waitingTurn = false;
            if (c.state == Connection::State::kReading && c.reader.held() > 0) {
                read(c);
            }
        }
        // The vector's storage comes back for the next turn.
        due.clear();
        if (nextTurn_.empty()) {
            nextTurn_.swap(due);
        }
    }

    // Whether `c` has had its part of this turn: then its requests wait
    // for the next, bytes held or not (the socket's are seen again by the
    // next wait for events, as they are not read).
    bool turnTaken(Connection& c) noexcept {
        if (c.turn != turn_) {
            c.turn = turn_;
            c.servedInTurn = 0;
        }
        if (c.servedInTurn < server_.limits().requestsPerTurn) {
            return false;
        }
        if (c.reader.held() > 0 && !c.waitingTurn) {
            try {
                nextTurn_.push_back(c.seat.fd);
                c.waitingTurn = true;
            } catch (const std::bad_alloc&) {
                return false;  // served on in this turn instead
            }
        }
        return true;
    }

    void read(Connection& c) noexcept {
        for (;;) {
            if (!c.reader.started() && turnTaken(c)) {
                return;
            }
            // Bytes held from the last read come first: the start of a
            // request that the client sent before its last answer.
            std::size_t count = 0;
            if (c.reader.held() == 0) {
                const ssize_t got =
                    ::recv(c.seat.fd, c.reader.space(), c.reader.room(), MSG_DONTWAIT);
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    return;
                }
                if (got <= 0) {
                    close(c, c.reader.started() ? "closed in the middle of a request" : nullptr);
                    return;
                }
                count = static_cast<std::size_t>(got);
            }
            const bool first = !c.reader.started();
            if (first && !server_.table().reading(c.seat)) {
                close(c, kEvictedReason);
                return;
            }
            if (!first) {
                server_.table().progress(c.seat);
            }
            const RequestReader::Step step = c.reader.received(count);
            if (first) {
                // A request must arrive whole within its time from here.
                c.deadline =
                    Clock::now() + std::chrono::milliseconds(server_.limits().requestTimeoutMs);
            }
            if (step == RequestReader::Step::kMore) {
                continue;
            }
            if (step == RequestReader::Step::kRefused) {
                // A refusal holds no memory: what was reserved for the
                // request goes back now.
                server_.table().giveBack(c.seat, c.reader.takeReserved());
                const int refused = c.reader.error();
                c.reader.clear();
                ++c.failed;
                refuse(c, refused);
                return;
            }
            if (!server_.table().busy(c.seat)) {
                close(c, kEvictedReason);
                return;
            }
            c.reserved = c.reader.takeReserved();  // until the answer is sent
            ++c.servedInTurn;
            if (call(c) != Sent::kAll || c.reader.held() == 0) {
                return;
            }
        }
    }

    enum class Sent { kAll, kWaiting, kClosed };

    // Runs the request through the platform layer, with the key that this
    // process reads, and starts sending the answer.
    Sent call(Connection& c) noexcept {
        const unsigned char operation = c.reader.operation();
        DATA_BLOB in{static_cast<DWORD>(c.reader.size()), const_cast<BYTE*>(c.reader.payload())};
        DATA_BLOB out{};
        BOOL done = FALSE;
        if (operation == kProtect) {
            done = CryptProtectData(&in, /*szDataDescr=*/L"", /*pOptionalEntropy=*/nullptr,
                                    /*pvReserved=*/nullptr, /*pPromptStruct=*/nullptr,
                                    CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out);
        } else {
            done = CryptUnprotectData(&in, /*ppszDataDescr=*/nullptr, /*pOptionalEntropy=*/nullptr,
                                      /*pvReserved=*/nullptr, /*pPromptStruct=*/nullptr,
                                      CRYPTPROTECT_UI_FORBIDDEN, &out);
        }
        const int cause = done ? 0 : errno;
        c.reader.clear();  // wipes a protect request's bytes
        ++c.calls;
        if (!done) {
            ++c.failed;
            encodeResponseHeader(operation, static_cast<std::uint32_t>(cause != 0 ? cause : EIO), 0,
                                 c.header);
        } else {
            c.answer = out;
            encodeResponseHeader(operation, 0, out.cbData, c.header);
        }
        c.state = Connection::State::kAnswering;
        c.sent = 0;
        c.deadline = Clock::now() + std::chrono::milliseconds(server_.limits().requestTimeoutMs);
        return send(c);
    }

    // Answers a request that broke the rules or its bounds, then reads and
    // drops what the client still sends of it: closing with its bytes
    // unread would cut the client off before it reads the answer.
    void refuse(Connection& c, int cause) noexcept {
        encodeResponseHeader(0, static_cast<std::uint32_t>(cause), 0, c.header);
        c.state = Connection::State::kDraining;
        c.sent = 0;
        // What was read ahead of the refused request goes with it.
        c.drained = c.reader.dropHeld();
        c.deadline = Clock::now() + std::chrono::milliseconds(server_.limits().requestTimeoutMs);
        drain(c);
    }

    // Sends what is left of the answer. kWaiting: it waits for room, and
    // EPOLLOUT is watched; kClosed: the connection is gone.
    Sent sendSome(Connection& c) noexcept {
        const std::size_t total = kResponseHeaderBytes + c.answer.cbData;
        while (c.sent < total) {
            iovec parts[2];
            int count = 0;
            if (c.sent < kResponseHeaderBytes) {
                parts[count++] = {c.header + c.sent, kResponseHeaderBytes - c.sent};
                if (c.answer.cbData != 0) {
                    parts[count++] = {c.answer.pbData, c.answer.cbData};
                }
            } else {
                const std::size_t at = c.sent - kResponseHeaderBytes;
                parts[count++] = {c.answer.pbData + at, c.answer.cbData - at};
            }
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = static_cast<std::size_t>(count);
            const ssize_t put = ::sendmsg(c.seat.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // An answer waits for room alone: a client that shut its
                // writing side is readable for good, and watching that
                // would spin. A refusal still drops what comes meanwhile.
                watch(c, c.state == Connection::State::kDraining ? EPOLLIN | EPOLLOUT : EPOLLOUT);
                return Sent::kWaiting;
            }
            if (put < 0) {
                close(c, "the answer could not be sent");
                return Sent::kClosed;
            }
            c.sent += static_cast<std::size_t>(put);
        }
        return Sent::kAll;
    }

    // Sends the answer, and when it is all sent waits for the next request.
    Sent send(Connection& c) noexcept {
        const Sent sent = sendSome(c);
        if (sent != Sent::kAll) {
            return sent;
        }
        endAnswer(c);
        c.state = Connection::State::kReading;
        watch(c, EPOLLIN | EPOLLRDHUP);
        c.deadline = Clock::now() + std::chrono::milliseconds(server_.limits().idleTimeoutMs);
        server_.table().idle(c.seat);
        return Sent::kAll;
    }

    void drain(Connection& c) noexcept {
        if (c.sent < kResponseHeaderBytes) {
            const Sent sent = sendSome(c);
            if (sent == Sent::kClosed) {
                return;
            }
            if (sent == Sent::kAll) {
                // Nothing more comes from this side.
                ::shutdown(c.seat.fd, SHUT_WR);
                watch(c, EPOLLIN | EPOLLRDHUP);
            }
        }
        for (;;) {
            const ssize_t got = ::recv(c.seat.fd, drop_, sizeof drop_, MSG_DONTWAIT);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                return;
            }
            if (got <= 0 || (c.drained += static_cast<std::size_t>(got)) > kMaxDrainBytes) {
                close(c, "the request broke the protocol or its limits");
                return;
            }
        }
    }

    // Releases the answer (LocalFree wipes unprotected bytes) and the memory
    // held for the request.
    void endAnswer(Connection& c) noexcept {
        LocalFree(c.answer.pbData);
        c.answer = DATA_BLOB{};
        server_.table().giveBack(c.seat, c.reserved);
        freedSinceTrim_ += c.reserved;
        c.reserved = 0;
    }

    void watch(Connection& c, std::uint32_t what) noexcept {
        if (c.watching == what) {
            return;
        }
        c.watching = what;
        epoll_event event{};
        event.events = what;
        event.data.fd = c.seat.fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.seat.fd, &event);
    }

    void sweep(Clock::time_point now) noexcept {
        std::vector<int> late;
        try {
            for (const auto& entry : connections_) {
                if (now >= entry.second->deadline) {
                    late.push_back(entry.first);
                }
            }
        } catch (const std::bad_alloc&) {
            // The next sweep tries again.
        }
        for (int fd : late) {
            Connection& c = *connections_.at(fd);
            close(c, c.state == Connection::State::kAnswering ? "the answer was not taken in time"
                     : c.state == Connection::State::kDraining
                         ? "the refused request did not end in time"
                     : c.reader.started() ? "the request did not arrive in time"
                                          : "idle");
        }
    }

    // Logs the connection's summary and ends it. `why` says why the broker
    // ended it; null when the client did.
    void finish(Connection& c, const char* why) noexcept {
        if (c.seat.state.load(std::memory_order_acquire) == Seat::kEvicted) {
            why = kEvictedReason;  // whatever the worker saw of it first
        }
        if (c.state == Connection::State::kAnswering) {
            endAnswer(c);
        }
        server_.table().giveBack(c.seat, c.reader.takeReserved());
        c.reader.clear();
        // Every value is a number or quoted: no client can add a field.
        syslog(LOG_INFO,
               "connection closed: account=%d uid=%d pid=%d command=%s cgroup=%s userns=%s "
               "pidns=%s calls=%u failed=%u%s%s%s",
               static_cast<int>(c.peer.account), static_cast<int>(c.peer.uid),
               static_cast<int>(c.peer.pid), c.peer.command, c.peer.cgroup,
               c.peer.otherUserNamespace ? "other" : "same",
               c.peer.otherPidNamespace ? "other" : "same", c.calls, c.failed,
               why != nullptr ? " reason=\"" : "", why != nullptr ? why : "",
               why != nullptr ? "\"" : "");
        server_.table().leave(c.seat);
        ::close(c.seat.fd);
    }

    void close(Connection& c, const char* why) noexcept {
        const int fd = c.seat.fd;
        finish(c, why);
        connections_.erase(fd);
        load_.fetch_sub(1, std::memory_order_relaxed);
        freedSinceTrim_ += sizeof(Connection);
    }

    // Gives the system back the free memory within the allocator's heaps,
    // at most once a second for the whole broker, after requests or
    // connections of a MiB or more ended: the broker's resident size
    // returns to its idle size after a burst, and under load keeps near
    // what it holds. Less is not worth the pages faulted in again by the
    // next calls.
    void trim(Clock::time_point now) noexcept {
        static std::atomic<std::int64_t> nextTrim{0};
        if (freedSinceTrim_ < kTrimAfterBytes) {
            return;
        }
        const std::int64_t at = now.time_since_epoch().count();
        std::int64_t due = nextTrim.load(std::memory_order_relaxed);
        if (at < due ||
            !nextTrim.compare_exchange_strong(
                due,
                at +
                    std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)).count())) {
            return;  // another worker's trim covers this one's memory
        }
        ::malloc_trim(0);
        freedSinceTrim_ = 0;
    }

    Server& server_;
    const Workers& all_;
    int epoll_ = -1;
    std::unordered_map<int, std::unique_ptr<Connection>> connections_;
    std::atomic<std::size_t> load_{0};
    // Connections handed over by other workers, announced on inbox_.
    Wakeup inbox_;
    std::mutex arrivalsMutex_;
    std::vector<std::unique_ptr<Connection>> arrivals_;
    // The turns of the loop, and the connections with requests held from
    // their last read that wait for the next turn.
    std::uint64_t turn_ = 0;
    std::vector<int> nextTurn_;
    // About how much memory this worker freed since its last trim.
    std::size_t freedSinceTrim_ = 0;
    // Where the bytes of refused requests go.
    unsigned char drop_[65536];
};

}  // namespace

void holdAllocatorNearUse() noexcept {
    // Fixed thresholds (the allocator's own move after a large block is
    // freed): blocks below the largest requests' come from the heaps, where
    // the next request reuses their pages instead of faulting fresh ones
    // in; the heaps are not shrunk at each free, but by trim() once a
    // second while requests end; the largest blocks are mappings of their
    // own, as the request reader's are.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(RequestReader::kMappedPayload));
    ::mallopt(M_TRIM_THRESHOLD, 1 << 30);
    ::mallopt(M_ARENA_MAX, 1);
}

Server::Server(int listening, const Limits& limits) noexcept
    : listening_(listening), limits_(limits), table_(limits_) {}

void Server::stop() noexcept {
    stopEvent_.send();
}

int Server::run() noexcept {
    if (stopEvent_.fd() < 0) {
        return stopEvent_.error();
    }
    unsigned count = limits_.workers;
    if (count == 0) {
        count = std::thread::hardware_concurrency();
        count = count == 0 ? 1 : count > 16 ? 16 : count;
    }
    Workers workers;
    std::vector<std::thread> threads;
    int error = 0;
    try {
        for (unsigned i = 0; i < count && error == 0; ++i) {
            workers.push_back(std::make_unique<Worker>(*this, workers));
            error = workers.back()->start();
        }
        for (std::size_t i = 0; i < workers.size() && error == 0; ++i) {
            Worker* worker = workers[i].get();
            threads.emplace_back([worker] { worker->run(); });
        }
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    } catch (const std::system_error& e) {
        error = e.code().value();
    }
    if (error != 0) {
        // The workers already running stop with the others.
        stop();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return error;
}

}  // namespace broker
}  // namespace corvane
