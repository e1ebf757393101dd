// SPDX-License-Identifier: Apache-2.0
// A free() of the test program's own that every block freed in the process
// passes through, tss2's included: while a marker is set, each block is
// searched for it before it is released. Sanitizer builds keep their
// run-time's free, and scanningFreeAvailable() is false there.
#ifndef CORVANE_TEST_SCANNING_FREE_H
#define CORVANE_TEST_SCANNING_FREE_H

#include <cstddef>

namespace corvane_test {

bool scanningFreeAvailable();

// Starts searching freed blocks for the `size` bytes at `marker` (kept by
// the caller until stopScan), counting the blocks that hold them.
void startScan(const unsigned char* marker, std::size_t size);

// Stops searching; returns how many freed blocks held the marker and sets
// `freed` to how many blocks were freed meanwhile.
int stopScan(int& freed);

}  // namespace corvane_test

#endif  // CORVANE_TEST_SCANNING_FREE_H
