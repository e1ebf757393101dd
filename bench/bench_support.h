// SPDX-License-Identifier: Apache-2.0
// What the broker's benchmarks share: reading a count from the command
// line, a duration in nanoseconds, and telling which way their calls went.
#ifndef CORVANE_BENCH_SUPPORT_H
#define CORVANE_BENCH_SUPPORT_H

#include <dirent.h>
#include <errno.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

inline std::int64_t nanoseconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// `text` as a whole number from 1 to `limit`; otherwise says so and exits
// with status 2.
inline std::size_t number(const char* text, std::size_t limit) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value == 0 || value > limit) {
        std::fprintf(stderr, "%s: %s: not a number from 1 to %zu\n", program_invocation_short_name,
                     text, limit);
        std::exit(2);
    }
    return static_cast<std::size_t>(value);
}

// How many Unix sockets this process holds: the broker's connections once a
// call went through it, none for calls in process; -1 when /proc cannot be
// read.
inline int socketsOpen() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(folder)) {
        char target[64] = {};
        if (::readlinkat(::dirfd(folder), entry->d_name, target, sizeof target - 1) > 0 &&
            std::strncmp(target, "socket:", 7) == 0) {
            ++count;
        }
    }
    ::closedir(folder);
    return count;
}

#endif  // CORVANE_BENCH_SUPPORT_H
