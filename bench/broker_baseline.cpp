// SPDX-License-Identifier: Apache-2.0
// The broker's figures against a bare Unix-socket echo of the same bytes,
// with the CPU that each side spends per call. One program for every route,
// so that each is timed by the same code:
//
//   corvane    the library's calls; run as an account that cannot read the
//              key, they go to the broker whose process id is given
//   echo       the same frames, header and payload sizes to a server forked
//              here that answers each request at once without cryptography:
//              one blocking thread per connection on either side
//   echo-poll  the same, with both sides looking for the next bytes without
//              sleeping for 30 µs first, as the broker's client and workers do
//
//   corvane_broker_baseline ROUTE PID latency SIZE CALLS
//   corvane_broker_baseline ROUTE PID idle SIZE COUNT
//   corvane_broker_baseline ROUTE PID throughput SIZE THREADS MILLISECONDS
//
// PID is the broker's for the corvane route, 0 for the echoes. Every figure
// is one line of `key=value` fields for scripts/bench, with the CPU time per
// call of this process (client_ns) and of the broker or the echo server
// (server_ns), read from their process CPU clocks around the timed calls.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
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

#include "base/posix_io.h"
#include "bench_support.h"
#include "corvane.h"
#include "linux/layout/layouts.h"
#include "linux/rpc/protocol.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxCalls = 1000000;
constexpr long kMaxMilliseconds = 10000;
constexpr long kMaxThreads = 256;
constexpr std::size_t kMaxSize = 16u << 20;
// A protected form's bytes beyond the data: header, description count, tag.
constexpr std::size_t kFormOverhead = corvane::kMinFormBytes;
// As long as the broker's client and workers look before they sleep.
constexpr auto kPollWindow = std::chrono::microseconds(30);

enum class Route { kCorvane, kEcho, kEchoPoll };

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "corvane_broker_baseline: %s failed: %s\n", what, std::strerror(errno));
    std::exit(1);
}

std::string plainOf(std::size_t size) {
    std::string plain(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        plain[i] = static_cast<char>((i * 131u + 7u) & 0xff);
    }
    return plain;
}

// CPU time of a whole process, all its threads: this one's, or another's.
class CpuClock {
public:
    explicit CpuClock(pid_t pid) {
        if (pid == 0) {
            id_ = CLOCK_PROCESS_CPUTIME_ID;
        } else if (::clock_getcpuclockid(pid, &id_) != 0) {
            errno = ESRCH;
            fail("the server's CPU clock");
        }
    }
    std::int64_t now() const {
        timespec t{};
        if (::clock_gettime(id_, &t) != 0) {
            fail("clock_gettime");
        }
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    }

private:
    clockid_t id_ = CLOCK_PROCESS_CPUTIME_ID;
};

bool receiveAll(int fd, unsigned char* buffer, std::size_t size) {
    std::size_t got = 0;
    return corvane::receiveAtLeast(fd, {buffer, size}, {}, size, got) == 0;
}

bool sendAll(int fd, const unsigned char* header, std::size_t headerBytes,
             const unsigned char* body, std::size_t bodyBytes) {
    iovec parts[2] = {{const_cast<unsigned char*>(header), headerBytes},
                      {const_cast<unsigned char*>(body), bodyBytes}};
    return corvane::sendFully(fd, parts, 2) == 0;
}

// Returns once `fd` has bytes to read or the window has passed, as the
// broker's client does before its blocking read of an answer.
void awaitBriefly(int fd) {
    const Clock::time_point until = Clock::now() + kPollWindow;
    unsigned char peek = 0;
    while (::recv(fd, &peek, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN &&
           Clock::now() < until) {
    }
}

std::size_t answerBytes(unsigned char operation, std::size_t requestBytes) {
    return operation == corvane::broker::kProtect ? requestBytes + kFormOverhead
                                                  : requestBytes - kFormOverhead;
}

// One connection of the echo server: reads each request whole and sends back
// a response header and as many bytes as the broker would, the request's own
// bytes first.
void serveEcho(int fd, bool polling) {
    std::vector<unsigned char> body;
    unsigned char request[corvane::broker::kRequestHeaderBytes];
    for (;;) {
        if (polling) {
            awaitBriefly(fd);
        }
        if (!receiveAll(fd, request, sizeof request)) {
            break;
        }
        const unsigned char operation = request[5];
        const std::size_t length = corvane::loadU32(request + 8);
        if (length > kMaxSize + kFormOverhead ||
            (operation != corvane::broker::kProtect && length <= kFormOverhead)) {
            break;
        }
        const std::size_t answer = answerBytes(operation, length);
        if (body.size() < length + kFormOverhead) {
            body.resize(length + kFormOverhead);
        }
        if (!receiveAll(fd, body.data(), length)) {
            break;
        }
        unsigned char response[corvane::broker::kResponseHeaderBytes];
        corvane::broker::encodeResponseHeader(operation, 0, static_cast<std::uint32_t>(answer),
                                              response);
        if (!sendAll(fd, response, sizeof response, body.data(), answer)) {
            break;
        }
    }
    ::close(fd);
}

sockaddr_un echoAddress(pid_t server) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An abstract name: nothing on the file system to clean up.
    std::snprintf(address.sun_path + 1, sizeof address.sun_path - 1, "corvane-echo-%d",
                  static_cast<int>(server));
    return address;
}

