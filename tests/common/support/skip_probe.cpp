// SPDX-License-Identifier: Apache-2.0
// A GoogleTest program for the skip report's own test (skip_report_test.sh):
// one test that skips, one that passes, one that fails; the test picks
// which run with --gtest_filter.
#include <gtest/gtest.h>

TEST(Probe, Skips) {
    GTEST_SKIP() << "the probe's reason";
}

TEST(Probe, Passes) {
    SUCCEED();
}

TEST(Probe, Fails) {
    FAIL() << "the probe fails on purpose";
}
