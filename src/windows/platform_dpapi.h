// SPDX-License-Identifier: Apache-2.0
// The Data Protection API of Windows, from the platform SDK.
#ifndef CORVANE_PLATFORM_DPAPI_H
#define CORVANE_PLATFORM_DPAPI_H

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// dpapi.h needs the definitions of windows.h before it.
#include <dpapi.h>

namespace corvane {
// Last error for an input whose size does not fit a DATA_BLOB's byte count.
constexpr DWORD kErrorInputTooLarge = ERROR_INVALID_PARAMETER;
// Last error for an unprotect that gave back no bytes.
constexpr DWORD kErrorNoProtectedBytes = ERROR_INVALID_DATA;
}  // namespace corvane

#endif  // CORVANE_PLATFORM_DPAPI_H
