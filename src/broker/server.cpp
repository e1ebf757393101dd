/*
 * Serves protect and unprotect requests from many client sockets with a set of worker threads,
 * each running its own epoll loop over the connections it accepted. A request is read whole,
 * passed to the platform layer and answered before that connection is read again; when a socket
 * would block, the loop takes it up at its next event. The workers share the Server's connection
 * count, its memory accounts behind a mutex, and one event descriptor that ends them all. Once a
 * connection is in a worker's map it ends through finish, which returns the memory and the place
 * it held.
 */
#include "broker/server.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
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
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "broker/protocol.h"
#include "broker/request_reader.h"
#include "platform_dpapi.h"

namespace corvane {
namespace broker {
namespace {

using Clock = std::chrono::steady_clock;

// How long a worker keeps looking for events without sleeping after one.
constexpr auto kPollWindow = std::chrono::microseconds(30);

struct Connection;
bool reserveFor(void* connection, std::size_t bytes);

// One client's connection: the request being read, or the answer being
// sent, never both.
struct Connection {
    // The reader gets this object's own address for its calls to reserveFor, so a Connection must
    // stay where it was built: copying is deleted, and the worker holds it through a unique_ptr.
    Connection(int socket, Server& owner) noexcept
        : fd(socket), server(owner), reader(&reserveFor, this) {}
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Closed by finish, not by a destructor: when add fails, the descriptor is still acceptAll's
    // to close.
    int fd;
    Server& server;
    // identify sets this before the first read, because reserveFor charges the request's memory to
    // it.
    uid_t uid = static_cast<uid_t>(-1);
    pid_t pid = 0;
    // Room for 16 bytes of the name and a closing NUL; the "?" stays when the name cannot be read.
    char command[17] = "?";
    RequestReader reader;
    // The answer: its header, then its bytes from the platform layer.
    unsigned char header[kResponseHeaderBytes] = {};
    DATA_BLOB answer{};
    std::size_t sent = 0;
    bool answering = false;
    bool closeAfterAnswer = false;
    // Memory held for the request under way until its answer is sent.
    std::size_t reserved = 0;
    // One deadline with three uses: the idle limit, the arrival of a request and the taking of an
    // answer. sweep tells them apart by `answering` and reader.started().
    Clock::time_point deadline;
    unsigned calls = 0;
    // Counts refused requests as well, which `calls` does not, so it can be the larger of the two.
    unsigned failed = 0;
};

bool reserveFor(void* connection, std::size_t bytes) {
    Connection& c = *static_cast<Connection*>(connection);
    return c.server.reserve(c.uid, bytes);
}

// The peer's account and process, and the process's command name, which is
// the peer's to choose: only printable characters are kept.
void identify(Connection& c) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0) {
        c.uid = peer.uid;
        c.pid = peer.pid;
    }
    // Without a peer pid this names /proc/0/comm, which does not exist, so the command stays "?".
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(c.pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return;
    }
    const ssize_t got = ::read(fd, c.command, sizeof c.command - 1);
    ::close(fd);
    if (got <= 0) {
        return;
    }
    std::size_t length = static_cast<std::size_t>(got);
    c.command[length] = '\0';
    for (std::size_t i = 0; i < length; ++i) {
        const unsigned char ch = static_cast<unsigned char>(c.command[i]);
        // For the five bytes "bash\n" the newline at index 4 becomes the end of the string. A
        // newline anywhere earlier becomes '?', so that a name cannot break a log line in two.
        if (ch == '\n' && i + 1 == length) {
            c.command[i] = '\0';
        } else if (ch < 0x20 || ch > 0x7e) {
            c.command[i] = '?';
        }
    }
}

class Worker {
public:
    explicit Worker(Server& server) noexcept : server_(server) {}
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    ~Worker() {
        // This calls finish and not close, which would erase from the map under this loop.
        // Server::run joins the threads before it destroys the workers, so no thread uses the map
        // any more.
        for (auto& entry : connections_) {
            finish(*entry.second, "broker stopping");
        }
        if (epoll_ >= 0) {
            ::close(epoll_);
        }
    }

