// SPDX-License-Identifier: Apache-2.0
// Loading and unloading the shared library, with and without a sealer.
#include <gtest/gtest.h>

#include <string>

#include "platform.h"

namespace {

using Operation = void (*)(const std::string&, std::string&);

// Loads the library, looks up both operations by their mangled C++ names, uses them or not
// depending on the cycle, and unloads it again. The names spell out the string type of libstdc++'s
// newer ABI, so a library built with another string type would not have these symbols.
constexpr const char* kEncrypt =
    "_ZN15PlatformCorvane7encryptERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERS5_";
constexpr const char* kDecrypt =
    "_ZN15PlatformCorvane7decryptERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERS5_";

TEST(LibraryLoad, LoadAndUnloadCyclesWithAndWithoutASealer) {
    const std::string path = CORVANE_TEST_LIBRARY;
    for (int cycle = 0; cycle < 12; ++cycle) {
        {
            corvane_test::DynamicLibrary library(path);
            ASSERT_TRUE(library.loaded()) << path;
            auto encrypt = reinterpret_cast<Operation>(library.symbol(kEncrypt));
            auto decrypt = reinterpret_cast<Operation>(library.symbol(kDecrypt));
            ASSERT_NE(encrypt, nullptr);
            ASSERT_NE(decrypt, nullptr);
            std::string output("kept");
            // Cycles 0, 3, 6 and 9 pass an empty input, 1, 4, 7 and 10 make a round trip, and 2,
            // 5, 8 and 11 only look up the symbols.
            if (cycle % 3 == 0) {
                encrypt("", output);  // never creates a sealer
                EXPECT_EQ(output, "kept");
            } else if (cycle % 3 == 1) {
                const std::string plain = "cycle " + std::to_string(cycle);
                std::string form;
                encrypt(plain, form);
                decrypt(form, output);
                EXPECT_EQ(output, plain);
            }
        }
        // Must stay outside the inner block, whose end destroys library; until then the path is
        // still loaded.
        EXPECT_FALSE(corvane_test::DynamicLibrary::isLoaded(path)) << "cycle " << cycle;
    }
}

}  // namespace
