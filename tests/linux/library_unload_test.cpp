// SPDX-License-Identifier: Apache-2.0
// Unloading the library destroys its sealer: counted through the test
// program's replaced operator new, which the loaded library uses too.
#include <gtest/gtest.h>

#include <string>

#include "failing_new.h"
#include "platform.h"

namespace {

using Operation = void (*)(const std::string&, std::string&);

constexpr const char* kEncrypt =
    "_ZN15PlatformCorvane7encryptERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERS5_";

TEST(LibraryUnload, ReleasesTheSealer) {
    const std::string path = CORVANE_TEST_LIBRARY;
    const std::string plain = "a secret long enough to need the heap";
    std::string form;
    form.reserve(256);  // so that the call allocates nothing on this side
    const long before = corvane_test::liveAllocations();
    {
        corvane_test::DynamicLibrary library(path);
        ASSERT_TRUE(library.loaded()) << path;
        auto encrypt = reinterpret_cast<Operation>(library.symbol(kEncrypt));
        ASSERT_NE(encrypt, nullptr);
        encrypt(plain, form);
        ASSERT_FALSE(form.empty());
        // The sealer and its reference count stay while the library is
        // loaded.
        EXPECT_GT(corvane_test::liveAllocations(), before);
    }
    ASSERT_FALSE(corvane_test::DynamicLibrary::isLoaded(path));
    EXPECT_EQ(corvane_test::liveAllocations(), before);
}

}  // namespace