// Forks the echo server, which ends with this process. Returns its id once it
// listens.
pid_t startEcho(bool polling) {
    const pid_t parent = ::getpid();
    int ready[2];
    if (::pipe(ready) != 0) {
        fail("pipe");
    }
    const pid_t child = ::fork();
    if (child < 0) {
        fail("fork");
    }
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(0);
        }
        ::close(ready[0]);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_un address = echoAddress(::getpid());
        const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                                        std::strlen(address.sun_path + 1));
        if (listener < 0 ||
            ::bind(listener, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
            ::listen(listener, 256) != 0) {
            ::_exit(1);
        }
        const char go = 1;
        if (::write(ready[1], &go, 1) != 1) {
            ::_exit(1);
        }
        ::close(ready[1]);
        for (;;) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) {
                    continue;
                }
                ::_exit(1);
            }
            std::thread(serveEcho, fd, polling).detach();
        }
    }
    ::close(ready[1]);
    char go = 0;
    if (::read(ready[0], &go, 1) != 1) {
        errno = ECHILD;
        fail("the echo server's start");
    }
    ::close(ready[0]);
    return child;
}

int connectEcho(pid_t server) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = echoAddress(server);
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                                    std::strlen(address.sun_path + 1));
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        fail("connect to the echo server");
    }
    return fd;
}

// One caller's way to its route: the library, or a connection of its own to
// the echo server, with the buffers of the bytes it sends and receives.
class Caller {
public:
    Caller(Route route, pid_t server, std::size_t size)
        : route_(route), plain_(plainOf(size)), fakeForm_(size + kFormOverhead, '\x5a') {
        if (route_ == Route::kCorvane) {
            PlatformCorvane::encrypt(plain_, form_);
            if (form_.empty()) {
                fail("protect");
            }
        } else {
            fd_ = connectEcho(server);
            answer_.resize(size + kFormOverhead);
        }
    }
    Caller(const Caller&) = delete;
    Caller& operator=(const Caller&) = delete;
    ~Caller() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    void call(bool protecting) {
        if (route_ == Route::kCorvane) {
            if (protecting) {
                PlatformCorvane::encrypt(plain_, out_);
            } else {
                PlatformCorvane::decrypt(form_, out_);
            }
            if (out_.empty()) {
                fail(protecting ? "protect" : "unprotect");
            }
            return;
        }
        const unsigned char operation =
            protecting ? corvane::broker::kProtect : corvane::broker::kUnprotect;
        const std::string& bytes = protecting ? plain_ : fakeForm_;
        unsigned char request[corvane::broker::kRequestHeaderBytes];
        corvane::broker::encodeRequestHeader(operation, static_cast<std::uint32_t>(bytes.size()),
                                             request);
        unsigned char response[corvane::broker::kResponseHeaderBytes];
        if (!sendAll(fd_, request, sizeof request,
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size())) {
            fail("the echo's request");
        }
        if (route_ == Route::kEchoPoll) {
            awaitBriefly(fd_);
        }
        if (!receiveAll(fd_, response, sizeof response) ||
            corvane::loadU32(response + 12) != answerBytes(operation, bytes.size()) ||
            !receiveAll(fd_, answer_.data(), corvane::loadU32(response + 12))) {
            fail("the echo's answer");
        }
    }

private:
    Route route_;
    int fd_ = -1;
    std::string plain_;
    std::string fakeForm_;
    std::string form_;
    std::string out_;
    std::vector<unsigned char> answer_;
};

const char* routeName(Route route) {
    return route == Route::kCorvane ? "corvane" : route == Route::kEcho ? "echo" : "echo-poll";
}

// CPU of both sides per call over a timed stretch.
struct CpuSpan {
    CpuClock client{0};
    CpuClock server;
    std::int64_t clientStart = 0;
    std::int64_t serverStart = 0;
    explicit CpuSpan(pid_t serverPid) : server(serverPid) {}
    void start() {
        clientStart = client.now();
        serverStart = server.now();
    }
    void print(std::uint64_t calls) const {
        const std::int64_t c = client.now() - clientStart;
        const std::int64_t s = server.now() - serverStart;
        std::printf(" client_ns=%lld server_ns=%lld\n", static_cast<long long>(c / calls),
                    static_cast<long long>(s / calls));
    }
};