    int start() noexcept {
        epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
        if (epoll_ < 0) {
            return errno;
        }
        // Each new connection wakes one worker only.
        epoll_event listening{};
        listening.events = EPOLLIN | EPOLLEXCLUSIVE;
        listening.data.fd = server_.listening();
        // Nothing ever reads the stop descriptor, so once written it stays ready and wakes every
        // worker, not just the first to see it.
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
        // Starts outside the polling window, so that the first wait sleeps.
        Clock::time_point lastEvent = Clock::now() - kPollWindow;
        for (;;) {
            // Right after an event a client's next request usually follows
            // within microseconds: looking again without sleeping spares the
            // wake-up, which costs more than the request itself. Past the
            // window the worker sleeps.
            const bool polling = Clock::now() - lastEvent < kPollWindow;
            // The 250 ms limit wakes a worker without events for its sweep; a wait cut short by a
            // signal goes on to the sweep too.
            const int ready = ::epoll_wait(epoll_, events, 64, polling ? 0 : 250);
            if (ready > 0) {
                lastEvent = Clock::now();
            }
            if (ready < 0 && errno != EINTR) {
                syslog(LOG_ERR, "waiting for connections failed: %s", std::strerror(errno));
                return;
            }
            for (int i = 0; i < ready; ++i) {
                const int fd = events[i].data.fd;
                if (fd == server_.stopEvent()) {
                    // The rest of the batch is dropped; the destructor ends the connections that
                    // are still open.
                    return;
                }
                if (fd == server_.listening()) {
                    acceptAll();
                    continue;
                }
                const auto found = connections_.find(fd);
                if (found != connections_.end()) {
                    // serve may destroy the connection, so nothing here may use `found`
                    // afterwards.
                    serve(*found->second, events[i].events);
                }
            }
            const Clock::time_point now = Clock::now();
            if (now >= nextSweep) {
                sweep(now);
                nextSweep = now + std::chrono::milliseconds(250);
            }
        }
    }

private:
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
            // The place is taken first and checked after, so that two workers cannot both take the
            // last one. With a limit of 4096, the worker that gets 4095 back keeps its connection,
            // and one that gets 4096 returns the place.
            if (server_.connections().fetch_add(1) >= server_.limits().maxConnections) {
                server_.connections().fetch_sub(1);
                ::close(fd);
                continue;
            }
            if (!add(fd)) {
                server_.connections().fetch_sub(1);
                ::close(fd);
            }
        }
    }

    // Takes over `fd` only when it returns true; on false the caller closes it and gives back its
    // place in the count.
    bool add(int fd) noexcept {
        try {
            auto connection = std::make_unique<Connection>(fd, server_);
            identify(*connection);
            connection->deadline =
                Clock::now() + std::chrono::milliseconds(server_.limits().idleTimeoutMs);
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP;
            event.data.fd = fd;
            if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) {
                return false;
            }
            // If memory runs out here, the caller's close of the descriptor also takes it out of
            // the epoll set.
            connections_.emplace(fd, std::move(connection));
            return true;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    void serve(Connection& c, std::uint32_t events) noexcept {
        if (c.answering) {
            if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) != 0) {
                send(c);
            }
            return;
        }
        read(c);
    }

    void read(Connection& c) noexcept {
        for (;;) {
            // room() must not be 0 here: recv would then return 0, which is taken below for the
            // client's close.
            const ssize_t got = ::recv(c.fd, c.reader.space(), c.reader.room(), MSG_DONTWAIT);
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
            const bool first = !c.reader.started();
            const RequestReader::Step step = c.reader.received(static_cast<std::size_t>(got));
            // The limit is set once, at the first bytes, so a client that sends one byte at a time
            // cannot extend it. `first` is taken before received(), which changes what started()
            // says.
            if (first) {
                // A request must arrive whole within its time from here.
                c.deadline =
                    Clock::now() + std::chrono::milliseconds(server_.limits().requestTimeoutMs);
            }
            if (step == RequestReader::Step::kMore) {
                continue;
            }
            // From here the memory belongs to the answer and endAnswer returns it, so the amount
            // is noted before the reader is cleared.
            c.reserved = c.reader.reserved();
            if (step == RequestReader::Step::kRefused) {
                const int refused = c.reader.error();
                c.reader.clear();
                // The flag and the count are set before answering, because send may finish at once
                // and destroy the connection.
                c.closeAfterAnswer = true;
                ++c.failed;
                answerFailure(c, refused);
            } else {
                call(c);
            }
            return;
        }
    }

    // Runs the request through the platform layer, with the key that this
    // process reads, and starts sending the answer.
    void call(Connection& c) noexcept {
        const unsigned char operation = c.reader.operation();
        DATA_BLOB in{static_cast<DWORD>(c.reader.size()), const_cast<BYTE*>(c.reader.payload())};
        DATA_BLOB out{};
        BOOL done = FALSE;
        // Whatever is not kProtect is run as unprotect, so an unknown operation has to be refused
        // before this point.
        if (operation == kProtect) {
            done = CryptProtectData(&in, /*szDataDescr=*/L"", /*pOptionalEntropy=*/nullptr,
                                    /*pvReserved=*/nullptr, /*pPromptStruct=*/nullptr,
                                    CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out);
        } else {
            done = CryptUnprotectData(&in, /*ppszDataDescr=*/nullptr, /*pOptionalEntropy=*/nullptr,
                                      /*pvReserved=*/nullptr, /*pPromptStruct=*/nullptr,
                                      CRYPTPROTECT_UI_FORBIDDEN, &out);
        }
        // errno is kept before the calls below can change it.
        const int cause = done ? 0 : errno;
        c.reader.clear();  // wipes a protect request's bytes
        ++c.calls;
        if (!done) {
            ++c.failed;
            // A failure must not carry status 0, which marks success in the header, so a cause of
            // 0 becomes EIO.
            answerFailure(c, cause != 0 ? cause : EIO, operation);
            return;
        }
        c.answer = out;
        encodeResponseHeader(operation, 0, out.cbData, c.header);
        beginAnswer(c);
    }

    void answerFailure(Connection& c, int cause, unsigned char operation = 0) noexcept {
        encodeResponseHeader(operation, static_cast<std::uint32_t>(cause), 0, c.header);
        beginAnswer(c);
    }

    // Tries to send straight away; only an answer that the socket does not take whole waits for
    // EPOLLOUT. `c` may be gone when this returns.
    void beginAnswer(Connection& c) noexcept {
        c.answering = true;
        c.sent = 0;
        c.deadline = Clock::now() + std::chrono::milliseconds(server_.limits().requestTimeoutMs);
        send(c);
    }

    void send(Connection& c) noexcept {
        const std::size_t total = kResponseHeaderBytes + c.answer.cbData;
        while (c.sent < total) {
            iovec parts[2];
            int count = 0;
            // Resumes wherever the last sendmsg stopped. If the first call takes the header and 40
            // bytes of a 100-byte answer, `at` is 40 in the next round and 60 bytes are left to
            // send.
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
            // MSG_NOSIGNAL turns a client that has gone into an EPIPE error here; SIGPIPE would by
            // default end the whole process.
            const ssize_t put = ::sendmsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (put < 0 && errno == EINTR) {
                continue;
            }
            if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The deadline stays as beginAnswer set it, so the limit covers the whole answer
                // and not each part of it.
                watch(c, EPOLLOUT);
                return;
            }
            if (put < 0) {
                close(c, "the answer could not be sent");
                return;
            }
            c.sent += static_cast<std::size_t>(put);
        }
        // Done before a possible close: finish then finds `answering` false and does not release
        // the answer twice.
        endAnswer(c);
        if (c.closeAfterAnswer) {
            close(c, "the request broke the protocol or its limits");
            return;
        }
        watch(c, EPOLLIN);
        c.deadline = Clock::now() + std::chrono::milliseconds(server_.limits().idleTimeoutMs);
    }

    // Releases the answer (LocalFree wipes unprotected bytes) and the memory
    // held for the request.
    void endAnswer(Connection& c) noexcept {
        LocalFree(c.answer.pbData);
        c.answer = DATA_BLOB{};
        c.answering = false;
        server_.giveBack(c.uid, c.reserved);
        c.reserved = 0;
    }

    // Replaces the previous event mask, so a connection waits either for input or for room to
    // send.
    void watch(Connection& c, std::uint32_t what) noexcept {
        epoll_event event{};
        event.events = what | EPOLLRDHUP;
        event.data.fd = c.fd;
        ::epoll_ctl(epoll_, EPOLL_CTL_MOD, c.fd, &event);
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
        // Closed in a second pass, since close erases from the map that the loop above walks.
        for (int fd : late) {
            Connection& c = *connections_.at(fd);
            close(c, c.answering          ? "the answer was not taken in time"
                     : c.reader.started() ? "the request did not arrive in time"
                                          : "idle");
        }
    }

    // Logs the connection's summary and ends it. `why` says why the broker
    // ended it; null when the client did.
    void finish(Connection& c, const char* why) noexcept {
        if (c.answering) {
            endAnswer(c);
        }
        // Returns what a request still being read had reserved; for one already answered,
        // endAnswer has done so.
        server_.giveBack(c.uid, c.reader.reserved());
        c.reader.clear();
        syslog(LOG_INFO, "connection closed: uid=%d pid=%d command=%s calls=%u failed=%u%s%s",
               static_cast<int>(c.uid), static_cast<int>(c.pid), c.command, c.calls, c.failed,
               why != nullptr ? " reason=" : "", why != nullptr ? why : "");
        ::close(c.fd);
        server_.connections().fetch_sub(1);
    }

    void close(Connection& c, const char* why) noexcept {
        // Copied first, because erase destroys `c`. Callers must not touch the connection after
        // close.
        const int fd = c.fd;
        finish(c, why);
        connections_.erase(fd);
    }

    Server& server_;
    int epoll_ = -1;
    std::unordered_map<int, std::unique_ptr<Connection>> connections_;
};

}  // namespace

