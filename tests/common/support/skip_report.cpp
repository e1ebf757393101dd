// SPDX-License-Identifier: Apache-2.0
// Linked into every GoogleTest program of the suite: names each skipped
// test and why on a line of its own ("SKIPPED: Suite.Test: why"), and, when
// tests were skipped and none failed, ends with the line that ctest's
// SKIP_REGULAR_EXPRESSION reads (tests/CMakeLists.txt), so that the program
// shows as skipped rather than passed. A failure always shows as a failure.
#include <gtest/gtest.h>

#include <cstdio>

namespace {

class SkipReport : public testing::EmptyTestEventListener {
    // Kept here: gtest holds its own lock while it reports a result.
    const testing::TestInfo* test_ = nullptr;

    void OnTestStart(const testing::TestInfo& test) override { test_ = &test; }
    void OnTestEnd(const testing::TestInfo&) override { test_ = nullptr; }
    void OnTestPartResult(const testing::TestPartResult& result) override {
        if (result.skipped()) {
            std::printf("SKIPPED: %s%s%s: %s\n", test_ != nullptr ? test_->test_suite_name() : "",
                        test_ != nullptr ? "." : "", test_ != nullptr ? test_->name() : "the suite",
                        result.message());
        }
    }
    void OnTestProgramEnd(const testing::UnitTest& unit) override {
        if (unit.Passed() && unit.skipped_test_count() > 0) {
            std::printf("corvane-skips: %d skipped, none failed\n", unit.skipped_test_count());
        }
        std::fflush(stdout);
    }
};

// Before main: gtest_main only starts the run.
const bool registered = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new SkipReport);
    return true;
}();

}  // namespace
