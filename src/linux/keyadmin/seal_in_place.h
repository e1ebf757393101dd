// SPDX-License-Identifier: Apache-2.0
// The corvane program's work on the machine key file itself, as root: who
// may read it (`setup --access`), and sealing its ring by the TPM in place
// (`setup --tpm2`). The key file is reached as the data-protection layer
// reaches it (machine_key.cpp): one folder at a time from "/", following no
// symbolic link, refusing a file or folder that another account than root
// or the caller owns or that group or others may write; the ring is read by
// the layer's own code. Both hold the writers' lock beside the key
// (ring_update.h) while they change the file, so that no change of the
// ring is lost to them.
//
// Every function here returns 0 or an errno value, throws nothing, and
// wipes every copy of the key it makes.
#ifndef CORVANE_KEYADMIN_SEAL_IN_PLACE_H
#define CORVANE_KEYADMIN_SEAL_IN_PLACE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace corvane {

// The size of a key identifier, as in every protected form.
constexpr std::size_t kKeyFileIdBytes = 16;

// The four kinds of key file (key_ring.h), and none.
enum class KeyFileKind {
    kMissing,
    kPlain,       // a 32-byte plain key, the older form: a ring of one
    kSealed,      // a sealed key ("crvt"), the older form: a ring of one
    kRing,        // a ring file ("crvk")
    kSealedRing,  // a sealed ring file ("crve")
};

// What the key file is, from its size and header, without reading a key.
struct KeyFileState {
    KeyFileKind kind = KeyFileKind::kMissing;
    mode_t mode = 0;  // permission bits only
    uid_t owner = 0;
    gid_t group = 0;
    // A sealed key's PCRs, or a sealed ring's key-encryption key's, from
    // the header of that sealed key.
    std::uint32_t pcrMask = 0;
    // How many keys the file holds: 1 for the older forms, the header's
    // count for a ring file, 0 (unknown until it is unsealed) for a sealed
    // ring.
    std::uint32_t keys = 0;
};

// Finds the key file at `path` and says what it is. A missing file (or
// missing key folder) is kMissing, not an error. Returns 0, or:
//   EPERM         the file or a folder on the way is unsafe (as the layer
//                 refuses it)
//   EKEYREJECTED  the file is none of the four kinds (by its size and
//                 header: whether it is intact is for the layer to find)
//   EACCES, EINVAL, ... as the system reports them
int inspectKeyFile(const char* path, KeyFileState& state) noexcept;

// Gives the key file at `path`, of any kind, the permission bits `mode`
// (0600, 0640 or 0644: never writable by group or others) and the group
// `group`, keeping its owner and its bytes, under the writers' lock (a
// ring written meanwhile would take the old access with it). While it
// changes, the file is never readable by more accounts than before or
// after: when the group changes, the group's permission bits are removed
// first, then the group changes, then the mode becomes `mode`. `before`
// tells what it was. Returns 0, or:
//   ENOENT        no key file
//   EINVAL        `mode` lets group or others write, or is not a plain
//                 permission mode
//   EPERM, EKEYREJECTED, ... as inspectKeyFile; EPERM also when this
//                 account may not change the group
int setKeyFileAccess(const char* path, mode_t mode, gid_t group, KeyFileState& before) noexcept;

// What sealKeyFile did.
enum class KeySealing {
    kCreated,        // there was no key: a sealed ring of one fresh key is
                     // in place
    kSealed,         // the unsealed key file (a plain key or a ring) was
                     // replaced by a sealed ring of the same keys
    kAlreadySealed,  // the key file was sealed already (a sealed key or a
                     // sealed ring); nothing changed
    kPlainKept,      // an unsealed key file, not replaced (replacing it was
                     // not allowed); the TPM sealed a key-encryption key in
                     // memory, so it can
};

struct KeySealingReport {
    KeySealing outcome = KeySealing::kPlainKept;
    // The identifier of the ring's current key, the one new forms carry.
    unsigned char keyId[kKeyFileIdBytes] = {};
    std::uint32_t pcrMask = 0;  // the PCRs of the sealed (key-encryption) key
    // The key file's name now holds the sealed ring, even when a later step
    // (flushing the folder, the history) failed.
    bool replaced = false;
    // The sealed ring is in place, but the history beside it could not be
    // appended to (the failure returned); the next change of the ring
    // appends what it lacks.
    bool historyFailed = false;
};

// Seals the machine key ring of the key file at `path` by the TPM of the
// TCTI the program gave at start (keySealingTcti): a fresh 32-byte key-encryption
// key is sealed, bound to the SHA-256 PCRs of `pcrMask` when that is not 0,
// checked by unsealing, and the ring is written encrypted under it as a
// sealed ring file ("crve", key_ring.h), under the writers' lock; the
// history beside the key then lists the ring's keys (ring_update.h).
//
// - No key file: a ring of one fresh key, which records this machine
//   (/etc/machine-id), is made in memory; the sealed ring is linked into
//   place without replacing anything (the folder is made, 0755, when
//   missing; the file is 0600).
// - An unsealed key file (a 32-byte plain key or a ring file): its ring is
//   read by the layer's code. With `replacePlain`, the sealed ring is
//   written to a temporary file in the same folder (".NAME.<hex>.tmp", with
//   the old file's owner, group and mode), flushed, read back and decoded,
//   and renamed over the old file once it is checked to be the file that
//   was read, with one name; then the folder is flushed: the name holds the
//   old file or the new one, never neither. Without it, nothing changes
//   (kPlainKept).
// - A sealed key file or sealed ring file: it is opened for its identifier;
//   nothing changes (a sealed key, the older form, stays as it is).
//
// The TPM is asked before any file is touched (the lock included): when it
// cannot seal, nothing has changed. The catchable signals are held back
// from the temporary file's creation until the history is appended to, so
// only SIGKILL (or a crash of the machine) can leave a temporary file; it
// holds the sealed ring only, and `corvane setup` removes it after an hour.
//
// Returns 0 with `report` set, or:
//   EINVAL        `pcrMask` selects a PCR above 23
//   ELIBACC       the TPM's libraries are not installed
//   ENODEV        no TPM answers
//   EACCES        the TPM's owner hierarchy is locked, or this account may
//                 not read or write the key file or its folder
//   EOPNOTSUPP, EBUSY, EAGAIN, EIO  as sealMachineKey reports them; EAGAIN
//                 also when the key file changed while it was read or
//                 before it was replaced
//   EKEYREVOKED, ... a sealed key or ring that this TPM cannot open (as
//                 unsealMachineKey reports it; `report.outcome` is then
//                 kAlreadySealed)
//   EMLINK        the unsealed key file has other hard links, which would
//                 keep its keys unsealed
//   EEXIST        a key file appeared meanwhile; nothing was replaced
//   EPERM, EKEYREJECTED, ENOMEM, ENOSPC, ... as the layer and the system
//                 report them
// On failure the key file is as it was, unless `report.replaced` says that
// the sealed ring took its name before the failure.
int sealKeyFile(const char* path, std::uint32_t pcrMask, bool replacePlain,
                KeySealingReport& report) noexcept;

// The TCTI that sealKeyFile uses: the one the program gave
// openSealedKeysWithTpm at start, fixed at build time (the broker's); empty
// for tss2's default search.
const char* keySealingTcti() noexcept;

}  // namespace corvane

#endif  // CORVANE_KEYADMIN_SEAL_IN_PLACE_H
