// SPDX-License-Identifier: Apache-2.0
// Many threads, many calls of random sizes: every round trip exact, and the
// process's resident memory does not drift.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"

namespace {

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long callsPerThread() {
    const char* setting = std::getenv("CORVANE_LOAD_CALLS");
    return setting != nullptr ? std::atol(setting) : 100000;
}

// `threads` threads each make `calls` calls, encrypt and decrypt in turn, of
// random sizes from 1 byte to 64 KiB. Returns the number of round trips that
// were not exact.
long runLoad(unsigned threads, long calls) {
    std::atomic<long> wrong{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([t, calls, &wrong] {
            std::mt19937 random(1000 + t);
            std::string plain;
            std::string form;
            std::string back;
            for (long call = 0; call < calls; call += 2) {
                plain.resize(1 + random() % 65536);
                for (std::size_t i = 0; i < plain.size(); i += 97) {
                    plain[i] = static_cast<char>(random());
                }
                PlatformCorvane::encrypt(plain, form);
                PlatformCorvane::decrypt(form, back);
                if (back != plain) {
                    ++wrong;
                }
            }
        });
    }
    for (std::thread& thread : pool) {
        thread.join();
    }
    return wrong.load();
}

TEST(Load, ThreadsTimesCallsOfRandomSizesAllRoundTripWithoutMemoryDrift) {
    const unsigned threads = std::max(8u, std::thread::hardware_concurrency());
    const long calls = callsPerThread();
    // A first tenth settles the allocator's pools; the drift is measured over
    // the rest.
    ASSERT_EQ(runLoad(threads, std::max(2L, calls / 10)), 0);
    const long before = residentKiB();
    ASSERT_EQ(runLoad(threads, calls), 0);
    const long after = residentKiB();
    std::printf("[ LOAD     ] %u threads x %ld calls: resident %ld KiB before, %ld KiB after\n",
                threads, calls, before, after);
    EXPECT_LT(after - before, 16 * 1024) << "resident memory grew by more than 16 MiB";
}

}  // namespace
