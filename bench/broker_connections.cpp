// SPDX-License-Identifier: Apache-2.0
// Clients of the broker's socket that others measure the broker under, from
// outside (scripts/bench):
//
//   corvane_broker_connections SOCKET COUNT SECONDS
//     opens COUNT connections, makes one 64-byte protect on each so that the
//     broker has taken and served every one, prints "open COUNT", and holds
//     them idle for SECONDS (or until it is stopped): the broker's resident
//     size under that many clients.
//   corvane_broker_connections hog SOCKET SECONDS
//     opens connections until the broker refuses one (EBUSY), prints "hog
//     HELD", and goes on opening one whenever it can for SECONDS: one
//     account that holds as many connections as it is let.
//   corvane_broker_connections half-closed SOCKET COUNT SIZE SECONDS
//     COUNT clients each send a whole protect of SIZE bytes and shut their
//     writing side, never reading the answer; prints "sent COUNT" and waits
//     SECONDS.
//   corvane_broker_connections pipeline SOCKET COUNT PER_SEND SECONDS
//     COUNT connections, each from a thread of its own, send PER_SEND
//     one-byte protects in one send and then read their answers, again and
//     again for SECONDS; prints "pipelining COUNT" once they all run.
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "linux/rpc/protocol.h"

namespace {

constexpr long kMaxCount = 4000;
constexpr long kMaxSeconds = 300;

// One protect of 64 bytes, answered with a form.
bool oneCall(int fd) {
    unsigned char request[corvane::broker::kRequestHeaderBytes + 64] = {};
    unsigned char frame[corvane::broker::kRequestHeaderBytes];
    corvane::broker::encodeRequestHeader(corvane::broker::kProtect, 64, frame);
    std::memcpy(request, frame, sizeof frame);
    if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
        return false;
    }
    unsigned char header[corvane::broker::kResponseHeaderBytes];
    if (!receiveAll(fd, header, sizeof header)) {
        return false;
    }
    const std::uint32_t status = corvane::loadU32(header + 8);
    const std::uint32_t length = corvane::loadU32(header + 12);
    if (status != 0 || length == 0 || length > 4096) {
        return false;
    }
    unsigned char form[4096];
    return receiveAll(fd, form, length);
}

sockaddr_un address{};

int connectOne() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    const timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Whether the broker answered `fd` with a refusal, within `ms`.
bool refused(int fd, int ms) {
    pollfd ready{fd, POLLIN, 0};
    unsigned char header[corvane::broker::kResponseHeaderBytes];
    return ::poll(&ready, 1, ms) == 1 && receiveAll(fd, header, sizeof header) && header[5] == 0 &&
           corvane::loadU32(header + 8) != 0;
}

int hog(long seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<int> held;
    // Until a refusal: a connection that is taken answers nothing.
    for (;;) {
        const int fd = connectOne();
        if (fd < 0 || held.size() >= static_cast<std::size_t>(kMaxCount)) {
            std::fprintf(stderr, "corvane_broker_connections: no refusal after %zu connections\n",
                         held.size());
            return 1;
        }
        if (refused(fd, 20)) {
            ::close(fd);
            break;
        }
        held.push_back(fd);
    }
    std::printf("hog %zu\n", held.size());
    std::fflush(stdout);
    while (std::chrono::steady_clock::now() < end) {
        const int fd = connectOne();
        if (fd >= 0 && !refused(fd, 1)) {
            held.push_back(fd);  // one of the held was closed: taken again
        } else if (fd >= 0) {
            ::close(fd);
        }
    }
    for (int fd : held) {
        ::close(fd);
    }
    return 0;
}

