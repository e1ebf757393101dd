// SPDX-License-Identifier: Apache-2.0
#include "failing_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Makes one chosen allocation throw and counts the blocks still live, by routing the global
// operator new and delete through malloc and free. countdown holds how many allocations may still
// succeed, and a negative value means no failure is armed.
std::atomic<long> countdown{-1};
std::atomic<long> live{0};

// The block, or nullptr when the countdown reaches this allocation or
// malloc has none.
void* tryAllocate(std::size_t size) noexcept {
    long left = countdown.load();
    while (left >= 0) {
        if (countdown.compare_exchange_weak(left, left - 1)) {
            if (left == 0) {
                return nullptr;
            }
            break;
        }
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) {
        live.fetch_add(1);
    }
    return p;
}

void* allocate(std::size_t size) {
    void* p = tryAllocate(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void release(void* p) noexcept {
    if (p != nullptr) {
        live.fetch_sub(1);
        std::free(p);
    }
}
}  // namespace

namespace corvane_test {
void failAllocationAfter(long n) {
    countdown.store(n);
}
void disarmAllocationFailure() {
    countdown.store(-1);
}
long liveAllocations() {
    return live.load();
}
}  // namespace corvane_test

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
// The nothrow forms too (std::stable_sort takes its buffer from them): every
// block that the deletes below release comes from here.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return tryAllocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return tryAllocate(size);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}
