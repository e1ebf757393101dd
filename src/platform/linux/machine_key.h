// The machine key of the Linux data-protection layer: 32 random bytes in a
// key file that only its owner, root (or the account that created it), can
// write. It is created readable by its owner alone; `corvane setup --access`
// may let a group or every account read it too. Accounts that cannot read it
// ask the broker.
#ifndef CORVANE_MACHINE_KEY_H
#define CORVANE_MACHINE_KEY_H

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <mutex>

#include "form_layout.h"
#include "posix/posix_io.h"

struct stat;

namespace corvane {

constexpr std::size_t kKeyBytes = 32;

// Held in guarded memory (sodium_malloc), read-only once filled. The memory
// is also locked against swapping where the system allows it (as root, or
// within RLIMIT_MEMLOCK); that is best effort, and a key that could not be
// locked still works.
struct MachineKey {
    unsigned char key[kKeyBytes];
    // A keyed hash of the key that names it in every protected form, so that
    // a form made under another key is told apart without revealing the key.
    unsigned char id[kKeyIdBytes];
};

enum class KeyAccess { ReadOnly, CreateIfMissing };

// The key file's path, fixed when the library is built.
const char* machineKeyPath();

// Reads the key file at `path` into a new key, or, with CreateIfMissing and
// no file there, creates its folder (0755) and the file (0600) atomically:
// written to a temporary file beside it, flushed, and linked into place
// without replacing anything. A key that another process links first wins
// and is read. An existing key file is never modified.
//
// `path` is absolute. Every folder on it is opened in turn from "/" without
// following a symbolic link.
//
// Returns 0 with `key` set (release it with releaseMachineKey), or:
//   EPERM         the file, its folder or a folder above it is a symbolic
//                 link or not of its kind, or owned by an account other than
//                 root or the caller, or writable by group or others (a
//                 folder above the key's may be, when it is sticky)
//   EINVAL        `path` is relative, or has a "." or ".." in it
//   EKEYREJECTED  the file is neither a plain key (exactly kKeyBytes bytes)
//                 nor a sealed-key file
//   kKeySealed    a sealed key, which this process does not open itself
//                 (the library leaves it to the broker)
//   EKEYREVOKED, ENODEV, ...  a sealed key that the broker (or the program)
//                 could not open: as openSealedKey reports
//   ENOENT        no key, with ReadOnly (or no parent folder)
//   EACCES, EROFS, ENOSPC, EIO, ...  as the system reports them
//   ENOMEM        no memory for the key
int loadMachineKey(const char* path, KeyAccess access, MachineKey*& key) noexcept;

// A key file sealed by the TPM: the shared library never opens one itself
// (it does not link the TPM's software), and calls that meet one go to the
// broker.
constexpr int kKeySealed = EMEDIUMTYPE;

// Opens a sealed-key file of `size` bytes into `key`. Each program links one
// version: the shared library's returns kKeySealed; the broker's and the
// corvane program's unseal with the machine's TPM (the codes of
// unsealMachineKey in tpm/sealed_key.h).
int openSealedKey(const unsigned char* file, std::size_t size,
                  unsigned char (&key)[kKeyBytes]) noexcept;

// Whether the key file (or its folder) described by `st` may be trusted:
// owned by root or the caller, and writable by nobody else.
bool trustedKeyFile(const struct stat& st) noexcept;

// Opens the absolute folder path `dir` one folder at a time from "/",
// following no symbolic link and checking every folder as loadMachineKey
// does; with `create`, a missing last folder is made (0755). Returns 0 with
// `folder` open for reading, or EPERM, EINVAL, ENOENT, ... as loadMachineKey.
int openKeyFolder(const char* dir, bool create, FileDescriptor& folder) noexcept;

// Makes a fresh name for a temporary key file beside the key file `name`:
// ".NAME.<16 hex digits>.tmp", the form that `corvane setup` recognises when
// it removes the stale ones of killed runs. 0, or ENAMETOOLONG.
int temporaryKeyName(const char* name, char (&temporary)[NAME_MAX + 1]) noexcept;

// Wipes and releases a key; accepts null.
void releaseMachineKey(MachineKey* key) noexcept;

// Fills key.id from key.key.
void deriveKeyId(MachineKey& key) noexcept;

// Reads a key once per cache and keeps it until the cache is destroyed. A
// failed read is not remembered: the next get() tries again. After the first
// success, get() takes no lock.
class KeyCache {
public:
    constexpr KeyCache() = default;
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;
    ~KeyCache() { releaseMachineKey(key_.load(std::memory_order_acquire)); }

    // Sets `key` to the key at `path` (the same path on every call) and
    // returns 0, or returns a code as loadMachineKey does.
    int get(const char* path, KeyAccess access, const MachineKey*& key) noexcept;

private:
    std::atomic<MachineKey*> key_{nullptr};
    std::mutex loadMutex_;
};

}  // namespace corvane

#endif  // CORVANE_MACHINE_KEY_H
