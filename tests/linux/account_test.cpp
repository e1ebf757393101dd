// SPDX-License-Identifier: Apache-2.0
// An unprivileged account unprotects what root protected.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "corvane.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Protects bytes as root, has the peer decrypt them as user 65534, and checks both the result and
// who wrote it. The skips come first because without root, setpriv or reachable folders the peer
// could not run as that user at all, which would say nothing about the protection.
TEST(SecondAccount, NobodyUnprotectsWhatRootProtected) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "runs only as root, which can switch to the account nobody";
    }
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs setpriv (util-linux)";
    }
    if (!corvane_test::othersCanReach(CORVANE_PEER_COMMAND) ||
        !corvane_test::othersCanReach(CORVANE_TEST_KEY_FILE)) {
        GTEST_SKIP() << "the build tree is not reachable by other accounts";
    }
    corvane_test::TempFolder folder;
    ::chmod(folder.path().c_str(), 0777);
    const std::string plain("for any account\0on this machine", 31);
    std::string form;
    PlatformCorvane::encrypt(plain, form);
    corvane_test::writeFile(folder.file("form"), form);
    ::chmod(folder.file("form").c_str(), 0644);

    // Clearing the groups keeps root's supplementary groups from staying with the peer. The
    // trailing space matters, as runPeer puts the command directly after the prefix.
    const std::string asNobody = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups ";
    ASSERT_EQ(corvane_test::runPeer("decrypt", folder.file("form"), folder.file("plain"), asNobody),
              0);
    struct stat st {};
    ASSERT_EQ(::stat(folder.file("plain").c_str(), &st), 0);
    // A new file belongs to the user who created it; the right contents alone would also appear if
    // the peer had stayed root.
    EXPECT_EQ(st.st_uid, 65534u) << "the peer ran as nobody";
    EXPECT_EQ(corvane_test::readFile(folder.file("plain")), plain);
}

}  // namespace
