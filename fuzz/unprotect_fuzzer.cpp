// SPDX-License-Identifier: Apache-2.0
// Unprotect of arbitrary bytes: never a crash, a leak or an invalid access,
// and never data for bytes that protect did not make.
#include <cstddef>
#include <cstdint>
#include <string>

#include "corvane.h"
#include "seed_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::string output("untouched");
    PlatformCorvane::decrypt(input, output);
    if (size == 0) {
        if (output != "untouched") {
            __builtin_trap();
        }
        return 0;
    }
    if (!output.empty() && output.compare(0, sizeof kSeedPrefix - 1, kSeedPrefix) != 0) {
        __builtin_trap();  // bytes came back that no protect call produced
    }
    return 0;
}
