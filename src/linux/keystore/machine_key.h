// SPDX-License-Identifier: Apache-2.0
// The machine's key ring on Linux (key_ring.h): keys of 32 random bytes in
// a key file that only its owner, root (or the account that created it),
// can write. It is created readable by its owner alone; `corvane setup
// --access` may let a group or every account read it too. Accounts that
// cannot read it ask the broker.
#ifndef CORVANE_MACHINE_KEY_H
#define CORVANE_MACHINE_KEY_H

#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>

#include "base/posix_io.h"
#include "linux/keystore/key_ring.h"

struct stat;

namespace corvane {

enum class KeyAccess { ReadOnly, CreateIfMissing };

// The key file's path, fixed when the library is built.
const char* machineKeyPath();

// Whether a key file changed since it was read goes by its FileStamp
// (base/posix_io.h): a rewrite gives a new inode (rings are renamed into
// place) or new times.

// A key file's absolute path split into its folder and its name.
struct KeyPath {
    char folder[PATH_MAX];
    char name[NAME_MAX + 1];
};

// 0, EINVAL for a path that is not absolute or ends in "/", or
// ENAMETOOLONG. Fills fixed buffers: a key load must not allocate.
int splitKeyPath(const char* path, KeyPath& split) noexcept;

// Reads the key file at `path` into a new ring with room for `spare` more
// keys, or, with CreateIfMissing and no file there, creates its folder
// (0755) and a ring file of one fresh key (0600) atomically: written to a
// temporary file beside it, flushed, and linked into place without
// replacing anything. A key that another process links first wins and is
// read. An existing key file is never modified. `stamp`, when given, is
// set to the file that was read.
//
// `path` is absolute. Every folder on it is opened in turn from "/" without
// following a symbolic link.
//
// Returns 0 with `ring` set (release it with releaseKeyRing), or:
//   EPERM         the file, its folder or a folder above it is a symbolic
//                 link or not of its kind, or owned by an account other than
//                 root or the caller, or writable by group or others (a
//                 folder above the key's may be, when it is sticky)
//   EINVAL        `path` is relative, or has a "." or ".." in it
//   EKEYREJECTED  the file is no plain key (exactly kKeyBytes bytes), ring,
//                 sealed key or sealed ring, or a damaged one
//   kKeySealed    a sealed key or ring, which this process does not open
//                 itself (the library leaves it to the broker)
//   EKEYREVOKED, ENODEV, ELIBACC, ...  a sealed key or ring that the broker
//                 (or the program) could not open: as openSealedKey reports
//   ENOENT        no key, with ReadOnly (or no parent folder)
//   EACCES, EROFS, ENOSPC, EIO, ...  as the system reports them
//   ENOMEM        no memory for the ring
int loadKeyRing(const char* path, KeyAccess access, std::size_t spare, KeyRing*& ring,
                FileStamp* stamp = nullptr) noexcept;

// Stamps the key file at `path`, reached as loadKeyRing reaches it. 0, or
// ENOENT, EPERM, ... as loadKeyRing.
int stampKeyFile(const char* path, FileStamp& stamp) noexcept;

// A key file sealed by the TPM: the shared library never opens one itself
// (it does not link the TPM's software), and calls that meet one go to the
// broker.
constexpr int kKeySealed = EMEDIUMTYPE;

// What opens a sealed-key file of `size` bytes into `key`: the TPM, in the
// programs that link it (linux/tpm/open_sealed_key.h).
using SealedKeyOpener = int (*)(const unsigned char* file, std::size_t size,
                                unsigned char (&key)[kKeyBytes]) noexcept;

// Makes openSealedKey use `opener` from now on, for the whole process. The
// broker and the corvane program install the TPM at their start, before
// any key file is read; the shared library never does, so that it links
// no TPM software and leaves sealed keys to the broker.
void setSealedKeyOpener(SealedKeyOpener opener) noexcept;

// Opens a sealed-key file of `size` bytes into `key` with the installed
// opener (its codes: those of unsealMachineKey in linux/tpm/sealed_key.h),
// or returns kKeySealed when none was installed.
int openSealedKey(const unsigned char* file, std::size_t size,
                  unsigned char (&key)[kKeyBytes]) noexcept;

// Whether the key file (or its folder) described by `st` may be trusted:
// owned by root or the caller, and writable by nobody else.
bool trustedKeyFile(const struct stat& st) noexcept;

// Opens `name` in the key's `folder` as `flags` asks (with O_CREAT, made
// with `mode`), never following a link, and checks it as the key file is
// checked: a regular file that trustedKeyFile accepts. Every file beside
// the key (the key, its lock, its history) is opened here. 0 with `file`
// open and `st` its status; EPERM for a link or a file that fails the
// check; or the code of openat or fstat (ENOENT, EEXIST, ...).
int openBesideKey(int folder, const char* name, int flags, mode_t mode, FileDescriptor& file,
                  struct stat& st) noexcept;

// Opens the absolute folder path `dir` one folder at a time from "/",
// following no symbolic link and checking every folder as loadKeyRing
// does; with `create`, a missing last folder is made (0755). Returns 0 with
// `folder` open for reading, or EPERM, EINVAL, ENOENT, ... as loadKeyRing.
int openKeyFolder(const char* dir, bool create, FileDescriptor& folder) noexcept;

// A step of the key's path that the walk refused as unsafe: the path's
// first `stepBytes` bytes ("/" when 0), what is wrong with it, and the mode
// and owner that showed it. Near the key (its folder and file) a folder
// writable by others is unsafe even when sticky.
struct UnsafeStep {
    enum class Fault { kNone, kLink, kWritable, kOwner };
    Fault fault = Fault::kNone;
    std::size_t stepBytes = 0;
    bool nearKey = false;
    mode_t mode = 0;
    uid_t owner = 0;
};

// Walks the key path `path` as loadKeyRing does, and says which step it
// refuses as unsafe, for a message that names it: true with `unsafe` set,
// or false when the walk found none (or could not walk the path).
bool findUnsafeKeyStep(const char* path, UnsafeStep& unsafe) noexcept;

// What makes this process look like one of a container, for messages that
// say where the machine's key is: a file a container runtime leaves
// (/run/.containerenv, /.dockerenv, /run/systemd/container), Kubernetes's
// environment, or a user namespace. Writes the sign into `sign` (at most
// `size` bytes with its end) and returns true, or false where none shows.
// Only messages use it: a sign can be missing in a container or left in a
// machine made from a container's image, so no rule of the key depends on
// it.
bool containerSign(char* sign, std::size_t size) noexcept;

// How long a process goes on protecting under a key after another key was
// made current: protect looks whether the key file changed at most this
// often.
constexpr std::int64_t kRingCheckNanoseconds = 1000000000;

// The process's ring: read on first use and kept until the cache is
// destroyed. A failed read is not remembered: the next call tries again.
// When the key file changes (a rotation, a restore), a new ring is read and
// used from then on; rings read before stay valid, for callers that still
// hold their keys, until the cache is destroyed. Calls take no lock unless
// they read or look at the file.
class KeyCache {
public:
    constexpr KeyCache() = default;
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;
    ~KeyCache();

