// SPDX-License-Identifier: Apache-2.0
// The route to the broker, for processes that cannot read the machine key:
// one request and its answer over the broker's Unix socket. Each thread
// keeps its connection for its next call, so that concurrent calls never
// queue behind each other.
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "base/posix_io.h"
#include "base/spin_budget.h"
#include "linux/dpapi/layer.h"
#include "linux/layout/layouts.h"
#include "linux/rpc/protocol.h"

namespace corvane {
namespace {

// How long the broker may take over one request before the call fails.
constexpr int kTimeoutSeconds = 60;
// Connections kept open for later calls, in all.
constexpr int kMaxKept = 64;
// How long a call looks for its answer before it sleeps until it comes.
constexpr auto kPollWindow = std::chrono::microseconds(30);

// Every connection that this process keeps to the broker, whether a call
// uses it now or not, so that a child after fork() closes its copies of all
// of them, its parent's other threads' too, and never talks over them.
class KeptConnections {
public:
    constexpr KeptConnections() = default;
    KeptConnections(const KeptConnections&) = delete;
    KeptConnections& operator=(const KeptConnections&) = delete;

    // Lists `fd`; false when as many are kept as may be.
    bool add(int fd) noexcept {
        for (auto& slot : slots_) {
            int free = 0;
            if (slot.compare_exchange_strong(free, fd + 1)) {
                return true;
            }
        }
        return false;
    }

    // Takes `fd` off the list and closes it.
    void close(int fd) noexcept {
        for (auto& slot : slots_) {
            int listed = fd + 1;
            if (slot.compare_exchange_strong(listed, 0)) {
                break;
            }
        }
        ::close(fd);
    }

    void closeAll() noexcept {
        for (auto& slot : slots_) {
            const int listed = slot.exchange(0);
            if (listed > 0) {
                ::close(listed - 1);
            }
        }
    }

private:
    // A descriptor plus one; 0 for a free slot.
    std::atomic<int> slots_[kMaxKept] = {};
};

KeptConnections kept;

// The threads of this process that wait for the broker's answer.
SpinBudget waiting;

// The connection that this thread used last and kept for its next call:
// a call takes no lock and waits for no other thread.
struct ThreadConnection {
    ~ThreadConnection() {
        if (fd >= 0) {
            kept.close(fd);
        }
    }
    int fd = -1;
};

thread_local ThreadConnection threadConnection;

// In a child after fork() the only thread is the one that called fork():
// its own connection and every other one kept are its parent's.
void watchForks() noexcept {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        pthread_atfork(nullptr, nullptr, [] {
            threadConnection.fd = -1;
            kept.closeAll();
        });
    });
}

// This thread's kept connection, or -1.
int takeConnection() noexcept {
    watchForks();
    const int fd = threadConnection.fd;
    threadConnection.fd = -1;
    return fd;
}

// Closes a connection, taking it off the list when it is `listed` there.
void closeConnection(int fd, bool listed) noexcept {
    if (listed) {
        kept.close(fd);
    } else {
        ::close(fd);
    }
}

// Keeps a connection that is ready for its next request, when this thread
// keeps none yet and it is `listed`; closes it otherwise.
void keepConnection(int fd, bool listed) noexcept {
    if (listed && threadConnection.fd < 0) {
        threadConnection.fd = fd;
    } else {
        closeConnection(fd, listed);
    }
}

// Reads the decimal number at `at`, of 32 bits at most, and moves past it.
bool readDecimal(const char*& at, std::uint64_t& number) noexcept {
    number = 0;
    const char* start = at;
    while (*at >= '0' && *at <= '9') {
        number = number * 10 + static_cast<std::uint64_t>(*at - '0');
        if (number > 0xffffffffu) {
            return false;
        }
        ++at;
    }
    return at != start;
}

// A uid map is a line of three numbers for each range, at most 340 ranges.
constexpr std::size_t kUidMapBytes = 340 * 36 + 1;

