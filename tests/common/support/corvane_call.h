// SPDX-License-Identifier: Apache-2.0
// One call of the library, for the test programs that drive it in a loop.
#ifndef CORVANE_TEST_CORVANE_CALL_H
#define CORVANE_TEST_CORVANE_CALL_H

#include <cerrno>
#include <string>

#include "corvane.h"

namespace corvane_test {

// Runs one operation with an output that was not empty; 0 or the cause
// (-1 when the library left none).
inline int callCorvane(bool protect, const std::string& input, std::string& output) {
    output = "not yet written";
    errno = 0;
    if (protect) {
        PlatformCorvane::encrypt(input, output);
    } else {
        PlatformCorvane::decrypt(input, output);
    }
    return output.empty() ? (errno != 0 ? errno : -1) : 0;
}

}  // namespace corvane_test

#endif  // CORVANE_TEST_CORVANE_CALL_H
