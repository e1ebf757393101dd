// SPDX-License-Identifier: Apache-2.0
// The machine's key ring: one or more machine keys, each with its
// identifier and creation time, one of them current. Protect uses the
// current key; unprotect finds a form's key by the identifier in the form.
// Keys are only ever added: no code of this project drops one.
//
// The key files' layouts (the ring file "crvk", the sealed ring file
// "crve", and the two older kinds read as rings of one) are in
// linux/layout/layouts.h.
#ifndef CORVANE_KEY_RING_H
#define CORVANE_KEY_RING_H

#include <cstddef>
#include <cstdint>

#include "linux/layout/layouts.h"

namespace corvane {

// One key of the ring.
struct MachineKey {
    unsigned char key[kKeyBytes];
    // A keyed hash of the key that names it in every protected form, so that
    // a form made under another key is told apart without revealing the key.
    unsigned char id[kKeyIdBytes];
    std::int64_t created;  // seconds since 1970
};

// Which file the ring was read from.
enum class RingFormat : unsigned char {
    kPlainKey,    // a 32-byte key file: a ring of one
    kSealedKey,   // a "crvt" file: a ring of one, sealed by the TPM
    kRing,        // a "crvk" ring file
    kSealedRing,  // a "crve" ring file
};

// A ring in guarded memory (sodium_malloc): this header, then `count` keys.
// Made by makeKeyRing, released by releaseKeyRing.
struct KeyRing {
    std::uint32_t count;
    std::uint32_t current;
    std::uint32_t capacity;
    RingFormat format;
    bool machineKnown;  // whether machineId was recorded
    unsigned char machineId[kMachineIdBytes];
    // A process's ring that this one replaced, kept for callers still using
    // its keys (KeyCache); releaseKeyRing releases it too.
    KeyRing* older;

    MachineKey* keys() noexcept { return reinterpret_cast<MachineKey*>(this + 1); }
    const MachineKey* keys() const noexcept {
        return reinterpret_cast<const MachineKey*>(this + 1);
    }
    const MachineKey& currentKey() const noexcept { return keys()[current]; }
    // The key named `id` (kKeyIdBytes bytes), or null.
    const MachineKey* find(const unsigned char* id) const noexcept;
};

// A ring with room for `capacity` keys and none in it yet, or null when
// there is no memory (or `capacity` is 0 or above kMaxRingKeys). The memory
// is locked against swapping where the system allows it.
KeyRing* makeKeyRing(std::size_t capacity) noexcept;

// Wipes and releases a ring and the older ones it keeps; accepts null.
void releaseKeyRing(KeyRing* ring) noexcept;

// A ring released (wiped) at the end of the scope.
class OwnedRing {
public:
    OwnedRing() = default;
    OwnedRing(const OwnedRing&) = delete;
    OwnedRing& operator=(const OwnedRing&) = delete;
    ~OwnedRing() { releaseKeyRing(ring_); }
    KeyRing* get() const noexcept { return ring_; }
    KeyRing* operator->() const noexcept { return ring_; }
    KeyRing& operator*() const noexcept { return *ring_; }
    // Takes `ring`, releasing the one held before.
    void reset(KeyRing* ring = nullptr) noexcept {
        releaseKeyRing(ring_);
        ring_ = ring;
    }
    // Where a function that makes a ring puts it (the one held before is
    // released first).
    KeyRing*& slot() noexcept {
        reset();
        return ring_;
    }

private:
    KeyRing* ring_ = nullptr;
};

// Bytes in guarded memory (sodium_malloc), for anything that holds keys:
// wiped and released at the end of the scope. get() is null when there was
// no memory.
class GuardedBytes {
public:
    explicit GuardedBytes(std::size_t size) noexcept;
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    ~GuardedBytes();
    unsigned char* get() const noexcept { return bytes_; }

private:
    unsigned char* bytes_;
};

// Fills key.id from key.key.
void deriveKeyId(MachineKey& key) noexcept;

// Adds `key` (its id derived here) to `ring`, which must have room. EEXIST
// when the ring has that key already, ENOSPC when it is full.
int addRingKey(KeyRing& ring, const unsigned char (&key)[kKeyBytes], std::int64_t created) noexcept;

// Reads the `size` bytes written as the 2 * `size` hexadecimal digits at
// `hex` into `bytes`; false when a character is no such digit.
bool fromHex(const char* hex, unsigned char* bytes, std::size_t size) noexcept;

// Reads this machine's /etc/machine-id into `id`. 0, ENOENT when there is
// none, or EINVAL when it is not 32 hexadecimal digits.
int readMachineId(unsigned char (&id)[kMachineIdBytes]) noexcept;

// The kind of the key file of `size` bytes whose first `got` bytes are at
// `head`: a plain key by its size, the others by their magic (a sealed key
// also by its size). False when it is none of them. Whether the rest is
// sound is for the reader of its kind to find; every reader of a key file
// tells its kind here.
bool keyFileFormat(const unsigned char* head, std::size_t got, std::size_t size,
                   RingFormat& format) noexcept;

// Writes the ring file ("crvk") of `ring` into `out`, which has room for
// ring_layout::fileBytes(ring.count) bytes.
void encodeRing(const KeyRing& ring, unsigned char* out) noexcept;

// Reads a ring file ("crvk") of `size` bytes into a new ring with room for
// `spare` more keys. Returns 0 with `ring` set, EKEYREJECTED for a file
// that is no ring, a damaged one (digest) or one whose identifiers do not
// match its keys or repeat, or ENOMEM.
int decodeRing(const unsigned char* file, std::size_t size, std::size_t spare,
               KeyRing*& ring) noexcept;

// The size of the sealed ring file that holds a sealed key-encryption key
// of `sealedKekBytes` bytes and a ring of `keys` keys.
constexpr std::size_t sealedRingFileBytes(std::size_t sealedKekBytes, std::size_t keys) {
    return ring_layout::kSealedKekOffset + sealedKekBytes + kNonceBytes +
           ring_layout::fileBytes(keys) + kTagBytes;
}

// Writes the sealed ring file of `ring` into `out` (room for
// sealedRingFileBytes(sealedKekBytes, ring.count) bytes): `sealedKek` is the
// TPM's sealed file of `kek`.
void encodeSealedRing(const KeyRing& ring, const unsigned char* sealedKek,
                      std::size_t sealedKekBytes, const unsigned char (&kek)[kKeyBytes],
                      unsigned char* out) noexcept;

// Where a sealed ring file keeps its sealed key-encryption key. 0 with
// `offset` and `size` set, or EKEYREJECTED when `file` is no sealed ring.
int sealedRingKek(const unsigned char* file, std::size_t size, std::size_t& kekOffset,
                  std::size_t& kekBytes) noexcept;

// Opens the sealed ring file `file` with the unsealed key-encryption key
// `kek` into a new ring with room for `spare` more keys. 0, EKEYREJECTED
// (no sealed ring, or damaged: authentication fails), or ENOMEM.
int decodeSealedRing(const unsigned char* file, std::size_t size,
                     const unsigned char (&kek)[kKeyBytes], std::size_t spare,
                     KeyRing*& ring) noexcept;

}  // namespace corvane

#endif  // CORVANE_KEY_RING_H
