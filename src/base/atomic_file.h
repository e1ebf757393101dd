// SPDX-License-Identifier: Apache-2.0
// The one writer that puts a file in place. Whatever a crash, a full disk
// or a signal interrupts, the target's name holds what it held before (or
// nothing) or the whole new file, never part of it: the bytes go to a
// temporary file in the target's folder, which is flushed and given its
// owner and mode before it takes the name, and the folder is flushed after,
// so that the name lasts.
#ifndef CORVANE_BASE_ATOMIC_FILE_H
#define CORVANE_BASE_ATOMIC_FILE_H

#include <sys/types.h>

#include <cstddef>

namespace corvane {

// How the new file takes the target's name.
enum class Placement {
    // Linked, which never replaces anything: EEXIST when the name exists,
    // and whoever made it first keeps it (a racing creator wins).
    kCreate,
    // Renamed over whatever the name holds, or made when it holds nothing.
    kReplace,
};

struct AtomicWrite {
    Placement placement = Placement::kCreate;
    // The new file's permission bits, and its owner and group unless -1
    // (then the caller's), set before it takes the name: a file the caller
    // keeps from others is never readable by them on the way.
    mode_t mode = 0600;
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    // Whether to begin with a file that has no name (O_TMPFILE), which
    // nothing can leave behind. Without one (or where the file system has
    // none), the temporary file is named ".STEM.<16 hexadecimal
    // digits>.tmp", created exclusively, and removed on every failure.
    bool unnamed = true;
    // STEM above; null for the target's own name.
    const char* stem = nullptr;
    // Called once the file is written and flushed, with it open for
    // reading from its start: a code other than 0 fails the write with it.
    int (*verify)(int file, void* context) = nullptr;
    // Called right before the file takes the name: a code other than 0
    // fails the write with it, and the name keeps what it holds.
    int (*check)(int folder, const char* name, void* context) = nullptr;
    void* context = nullptr;
};

// Writes the `size` bytes at `bytes` as the file `name` in the folder open
// at `folder`, as `how` says. `placed`, when given, tells whether the name
// holds the new file: when it does, a failure is the folder's flush.
// Returns 0, or:
//   EEXIST        kCreate, and the name exists (its file is left as it is)
//   the code of `verify` or `check`
//   ENAMETOOLONG  no temporary name fits beside a named file of that stem
//   EPERM         kCreate on a file system with neither links nor
//                 renames that never replace
//   EACCES, ENOSPC, EDQUOT, EFBIG, EROFS, EIO, ... as the system reports them
// On failure no temporary file is left behind, and nothing else changed.
int writeAtomically(int folder, const char* name, const void* bytes, std::size_t size,
                    const AtomicWrite& how, bool* placed = nullptr) noexcept;

// Removes the named temporary files that writeAtomically has made and not
// yet placed or removed, in every thread: for a handler of the signals that
// end the process (async-signal-safe).
void removeTemporaryFiles() noexcept;

// Whether `entry` is named as the temporary files of `stem` are.
bool isTemporaryName(const char* entry, const char* stem) noexcept;

}  // namespace corvane

#endif  // CORVANE_BASE_ATOMIC_FILE_H
