// SPDX-License-Identifier: Apache-2.0
// Protect then unprotect of arbitrary bytes gives back exactly those bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "corvane.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string plain(reinterpret_cast<const char*>(data), size);
    std::string form("untouched");
    PlatformCorvane::encrypt(plain, form);
    if (size == 0) {
        if (form != "untouched") {
            __builtin_trap();
        }
        return 0;
    }
    std::string back;
    PlatformCorvane::decrypt(form, back);
    if (back != plain) {
        __builtin_trap();
    }
    return 0;
}
