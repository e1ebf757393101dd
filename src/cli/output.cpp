// SPDX-License-Identifier: Apache-2.0
// -o FILE: what happens to each kind of target.
//
// - Missing or a regular file: the new content is written to a file without
//   a name (O_TMPFILE) in the same folder, flushed, given the old file's
//   owner, group and mode (a new file is 0600), linked in under a random
//   temporary name only once it is complete, and renamed over FILE; then
//   the folder is flushed. Where the file system refuses O_TMPFILE, a named
//   temporary file takes its place, and it is removed on every way out,
//   signals included.
// - A symbolic link is refused: following it would let whoever planted it
//   aim the write anywhere, and replacing it would cut it.
// - Anything else (a device, a FIFO, a socket) is written to in place, as
//   the shell's > would.
// - In a folder that others may write and that is sticky (like /tmp), a
//   target of another account than root or the caller is refused, whatever
//   its kind: that account made it there and would read what is written,
//   whether the file is replaced (it keeps its owner) or written in place.
// - The machine key file, its history and its writers' lock are refused,
//   under whatever name they are reached.
#include <sodium.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/posix_io.h"
#include "base/signals.h"
#include "cli/cli.h"
#include "linux/keyadmin/ring_update.h"

namespace cli {

namespace {

// The signals after which a named temporary file is removed. Their
// default action ends the process, which the handler then lets happen.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

// The temporary name that exists on disk right now, if any: what the
// signal handler removes. Only changed with the signals above blocked.
volatile sig_atomic_t temporaryFolder = -1;
char temporaryName[NAME_MAX + 1];

extern "C" void removeTemporaryAndDie(int signal) {
    const int saved = errno;
    if (temporaryFolder >= 0) {
        ::unlinkat(temporaryFolder, temporaryName, 0);
    }
    // The signal stays blocked until the handler returns; then its default
    // action ends the process.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    ::sigaction(signal, &fallback, nullptr);
    ::raise(signal);
    errno = saved;
}

sigset_t cleanupSignalSet() {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int signal : kCleanupSignals) {
        ::sigaddset(&set, signal);
    }
    return set;
}

// Holds the clean-up signals for the scope, so that a temporary name and
// the handler's record of it change together.
struct CleanupSignalsHeld : corvane::SignalsHeld {
    CleanupSignalsHeld() noexcept : SignalsHeld(cleanupSignalSet()) {}
};

// A temporary name in the target's folder, removed when the scope ends
// unless it was renamed over the target.
class TemporaryName {
public:
    explicit TemporaryName(int folder) noexcept : folder_(folder) {}
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    ~TemporaryName() {
        if (named_) {
            const CleanupSignalsHeld blocked;
            corvane::ErrnoKeeper keep;
            ::unlinkat(folder_, temporaryName, 0);
            temporaryFolder = -1;
        }
    }

    // Gives a new name to what `create` makes under it: create(folder,
    // name) returns 0 or an errno value, and EEXIST makes it try another
    // name. Returns 0 or an errno value.
    template <typename Create>
    int create(Create&& create) {
        for (int attempt = 0; attempt < 100; ++attempt) {
            unsigned char random[8];
            randombytes_buf(random, sizeof random);
            char hex[2 * sizeof random + 1];
            sodium_bin2hex(hex, sizeof hex, random, sizeof random);
            const CleanupSignalsHeld blocked;
            std::snprintf(temporaryName, sizeof temporaryName, ".corvane.%s.tmp", hex);
            const int error = create(folder_, static_cast<const char*>(temporaryName));
            if (error == 0) {
                temporaryFolder = folder_;
                named_ = true;
                return 0;
            }
            if (error != EEXIST) {
                return error;
            }
        }
        return EEXIST;
    }

