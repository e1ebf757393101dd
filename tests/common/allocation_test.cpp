// SPDX-License-Identifier: Apache-2.0
// A failed allocation while the sealer is created leaves the holder empty.
// Runs in a process of its own, before any other call (see
// tests/CMakeLists.txt).
#include <gtest/gtest.h>

#include <new>
#include <string>

#include "api/shared_sealer.h"
#include "corvane.h"
#include "failing_new.h"

namespace {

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

}  // namespace
