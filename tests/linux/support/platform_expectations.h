// SPDX-License-Identifier: Apache-2.0
// What the Linux data-protection layer leaves as the last error.
#ifndef CORVANE_PLATFORM_EXPECTATIONS_H
#define CORVANE_PLATFORM_EXPECTATIONS_H

#include <cerrno>

#include "platform_dpapi.h"

namespace corvane_test {
constexpr DWORD kNotAProtectedForm = EBADMSG;
constexpr DWORD kInputTooLarge = EOVERFLOW;
}  // namespace corvane_test

#endif  // CORVANE_PLATFORM_EXPECTATIONS_H
