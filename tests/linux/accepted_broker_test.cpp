// SPDX-License-Identifier: Apache-2.0
// Which peer on the broker's socket the client takes for the machine's
// root, from what SO_PEERCRED and the user namespace's map show it.
#include <gtest/gtest.h>

#include "linux/dpapi/layer.h"

namespace {

constexpr uid_t kOverflow = 65534;
// The initial user namespace, where every uid is mapped.
constexpr const char* kInitial = "         0          0 4294967295\n";
// podman --uidmap 0:200000:65536: the root above is unmapped, and the
// overflow uid is also the namespace's own nobody.
constexpr const char* kPodman = "         0     200000      65536\n";
// Rootless podman: its root is the account that ran it, the rest
// subordinate uids.
constexpr const char* kRootless = "0 1000 1\n1 100000 65536\n";

TEST(AcceptedBroker, TheRootAboveAsRootOrAsTheOverflowUidOfAPeerOutsideThisPidNamespace) {
    struct Case {
        const char* what;
        uid_t uid;
        pid_t pid;
        uid_t overflow;
        const char* map;
        bool accepted;
    };
    const Case cases[] = {
        {"root of the initial namespace", 0, 812, kOverflow, kInitial, true},
        {"root, mapped as itself, outside this pid namespace", 0, 0, kOverflow,
         "0 0 1\n1 200000 65535\n", true},
        {"the container's root, which is the account 200000", 0, 812, kOverflow, kPodman, false},
        {"the root of another container of the same map", 0, 0, kOverflow, kPodman, false},
        {"a rootless container's root, which is the account 1000", 0, 77, kOverflow, kRootless,
         false},
        {"root, where the root above is mapped elsewhere", 0, 1, kOverflow, "0 1000 1\n1 0 1\n",
         false},
        {"root, where the map cannot be told", 0, 1, kOverflow, "0 0\n", false},
        {"the root above, unmapped, outside the pid namespace", kOverflow, 0, kOverflow, kPodman,
         true},
        {"as rootless podman maps", kOverflow, 0, kOverflow, kRootless, true},
        {"tabs and no last newline", kOverflow, 0, kOverflow, "0\t200000\t65536", true},
        {"the namespace's nobody, inside the pid namespace", kOverflow, 4321, kOverflow, kPodman,
         false},
        {"an ordinary account", 1000, 4321, kOverflow, kInitial, false},
        {"a mapped account outside the pid namespace", 1000, 0, kOverflow, kRootless, false},
        {"nobody of the initial namespace", kOverflow, 0, kOverflow, kInitial, false},
        {"a second range maps the root above", kOverflow, 0, kOverflow, "0 1000 1\n1 0 1\n", false},
        {"another overflow uid", kOverflow, 0, 65533, kPodman, false},
        {"a namespace that maps nothing", kOverflow, 0, kOverflow, "", false},
        {"a range of two numbers", kOverflow, 0, kOverflow, "0 200000\n", false},
        {"a word after a range", kOverflow, 0, kOverflow, "0 200000 65536 x\n", false},
        {"a negative number", kOverflow, 0, kOverflow, "0 -1 5\n", false},
        {"a number over 32 bits", kOverflow, 0, kOverflow, "0 4294967296 1\n", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(corvane::acceptedBroker(c.uid, c.pid, c.overflow, c.map), c.accepted) << c.what;
    }
}

}  // namespace
