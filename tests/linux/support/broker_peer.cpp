// SPDX-License-Identifier: Apache-2.0
// corvane_broker_peer: a process of the library for the broker's tests,
// started as an account that cannot read the key, so that every call goes
// through the broker. It reads one command a line on standard input and
// answers each with one line on standard output:
//
//   protect HEX | unprotect HEX   ok HEX, or err ERRNO OUTPUT-BYTES
//   protect-size N                protects N bytes of its own making:
//                                 ok FORM-BYTES, or err ERRNO OUTPUT-BYTES
//   times COUNT SIZE              COUNT round trips of SIZE bytes, each call
//                                 timed: times FAILED FIRST-US P50-US P99-US
//                                 MAX-US ERRNO, the first call (which
//                                 connects) apart from the others, and the
//                                 last failure's cause
//   fork HEX                      a child makes a round trip of HEX:
//                                 fork 0 when it worked on a connection of
//                                 the child's own, 1 when a call failed, 2
//                                 when the child talked over a connection of
//                                 its parent
//   threads N HEX                 N threads make a round trip of HEX at
//                                 once and end: threads FAILED BEFORE AFTER,
//                                 with the sockets the process held before
//                                 and holds after
//
// After a failure OUTPUT-BYTES is the size of what the output held: it was
// not empty before the call.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "corvane_call.h"
#include "test_support.h"

namespace {

int call(bool protect, const std::string& input, std::string& output) {
    return corvane_test::callCorvane(protect, input, output);
}

std::string answer(int error, const std::string& output, const std::string& success) {
    if (error != 0) {
        return "err " + std::to_string(error) + " " + std::to_string(output.size());
    }
    return "ok " + success;
}

// The sockets this process holds, by inode: the same connection keeps its
// inode in every process that shares it.
std::set<ino_t> sockets() {
    std::set<ino_t> found;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        return found;
    }
    while (const dirent* entry = ::readdir(folder)) {
        struct stat st {};
        if (entry->d_name[0] != '.' && ::fstatat(::dirfd(folder), entry->d_name, &st, 0) == 0 &&
            S_ISSOCK(st.st_mode)) {
            found.insert(st.st_ino);
        }
    }
    ::closedir(folder);
    return found;
}

bool roundTrip(const std::string& plain) {
    std::string form;
    std::string back;
    return call(true, plain, form) == 0 && call(false, form, back) == 0 && back == plain;
}

std::string forked(const std::string& plain) {
    const std::set<ino_t> inherited = sockets();
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) {
        return "fork failed";
    }
    if (child == 0) {
        if (!roundTrip(plain)) {
            ::_exit(1);
        }
        for (ino_t socket : sockets()) {
            if (inherited.count(socket) != 0) {
                ::_exit(2);
            }
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return "fork " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
}

std::string threaded(long count, const std::string& plain) {
    const std::size_t before = sockets().size();
    std::atomic<long> failed{0};
    std::vector<std::thread> threads;
    for (long i = 0; i < count; ++i) {
        threads.emplace_back([&] {
            if (!roundTrip(plain)) {
                failed.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return "threads " + std::to_string(failed.load()) + " " + std::to_string(before) + " " +
           std::to_string(sockets().size());
}

std::string timed(long count, std::size_t size) {
    using Clock = std::chrono::steady_clock;
    const std::string plain = corvane_test::patternBytes(size, 7);
    std::vector<double> micros;
    long failed = 0;
    int cause = 0;
    std::string form;
    std::string back;
    for (long i = 0; i < count; ++i) {
        for (bool protect : {true, false}) {
            const Clock::time_point start = Clock::now();
            const int error = protect ? call(true, plain, form) : call(false, form, back);
            micros.push_back(
                std::chrono::duration<double, std::micro>(Clock::now() - start).count());
            if (error != 0) {
                ++failed;
                cause = error;
            }
        }
        if (back != plain) {
            ++failed;
        }
    }
    const double first = micros.empty() ? 0.0 : micros.front();
    if (!micros.empty()) {
        micros.erase(micros.begin());
    }
    std::sort(micros.begin(), micros.end());
    std::ostringstream line;
    line.precision(1);
    const auto at = [&micros](double share) {
        return micros.empty() ? 0.0 : micros[static_cast<std::size_t>(share * (micros.size() - 1))];
    };
    line << std::fixed << "times " << failed << " " << first << " " << at(0.5) << " " << at(0.99)
         << " " << at(1.0) << " " << cause;
    return line.str();
}

std::string run(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::string output;
    if (command == "protect" || command == "unprotect") {
        std::string hex;
        words >> hex;
        const int error = call(command == "protect", corvane_test::fromHex(hex), output);
        return answer(error, output, corvane_test::toHex(output));
    }
    if (command == "protect-size") {
        std::size_t size = 0;
        words >> size;
        const int error = call(true, corvane_test::patternBytes(size, 3), output);
        return answer(error, output, std::to_string(output.size()));
    }
    if (command == "times") {
        long count = 0;
        std::size_t size = 0;
        words >> count >> size;
        return timed(count, size);
    }
    if (command == "threads") {
        long count = 0;
        std::string hex;
        words >> count >> hex;
        return threaded(count, corvane_test::fromHex(hex));
    }
    if (command == "fork") {
        std::string hex;
        words >> hex;
        return forked(corvane_test::fromHex(hex));
    }
    return "unknown command " + command;
}

}  // namespace

int main() {
    std::string line;
    while (std::getline(std::cin, line)) {
        std::printf("%s\n", run(line).c_str());
        std::fflush(stdout);
    }
    return 0;
}
