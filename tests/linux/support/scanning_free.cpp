// SPDX-License-Identifier: Apache-2.0
#include "scanning_free.h"

#include <malloc.h>

#include <atomic>
#include <cstring>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVANE_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVANE_SANITIZED 1
#endif

namespace {

// Null means no scan is running. Storing it with release and loading it with acquire also
// publishes markerSize, which is a plain variable.
std::atomic<const unsigned char*> marker{nullptr};
std::size_t markerSize = 0;
std::atomic<int> blocksWithMarker{0};
std::atomic<int> blocksFreed{0};

[[maybe_unused]] bool holds(const unsigned char* bytes, std::size_t size, const unsigned char* m,
                            std::size_t n) {
    // The test n <= size comes first because size - n is unsigned and would wrap for a block
    // shorter than the marker. With size 24 and n 16, i runs from 0 to 8.
    for (std::size_t i = 0; n <= size && i <= size - n; ++i) {
        if (std::memcmp(bytes + i, m, n) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

#if !defined(CORVANE_SANITIZED)
extern "C" void __libc_free(void* p);

// Replaces the C library's free for the whole process: shared libraries
// such as tss2 bind to the program's definition first. It is exported
// whatever the build's default visibility, or a compiler may bind it
// inside the program alone (clang under -fvisibility=hidden does).
extern "C" __attribute__((visibility("default"))) void free(void* p) {
    if (p != nullptr) {
        if (const unsigned char* m = marker.load(std::memory_order_acquire)) {
            blocksFreed.fetch_add(1, std::memory_order_relaxed);
            if (holds(static_cast<const unsigned char*>(p), malloc_usable_size(p), m, markerSize)) {
                blocksWithMarker.fetch_add(1, std::memory_order_relaxed);
            }
        }
    }
    __libc_free(p);
}
#endif

namespace corvane_test {

bool scanningFreeAvailable() {
#if defined(CORVANE_SANITIZED)
    return false;
#else
    return true;
#endif
}

void startScan(const unsigned char* m, std::size_t size) {
    blocksWithMarker = 0;
    blocksFreed = 0;
    // Set before the marker is stored, so a free that sees the new pointer also sees its length.
    markerSize = size;
    marker.store(m, std::memory_order_release);
}

int stopScan(int& freed) {
    // Cleared first, so that frees starting after this skip the search and the counters.
    marker.store(nullptr, std::memory_order_release);
    freed = blocksFreed.load();
    return blocksWithMarker.load();
}

}  // namespace corvane_test
