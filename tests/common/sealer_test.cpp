// SPDX-License-Identifier: Apache-2.0
// DPAPISealer on the platform's Data Protection API.
#include <gtest/gtest.h>

#include <vector>

#include "platform_dpapi.h"
#include "platform_expectations.h"
#include "sealer/dpapi_sealer.h"

namespace {

// Tests the sealer directly on byte vectors, below the string operations, and opens one form with
// CryptUnprotectData itself to see what it carries. A failed decrypt must leave the output as it
// was here, whereas the string operations empty it. The size is passed to this helper so that zero
// bytes in a literal count as data.
std::vector<char> bytes(const char* text, std::size_t size) {
    return std::vector<char>(text, text + size);
}

TEST(DPAPISealer, RoundTripsIntoOutputThatAlreadyHoldsBytes) {
    DPAPISealer sealer;
    for (const std::vector<char>& plain :
         {bytes("z", 1), bytes("\0", 1), bytes("\0\0\0\0", 4), bytes("a\0b", 3)}) {
        std::vector<char> form(7, 'x');
        sealer.encrypt(plain, form);
        ASSERT_FALSE(form.empty());
        // Longer than any of the plaintexts, so bytes left behind by decrypt would show in the
        // comparison.
        std::vector<char> back(300, 'y');
        sealer.decrypt(form, back);
        EXPECT_EQ(back, plain);
    }
}

TEST(DPAPISealer, FormCarriesEmptyDescription) {
    DPAPISealer sealer;
    std::vector<char> form;
    sealer.encrypt(bytes("described", 9), form);
    ASSERT_FALSE(form.empty());

    DATA_BLOB in{static_cast<DWORD>(form.size()), reinterpret_cast<BYTE*>(form.data())};
    LPWSTR description = nullptr;
    DATA_BLOB out{};
    ASSERT_TRUE(CryptUnprotectData(&in, &description, nullptr, nullptr, nullptr,
                                   CRYPTPROTECT_UI_FORBIDDEN, &out));
    // An empty description is a pointer to a lone terminator, which is checked before it is read.
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description[0], L'\0');
    EXPECT_EQ(std::vector<char>(out.pbData, out.pbData + out.cbData), bytes("described", 9));
    // The call allocated both the description and the data, and the caller has to release each
    // with LocalFree.
    LocalFree(description);
    LocalFree(out.pbData);
}

TEST(DPAPISealer, FailedDecryptLeavesOutputAsItWasWithCause) {
    DPAPISealer sealer;
    const std::vector<char> before = bytes("kept", 4);
    std::vector<char> output = before;
    SetLastError(0);
    sealer.decrypt(bytes("garbage, no protected form", 26), output);
    EXPECT_EQ(GetLastError(), corvane_test::kNotAProtectedForm);
    EXPECT_EQ(output, before);
}

}  // namespace