// Connects to the broker, and checks that root is who answers before a
// byte is sent: a socket bound by another account (in a folder it could
// write) would otherwise be handed every caller's plaintext.
int connectToBroker(FileDescriptor& socket) noexcept {
    const char* path = brokerSocketPath();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        return ENAMETOOLONG;
    }
    std::strcpy(address.sun_path, path);
    socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) {
        return errno;
    }
    const timeval timeout{kTimeoutSeconds, 0};
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    while (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
           0) {
        if (errno == EINTR) {
            continue;
        }
        // No socket file, nobody listening on it, or no right to reach it:
        // in each case no broker serves this process.
        return errno == ENOMEM || errno == ENOBUFS ? ENOMEM : ECONNREFUSED;
    }
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return errno;
    }
    // Whether uid 0 here is the machine's root, and whether the machine's
    // root can read as the overflow uid, both follow from this process's
    // user namespace: its map and the overflow uid are read for every
    // connection (once a thread, which keeps its connection).
    char map[kUidMapBytes];
    std::size_t mapBytes = 0;
    char overflow[16];
    std::size_t overflowBytes = 0;
    if (readSmallFile("/proc/self/uid_map", map, sizeof map - 1, mapBytes) != 0 ||
        readSmallFile("/proc/sys/kernel/overflowuid", overflow, sizeof overflow - 1,
                      overflowBytes) != 0) {
        return kBrokerNotRoot;  // what the peer is cannot be told
    }
    map[mapBytes] = '\0';
    overflow[overflowBytes] = '\0';
    const char* at = overflow;
    std::uint64_t overflowUid = 0;
    if (!readDecimal(at, overflowUid) || (*at != '\n' && *at != '\0')) {
        return kBrokerNotRoot;
    }
    return acceptedBroker(peer.uid, peer.pid, static_cast<uid_t>(overflowUid), map)
               ? 0
               : kBrokerNotRoot;
}

// The socket's time limits (SO_SNDTIMEO, SO_RCVTIMEO) end a wait with
// EAGAIN: for a call, the broker did not answer in time.
int timedOut(int error) noexcept {
    return error == EAGAIN ? ETIMEDOUT : error;
}

