// SPDX-License-Identifier: Apache-2.0
// -o FILE: what happens to each kind of target.
//
// - Missing or a regular file: replaced by the one atomic writer
//   (base/atomic_file.h): the new content, given the old file's owner,
//   group and mode (a new file is 0600), is renamed over FILE only once it
//   is complete and flushed. A named temporary file, where the file system
//   refuses one without a name, is removed on every way out, signals
//   included (the handler below).
// - A symbolic link is refused: following it would let whoever planted it
//   aim the write anywhere, and replacing it would cut it.
// - Anything else (a device, a FIFO, a socket) is written to in place, as
//   the shell's > would.
// - In a folder that others may write (an account other than root or the
//   caller owns it, or its group or every account may write it; sticky or
//   not), a target of another account than root or the caller is refused,
//   whatever its kind: that account made it there and would read what is
//   written, whether the file is replaced (it keeps its owner) or written
//   in place.
// - The machine key file, its history, its writers' lock and its enrolment
//   are refused under whatever name they are reached, and their names beside
//   the key are refused whether the files exist yet or not.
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

#include "base/atomic_file.h"
#include "base/posix_io.h"
#include "cli/cli.h"
#include "linux/keyadmin/ring_update.h"

namespace cli {

namespace {

// The signals after which a named temporary file is removed. Their
// default action ends the process, which the handler then lets happen.
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGXFSZ};

extern "C" void removeTemporaryAndDie(int signal) {
    const int saved = errno;
    corvane::removeTemporaryFiles();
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
    std::fprintf(stderr, "corvane: cannot write %s: %s\n", quoted(path).c_str(),
                 std::strerror(error));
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

// Just before the rename: the target must still be what was looked at
// (or still missing), never a symbolic link planted meanwhile, which the
// rename would cut. `context` points to the status seen, null when missing.
int checkUnchanged(int folder, const char* name, void* context) {
    const struct stat* old = *static_cast<const struct stat**>(context);
    struct stat now;
    if (::fstatat(folder, name, &now, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT && old == nullptr ? 0 : ESTALE;
    }
    if (old == nullptr || now.st_dev != old->st_dev || now.st_ino != old->st_ino) {
        return ESTALE;
    }
    return 0;
}

// Replaces (or creates) the regular file `name` in `folder`, with the old
// file's owner, group and mode (a new file is 0600). The temporary file,
// when it needs a name, is ".corvane.<hex>.tmp", short whatever the
// target's name.
int replaceFile(int folder, const char* name, const struct stat* old, const std::string& bytes) {
    corvane::AtomicWrite how;
    how.placement = corvane::Placement::kReplace;
    if (old != nullptr) {
        how.mode = old->st_mode & 07777;
        how.owner = old->st_uid;
        how.group = old->st_gid;
    }
    how.stem = "corvane";
    how.check = checkUnchanged;
    how.context = &old;
    return corvane::writeAtomically(folder, name, bytes.data(), bytes.size(), how);
}

// ", NAME" for an account that has a name, or nothing.
std::string accountName(uid_t uid) {
    const struct passwd* account = ::getpwuid(uid);
    return account != nullptr ? std::string(", ") + account->pw_name : std::string();
}

// Whether accounts other than root and the caller may write the folder
// `st`: its owner is another account, or its group or every account may
// write it. Sticky or not, a file or FIFO that one of them made in it is
// theirs, and they would read what is written to it.
bool sharedFolder(const struct stat& st) {
    const bool otherOwner = st.st_uid != 0 && st.st_uid != ::geteuid();
    return otherOwner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The paths of the ring's files: the key file, its history, its writers'
// lock and its enrolment. An entry is empty when its path does not fit.
constexpr std::size_t kRingFiles = 4;
void ringFilePaths(std::string (&paths)[kRingFiles]) {
    paths[0] = kKeyPath;
    char history[PATH_MAX];
    paths[1] = corvane::keyHistoryPath(kKeyPath, history, sizeof history) == 0 ? history : "";
    std::string folder;
    std::string name;
    splitPath(kKeyPath, folder, name);
    paths[2] = folder + "/." + name + ".lock";
    paths[3] = enrolmentPath();
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The ring's file that `name` in the folder `folder` names beside the key,
// whether it exists or not; empty when none.
std::string ringFileNamed(const struct stat& folder, const std::string& name) {
    std::string paths[kRingFiles];
    ringFilePaths(paths);
    for (const std::string& path : paths) {
        std::string pathFolder;
        std::string pathName;
        splitPath(path, pathFolder, pathName);
        struct stat known;
        if (!path.empty() && pathName == name && ::stat(pathFolder.c_str(), &known) == 0 &&
            sameFile(known, folder)) {
            return path;
        }
    }
    return "";
}

}  // namespace

std::string keyFileNamed(const struct stat& st) {
    std::string paths[kRingFiles];
    ringFilePaths(paths);
    for (const std::string& path : paths) {
        struct stat known;
        if (!path.empty() && ::stat(path.c_str(), &known) == 0 && sameFile(known, st)) {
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
    if (exists && sharedFolder(where) && old.st_uid != 0 && old.st_uid != ::geteuid()) {
        std::fprintf(stderr,
                     "corvane: cannot write %s: it belongs to another account (uid %lu%s) in "
                     "%s, a folder that others may write; that account would read what is "
                     "written.\n"
                     "corvane: write a file of your own elsewhere, or remove that one first.\n",
                     quoted(path).c_str(), static_cast<unsigned long>(old.st_uid),
                     accountName(old.st_uid).c_str(), quoted(folderPath).c_str());
        return false;
    }
    std::string key = ringFileNamed(where, name);
    if (key.empty() && exists) {
        key = keyFileNamed(old);
    }
    if (!key.empty()) {
        std::fprintf(stderr,
                     "corvane: cannot write %s: it is %s, of the machine's key ring, which -o "
                     "never writes.\n",
                     quoted(path).c_str(), key.c_str());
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
                     quoted(path).c_str(), length < 0 ? "?" : quoted(target).c_str());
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
                     quoted(path).c_str());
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
                     quoted(path).c_str(), static_cast<unsigned long>(old.st_nlink - 1));
    }
    return true;
}

}  // namespace cli
