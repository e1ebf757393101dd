// SPDX-License-Identifier: Apache-2.0
// Per-call latency, throughput over threads and the first call of a fresh
// process, the same code for both routes: run as root it protects in
// process; run as an account that cannot read the key, through the broker.
// Every call is timed alone with steady_clock, so percentiles are real
// percentiles, not means.
//
//   corvane_broker_latency route KEY-PATH
//   corvane_broker_latency latency SIZE CALLS
//   corvane_broker_latency throughput SIZE THREADS MILLISECONDS
//   corvane_broker_latency first SIZE
//   corvane_broker_latency floor SIZE CALLS
//
// Output is one line of `key=value` fields per figure, for scripts/bench.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "corvane.h"
#include "linux/layout/layouts.h"

namespace {

using Clock = std::chrono::steady_clock;

// Bounds on every loop, whatever the arguments say.
constexpr std::size_t kMaxCalls = 1000000;
constexpr long kMaxMilliseconds = 10000;
constexpr long kMaxThreads = 256;
constexpr std::size_t kMaxSize = 64u << 20;

std::string plainOf(std::size_t size) {
    std::string plain(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        plain[i] = static_cast<char>((i * 131u + 7u) & 0xff);
    }
    return plain;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "corvane_broker_latency: %s failed: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void protect(const std::string& plain, std::string& form) {
    PlatformCorvane::encrypt(plain, form);
    if (form.empty()) {
        fail("protect");
    }
}

void unprotect(const std::string& form, std::string& back) {
    PlatformCorvane::decrypt(form, back);
    if (back.empty()) {
        fail("unprotect");
    }
}

// Which way this process's calls go: the key file's open, and whether a call
// left a connection open.
int route(const char* keyPath) {
    const int fd = ::open(keyPath, O_RDONLY | O_CLOEXEC);
    const int openError = fd < 0 ? errno : 0;
    if (fd >= 0) {
        ::close(fd);
    }
    const std::string plain = plainOf(64);
    std::string form;
    std::string back;
    protect(plain, form);
    unprotect(form, back);
    const int sockets = socketsOpen();
    std::printf("route uid=%d key_open=%s sockets=%d route=%s\n", static_cast<int>(::getuid()),
                openError == 0 ? "ok" : std::strerror(openError), sockets,
                sockets > 0 ? "broker" : "in-process");
    return back == plain ? 0 : 1;
}

void printPercentiles(const char* operation, std::size_t size, std::vector<std::int64_t>& times) {
    std::sort(times.begin(), times.end());
    const std::size_t n = times.size();
    std::int64_t sum = 0;
    for (std::int64_t t : times) {
        sum += t;
    }
    std::printf("latency op=%s size=%zu calls=%zu p50=%lld p99=%lld max=%lld mean=%lld\n",
                operation, size, n, static_cast<long long>(times[n / 2]),
                static_cast<long long>(times[std::min(n - 1, n * 99 / 100)]),
                static_cast<long long>(times[n - 1]), static_cast<long long>(sum / n));
}

int latency(std::size_t size, std::size_t calls) {
    const std::string plain = plainOf(size);
    std::string form;
    std::string back;
    // Warm: the key or the connection, the allocator, the caches.
    for (int i = 0; i < 50; ++i) {
        protect(plain, form);
        unprotect(form, back);
    }
    std::vector<std::int64_t> times(calls);
    for (std::size_t i = 0; i < calls; ++i) {
        const Clock::time_point start = Clock::now();
        PlatformCorvane::encrypt(plain, form);
        times[i] = nanoseconds(Clock::now() - start);
        if (form.empty()) {
            fail("protect");
        }
    }
    printPercentiles("protect", size, times);
    for (std::size_t i = 0; i < calls; ++i) {
        const Clock::time_point start = Clock::now();
        PlatformCorvane::decrypt(form, back);
        times[i] = nanoseconds(Clock::now() - start);
        if (back.empty()) {
            fail("unprotect");
        }
    }
    printPercentiles("unprotect", size, times);
    return back == plain ? 0 : 1;
}

// Each thread calls in a loop until the common deadline; the rate is all
// calls over the time from the common start to the last thread's end.
int throughput(std::size_t size, long threadCount, long milliseconds) {
    for (const bool protecting : {true, false}) {
        std::atomic<long> ready{0};
        std::atomic<bool> go{false};
        std::atomic<std::uint64_t> total{0};
        std::atomic<bool> failed{false};
        Clock::time_point start;
        const auto span = std::chrono::milliseconds(milliseconds);
        std::vector<std::thread> threads;
        for (long t = 0; t < threadCount; ++t) {
            threads.emplace_back([&] {
                const std::string plain = plainOf(size);
                std::string form;
                std::string back;
                protect(plain, form);
                unprotect(form, back);
                ready.fetch_add(1);
                while (!go.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                }
                const Clock::time_point deadline = start + span;
                std::uint64_t calls = 0;
                std::string out;
                while (calls < kMaxCalls && Clock::now() < deadline) {
                    if (protecting) {
                        PlatformCorvane::encrypt(plain, out);
                    } else {
                        PlatformCorvane::decrypt(form, out);
                    }
                    if (out.empty()) {
                        failed.store(true);
                        break;
                    }
                    ++calls;
                }
                total.fetch_add(calls);
            });
        }
        while (ready.load() < threadCount) {
            std::this_thread::yield();
        }
        start = Clock::now();
        go.store(true, std::memory_order_release);
        for (std::thread& thread : threads) {
            thread.join();
        }
        const double seconds = static_cast<double>(nanoseconds(Clock::now() - start)) / 1e9;
        if (failed.load()) {
            fail(protecting ? "protect" : "unprotect");
        }
        std::printf("throughput op=%s size=%zu threads=%ld calls=%llu seconds=%.3f rate=%.0f\n",
                    protecting ? "protect" : "unprotect", size, threadCount,
                    static_cast<unsigned long long>(total.load()), seconds,
                    static_cast<double>(total.load()) / seconds);
    }
    return 0;
}

// One call in a fresh process: the key's read, or the broker's connect,
// included.
int first(std::size_t size) {
    const std::string plain = plainOf(size);
    std::string form;
    const Clock::time_point start = Clock::now();
    PlatformCorvane::encrypt(plain, form);
    const std::int64_t took = nanoseconds(Clock::now() - start);
    if (form.empty()) {
        fail("protect");
    }
    const Clock::time_point again = Clock::now();
    PlatformCorvane::encrypt(plain, form);
    const std::int64_t second = nanoseconds(Clock::now() - again);
    std::printf("first size=%zu first=%lld second=%lld\n", size, static_cast<long long>(took),
                static_cast<long long>(second));
    return 0;
}

bool readAll(int fd, unsigned char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, buffer + got, size - got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// The floor under the broker's figures: the same frames' sizes over a Unix
// stream socket to another process that answers at once, without any
// cryptography: a 12-byte header and the bytes out, a 16-byte header and a
// protected form's worth of bytes back, each read as the client reads it.
int socketFloor(std::size_t size, std::size_t calls) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        fail("socketpair");
    }
    const std::size_t answer = size + corvane::kMinFormBytes;
    const pid_t child = ::fork();
    if (child < 0) {
        fail("fork");
    }
    if (child == 0) {
        ::close(pair[0]);
        std::vector<unsigned char> in(12 + size);
        std::vector<unsigned char> out(16 + answer, 0x5a);
        while (readAll(pair[1], in.data(), 12) && readAll(pair[1], in.data() + 12, size)) {
            const iovec parts[2] = {{out.data(), 16}, {out.data() + 16, answer}};
            msghdr message{};
            message.msg_iov = const_cast<iovec*>(parts);
            message.msg_iovlen = 2;
            if (::sendmsg(pair[1], &message, MSG_NOSIGNAL) != static_cast<ssize_t>(16 + answer)) {
                break;
            }
        }
        ::_exit(0);
    }
    ::close(pair[1]);
    const int fd = pair[0];
    std::vector<unsigned char> request(12 + size, 0xa5);
    std::vector<unsigned char> header(16);
    std::vector<unsigned char> body(answer);
    std::vector<std::int64_t> times(calls);
    for (std::size_t i = 0; i < calls + 50; ++i) {
        const Clock::time_point start = Clock::now();
        const iovec parts[2] = {{request.data(), 12}, {request.data() + 12, size}};
        msghdr message{};
        message.msg_iov = const_cast<iovec*>(parts);
        message.msg_iovlen = 2;
        if (::sendmsg(fd, &message, MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
            !readAll(fd, header.data(), header.size()) || !readAll(fd, body.data(), answer)) {
            fail("the floor's exchange");
        }
        if (i >= 50) {
            times[i - 50] = nanoseconds(Clock::now() - start);
        }
    }
    ::close(fd);
    int status = 0;
    ::waitpid(child, &status, 0);
    printPercentiles("floor", size, times);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "route" && argc == 3) {
        return route(argv[2]);
    }
    if (mode == "latency" && argc == 4) {
        return latency(number(argv[2], kMaxSize), number(argv[3], kMaxCalls));
    }
    if (mode == "throughput" && argc == 5) {
        return throughput(number(argv[2], kMaxSize),
                          static_cast<long>(number(argv[3], kMaxThreads)),
                          static_cast<long>(number(argv[4], kMaxMilliseconds)));
    }
    if (mode == "first" && argc == 3) {
        return first(number(argv[2], kMaxSize));
    }
    if (mode == "floor" && argc == 4) {
        return socketFloor(number(argv[2], kMaxSize), number(argv[3], kMaxCalls));
    }
    std::fprintf(stderr,
                 "usage: corvane_broker_latency route KEY-PATH | latency SIZE CALLS |\n"
                 "       throughput SIZE THREADS MILLISECONDS | first SIZE | floor SIZE CALLS\n");
    return 2;
}
