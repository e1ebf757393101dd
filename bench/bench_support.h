// SPDX-License-Identifier: Apache-2.0
// What the broker's benchmarks share: reading a count from the command
// line, a duration in nanoseconds, and telling which way their calls went.
#ifndef CORVANE_BENCH_SUPPORT_H
#define CORVANE_BENCH_SUPPORT_H

#include <dirent.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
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

// A connection to the Unix socket at `path`, or -1.
inline int connectTo(const char* path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Exactly `size` bytes from the socket `fd`; false when it ends first or
// fails.
inline bool receiveAll(int fd, unsigned char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, buffer + got, size - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// All `size` bytes to the socket `fd`, without SIGPIPE.
inline bool sendAll(int fd, const unsigned char* bytes, std::size_t size) {
    std::size_t put = 0;
    while (put < size) {
        const ssize_t n = ::send(fd, bytes + put, size - put, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        put += static_cast<std::size_t>(n);
    }
    return true;
}

#endif  // CORVANE_BENCH_SUPPORT_H
