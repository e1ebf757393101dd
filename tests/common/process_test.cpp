// SPDX-License-Identifier: Apache-2.0
// Another process on the same machine unprotects what this one protected.
#include <gtest/gtest.h>

#include <string>

#include "corvane.h"
#include "test_support.h"

namespace {

using corvane_test::readFile;
using corvane_test::writeFile;

// Exchanges protected bytes with the peer program through files in a temporary folder, in both
// directions, and then lets one peer run decrypt what another encrypted.
TEST(SecondProcess, UnprotectsWhatThisProcessProtectedAndTheOtherWayRound) {
    corvane_test::TempFolder folder;
    // The 16 covers the zero byte inside the literal (6 + 1 + 9), where handling the data as text
    // would cut it off; with the pattern that makes 1015 bytes.
    const std::string plain =
        std::string("across\0processes", 16) + corvane_test::patternBytes(999);

    std::string form;
    PlatformCorvane::encrypt(plain, form);
    writeFile(folder.file("form"), form);
    // Stops on a nonzero status, since the peer writes its output file only on success and
    // readFile would throw.
    ASSERT_EQ(corvane_test::runPeer("decrypt", folder.file("form"), folder.file("plain")), 0);
    EXPECT_EQ(readFile(folder.file("plain")), plain);

    writeFile(folder.file("plain2"), plain);
    ASSERT_EQ(corvane_test::runPeer("encrypt", folder.file("plain2"), folder.file("form2")), 0);
    std::string back;
    PlatformCorvane::decrypt(readFile(folder.file("form2")), back);
    EXPECT_EQ(back, plain);

    // Two processes of the shared library alone.
    ASSERT_EQ(corvane_test::runPeer("decrypt", folder.file("form2"), folder.file("plain3")), 0);
    EXPECT_EQ(readFile(folder.file("plain3")), plain);
}

}  // namespace