    // Renames the temporary name over `target` in the same folder.
    int renameOver(const char* target) noexcept {
        const CleanupSignalsHeld blocked;
        if (::renameat(folder_, temporaryName, folder_, target) != 0) {
            return errno;
        }
        temporaryFolder = -1;
        named_ = false;
        return 0;
    }

private:
    int folder_;
    bool named_ = false;
};

void splitPath(const std::string& path, std::string& folder, std::string& name) {
    const std::string::size_type slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
    } else {
        folder = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

int failCannotWrite(const std::string& path, int error) {
    std::fprintf(stderr, "corvane: cannot write %s: %s\n", path.c_str(), std::strerror(error));
    return error;
}

// Writes a device, FIFO or socket in place, as > would.
int writeInPlace(int folder, const char* name, const struct stat& seen, const std::string& bytes) {
    corvane::FileDescriptor fd(
        ::openat(folder, name, O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        return errno;
    }
    struct stat now;
    if (::fstat(fd.get(), &now) != 0) {
        return errno;
    }
    if (now.st_dev != seen.st_dev || now.st_ino != seen.st_ino) {
        return ESTALE;  // replaced since it was looked at
    }
    if (const int error = corvane::writeFully(fd.get(), bytes.data(), bytes.size())) {
        return error;
    }
    return fd.close();
}

// Gives the new file the old one's owner, group and mode (chmod after
// chown, which may clear the set-id bits).
int copyOwnerAndMode(int fd, const struct stat& old) {
    struct stat now;
    if (::fstat(fd, &now) != 0) {
        return errno;
    }
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        return errno;
    }
    return ::fchmod(fd, old.st_mode & 07777) == 0 ? 0 : errno;
}

// Writes, takes over the old file's owner and mode, and flushes.
int writeAndFlush(int fd, const std::string& bytes, const struct stat* old) {
    if (const int error = corvane::writeFully(fd, bytes.data(), bytes.size())) {
        return error;
    }
    if (old != nullptr) {
        if (const int error = copyOwnerAndMode(fd, *old)) {
            return error;
        }
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

// Links a complete file without a name into `folder` under a temporary
// name. Unprivileged linkat(AT_EMPTY_PATH) is refused on many kernels;
// the file's /proc entry does the same for any account.
int linkUnnamed(int fd, int folder, const char* name) {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, folder, name, AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    if (errno != ENOENT) {
        return errno;
    }
    return ::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// Just before the rename: the target must still be what was looked at
// (or still missing), never a symbolic link planted meanwhile, which the
// rename would cut.
int checkUnchanged(int folder, const char* name, const struct stat* old) {
    struct stat now;
    if (::fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT && old == nullptr ? 0 : ESTALE;
    }
    if (old == nullptr || now.st_dev != old->st_dev || now.st_ino != old->st_ino) {
        return ESTALE;
    }
    return 0;
}

// Replaces (or creates) the regular file `name` in `folder`.
int replaceFile(int folder, const char* name, const struct stat* old, const std::string& bytes) {
    TemporaryName temporary(folder);
    corvane::FileDescriptor fd(::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (fd.get() >= 0) {
        if (const int error = writeAndFlush(fd.get(), bytes, old)) {
            return error;
        }
        const int error = temporary.create(
            [&](int dir, const char* tmp) { return linkUnnamed(fd.get(), dir, tmp); });
        if (error == EPERM || error == ENOENT) {
            fd.reset(-1);  // cannot be linked by this account: a named file instead
        } else if (error != 0) {
            return error;
        }
    } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        return errno;
    }
    if (fd.get() < 0) {
        // No O_TMPFILE here: a named temporary file, mode 0600 until done.
        int created = -1;
        if (const int error = temporary.create([&](int dir, const char* tmp) {
                created =
                    ::openat(dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
                return created >= 0 ? 0 : errno;
            })) {
            return error;
        }
        fd.reset(created);
        if (const int error = writeAndFlush(fd.get(), bytes, old)) {
            return error;
        }
    }
    if (const int error = fd.close()) {
        return error;
    }
    if (const int error = checkUnchanged(folder, name, old)) {
        return error;
    }
    if (const int error = temporary.renameOver(name)) {
        return error;
    }
    return ::fsync(folder) == 0 ? 0 : errno;
}

// ", NAME" for an account that has a name, or nothing.
std::string accountName(uid_t uid) {
    const struct passwd* account = ::getpwuid(uid);
    return account != nullptr ? std::string(", ") + account->pw_name : std::string();
}

// Whether the folder `st` may be written by others, and only sticky protects
// what is in it from them.
bool stickyAndShared(const struct stat& st) {
    return (st.st_mode & S_ISVTX) != 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

}  // namespace

std::string keyFileNamed(const struct stat& st) {
    std::string names[3];
    names[0] = kKeyPath;
    char history[PATH_MAX];
    names[1] = corvane::keyHistoryPath(kKeyPath, history, sizeof history) == 0 ? history : "";
    std::string folder;
    std::string name;
    splitPath(kKeyPath, folder, name);
    names[2] = folder + "/." + name + ".lock";
    for (const std::string& path : names) {
        struct stat known;
        if (!path.empty() && ::stat(path.c_str(), &known) == 0 && known.st_dev == st.st_dev &&
            known.st_ino == st.st_ino) {
            return path;
        }
    }
    return "";
}

void protectProcess() {
    // Core files would hold the unprotected bytes.
    const struct rlimit none { 0, 0 };
    ::setrlimit(RLIMIT_CORE, &none);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    struct sigaction action {};
    action.sa_handler = removeTemporaryAndDie;
    action.sa_mask = cleanupSignalSet();
    for (const int signal : kCleanupSignals) {
        struct sigaction old {};
        if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler != SIG_IGN) {
            ::sigaction(signal, &action, nullptr);
        }
    }
}

bool writeOutputFile(const std::string& path, const std::string& bytes) {
    if (path == kStandardStream) {
        if (const int error = corvane::writeFully(STDOUT_FILENO, bytes.data(), bytes.size())) {
            std::fprintf(stderr, "corvane: cannot write standard output: %s\n",
                         std::strerror(error));
            return false;
        }
        return true;
    }
    std::string folderPath;
    std::string name;
    splitPath(path, folderPath, name);
    if (name.empty()) {
        failCannotWrite(path, EISDIR);
        return false;
    }
    corvane::FileDescriptor folder(
        ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
    if (folder.get() < 0) {
        failCannotWrite(path, errno);
        return false;
    }
    struct stat old;
    const bool exists = ::fstatat(folder.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) {
        failCannotWrite(path, errno);
        return false;
    }
    struct stat where;
    if (::fstat(folder.get(), &where) != 0) {
        failCannotWrite(path, errno);
        return false;
    }
    if (exists && stickyAndShared(where) && old.st_uid != 0 && old.st_uid != ::geteuid()) {
        std::fprintf(stderr,
                     "corvane: cannot write %s: it belongs to another account (uid %lu%s) in "
                     "%s, a folder that others may write; that account would read what is "
                     "written.\n"
                     "corvane: write a file of your own elsewhere, or remove that one first.\n",
                     path.c_str(), static_cast<unsigned long>(old.st_uid),
                     accountName(old.st_uid).c_str(), folderPath.c_str());
        return false;
    }
    const std::string key = exists ? keyFileNamed(old) : std::string();
    if (!key.empty()) {
        std::fprintf(stderr,
                     "corvane: cannot write %s: it is %s, of the machine's key ring, which -o "
                     "never writes.\n",
                     path.c_str(), key.c_str());
        return false;
    }
    if (exists && S_ISLNK(old.st_mode)) {
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(folder.get(), name.c_str(), target, sizeof target - 1);
        target[length < 0 ? 0 : length] = '\0';
        std::fprintf(stderr,
                     "corvane: cannot write %s: it is a symbolic link (to %s), and -o never "
                     "follows or replaces one.\n"
                     "corvane: name the file itself, or leave out -o to write standard "
                     "output.\n",
                     path.c_str(), length < 0 ? "?" : target);
        return false;
    }
    if (exists && S_ISDIR(old.st_mode)) {
        failCannotWrite(path, EISDIR);
        return false;
    }
    int error = 0;
    if (exists && !S_ISREG(old.st_mode)) {
        error = writeInPlace(folder.get(), name.c_str(), old, bytes);
    } else {
        error = replaceFile(folder.get(), name.c_str(), exists ? &old : nullptr, bytes);
    }
    if (error == ESTALE) {
        std::fprintf(stderr,
                     "corvane: cannot write %s: another process replaced or created it while "
                     "corvane wrote; it was left as it is.\n",
                     path.c_str());
        return false;
    }
    if (error != 0) {
        failCannotWrite(path, error);
        return false;
    }
    if (exists && S_ISREG(old.st_mode) && old.st_nlink > 1) {
        std::fprintf(stderr,
                     "corvane: warning: %s had %lu other hard link(s); they still hold the old "
                     "content.\n",
                     path.c_str(), static_cast<unsigned long>(old.st_nlink - 1));
    }
    return true;
}

}  // namespace cli