int halfClosed(long count, long size, long seconds) {
    std::vector<unsigned char> request(corvane::broker::kRequestHeaderBytes +
                                       static_cast<std::size_t>(size));
    unsigned char frame[corvane::broker::kRequestHeaderBytes];
    corvane::broker::encodeRequestHeader(corvane::broker::kProtect,
                                         static_cast<std::uint32_t>(size), frame);
    std::memcpy(request.data(), frame, sizeof frame);
    std::vector<int> fds;
    for (long i = 0; i < count; ++i) {
        const int fd = connectOne();
        std::size_t sent = 0;
        while (fd >= 0 && sent < request.size()) {
            const ssize_t n =
                ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            sent += static_cast<std::size_t>(n);
        }
        if (fd < 0 || sent < request.size()) {
            std::fprintf(stderr, "corvane_broker_connections: client %ld: not sent\n", i + 1);
            return 1;
        }
        ::shutdown(fd, SHUT_WR);
        fds.push_back(fd);
    }
    std::printf("sent %ld\n", count);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (int fd : fds) {
        ::close(fd);
    }
    return 0;
}

int pipeline(long count, long perSend, long seconds) {
    std::string burst;
    for (long i = 0; i < perSend; ++i) {
        unsigned char frame[corvane::broker::kRequestHeaderBytes];
        corvane::broker::encodeRequestHeader(corvane::broker::kProtect, 1, frame);
        burst.append(reinterpret_cast<const char*>(frame), sizeof frame);
        burst += 'p';
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::atomic<long> running{0};
    std::vector<std::thread> threads;
    for (long i = 0; i < count; ++i) {
        threads.emplace_back([&] {
            const int fd = connectOne();
            ++running;
            std::vector<unsigned char> answers;
            while (fd >= 0 && std::chrono::steady_clock::now() < end) {
                if (::send(fd, burst.data(), burst.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(burst.size())) {
                    break;
                }
                bool whole = true;
                for (long k = 0; k < perSend && whole; ++k) {
                    unsigned char header[corvane::broker::kResponseHeaderBytes];
                    whole = receiveAll(fd, header, sizeof header);
                    answers.resize(whole ? corvane::loadU32(header + 12) : 0);
                    whole = whole && receiveAll(fd, answers.data(), answers.size());
                }
                if (!whole) {
                    break;
                }
            }
            if (fd >= 0) {
                ::close(fd);
            }
        });
    }
    while (running < count) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::printf("pipelining %ld\n", count);
    std::fflush(stdout);
    for (std::thread& thread : threads) {
        thread.join();
    }
    return 0;
}

bool setSocket(const char* path) {
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        std::fprintf(stderr, "corvane_broker_connections: %s: path too long\n", path);
        return false;
    }
    std::strcpy(address.sun_path, path);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "hog" && argc == 4) {
        return setSocket(argv[2]) ? hog(number(argv[3], kMaxSeconds)) : 2;
    }
    if (mode == "half-closed" && argc == 6) {
        return setSocket(argv[2]) ? halfClosed(number(argv[3], 64), number(argv[4], 64 << 20),
                                               number(argv[5], kMaxSeconds))
                                  : 2;
    }
    if (mode == "pipeline" && argc == 6) {
        return setSocket(argv[2]) ? pipeline(number(argv[3], 256), number(argv[4], 4000),
                                             number(argv[5], kMaxSeconds))
                                  : 2;
    }
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: corvane_broker_connections SOCKET COUNT SECONDS\n"
                     "       corvane_broker_connections hog SOCKET SECONDS\n"
                     "       corvane_broker_connections half-closed SOCKET COUNT SIZE SECONDS\n"
                     "       corvane_broker_connections pipeline SOCKET COUNT PER_SEND SECONDS\n");
        return 2;
    }
    if (!setSocket(argv[1])) {
        return 2;
    }
    const long count = number(argv[2], kMaxCount);
    const long seconds = number(argv[3], kMaxSeconds);
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) {
        const int fd = connectOne();
        if (fd < 0) {
            std::fprintf(stderr, "corvane_broker_connections: connection %ld: %s\n", i + 1,
                         std::strerror(errno));
            return 1;
        }
        if (!oneCall(fd)) {
            std::fprintf(stderr, "corvane_broker_connections: connection %ld: no answer\n", i + 1);
            return 1;
        }
        fds.push_back(fd);
    }
    std::printf("open %ld\n", count);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (int fd : fds) {
        ::close(fd);
    }
    return 0;
}
