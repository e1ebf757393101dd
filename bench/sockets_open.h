// SPDX-License-Identifier: Apache-2.0
// How many Unix sockets this process holds: the broker's connections once a
// call went through it, none for calls in process; -1 when /proc cannot be
// read. The benchmarks use it to tell which way their calls went.
#ifndef CORVANE_BENCH_SOCKETS_OPEN_H
#define CORVANE_BENCH_SOCKETS_OPEN_H

#include <dirent.h>
#include <unistd.h>

#include <cstring>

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

#endif  // CORVANE_BENCH_SOCKETS_OPEN_H
