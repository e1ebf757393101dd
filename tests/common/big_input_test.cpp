// SPDX-License-Identifier: Apache-2.0
// Inputs too large for the platform's 32-bit byte count are refused whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "corvane.h"
#include "platform.h"
#include "platform_expectations.h"

namespace {

TEST(BigInput, FourGibibytesAreRefusedNotTruncated) {
    const std::size_t size = std::size_t{1} << 32;
    // The input and the library's copy of it.
    const std::uint64_t needed = 2 * static_cast<std::uint64_t>(size) + (std::uint64_t{1} << 30);
    if (corvane_test::availableMemory() < needed) {
        GTEST_SKIP() << "needs " << (needed >> 30) << " GiB of free memory, "
                     << (corvane_test::availableMemory() >> 30) << " GiB are free";
    }
    std::string input(size, 'b');
    std::string output("previous");
    SetLastError(0);
    PlatformCorvane::encrypt(input, output);
    const DWORD cause = GetLastError();
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(cause, corvane_test::kInputTooLarge);

    output = "previous";
    SetLastError(0);
    PlatformCorvane::decrypt(input, output);
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(GetLastError(), corvane_test::kInputTooLarge);
}

}  // namespace
