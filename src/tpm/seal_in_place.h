// The corvane program's work on the machine key file itself, as root: who
// may read it (`setup --access`), and sealing it by the TPM in place
// (`setup --tpm2`). The key file is reached as the data-protection layer
// reaches it (machine_key.cpp): one folder at a time from "/", following no
// symbolic link, refusing a file or folder that another account than root
// or the caller owns or that group or others may write; the plain key is
// read by the layer's own code.
//
// Every function here returns 0 or an errno value, throws nothing, and
// wipes every copy of the key it makes.
#ifndef CORVANE_TPM_SEAL_IN_PLACE_H
#define CORVANE_TPM_SEAL_IN_PLACE_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace corvane {

// The size of a key identifier, as in every protected form.
constexpr std::size_t kKeyFileIdBytes = 16;

enum class KeyFileKind { kMissing, kPlain, kSealed };

// What the key file is, without opening the key.
struct KeyFileState {
    KeyFileKind kind = KeyFileKind::kMissing;
    mode_t mode = 0;  // permission bits only
    uid_t owner = 0;
    gid_t group = 0;
    std::uint32_t pcrMask = 0;  // a sealed key's, from its header
};

// Finds the key file at `path` and says what it is. A missing file (or
// missing key folder) is kMissing, not an error. Returns 0, or:
//   EPERM         the file or a folder on the way is unsafe (as the layer
//                 refuses it)
//   EKEYREJECTED  the file is neither a plain nor a sealed key file
//   EACCES, EINVAL, ... as the system reports them
int inspectKeyFile(const char* path, KeyFileState& state) noexcept;

// Gives the key file at `path` the permission bits `mode` (0600, 0640 or
// 0644: never writable by group or others) and the group `group`, keeping
// its owner and its bytes. While it changes, the file is never readable by
// more accounts than before or after: when the group changes, the group's
// permission bits are removed first, then the group changes, then the mode
// becomes `mode`. `before` tells what it was. Returns 0, or:
//   ENOENT        no key file
//   EINVAL        `mode` lets group or others write, or is not a plain
//                 permission mode
//   EPERM, EKEYREJECTED, ... as inspectKeyFile; EPERM also when this
//                 account may not change the group
int setKeyFileAccess(const char* path, mode_t mode, gid_t group, KeyFileState& before) noexcept;

// What sealKeyFile did.
enum class KeySealing {
    kCreated,        // there was no key: a fresh one, sealed, is in place
    kSealed,         // the plain key was replaced by its sealed form
    kAlreadySealed,  // the key was sealed already; nothing changed
    kPlainKept,      // a plain key, not replaced (replacing it was not
                     // allowed); the TPM sealed it in memory, so it can
};

struct KeySealingReport {
    KeySealing outcome = KeySealing::kPlainKept;
    unsigned char keyId[kKeyFileIdBytes] = {};
    std::uint32_t pcrMask = 0;  // the sealed key's PCRs
    // The key file's name now holds the sealed key, even when a later step
    // (flushing the folder) failed.
    bool replaced = false;
};

// Seals the machine key of the key file at `path` by the TPM of the TCTI
// fixed at build time (keySealingTcti), bound to the SHA-256 PCRs of
// `pcrMask` when that is not 0.
//
// - No key file: a fresh key is made in memory, sealed, checked by
//   unsealing, and the sealed file is linked into place without replacing
//   anything (the folder is made, 0755, when missing; the file is 0600).
// - A plain key file: its key (read by the layer's code) is sealed and
//   checked by unsealing. With `replacePlain`, the sealed file is written to
//   a temporary file in the same folder (".NAME.<hex>.tmp", with the plain
//   file's owner, group and mode), flushed, and renamed over the plain file,
//   then the folder is flushed: the name holds the old file or the new one,
//   never neither. Without it, nothing changes (kPlainKept).
// - A sealed key file: it is unsealed for its identifier; nothing changes.
//
// The TPM is asked before any file is touched: when it cannot seal, nothing
// has changed. The catchable signals are held back while a temporary file
// exists, so only SIGKILL (or a crash of the machine) can leave one; it
// holds a sealed key only, and `corvane setup` removes it after an hour.
//
// Returns 0 with `report` set, or:
//   EINVAL        `pcrMask` selects a PCR above 23
//   ENODEV        no TPM answers
//   EACCES        the TPM's owner hierarchy is locked, or this account may
//                 not read or write the key file or its folder
//   EOPNOTSUPP, EBUSY, EAGAIN, EIO  as sealMachineKey reports them; EAGAIN
//                 also when the key file changed while it was read
//   EKEYREVOKED, ... a sealed key that this TPM cannot open (as
//                 unsealMachineKey reports it; `report.outcome` is then
//                 kAlreadySealed)
//   EMLINK        the plain key file has other hard links, which would
//                 keep the plain key
//   EEXIST        a key file appeared meanwhile; nothing was replaced
//   EPERM, EKEYREJECTED, ENOMEM, ENOSPC, ... as the layer and the system
//                 report them
// On failure the key file is as it was, unless `report.replaced` says that
// the sealed key took its name before the failure.
int sealKeyFile(const char* path, std::uint32_t pcrMask, bool replacePlain,
                KeySealingReport& report) noexcept;

// The TCTI that sealKeyFile uses, fixed at build time (the broker's); empty
// for tss2's default search.
const char* keySealingTcti() noexcept;

}  // namespace corvane

#endif  // CORVANE_TPM_SEAL_IN_PLACE_H
