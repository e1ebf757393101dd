// SPDX-License-Identifier: Apache-2.0
// The broker's resident size under large requests and after them, sampled
// from outside (docs/performance.md):
//
//   corvane_broker_resident SOCKET PID CLIENTS SIZE SECONDS [random]
//     CLIENTS clients, each of an account of its own (run as root), protect
//     SIZE bytes (or random sizes up to SIZE, with "random") one after the
//     other for SECONDS, on the broker at SOCKET whose process is PID; its
//     VmRSS is sampled every 50 ms. Prints the resident size before, at its
//     peak, and 1 s and 5 s after the last answer, in MiB, and the calls
//     made and refused.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "linux/rpc/protocol.h"

namespace {

// VmRSS of `pid`, in KiB; -1 when it cannot be read.
long residentKiB(long pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (in >> word) {
        if (word == "VmRSS:") {
            long kib = -1;
            in >> kib;
            return kib;
        }
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr,
                     "usage: corvane_broker_resident SOCKET PID CLIENTS SIZE SECONDS [random]\n");
        return 2;
    }
    const char* socket = argv[1];
    const long pid = number(argv[2], 1L << 22);
    const long clients = number(argv[3], 64);
    const long size = number(argv[4], static_cast<long>(corvane::broker::kMaxRequestBytes));
    const long seconds = number(argv[5], 300);
    const bool random = argc > 6 && std::strcmp(argv[6], "random") == 0;
    const std::vector<unsigned char> plain(static_cast<std::size_t>(size), 'r');

    const long before = residentKiB(pid);
    std::atomic<long> peak{before};
    std::atomic<bool> done{false};
    std::atomic<long> calls{0};
    std::atomic<long> refused{0};
    std::thread sampler([&] {
        while (!done) {
            const long now = residentKiB(pid);
            if (now > peak) {
                peak = now;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (long i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            // An account of its own, for this thread alone.
            if (::geteuid() == 0 && ::syscall(SYS_setresuid, -1, 6000 + i, -1) != 0) {
                return;
            }
            std::mt19937 pick(static_cast<unsigned>(i));
            std::vector<unsigned char> answer;
            int fd = -1;
            while (std::chrono::steady_clock::now() < end) {
                if (fd < 0 && (fd = connectTo(socket)) < 0) {
                    ++refused;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                const std::size_t length =
                    random ? 1 + pick() % static_cast<std::size_t>(size) : plain.size();
                unsigned char header[corvane::broker::kRequestHeaderBytes];
                corvane::broker::encodeRequestHeader(corvane::broker::kProtect,
                                                     static_cast<std::uint32_t>(length), header);
                unsigned char reply[corvane::broker::kResponseHeaderBytes];
                const bool asked =
                    sendAll(fd, header, sizeof header) && sendAll(fd, plain.data(), length);
                if (!receiveAll(fd, reply, sizeof reply)) {
                    ::close(fd);
                    fd = -1;
                    ++refused;
                    continue;
                }
                answer.resize(corvane::loadU32(reply + 12));
                if (!asked || corvane::loadU32(reply + 8) != 0 ||
                    !receiveAll(fd, answer.data(), answer.size())) {
                    ::close(fd);
                    fd = -1;
                    ++refused;
                    continue;
                }
                ++calls;
            }
            if (fd >= 0) {
                ::close(fd);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long after1 = residentKiB(pid);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    const long after5 = residentKiB(pid);
    done = true;
    sampler.join();
    std::printf(
        "resident MiB: before %.1f, peak %.1f, 1 s after %.1f, 5 s after %.1f; calls %ld, "
        "refused %ld\n",
        before / 1024.0, peak / 1024.0, after1 / 1024.0, after5 / 1024.0, calls.load(),
        refused.load());
    return 0;
}