// Waits until `fd` has bytes to read (or its peer closed). The wait is
// poll()'s, not a blocking recv()'s: the broker's reading of the request
// frees room on this side, and that wakes a thread asleep in recv() for
// nothing, while poll() sleeps through it, waiting for bytes only.
int awaitAnswer(int fd) noexcept {
    pollfd ready{fd, POLLIN, 0};
    for (;;) {
        const int got = ::poll(&ready, 1, kTimeoutSeconds * 1000);
        if (got > 0) {
            return 0;
        }
        if (got == 0) {
            return ETIMEDOUT;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

// Looks for bytes to read on `fd` without sleeping, for the poll window at
// most; true when they came within it.
bool awaitBriefly(int fd) noexcept {
    const auto until = std::chrono::steady_clock::now() + kPollWindow;
    unsigned char peek = 0;
    for (;;) {
        if (::recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) >= 0 || errno != EAGAIN) {
            return true;  // bytes, the end, or an error for the read to report
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
    }
}

}  // namespace

bool acceptedBroker(uid_t uid, pid_t pid, uid_t overflowUid, const char* uidMap) noexcept {
    // The map's ranges: INSIDE OUTSIDE COUNT, a line each. The root above
    // is mapped when a range starts at its uid 0 outside; it is this
    // namespace's uid 0 when that range also starts at 0 inside.
    std::size_t ranges = 0;
    bool rootAbove = false;
    bool rootHere = false;
    const char* at = uidMap;
    for (;;) {
        while (*at == ' ' || *at == '\t' || *at == '\n') {
            ++at;
        }
        if (*at == '\0') {
            break;
        }
        std::uint64_t numbers[3] = {};
        for (std::uint64_t& number : numbers) {
            while (*at == ' ' || *at == '\t') {
                ++at;
            }
            if (!readDecimal(at, number)) {
                return false;
            }
        }
        if (*at != '\n' && *at != '\0') {
            return false;
        }
        if (numbers[1] == 0 && numbers[2] != 0) {
            rootAbove = true;
            rootHere = rootHere || numbers[0] == 0;
        }
        ++ranges;
    }
    if (ranges == 0) {
        return false;  // a namespace that maps nothing
    }
    if (uid == 0) {
        // Root here is the root above only where the map says so; in a
        // namespace that maps its root onto an account (a container's root
        // is uid 200000 or the account that made it), uid 0 is that account.
        return rootHere;
    }
    // The overflow uid stands for the root above only where this namespace
    // leaves it unmapped, and only for a process outside this pid
    // namespace: everything started inside has a pid here.
    return uid == overflowUid && pid == 0 && !rootAbove;
}

int exchangeWithBroker(int fd, unsigned char operation, const unsigned char* bytes,
                       std::size_t size, int& status, bool& reusable, DATA_BLOB& out) noexcept {
    reusable = false;
    unsigned char request[broker::kRequestHeaderBytes];
    broker::encodeRequestHeader(operation, static_cast<std::uint32_t>(size), request);
    iovec parts[2] = {{request, sizeof request}, {const_cast<unsigned char*>(bytes), size}};
    const int sendError = timedOut(sendFully(fd, parts, 2));
    if (sendError != 0 && sendError != EPIPE && sendError != ECONNRESET) {
        return sendError;
    }
    // A small request's answer comes within microseconds: looking for it
    // without sleeping for that long spares the wake-up, which costs more,
    // while there are processors for it.
    const bool look = waiting.enter();
    const bool arrived = sendError == 0 && look && awaitBriefly(fd);
    // The buffer for the answer's bytes is taken before they come, as large
    // as they may be, so that the header and the bytes are read together.
    // A broker that refused the connection or the request answers before it
    // closes: that answer is read even when the sending broke off.
    const std::size_t limit = operation == broker::kProtect ? size + kMinFormBytes : size;
    const Wipe wipe = operation == broker::kUnprotect ? Wipe::kYes : Wipe::kNo;
    auto* result = sendError == 0 ? static_cast<BYTE*>(allocateLocal(limit, wipe))
                                  : static_cast<BYTE*>(nullptr);
    unsigned char response[broker::kResponseHeaderBytes];
    // The header, and with it whatever of the answer's bytes has come (the
    // `early` ones): a small answer takes one call.
    std::size_t got = 0;
    int headerError = arrived ? 0 : awaitAnswer(fd);
    if (headerError == 0) {
        headerError =
            timedOut(receiveAtLeast(fd, {response, sizeof response},
                                    {result, result != nullptr ? limit : 0}, sizeof response, got));
    }
    waiting.leave();
    const std::size_t early = headerError == 0 ? got - sizeof response : 0;
    std::uint32_t verdict = 0;
    std::uint32_t length = 0;
    if (headerError == 0) {
        headerError = broker::decodeResponseHeader(response, operation, limit, verdict, length);
    }
    if (headerError == 0 && early > (verdict == 0 ? length : 0)) {
        headerError = EPROTO;  // more than the answer said it carries
    }
    if (headerError != 0) {
        LocalFree(result);
        return sendError != 0 ? sendError : headerError;
    }
    if (verdict != 0) {
        LocalFree(result);
        status = static_cast<int>(verdict);
        // After a refusal the broker closes the connection.
        reusable = sendError == 0 && response[5] == operation;
        return 0;
    }
    if (sendError != 0) {
        return EPROTO;  // a success to a request that never arrived whole
    }
    if (result == nullptr) {
        // The answer is still on its way: this connection cannot be reused.
        return ENOMEM;
    }
    std::size_t rest = 0;
    if (const int error = timedOut(
            receiveAtLeast(fd, {result + early, length - early}, {}, length - early, rest))) {
        LocalFree(result);
        return error;
    }
    status = 0;
    reusable = true;
    out.cbData = length;
    out.pbData = result;
    return 0;
}

int reachBroker() noexcept {
    int fd = takeConnection();
    if (fd < 0) {
        FileDescriptor socket;
        if (const int error = connectToBroker(socket)) {
            return error;
        }
        fd = socket.release();
        keepConnection(fd, kept.add(fd));
    } else {
        threadConnection.fd = fd;
    }
    return 0;
}

int askBroker(unsigned char operation, const unsigned char* bytes, std::size_t size, int,
              DATA_BLOB& out) noexcept {
    if (size > broker::maxPayload(operation)) {
        return E2BIG;
    }
    // A kept connection may have been closed by the broker meanwhile (idle,
    // or a restarted broker): such a call is tried once more on a new one.
    for (int attempt = 0;; ++attempt) {
        int fd = attempt == 0 ? takeConnection() : -1;
        const bool reused = fd >= 0;
        bool listed = reused;
        if (!reused) {
            FileDescriptor socket;
            if (const int error = connectToBroker(socket)) {
                return error;
            }
            fd = socket.release();
            listed = kept.add(fd);
        }
        int status = 0;
        bool reusable = false;
        const int error = exchangeWithBroker(fd, operation, bytes, size, status, reusable, out);
        if (error == 0 && reusable) {
            keepConnection(fd, listed);
        } else {
            closeConnection(fd, listed);
        }
        if (error == 0) {
            return status;
        }
        const bool closedByBroker = error == ECONNRESET || error == EPIPE;
        if (!(reused && closedByBroker && attempt == 0)) {
            return closedByBroker ? ECONNREFUSED : error;
        }
    }
}

}  // namespace corvane
