// SPDX-License-Identifier: Apache-2.0
// The corvane program's changes to the machine's key ring, as root:
// `rotate` adds a key and makes it current, `restore` merges the keys of a
// backup, `forget` removes one. Every change goes through updateKeyRing,
// which drops no key but the one a removal names.
//
// Every function here returns 0 or an errno value, throws nothing, and
// wipes every copy of a key it makes.
#ifndef CORVANE_KEYADMIN_RING_UPDATE_H
#define CORVANE_KEYADMIN_RING_UPDATE_H

#include <cstddef>
#include <cstdint>

#include "linux/keystore/key_ring.h"

namespace corvane {

// What a change asks for: the ring as it is now, with room for the keys the
// change said it may add. Returns 0 to write the changed ring, kRingUnchanged
// to leave the file as it is, or an errno value (nothing is written).
constexpr int kRingUnchanged = -1;
using RingChange = int (*)(KeyRing& ring, void* context);

struct RingUpdateReport {
    bool created = false;                   // there was no key file: the ring is new
    bool written = false;                   // the key file's name holds the changed ring
    RingFormat format = RingFormat::kRing;  // the kind of file now in place
};

// Changes the key ring at `path`, reached as the layer reaches it (one
// folder at a time from "/", following no symbolic link, every folder
// checked). Writers exclude each other with a lock file beside the key
// (".NAME.lock"), held from the read to the rename, so that no two changes
// can lose one another's keys; readers (the layer) take no lock.
//
// 1. The ring is read with room for `spare` more keys (an unsealed or a
//    sealed one; a sealed one is unsealed with the program's TPM). With no
//    key file, the change gets an empty ring that records this machine.
// 2. `change` is applied. A changed ring that lacks any key of the old one
//    is refused (EINVAL) and nothing is written.
// 3. The ring is written in the kind it was read in: a plain key or a ring
//    file as a ring file; a sealed ring as a sealed ring under the same
//    sealed key-encryption key; a sealed key ("crvt") as a sealed ring under
//    a new key-encryption key sealed with the same PCRs. The file goes to a
//    temporary file beside the key (".NAME.<hex>.tmp", the old file's owner,
//    group and mode; 0600 for a new one), is flushed, read back and checked,
//    renamed over the old one (linked, never replacing anything, when there
//    was none), and the folder is flushed. The key file's name holds the
//    old ring or the new one at every moment.
// 4. The identifiers of every key of the new ring are added to the history
//    beside the key (keyHistoryPath), so that a key that later disappears
//    from the ring can be told from one the ring never had. The history
//    lists a key only once the key file holds it; should a crash come
//    between the two, the next write adds what the history lacks.
// The catchable signals are held back from the temporary file's creation
// until the history is appended to: only SIGKILL (or a crash of the
// machine) can leave a temporary file behind.
//
// Returns 0 with `report` set, or (`report.written` tells whether the key
// file's name already holds the new ring: then the failure is the folder's
// flush or the history's):
//   the change's own code
//   EINVAL        the change dropped a key, or made a ring that no file
//                 can hold (no key, no current key, an identifier that
//                 does not name its key or repeats)
//   EEXIST        a key file appeared while there was none; nothing replaced
//   EAGAIN        the key file kept changing while it was read (the layer
//                 creates a missing one without the lock)
//   EPERM, EKEYREJECTED, kKeySealed, EKEYREVOKED, ENODEV, ELIBACC, ... as
//                 loadKeyRing reports them
//   EACCES, ENOSPC, EROFS, EIO, ENOMEM, ... as the system reports them
int updateKeyRing(const char* path, std::size_t spare, RingChange change, void* context,
                  RingUpdateReport& report) noexcept;

// What a change may do besides adding keys, and what its history says.
struct RingUpdateOptions {
    // The identifier of the one key the change may remove (corvane forget):
    // the history then records its removal, at `now`.
    const unsigned char* forgotten = nullptr;
    std::int64_t now = 0;
    // The keys new to the history joined through a restore: their lines say
    // so, which tells them from keys made here.
    bool restored = false;
};
int updateKeyRing(const char* path, std::size_t spare, RingChange change, void* context,
                  RingUpdateReport& report, const RingUpdateOptions& options) noexcept;

// The history of the ring at `path`: "PATH.history", one line per key that
// joined the ring, "<32 hexadecimal digits of the identifier> <creation
// time, seconds since 1970>", followed by " restored" when it joined through
// a restore and the history never had it; and one line per key removed,
// the same followed by " removed <seconds since 1970>". Readable by every
// account (identifiers are no secret: every form carries one). Appended
// to, never rewritten.
//
// Writes the history's path for the key at `path` into `out` (`room`
// bytes). 0 or ENAMETOOLONG.
int keyHistoryPath(const char* path, char* out, std::size_t room) noexcept;

// Whether the history of the ring at `path` names `id`, and with which
// creation time. 0 with `known` (and, when known, `created`) set; ENOENT
// when there is no history yet; EPERM when the history, its folder or a
// folder above it is unsafe (as the layer refuses the key file); other
// codes as the system reports them. Lines torn by a crash are passed over.
int keyHistoryHas(const char* path, const unsigned char (&id)[kKeyIdBytes], bool& known,
                  std::int64_t& created) noexcept;

// What the history of the ring at `path` says of `id`.
struct KeyHistoryEntry {
    bool known = false;          // a line names it
    std::int64_t created = 0;    // as its first line says
    bool restored = false;       // its first line: it joined through a restore
    bool removed = false;        // its last line: corvane forget removed it ...
    std::int64_t removedAt = 0;  // ... then
};
// 0 with `entry` set, or the codes of keyHistoryHas.
int keyHistoryLookup(const char* path, const unsigned char (&id)[kKeyIdBytes],
                     KeyHistoryEntry& entry) noexcept;

}  // namespace corvane

#endif  // CORVANE_KEYADMIN_RING_UPDATE_H