    // Sets `ring` to the ring at `path` (the same path on every call) and
    // returns 0, or returns a code as loadKeyRing does.
    int get(const char* path, KeyAccess access, const KeyRing*& ring) noexcept;

    // Sets `key` to the current key, looking first, at most once every
    // kRingCheckNanoseconds, whether the file changed (then re-reading it;
    // a file that cannot be re-read leaves the ring as it was). Codes as
    // get().
    int current(const char* path, KeyAccess access, const MachineKey*& key) noexcept;

    // Sets `key` to the key named `id`. When the ring has no such key, looks
    // whether the key file changed since it was read and re-reads it when
    // it did: a form under an unknown key costs one look at the file, never
    // a read of an unchanged one. Returns 0, ENOKEY with `ring` set to the
    // ring that lacks it, or a code as loadKeyRing when the ring could not
    // be read.
    int find(const char* path, const unsigned char* id, const KeyRing*& ring,
             const MachineKey*& key) noexcept;

private:
    // Both under mutex_.
    int loadLocked(const char* path, KeyAccess access) noexcept;
    int refreshLocked(const char* path) noexcept;

    std::atomic<KeyRing*> ring_{nullptr};
    std::atomic<std::int64_t> nextCheck_{0};
    std::mutex mutex_;
    FileStamp stamp_{};
};

}  // namespace corvane

#endif  // CORVANE_MACHINE_KEY_H
