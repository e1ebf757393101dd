// The machine key of the Linux data-protection layer: 32 random bytes in a
// key file that every account can read and only root (or the account that
// created it) can write.
#ifndef CORVANE_MACHINE_KEY_H
#define CORVANE_MACHINE_KEY_H

#include <atomic>
#include <cstddef>
#include <mutex>

namespace corvane {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kKeyIdBytes = 16;

// Held in locked, guarded memory (sodium_malloc), read-only once filled.
struct MachineKey {
    unsigned char key[kKeyBytes];
    // A keyed hash of the key that names it in every protected form, so that
    // a form made under another key is told apart without revealing the key.
    unsigned char id[kKeyIdBytes];
};

enum class KeyAccess { ReadOnly, CreateIfMissing };

// The key file's path, fixed when the library is built.
const char* machineKeyPath();

// Reads the key file at `path`, or, with CreateIfMissing and no file there,
// creates its folder (0755) and the file (0644) atomically: written to a
// temporary file beside it, flushed, and linked into place without replacing
// anything. A key that another process links first wins and is read. An
// existing key file is never modified.
//
// Returns the key, to release with releaseMachineKey, or null with errno:
//   EPERM         the file or its folder is a symbolic link or not of its
//                 kind, writable by group or others, or owned by an account
//                 other than root or the caller
//   EKEYREJECTED  the file does not hold exactly kKeyBytes bytes
//   ENOENT        no key, with ReadOnly (or no parent folder)
//   EACCES, EROFS, ENOSPC, EIO, ...  as the system reports them
//   ENOMEM        no locked memory for the key
MachineKey* loadMachineKey(const char* path, KeyAccess access);

// Wipes and releases a key; accepts null.
void releaseMachineKey(MachineKey* key) noexcept;

// Fills key->id from key->key.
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

    // The key at `path` (the same path on every call), or null with errno as
    // for loadMachineKey.
    const MachineKey* get(const char* path, KeyAccess access);

private:
    std::atomic<MachineKey*> key_{nullptr};
    std::mutex loadMutex_;
};

}  // namespace corvane

#endif  // CORVANE_MACHINE_KEY_H
