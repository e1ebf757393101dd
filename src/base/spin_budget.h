// SPDX-License-Identifier: Apache-2.0
// Whether a thread that waits for a peer's answer should look for it
// without sleeping. Looking again and again spares the wake-up, which costs
// more than a small request itself, but only while the thread and the peer
// it waits for each have a processor: once more threads look than there are
// processors for them, the lookers take the processors that their peers
// need to answer, and every call gets slower. So a budget counts the threads
// that are busy with a call, looking or not (a caller between asking and
// being answered; a worker from a request until no other follows within
// its window), and lets them look only while they are at most half the
// processors this process may run on (the other half for their peers).
// Counting only the threads that look at a given moment lets far more look
// than that.
#ifndef CORVANE_SPIN_BUDGET_H
#define CORVANE_SPIN_BUDGET_H

#include <sched.h>

#include <atomic>

namespace corvane {

class SpinBudget {
public:
    constexpr SpinBudget() = default;
    SpinBudget(const SpinBudget&) = delete;
    SpinBudget& operator=(const SpinBudget&) = delete;

    // Counts a thread that starts waiting; true when it may look without
    // sleeping. Every enter() is followed by one leave().
    bool enter() noexcept { return waiting_.fetch_add(1, std::memory_order_relaxed) < share(); }
    void leave() noexcept { waiting_.fetch_sub(1, std::memory_order_relaxed); }

private:
    // Half the processors, rounded up: read once.
    int share() noexcept {
        int share = share_.load(std::memory_order_relaxed);
        if (share == 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            const int processors =
                sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
            share = processors < 2 ? 1 : (processors + 1) / 2;
            share_.store(share, std::memory_order_relaxed);
        }
        return share;
    }

    std::atomic<int> waiting_{0};
    std::atomic<int> share_{0};
};

}  // namespace corvane

#endif  // CORVANE_SPIN_BUDGET_H
