// SPDX-License-Identifier: Apache-2.0
// Replaces the global operator new of a test program so that a chosen
// allocation fails.
#ifndef CORVANE_FAILING_NEW_H
#define CORVANE_FAILING_NEW_H

namespace corvane_test {

// The allocation after `n` more successful ones fails (0: the next one):
// std::bad_alloc, or nullptr from the nothrow forms. Disarmed again once it has failed.
void failAllocationAfter(long n);
void disarmAllocationFailure();
// Allocations through the replaced operator new not yet released.
long liveAllocations();

}  // namespace corvane_test

#endif  // CORVANE_FAILING_NEW_H
