// SPDX-License-Identifier: Apache-2.0
// What the Windows Data Protection API leaves as the last error.
#ifndef CORVANE_PLATFORM_EXPECTATIONS_H
#define CORVANE_PLATFORM_EXPECTATIONS_H

#include "platform_dpapi.h"

namespace corvane_test {
constexpr DWORD kNotAProtectedForm = ERROR_INVALID_DATA;
constexpr DWORD kInputTooLarge = ERROR_INVALID_PARAMETER;
}  // namespace corvane_test

#endif  // CORVANE_PLATFORM_EXPECTATIONS_H
