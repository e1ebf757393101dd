// SPDX-License-Identifier: Apache-2.0
// The one atomic writer: what the target's name holds after every way a
// write ends, and that no temporary file outlives it; with a file without
// a name and with a named temporary file, and where the file system makes
// no hard links.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/posix_io.h"
#include "test_support.h"

namespace {

using corvane::AtomicWrite;
using corvane::Placement;

std::vector<std::string> entries(int folder) {
    std::vector<std::string> names;
    DIR* listing = ::fdopendir(::dup(folder));
    if (listing != nullptr) {
        ::rewinddir(listing);  // the duplicate shares the offset of the last listing
    }
    while (const dirent* entry = listing != nullptr ? ::readdir(listing) : nullptr) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.push_back(entry->d_name);
        }
    }
    if (listing != nullptr) {
        ::closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The parameter: whether the writer begins with a file without a name.
class AtomicFile : public ::testing::TestWithParam<bool> {
protected:
    AtomicFile() : folder_(::open(temp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    int folder() const { return folder_.get(); }
    std::string path() const { return temp_.file("f"); }
    AtomicWrite how(Placement placement) const {
        AtomicWrite how;
        how.placement = placement;
        how.unnamed = GetParam();
        return how;
    }

private:
    corvane_test::TempFolder temp_;
    corvane::FileDescriptor folder_;
};

// What a hook does, right before the file takes the name or once written.
enum class Hook { kNone, kRacer, kRefuse, kRemoveTemporaries, kTemporaryTold, kVerifyRefuses };

int checkHook(int folder, const char* name, void* context) {
    switch (*static_cast<Hook*>(context)) {
        case Hook::kRacer: {
            // Another process creates the name just before this one links.
            corvane::FileDescriptor racer(
                ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            return racer.get() >= 0 ? corvane::writeFully(racer.get(), "racer", 5) : errno;
        }
        case Hook::kRefuse:
            return ESTALE;
        case Hook::kTemporaryTold:
            // The name the writer made is one isTemporaryName tells.
            for (const std::string& entry : entries(folder)) {
                if (corvane::isTemporaryName(entry.c_str(), name)) {
                    return 0;
                }
            }
            return ENOTRECOVERABLE;
        case Hook::kRemoveTemporaries:
            // As a handler of a signal that ends the process would.
            corvane::removeTemporaryFiles();
            return 0;
        default:
            return 0;
    }
}

int verifyHook(int, void* context) {
    return *static_cast<Hook*>(context) == Hook::kVerifyRefuses ? EIO : 0;
}

TEST_P(AtomicFile, WhatTheNameHoldsAfterEveryWayAWriteEnds) {
    struct Case {
        const char* what;
        Placement placement;
        bool existing;  // the name holds "old" before
        Hook hook;
        int error;
        const char* left;  // what the name holds after; null: nothing
    };
    const bool unnamed = GetParam();
    const Case cases[] = {
        {"create", Placement::kCreate, false, Hook::kNone, 0, "new"},
        {"create over a file", Placement::kCreate, true, Hook::kNone, EEXIST, "old"},
        {"create, a racer first", Placement::kCreate, false, Hook::kRacer, EEXIST, "racer"},
        {"create, verify refuses", Placement::kCreate, false, Hook::kVerifyRefuses, EIO, nullptr},
        {"replace", Placement::kReplace, true, Hook::kNone, 0, "new"},
        {"replace nothing", Placement::kReplace, false, Hook::kNone, 0, "new"},
        {"replace, check refuses", Placement::kReplace, true, Hook::kRefuse, ESTALE, "old"},
        {"replace, verify refuses", Placement::kReplace, true, Hook::kVerifyRefuses, EIO, "old"},
        // A rename needs a temporary name, which setup and the clean-up find.
        {"replace, the temporary told", Placement::kReplace, true, Hook::kTemporaryTold, 0, "new"},
        {"replace, temporaries removed", Placement::kReplace, true, Hook::kRemoveTemporaries,
         ENOENT, "old"},
        // A file without a name is linked without a temporary name.
        {"create, temporaries removed", Placement::kCreate, false, Hook::kRemoveTemporaries,
         unnamed ? 0 : ENOENT, unnamed ? "new" : nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path().c_str());
        struct stat before {};
        if (c.existing) {
            corvane_test::writeFile(path(), "old");
            ASSERT_EQ(::stat(path().c_str(), &before), 0);
        }
        Hook hook = c.hook;
        AtomicWrite write = how(c.placement);
        write.check = checkHook;
        write.verify = verifyHook;
        write.context = &hook;
        bool placed = true;
        EXPECT_EQ(corvane::writeAtomically(folder(), "f", "new", 3, write, &placed), c.error);
        EXPECT_EQ(placed, c.error == 0);
        struct stat after {};
        const bool exists = ::stat(path().c_str(), &after) == 0;
        if (c.left == nullptr) {
            EXPECT_FALSE(exists);
            EXPECT_TRUE(entries(folder()).empty()) << "no temporary file left";
            continue;
        }
        EXPECT_EQ(corvane_test::readFile(path()), c.left);
        EXPECT_EQ(entries(folder()), std::vector<std::string>{"f"}) << "no temporary file left";
        if (c.existing && c.error != 0) {
            EXPECT_EQ(after.st_ino, before.st_ino) << "the old file itself";
        }
    }
}

// The owner, group and mode asked for (here the replaced file's) are the
// file's before it takes the name, whatever the umask; set-id bits too,
// which a change of owner clears, so the mode is set after the owner.
TEST_P(AtomicFile, OwnerAndModeAreSetBeforeTheFileTakesTheName) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving a file another account needs root";
    }
    for (const mode_t mode : {0640, 06750}) {
        char octal[16];
        std::snprintf(octal, sizeof octal, "mode %04o", static_cast<unsigned>(mode));
        SCOPED_TRACE(octal);
        ::unlink(path().c_str());
        corvane_test::writeFile(path(), "old");
        ASSERT_EQ(::chown(path().c_str(), 4242, 4243), 0);
        ASSERT_EQ(::chmod(path().c_str(), mode), 0);
        struct stat old {};
        ASSERT_EQ(::stat(path().c_str(), &old), 0);
        ASSERT_EQ(old.st_mode & 07777, mode);
        struct Seen {
            struct stat st;
            bool verified = false;
        } seen{};
        AtomicWrite write = how(Placement::kReplace);
        write.owner = old.st_uid;
        write.group = old.st_gid;
        write.mode = old.st_mode & 07777;
        write.verify = [](int file, void* context) {
            Seen& s = *static_cast<Seen*>(context);
            s.verified = true;
            return ::fstat(file, &s.st) == 0 ? 0 : errno;
        };
        write.context = &seen;
        const mode_t umask = ::umask(0);
        const int error = corvane::writeAtomically(folder(), "f", "new", 3, write);
        ::umask(umask);
        ASSERT_EQ(error, 0);
        ASSERT_TRUE(seen.verified);
        EXPECT_EQ(seen.st.st_uid, 4242u);
        EXPECT_EQ(seen.st.st_gid, 4243u);
        EXPECT_EQ(seen.st.st_mode & 07777, mode);
        struct stat now {};
        ASSERT_EQ(::stat(path().c_str(), &now), 0);
        EXPECT_NE(now.st_ino, old.st_ino);
        EXPECT_EQ(now.st_uid, 4242u);
        EXPECT_EQ(now.st_gid, 4243u);
        EXPECT_EQ(now.st_mode & 07777, mode);
        EXPECT_EQ(corvane_test::readFile(path()), "new");
    }
}

extern "C" void removeTemporariesAndExit(int) {
    corvane::removeTemporaryFiles();
    ::_exit(3);
}

// A write that fails part way (the file size limit) leaves the name as it
// was and no temporary file: when the writer sees the failure, and when
// the limit's signal ends the process through a handler that removes the
// temporary files.
TEST_P(AtomicFile, AWriteThatFailsPartWayLeavesNothing) {
    const std::string big(100000, 'b');
    for (const bool existing : {false, true}) {
        for (const bool killed : {false, true}) {
            SCOPED_TRACE(std::string(existing ? "over a file" : "a new file") +
                         (killed ? ", killed by SIGXFSZ" : ", EFBIG"));
            ::unlink(path().c_str());
            if (existing) {
                corvane_test::writeFile(path(), "old");
            }
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                struct sigaction action {};
                action.sa_handler = killed ? removeTemporariesAndExit : SIG_IGN;
                ::sigaction(SIGXFSZ, &action, nullptr);
                const struct rlimit limit { 4096, 4096 };
                ::setrlimit(RLIMIT_FSIZE, &limit);
                const int error = corvane::writeAtomically(
                    folder(), "f", big.data(), big.size(),
                    how(existing ? Placement::kReplace : Placement::kCreate));
                ::_exit(error == EFBIG ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), killed ? 3 : 0);
            if (existing) {
                EXPECT_EQ(corvane_test::readFile(path()), "old");
                EXPECT_EQ(entries(folder()), std::vector<std::string>{"f"});
            } else {
                EXPECT_TRUE(entries(folder()).empty());
            }
        }
    }
}

// The system calls refused, each with its errno value, in this process from
// now on (a seccomp filter): a file system without hard links, seen by the
// writer as the kernel reports one. False where no filter can be set.
bool refuseCalls(const std::vector<std::pair<long, int>>& refused) {
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const auto& [call, error] : refused) {
        program.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, 1));
        program.push_back(BPF_STMT(
            BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & 0xffff)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Where the file system makes no hard links (vfat, some network file
// systems), a create still never replaces: it renames without replacing,
// and where it cannot do that either, it refuses.
TEST_P(AtomicFile, CreateWithoutLinksNeverReplaces) {
    std::vector<std::pair<long, int>> noLinks = {{SYS_linkat, EPERM}};
#ifdef SYS_link
    noLinks.push_back({SYS_link, EPERM});
#endif
    std::vector<std::pair<long, int>> noLinksNorRenames = noLinks;
    noLinksNorRenames.push_back({SYS_renameat2, EINVAL});
    struct Case {
        const char* what;
        const std::vector<std::pair<long, int>>& refused;
        bool existing;  // the name holds "old" before
        int error;
        const char* left;  // what the name holds after; null: nothing
    };
    const Case cases[] = {
        {"no links: create", noLinks, false, 0, "new"},
        {"no links: create over a file", noLinks, true, EEXIST, "old"},
        {"no links nor renames that never replace: create", noLinksNorRenames, false, EPERM,
         nullptr},
    };
    constexpr int kNoFilter = 255;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::unlink(path().c_str());
        if (c.existing) {
            corvane_test::writeFile(path(), "old");
        }
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (!refuseCalls(c.refused)) {
                ::_exit(kNoFilter);
            }
            ::_exit(corvane::writeAtomically(folder(), "f", "new", 3, how(Placement::kCreate)));
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == kNoFilter) {
            GTEST_SKIP() << "no seccomp filter here to refuse links";
        }
        EXPECT_EQ(WEXITSTATUS(status), c.error);
        if (c.left == nullptr) {
            EXPECT_TRUE(entries(folder()).empty()) << "nothing placed, no temporary file left";
            continue;
        }
        EXPECT_EQ(corvane_test::readFile(path()), c.left);
        EXPECT_EQ(entries(folder()), std::vector<std::string>{"f"}) << "no temporary file left";
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, AtomicFile, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& kind) {
                             return kind.param ? "Unnamed" : "Named";
                         });

TEST(AtomicFileNames, OnlyTheWritersTemporaryNamesAreTold) {
    EXPECT_TRUE(corvane::isTemporaryName(".machine.key.0123456789abcdef.tmp", "machine.key"));
    for (const char* other :
         {".machine.key.lock", "machine.key.history", ".machine.key.0123456789ABCDEF.tmp",
          ".machine.key.0123456789abcde.tmp", ".machine.key.0123456789abcdef0.tmp",
          ".machine.key.0123456789abcdeg.tmp", ".other.key.0123456789abcdef.tmp",
          ".machine.key.0123456789abcdef.tm", "machine.key.0123456789abcdef.tmp"}) {
        EXPECT_FALSE(corvane::isTemporaryName(other, "machine.key")) << other;
    }
}

}  // namespace
