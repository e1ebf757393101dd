// SPDX-License-Identifier: Apache-2.0
// The public operations, on the platform's protection service.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/shared_sealer.h"
#include "corvane.h"
#include "platform_expectations.h"
#include "test_support.h"

using corvane_test::patternBytes;

namespace {

// Drives encrypt and decrypt through their public string interface, from single values to many
// threads at once. The parameterised cases each make one round trip, and the tests after them pin
// down the contract around it: empty input changes nothing, success replaces the output, and
// failure empties it and leaves a cause in GetLastError(). The tests that look at the sealer
// behind the calls expect a use count of 1 once no call is running.
struct RoundTripCase {
    const char* name;
    std::string bytes;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it, a
// failure would show the raw bytes of the object.
void PrintTo(const RoundTripCase& c, std::ostream* out) {
    *out << c.name;
}

std::string roundTrip(const std::string& plain) {
    std::string form;
    PlatformCorvane::encrypt(plain, form);
    std::string back;
    PlatformCorvane::decrypt(form, back);
    return back;
}

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, DecryptGivesBackExactlyWhatEncryptProtected) {
    const std::string& plain = GetParam().bytes;
    std::string form;
    PlatformCorvane::encrypt(plain, form);
    ASSERT_FALSE(form.empty());
    // find gives 0 only for a match at the very start. A plaintext as short as "x" can turn up
    // later in the form by chance, so its absence is not demanded.
    EXPECT_NE(form.find(plain), 0u) << "the form must not start with the plaintext";
    std::string back;
    PlatformCorvane::decrypt(form, back);
    EXPECT_EQ(back, plain);
}

// Strings with zero bytes are given their length, as a literal alone would end at its first zero:
// "a\0b\0\0c" would shrink from 6 bytes to 1. The case names become part of the test names, so
// they keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Inputs, RoundTrip,
    ::testing::Values(RoundTripCase{"one_byte", "x"},
                      RoundTripCase{"one_zero_byte", std::string(1, '\0')},
                      RoundTripCase{"only_zero_bytes", std::string(64, '\0')},
                      RoundTripCase{"embedded_zero_bytes", std::string("a\0b\0\0c", 6)},
                      RoundTripCase{"text", "correct horse battery staple\n"},
                      RoundTripCase{"every_byte_value", patternBytes(256, 7)},
                      RoundTripCase{"one_mebibyte", patternBytes(1 << 20, 3)}),
    [](const ::testing::TestParamInfo<RoundTripCase>& c) { return c.param.name; });

TEST(Operations, EmptyInputLeavesOutputUntouched) {
    std::string output("abc");
    PlatformCorvane::encrypt(std::string(), output);
    EXPECT_EQ(output, "abc");
    PlatformCorvane::decrypt(std::string(), output);
    EXPECT_EQ(output, "abc");
}

TEST(Operations, OutputIsReplacedNotAppended) {
    const std::string plain = "replace me";
    // If encrypt appended, this form would be 100 bytes longer than the reference, which starts
    // empty. Only sizes are compared, since two forms of one plaintext need not be equal.
    std::string form(100, 'f');
    PlatformCorvane::encrypt(plain, form);
    std::string reference;
    PlatformCorvane::encrypt(plain, reference);
    EXPECT_EQ(form.size(), reference.size());

    std::string back("previous content that is longer than the result");
    PlatformCorvane::decrypt(form, back);
    EXPECT_EQ(back, plain);
}

TEST(Operations, SameObjectAsInputAndOutput) {
    const std::string plain("in\0place", 8);
    std::string value = plain;
    // With one string in both roles, the input must be fully read before the output is changed;
    // clearing the output first would leave nothing to protect.
    PlatformCorvane::encrypt(value, value);
    EXPECT_NE(value, plain);
    PlatformCorvane::decrypt(value, value);
    EXPECT_EQ(value, plain);
}

TEST(Operations, FailureLeavesOutputEmptyAndCauseInLastError) {
    std::string output("previous");
    // Cleared so that the cause can't be left over from an earlier call, and read back before the
    // expectations, which might change it.
    SetLastError(0);
    PlatformCorvane::decrypt("this is not a protected form, just bytes", output);
    const DWORD cause = GetLastError();
    EXPECT_TRUE(output.empty());
    EXPECT_EQ(cause, corvane_test::kNotAProtectedForm);
}

TEST(Operations, AlteredOrCutFormsNeverComeBack) {
    std::string form;
    PlatformCorvane::encrypt("a secret worth keeping", form);
    std::string cut = form.substr(0, form.size() - 1);
    std::string flipped = form;
    // Flips the lowest bit of the middle byte, so 0x40 would become 0x41 while the length stays
    // right; the cut form tests the opposite, good bytes with one missing.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x01);
    for (const std::string* bad : {&cut, &flipped}) {
        std::string output("previous");
        SetLastError(0);
        PlatformCorvane::decrypt(*bad, output);
        const DWORD cause = GetLastError();
        EXPECT_TRUE(output.empty());
        EXPECT_NE(cause, 0u);
    }
}

TEST(Operations, OneSealerServesEveryCall) {
    std::string form;
    PlatformCorvane::encrypt("x", form);
    const IPlatformSealer* first = corvane::platformSealer().get();
    for (int i = 0; i < 10; ++i) {
        std::string out;
        PlatformCorvane::encrypt("y", out);
        PlatformCorvane::decrypt(form, out);
    }
    EXPECT_EQ(corvane::platformSealer().get(), first);
    // A count of 1 also shows that none of the calls above kept a reference.
    EXPECT_EQ(corvane::sealerUseCount(), 1);
}

TEST(Operations, ConcurrentCallsOfRandomSizesRoundTrip) {
    const unsigned threads = std::max(4u, std::thread::hardware_concurrency());
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run;
        // failures is shared, hence atomic.
        pool.emplace_back([t, &failures] {
            std::mt19937 random(t);
            for (int i = 0; i < 50; ++i) {
                const std::string plain =
                    patternBytes(1 + random() % 4096, static_cast<unsigned>(random()));
                if (roundTrip(plain) != plain) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : pool) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(corvane::sealerUseCount(), 1);
}

}  // namespace
