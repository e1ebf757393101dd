// SPDX-License-Identifier: Apache-2.0
// The polling budget of threads that wait for a peer: of the threads busy
// at once, exactly its share may look without sleeping (half the
// processors the process may run on, rounded up; one on one processor),
// and a thread that leaves gives its place back.
#include <gtest/gtest.h>
#include <sched.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/spin_budget.h"

namespace {

struct Row {
    int processors;
    int share;
};
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.processors << " processors, a share of " << row.share;
}

class SpinBudgetShare : public ::testing::TestWithParam<Row> {};

// The budget reads the processors of the thread that enters first, so each
// row enters from a thread of its own pinned to that many.
TEST_P(SpinBudgetShare, ExactlyTheShareMayLook) {
    const Row row = GetParam();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < row.processors) {
        GTEST_SKIP() << "this process may run on " << CPU_COUNT(&allowed) << " processors, not "
                     << row.processors;
    }
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < row.processors; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &pinned);
            ++taken;
        }
    }
    constexpr int kThreads = 8;  // more than any row's share
    std::vector<bool> looks;
    bool looksAgain = false;
    int pinnedTo = 0;
    std::thread([&] {
        if (::sched_setaffinity(0, sizeof pinned, &pinned) != 0) {
            return;
        }
        cpu_set_t now;
        pinnedTo = ::sched_getaffinity(0, sizeof now, &now) == 0 ? CPU_COUNT(&now) : 0;
        corvane::SpinBudget budget;
        for (int i = 0; i < kThreads; ++i) {
            looks.push_back(budget.enter());
        }
        for (int i = 0; i < kThreads; ++i) {
            budget.leave();
        }
        looksAgain = budget.enter();
        budget.leave();
    }).join();
    ASSERT_EQ(pinnedTo, row.processors);
    std::vector<bool> expected(kThreads, false);
    for (int i = 0; i < row.share; ++i) {
        expected[i] = true;
    }
    EXPECT_EQ(looks, expected) << "the first " << row.share << " of the threads busy at once";
    EXPECT_TRUE(looksAgain) << "once every thread has left";
}

INSTANTIATE_TEST_SUITE_P(Processors, SpinBudgetShare,
                         ::testing::Values(Row{1, 1}, Row{2, 1}, Row{3, 2}, Row{4, 2}),
                         [](const ::testing::TestParamInfo<Row>& row) {
                             return std::to_string(row.param.processors);
                         });

}  // namespace