// A failed eventfd cannot be reported from here; run() finds the negative descriptor and returns
// EMFILE.
Server::Server(int listening, const Limits& limits) noexcept
    : listening_(listening),
      limits_(limits),
      stopEvent_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Server::~Server() {
    if (stopEvent_ >= 0) {
        ::close(stopEvent_);
    }
}

bool Server::reserve(uid_t uid, std::size_t bytes) noexcept {
    std::lock_guard<std::mutex> lock(memoryMutex_);
    // Subtracting avoids the overflow that adding `bytes` could cause, and cannot wrap as
    // inFlight_ never exceeds the bound. With 500 of 512 MiB held, 12 MiB still fit and 13 do not.
    if (bytes > limits_.maxBytesInFlight - inFlight_) {
        return false;
    }
    try {
        std::size_t& held = byAccount_[uid];
        if (bytes > limits_.maxBytesPerAccount - held) {
            // The lookup above may just have created this entry; it is removed so that refused
            // accounts do not fill the map.
            if (held == 0) {
                byAccount_.erase(uid);
            }
            return false;
        }
        held += bytes;
    } catch (const std::bad_alloc&) {
        return false;
    }
    inFlight_ += bytes;
    return true;
}

// Must get the same account and, in total, the same bytes as reserve granted, or the counters
// drift or wrap.
void Server::giveBack(uid_t uid, std::size_t bytes) noexcept {
    if (bytes == 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(memoryMutex_);
    inFlight_ -= bytes;
    const auto held = byAccount_.find(uid);
    if (held != byAccount_.end() && (held->second -= bytes) == 0) {
        byAccount_.erase(held);
    }
}

void Server::stop() noexcept {
    // Nothing resets the event, so a later run() of the same Server ends at once too.
    const std::uint64_t one = 1;
    const ssize_t ignored = ::write(stopEvent_, &one, sizeof one);
    (void)ignored;
}

int Server::run() noexcept {
    if (stopEvent_ < 0) {
        return EMFILE;
    }
    unsigned count = limits_.workers;
    if (count == 0) {
        count = std::thread::hardware_concurrency();
        // An unknown processor count (0) gives 1 worker, 8 gives 8 and 32 gives 16. The cap does
        // not apply to a number set in the limits.
        count = count == 0 ? 1 : count > 16 ? 16 : count;
    }
    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> threads;
    int error = 0;
    try {
        // Every worker's epoll set is ready before the first thread starts, so a failure here
        // leaves no thread to stop.
        for (unsigned i = 0; i < count && error == 0; ++i) {
            workers.push_back(std::make_unique<Worker>(*this));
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
    // The threads use the workers through plain pointers, so they must all end before `workers` is
    // destroyed on return.
    for (std::thread& thread : threads) {
        thread.join();
    }
    return error;
}

}  // namespace broker
}  // namespace corvane
