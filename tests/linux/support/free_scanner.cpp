// SPDX-License-Identifier: Apache-2.0
// Loaded into a program with LD_PRELOAD: every block the program frees is
// searched for the bytes of CORVANE_SCAN_MARKER before it is freed, and the
// number of blocks that still held them is written to the file
// CORVANE_SCAN_REPORT when the program exits. Shows whether a program wipes
// what it held before it lets go of it.
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void (*realFree)(void*);
char marker[64];
std::size_t markerSize;
long found;
long scanned;

void report() {
    const char* path = std::getenv("CORVANE_SCAN_REPORT");
    if (path == nullptr) {
        return;
    }
    char line[64];
    const int length = std::snprintf(line, sizeof line, "%ld %ld\n", found, scanned);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const ssize_t written = ::write(fd, line, static_cast<std::size_t>(length));
        (void)written;
        ::close(fd);
    }
}

__attribute__((constructor)) void start() {
    realFree = reinterpret_cast<void (*)(void*)>(::dlsym(RTLD_NEXT, "free"));
    if (const char* text = std::getenv("CORVANE_SCAN_MARKER")) {
        markerSize = std::strlen(text) < sizeof marker ? std::strlen(text) : sizeof marker;
        std::memcpy(marker, text, markerSize);
    }
    std::atexit(report);
}

}  // namespace

// Exported whatever the build's default visibility: clang under
// -fvisibility=hidden would keep it inside this library, and the program
// would call the C library's.
extern "C" __attribute__((visibility("default"))) void free(void* p) {
    if (p != nullptr && markerSize != 0) {
        ++scanned;
        if (::memmem(p, ::malloc_usable_size(p), marker, markerSize) != nullptr) {
            ++found;
        }
    }
    realFree(p);
}
