// SPDX-License-Identifier: Apache-2.0
// What the two writers of the machine key file share: updateKeyRing
// (ring_update.cpp) and `setup --tpm2` (seal_in_place.cpp). The key file's
// path split into its folder and name, the writers' lock beside the key,
// the catchable signals held back while a temporary file exists, a
// key-encryption key sealed and checked by the TPM, a ring written in place
// of the file that was read, and the history of the ring's identifiers.
//
// Every function here returns 0 or an errno value, throws nothing, and
// wipes every copy of a key it makes.
#ifndef CORVANE_KEYADMIN_RING_WRITER_H
#define CORVANE_KEYADMIN_RING_WRITER_H

#include <signal.h>
#include <sys/stat.h>

#include <climits>
#include <cstddef>
#include <cstdint>

#include "base/posix_io.h"
#include "base/signals.h"
#include "linux/keystore/key_ring.h"
#include "linux/keystore/machine_key.h"
#include "linux/tpm/sealed_key.h"

namespace corvane {
namespace ring_writer {

// The PCR mask in the header of the sealed key file ("crvt") at `file`,
// which has at least sealed_layout::kHeaderBytes bytes.
std::uint32_t sealedKeyPcrMask(const unsigned char* file) noexcept;

// A key on the stack, wiped when it goes.
struct WipedKey {
    unsigned char bytes[kKeyBytes];

    WipedKey() = default;
    WipedKey(const WipedKey&) = delete;
    WipedKey& operator=(const WipedKey&) = delete;
    ~WipedKey();
};

// The lock that every writer of the key file `name` holds from its read of
// the file to its rename: an exclusive flock on ".NAME.lock" beside the
// key, created 0600 when missing and never removed (a writer that removed
// it while another waits on it would let a third lock a new file). It is
// released when the object goes, or when the process ends however it ends.
class WriterLock {
public:
    WriterLock() = default;
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    // Waits for the lock of `name` in `folder`. 0, or EPERM (the lock is a
    // symbolic link, no regular file, another account's or writable by
    // group or others), ENAMETOOLONG, or codes as the system reports them.
    int acquire(int folder, const char* name) noexcept;

private:
    FileDescriptor file_;
};

// Seals `key` with the TPM of keySealingTcti(), bound to the SHA-256 PCRs
// of `pcrMask` when that is not 0, and checks that the sealed file opens to
// the same key. The codes of sealMachineKey and unsealMachineKey; ENOMEM;
// EIO when it opens to another key.
int sealAndCheck(const unsigned char (&key)[kKeyBytes], std::uint32_t pcrMask,
                 unsigned char (&sealed)[kSealedKeyFileMaxBytes], std::size_t& size) noexcept;

// How a ring is written: as a ring file ("crvk") when `kek` is null, else
// as a sealed ring file ("crve") under the key-encryption key `kek`, whose
// TPM-sealed file is the `sealedKekBytes` bytes at `sealedKek`.
struct RingEncoding {
    const unsigned char* sealedKek = nullptr;
    std::size_t sealedKekBytes = 0;
    const unsigned char (*kek)[kKeyBytes] = nullptr;
};

// Writes `ring` as the key file `name` in `folder` through the one atomic
// writer (base/atomic_file.h); the caller holds the writers' lock. The file
// goes to a temporary file beside the key
// (".NAME.<hex>.tmp", with the owner, group and permission bits of `old`;
// the caller's, 0600, when `old` is null), is flushed, read back, compared
// byte for byte and decoded (it must hold `ring`). Then the name is checked
// to hold `old` still, the file that was read, and the temporary file is
// renamed over it; with no `old`, it is linked into place without
// replacing anything. The folder is flushed last. The caller holds the
// catchable signals back (SignalsHeld over signalsButFaults) from before this call until the
// history is appended to, so that only SIGKILL can leave a temporary file,
// or a ring that the history does not list yet. `written` tells whether
// the name holds the new ring: when it does, a failure is the folder's
// flush. Returns 0, or:
//   EAGAIN        the name no longer holds `old`
//   EMLINK        `oneName`, and `old` has another name
//   EEXIST        there was no `old`, and a key file appeared
//   EIO           what was read back is not what was written
//   ENOMEM        no guarded memory for the file's bytes
//   ENAMETOOLONG, EACCES, ENOSPC, EROFS, ... as the system reports them
int writeRingFile(int folder, const char* name, const KeyRing& ring, const RingEncoding& encoding,
                  const struct stat* old, bool oneName, bool& written) noexcept;

// The history's lines, each ended by a newline, in one spelling only
// (lower-case digits; times in decimal, without leading zeros or a plus
// sign, "-" for a negative one):
//   "<32 hexadecimal digits of the identifier> <creation time>"  the key
//                                        joined the ring
//   the same and " restored"             it joined through a restore and
//                                        was new to the history
//   the same and " removed <time>"       corvane forget removed it then
// Times are seconds since 1970. Any other line (one torn by a crash and
// ended with " torn", one made by hand) is not read.
enum class HistoryEvent { kJoined, kRestored, kRemoved };
struct HistoryEntry {
    unsigned char id[kKeyIdBytes];
    std::int64_t created;
    HistoryEvent event;
    std::int64_t when;  // kRemoved: when it was removed
};

// The longest line: 32 digits, a space, a time of up to 20 characters (a
// sign and 19 digits), " removed " and another such time, the newline.
constexpr std::size_t kHistoryLineBytes = 2 * kKeyIdBytes + 1 + 20 + 9 + 20 + 1;

// Writes the line of `entry`, its newline and a NUL into `line`; returns
// its length without the NUL.
std::size_t formatHistoryLine(const HistoryEntry& entry,
                              char (&line)[kHistoryLineBytes + 1]) noexcept;

// Reads a line of `length` bytes without its newline: false for one that
// formatHistoryLine does not write.
bool parseHistoryLine(const char* line, std::size_t length, HistoryEntry& entry) noexcept;

// Calls `onLine` with every line of the history open at `fd` that
// parseHistoryLine reads, read from its start. `endsWithNewline` tells
// whether the history is empty or ends with a newline (else its last line
// was torn). 0, or codes as the system reports them.
using HistoryLine = void (*)(const HistoryEntry& entry, void* context);
int scanHistory(int fd, HistoryLine onLine, void* context, bool& endsWithNewline) noexcept;

// Appends to the history "NAME.history" beside the key (0644) a line for
// `removed` when given (the key that left the ring at `removedAt`), and a
// line for every key of `ring` that it does not list yet (marked as
// restored when `restored`), first ending a last line torn by a crash with
// " torn", so that it is never read; then flushes it. Codes as the system
// reports them; EPERM when the history is a symbolic link, no regular
// file, another account's or writable by group or others.
int appendKeyHistory(int folder, const char* name, const KeyRing& ring, bool restored = false,
                     const MachineKey* removed = nullptr, std::int64_t removedAt = 0) noexcept;

}  // namespace ring_writer
}  // namespace corvane

#endif  // CORVANE_KEYADMIN_RING_WRITER_H
