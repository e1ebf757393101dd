// SPDX-License-Identifier: Apache-2.0
// Behaviour of a process's first calls. Each suite here runs in a process of
// its own (see tests/CMakeLists.txt), before anything else has made a call.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/shared_sealer.h"
#include "corvane.h"
#include "test_support.h"

namespace {

// Checks when the shared sealer comes into being: calls with empty input leave both the output and
// the use count of 0 alone, and the first call with a byte to protect raises the count to 1. The
// threaded test then releases many first calls together and compares the sealer pointer each
// thread saw. Both need a process in which nothing has created a sealer yet, since otherwise the
// count would not start at 0 and there would be no first call to race for.
TEST(FreshProcessEmptyInputs, CreateNoSealer) {
    std::string output("abc");
    for (int i = 0; i < 3; ++i) {
        PlatformCorvane::encrypt("", output);
        PlatformCorvane::decrypt("", output);
    }
    EXPECT_EQ(output, "abc");
    EXPECT_EQ(corvane::sealerUseCount(), 0);

    PlatformCorvane::encrypt("x", output);
    EXPECT_NE(output, "abc");
    EXPECT_EQ(corvane::sealerUseCount(), 1);
}

TEST(FreshProcessThreads, SimultaneousFirstCallsCreateOneSealerThenMixFreely) {
    // At least 8 threads, even where hardware_concurrency() returns 0; 16 hardware threads give
    // 32.
    const unsigned count = std::max(8u, 2 * std::thread::hardware_concurrency());
    std::atomic<unsigned> waiting{count};
    std::vector<const IPlatformSealer*> seen(count, nullptr);
    // Each thread writes only its own element, so no lock is needed. The elements are int because
    // vector<bool> packs neighbours together, and writes to them would race.
    std::vector<int> exact(count, 0);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            // Start gate: the count begins at the full number of threads, so early ones spin until
            // the last has arrived and the first encrypt calls begin nearly together.
            --waiting;
            while (waiting.load() != 0) {
                std::this_thread::yield();
            }
            const std::string plain = "thread " + std::to_string(i);
            std::string form;
            PlatformCorvane::encrypt(plain, form);
            seen[i] = corvane::platformSealer().get();
            std::string back;
            PlatformCorvane::decrypt(form, back);
            bool allExact = back == plain;
            // Then encrypt and decrypt of random sizes, interleaved with the
            // other threads.
            std::mt19937 random(i);
            for (int call = 0; call < 64; ++call) {
                // Sizes run from 1 to 16384; the added 1 keeps out the empty input, which would
                // create no form.
                const std::string bytes = corvane_test::patternBytes(
                    1 + random() % 16384, static_cast<unsigned>(random()));
                std::string sealed;
                PlatformCorvane::encrypt(bytes, sealed);
                std::string opened;
                PlatformCorvane::decrypt(sealed, opened);
                allExact = allExact && opened == bytes;
            }
            exact[i] = allExact;
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (unsigned i = 0; i < count; ++i) {
        EXPECT_EQ(seen[i], seen[0]);
        EXPECT_TRUE(exact[i]) << "thread " << i;
    }
    EXPECT_NE(seen[0], nullptr);
    EXPECT_EQ(corvane::sealerUseCount(), 1);
}

}  // namespace
