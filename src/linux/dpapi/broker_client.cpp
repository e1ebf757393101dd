// SPDX-License-Identifier: Apache-2.0
// The route to the broker, for processes that cannot read the machine key:
// one request and its answer over the broker's Unix socket. Idle
// connections are kept for reuse, one per thread that asked at once, so
// that concurrent calls never queue behind each other.
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/posix_io.h"
#include "linux/dpapi/layer.h"
#include "linux/layout/form_layout.h"
#include "linux/rpc/protocol.h"

namespace corvane {
namespace {

// How long the broker may take over one request before the call fails.
constexpr int kTimeoutSeconds = 60;
// Idle connections kept for later calls.
constexpr int kIdleConnections = 8;
// How long a call looks for its answer before it sleeps until it comes.
constexpr auto kPollWindow = std::chrono::microseconds(30);

// Idle connections, owned by the process that opened them: a child after
// fork() shares its parent's sockets and must never talk over them.
class Pool {
public:
    constexpr Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() {
        for (int i = 0; i < count_; ++i) {
            ::close(fds_[i]);
        }
    }

    // An idle connection of this process, or -1.
    int take() noexcept {
        watchForks();
        std::lock_guard<std::mutex> lock(mutex_);
        forgetInherited();
        return count_ > 0 ? fds_[--count_] : -1;
    }

    // Keeps a connection that is ready for its next request.
    void give(int fd) noexcept {
        watchForks();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            forgetInherited();
            if (count_ < kIdleConnections) {
                fds_[count_++] = fd;
                return;
            }
        }
        ::close(fd);
    }

    // Around fork(): the pool's lock is held across it, so that no other
    // thread holds it at that moment, and the child starts with it free and
    // the pool empty.
    void beforeFork() noexcept { mutex_.lock(); }
    void afterForkInParent() noexcept { mutex_.unlock(); }
    void afterForkInChild() noexcept {
        forgetInherited();
        mutex_.unlock();
    }

private:
    static void watchForks() noexcept;

    void forgetInherited() noexcept {
        const pid_t self = ::getpid();
        if (owner_ != self) {
            // Closing the child's copies leaves the parent's connections
            // open for the parent.
            for (int i = 0; i < count_; ++i) {
                ::close(fds_[i]);
            }
            count_ = 0;
            owner_ = self;
        }
    }

    std::mutex mutex_;
    int fds_[kIdleConnections] = {};
    int count_ = 0;
    pid_t owner_ = 0;
};

Pool pool;

void Pool::watchForks() noexcept {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, [] {
        pthread_atfork([] { pool.beforeFork(); }, [] { pool.afterForkInParent(); },
                       [] { pool.afterForkInChild(); });
    });
}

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
    return peer.uid == 0 ? 0 : kBrokerNotRoot;
}

int sendAll(int fd, iovec* parts, int count) noexcept {
    while (count > 0) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno == EAGAIN ? ETIMEDOUT : errno;
        }
        std::size_t done = static_cast<std::size_t>(sent);
        while (count > 0 && done >= parts->iov_len) {
            done -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + done;
            parts->iov_len -= done;
        }
    }
    return 0;
}

// Reads exactly `size` bytes. ECONNRESET when the broker closed first.
int receiveAll(int fd, void* buffer, std::size_t size) noexcept {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, static_cast<char*>(buffer) + got, size - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno == EAGAIN ? ETIMEDOUT : errno;
        }
        if (n == 0) {
            return ECONNRESET;
        }
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

// Returns once `fd` has bytes to read, or the poll window has passed.
void awaitBriefly(int fd) noexcept {
    const auto until = std::chrono::steady_clock::now() + kPollWindow;
    unsigned char peek = 0;
    while (::recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN &&
           std::chrono::steady_clock::now() < until) {
    }
}

}  // namespace

int exchangeWithBroker(int fd, unsigned char operation, const unsigned char* bytes,
                       std::size_t size, int& status, bool& reusable, DATA_BLOB& out) noexcept {
    reusable = false;
    unsigned char request[broker::kRequestHeaderBytes];
    broker::encodeRequestHeader(operation, static_cast<std::uint32_t>(size), request);
    iovec parts[2] = {{request, sizeof request}, {const_cast<unsigned char*>(bytes), size}};
    const int sendError = sendAll(fd, parts, 2);
    if (sendError != 0 && sendError != EPIPE && sendError != ECONNRESET) {
        return sendError;
    }
    // A small request's answer comes within microseconds: looking for it
    // without sleeping for that long spares the wake-up, which costs more.
    if (sendError == 0) {
        awaitBriefly(fd);
    }
    // A broker that refused the connection or the request answers before it
    // closes: that answer is read even when the sending broke off.
    unsigned char response[broker::kResponseHeaderBytes];
    if (const int error = receiveAll(fd, response, sizeof response)) {
        return sendError != 0 ? sendError : error;
    }
    const std::size_t limit = operation == broker::kProtect ? size + kMinFormBytes : size;
    std::uint32_t verdict = 0;
    std::uint32_t length = 0;
    if (const int error =
            broker::decodeResponseHeader(response, operation, limit, verdict, length)) {
        return error;
    }
    if (verdict != 0) {
        status = static_cast<int>(verdict);
        // After a refusal the broker closes the connection.
        reusable = sendError == 0 && response[5] == operation;
        return 0;
    }
    if (sendError != 0) {
        return EPROTO;  // a success to a request that never arrived whole
    }
    const Wipe wipe = operation == broker::kUnprotect ? Wipe::kYes : Wipe::kNo;
    auto* result = static_cast<BYTE*>(allocateLocal(length, wipe));
    if (result == nullptr) {
        // The answer is still on its way: this connection cannot be reused.
        return ENOMEM;
    }
    if (const int error = receiveAll(fd, result, length)) {
        LocalFree(result);
        return error;
    }
    status = 0;
    reusable = true;
    out.cbData = length;
    out.pbData = result;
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
        FileDescriptor socket(attempt == 0 ? pool.take() : -1);
        const bool reused = socket.get() >= 0;
        if (!reused) {
            if (const int error = connectToBroker(socket)) {
                return error;
            }
        }
        int status = 0;
        bool reusable = false;
        const int error =
            exchangeWithBroker(socket.get(), operation, bytes, size, status, reusable, out);
        if (error == 0) {
            if (reusable) {
                pool.give(socket.release());
            }
            return status;
        }
        const bool closedByBroker = error == ECONNRESET || error == EPIPE;
        if (!(reused && closedByBroker && attempt == 0)) {
            return closedByBroker ? ECONNREFUSED : error;
        }
    }
}

}  // namespace corvane