int latency(Route route, pid_t server, std::size_t size, std::size_t calls) {
    Caller caller(route, server, size);
    for (int i = 0; i < 50; ++i) {
        caller.call(true);
        caller.call(false);
    }
    if (route == Route::kCorvane && socketsOpen() <= 0) {
        std::fprintf(stderr, "corvane_broker_baseline: the calls do not go to the broker\n");
        return 1;
    }
    std::vector<std::int64_t> times(calls);
    for (const bool protecting : {true, false}) {
        CpuSpan cpu(server);
        cpu.start();
        for (std::size_t i = 0; i < calls; ++i) {
            const Clock::time_point start = Clock::now();
            caller.call(protecting);
            times[i] = nanoseconds(Clock::now() - start);
        }
        std::sort(times.begin(), times.end());
        std::printf("latency route=%s op=%s size=%zu calls=%zu p50=%lld p99=%lld", routeName(route),
                    protecting ? "protect" : "unprotect", size, calls,
                    static_cast<long long>(times[calls / 2]),
                    static_cast<long long>(times[std::min(calls - 1, calls * 99 / 100)]));
        cpu.print(calls);
    }
    return 0;
}

// A call after an idle second on a kept connection, COUNT times.
int idle(Route route, pid_t server, std::size_t size, std::size_t count) {
    Caller caller(route, server, size);
    for (int i = 0; i < 50; ++i) {
        caller.call(true);
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        CpuSpan cpu(server);
        cpu.start();
        const Clock::time_point start = Clock::now();
        caller.call(true);
        const std::int64_t took = nanoseconds(Clock::now() - start);
        std::printf("idle route=%s op=protect size=%zu took=%lld", routeName(route), size,
                    static_cast<long long>(took));
        cpu.print(1);
    }
    return 0;
}

// THREADS callers, each with its own connection, call without pause until
// the common deadline.
int throughput(Route route, pid_t server, std::size_t size, long threadCount, long milliseconds) {
    for (const bool protecting : {true, false}) {
        std::atomic<long> ready{0};
        std::atomic<bool> go{false};
        std::atomic<std::uint64_t> total{0};
        Clock::time_point start;
        const auto span = std::chrono::milliseconds(milliseconds);
        std::vector<std::thread> threads;
        for (long t = 0; t < threadCount; ++t) {
            threads.emplace_back([&] {
                Caller caller(route, server, size);
                caller.call(protecting);
                ready.fetch_add(1);
                while (!go.load(std::memory_order_acquire)) {
                    std::this_thread::yield();
                }
                const Clock::time_point deadline = start + span;
                std::uint64_t calls = 0;
                while (calls < kMaxCalls && Clock::now() < deadline) {
                    caller.call(protecting);
                    ++calls;
                }
                total.fetch_add(calls);
            });
        }
        while (ready.load() < threadCount) {
            std::this_thread::yield();
        }
        CpuSpan cpu(server);
        cpu.start();
        start = Clock::now();
        go.store(true, std::memory_order_release);
        for (std::thread& thread : threads) {
            thread.join();
        }
        const double seconds = static_cast<double>(nanoseconds(Clock::now() - start)) / 1e9;
        const std::uint64_t calls = std::max<std::uint64_t>(total.load(), 1);
        std::printf(
            "throughput route=%s op=%s size=%zu threads=%ld calls=%llu seconds=%.3f "
            "rate=%.0f",
            routeName(route), protecting ? "protect" : "unprotect", size, threadCount,
            static_cast<unsigned long long>(calls), seconds, static_cast<double>(calls) / seconds);
        cpu.print(calls);
    }
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: corvane_broker_baseline corvane|echo|echo-poll PID\n"
                 "       latency SIZE CALLS | idle SIZE COUNT |"
                 " throughput SIZE THREADS MILLISECONDS\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        return usage();
    }
    const std::string name = argv[1];
    Route route = Route::kCorvane;
    if (name == "echo") {
        route = Route::kEcho;
    } else if (name == "echo-poll") {
        route = Route::kEchoPoll;
    } else if (name != "corvane") {
        return usage();
    }
    pid_t server = 0;
    if (route == Route::kCorvane) {
        server = static_cast<pid_t>(number(argv[2], 1u << 22));
    } else {
        // Before any thread exists here: the server is forked.
        server = startEcho(route == Route::kEchoPoll);
    }
    const std::string mode = argv[3];
    int status = 2;
    if (mode == "latency" && argc == 6) {
        status = latency(route, server, number(argv[4], kMaxSize), number(argv[5], kMaxCalls));
    } else if (mode == "idle" && argc == 6) {
        status = idle(route, server, number(argv[4], kMaxSize), number(argv[5], 60));
    } else if (mode == "throughput" && argc == 7) {
        status = throughput(route, server, number(argv[4], kMaxSize),
                            static_cast<long>(number(argv[5], kMaxThreads)),
                            static_cast<long>(number(argv[6], kMaxMilliseconds)));
    } else {
        status = usage();
    }
    std::fflush(stdout);
    if (route != Route::kCorvane) {
        ::kill(server, SIGKILL);
        ::waitpid(server, nullptr, 0);
    }
    return status;
}
