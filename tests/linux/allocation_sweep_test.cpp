// SPDX-License-Identifier: Apache-2.0
// Fails every allocation of encrypt and decrypt in turn, on a fresh process
// (no sealer yet) and on a live sealer, and checks that each failure leaves
// everything as it was. Runs in a process of its own, which never creates a
// sealer itself: each fresh-state step runs in a child forked from it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "api/shared_sealer.h"
#include "corvane.h"
#include "failing_new.h"
#include "platform_dpapi.h"

namespace {

using Operation = void (*)(const std::string&, std::string&);

enum Outcome { kFailedCleanly = 0, kCompleted = 3, kBroken = 1 };

// Fails the allocation after `n` successful ones inside `operation` and
// checks what it leaves behind.
Outcome failAllocation(Operation operation, const std::string& input, const std::string& expected,
                       long n) {
    const char* const sentinel = "sentinel";  // short enough to need no allocation
    std::string output(sentinel);
    const long sealersBefore = corvane::sealerUseCount();
    const long liveBefore = corvane_test::liveAllocations();
    bool threw = false;
    corvane_test::failAllocationAfter(n);
    try {
        operation(input, output);
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    corvane_test::disarmAllocationFailure();
    if (!threw) {
        return expected.empty() ? (output.empty() ? kBroken : kCompleted)
                                : (output == expected ? kCompleted : kBroken);
    }
    bool sound = output == sentinel;
    const long sealers = corvane::sealerUseCount();
    sound = sound && (sealers == 0 || sealers == 1);
    // A sealer created by this call stays, with its reference count.
    const long kept = sealers > sealersBefore ? 2 : 0;
    if (corvane_test::liveAllocations() != liveBefore + kept) {
        std::fprintf(stderr, "allocation %ld: %ld allocations leaked\n", n + 1,
                     corvane_test::liveAllocations() - liveBefore - kept);
        sound = false;
    }
    std::string again;
    operation(input, again);
    sound = sound && !again.empty() && (expected.empty() || again == expected);
    if (!sound) {
        std::fprintf(stderr, "allocation %ld: the failure left the state broken\n", n + 1);
    }
    return sound ? kFailedCleanly : kBroken;
}

// The same in a child process, so that every step starts with no sealer.
Outcome failAllocationInChild(Operation operation, const std::string& input,
                              const std::string& expected, long n) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const Outcome outcome = failAllocation(operation, input, expected, n);
        std::exit(corvane::sealerUseCount() == 1 ? outcome : kBroken);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return kBroken;
    }
    return static_cast<Outcome>(WEXITSTATUS(status));
}

template <typename Step>
long sweep(const char* what, Step step) {
    long n = 0;
    for (;; ++n) {
        const Outcome outcome = step(n);
        EXPECT_NE(outcome, kBroken) << what << ": allocation " << n + 1;
        if (outcome != kFailedCleanly) {
            break;
        }
    }
    std::printf("[ SWEEP    ] %s: %ld allocation points failed in turn\n", what, n);
    EXPECT_GT(n, 0);
    return n;
}

std::string protectWithoutSealer(const std::string& plain) {
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    EXPECT_TRUE(CryptProtectData(&in, L"", nullptr, nullptr, nullptr,
                                 CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out));
    std::string form(reinterpret_cast<char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return form;
}

TEST(FreshProcessAllocationSweep, EveryAllocationFailureLeavesTheStateAsItWas) {
    const std::string plain = "swept secret";
    const std::string form = protectWithoutSealer(plain);
    ASSERT_EQ(corvane::sealerUseCount(), 0);

    long points = 0;
    points += sweep("encrypt, fresh process", [&](long n) {
        return failAllocationInChild(&PlatformCorvane::encrypt, plain, "", n);
    });
    points += sweep("decrypt, fresh process", [&](long n) {
        return failAllocationInChild(&PlatformCorvane::decrypt, form, plain, n);
    });
    ASSERT_EQ(corvane::sealerUseCount(), 0);

    std::string warmUp;
    PlatformCorvane::encrypt(plain, warmUp);
    points += sweep("encrypt, live sealer", [&](long n) {
        return failAllocation(&PlatformCorvane::encrypt, plain, "", n);
    });
    points += sweep("decrypt, live sealer", [&](long n) {
        return failAllocation(&PlatformCorvane::decrypt, form, plain, n);
    });
    EXPECT_EQ(corvane::sealerUseCount(), 1);
    std::printf("[ SWEEP    ] %ld allocation points in all\n", points);
}

}  // namespace
