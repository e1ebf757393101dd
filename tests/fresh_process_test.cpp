// Behaviour of a process's first calls. Each suite here runs in a process of
// its own (see tests/CMakeLists.txt), before anything else has made a call.
#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "corvane.h"
#include "failing_new.h"
#include "shared_sealer.h"

namespace {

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

TEST(FreshProcessAllocation, FailedCreationLeavesHolderEmptyForTheNextCall) {
    // The sealer's own allocation fails: nothing was built.
    corvane_test::failAllocationAfter(0);
    EXPECT_THROW(corvane::platformSealer(), std::bad_alloc);
    EXPECT_EQ(corvane::sealerUseCount(), 0);

    // The reference count's allocation fails: the new sealer is deleted.
    const long before = corvane_test::liveAllocations();
    corvane_test::failAllocationAfter(1);
    EXPECT_THROW(corvane::platformSealer(), std::bad_alloc);
    EXPECT_EQ(corvane_test::liveAllocations(), before);
    EXPECT_EQ(corvane::sealerUseCount(), 0);

    // Through an operation: the input's copy succeeds, the sealer fails, and
    // the caller's output is untouched.
    std::string output("untouched");
    corvane_test::failAllocationAfter(1);
    EXPECT_THROW(PlatformCorvane::encrypt("secret", output), std::bad_alloc);
    EXPECT_EQ(output, "untouched");
    EXPECT_EQ(corvane::sealerUseCount(), 0);

    corvane_test::disarmAllocationFailure();
    PlatformCorvane::encrypt("secret", output);
    std::string back;
    PlatformCorvane::decrypt(output, back);
    EXPECT_EQ(back, "secret");
    EXPECT_EQ(corvane::sealerUseCount(), 1);
}

TEST(FreshProcessThreads, SimultaneousFirstCallsCreateExactlyOneSealer) {
    const unsigned count = std::max(8u, 2 * std::thread::hardware_concurrency());
    std::atomic<unsigned> waiting{count};
    std::vector<const IPlatformSealer*> seen(count, nullptr);
    std::vector<int> exact(count, 0);
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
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
            exact[i] = back == plain;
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
