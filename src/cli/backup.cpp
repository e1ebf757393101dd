// SPDX-License-Identifier: Apache-2.0
// corvane backup-keygen, backup-enrol, backup and restore: the machine's key
// ring sealed to an administrator's key pair (libsodium's sealed boxes), so
// that the backup may be kept anywhere and only the holder of the secret
// key, kept off the machine, can open it; signed by the machine's backup
// identity, which the administrator enrolled, so that restore can tell a
// backup of one of the administrator's machines from one that anyone with
// the public key made; and merged back into a ring, here or on a machine
// that lost its own. The files' layouts are in backup_format.h.
#include <sodium.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/little_endian.h"
#include "base/posix_io.h"
#include "cli/cli.h"
#include "linux/keyadmin/backup_format.h"
#include "linux/keyadmin/ring_update.h"
#include "linux/keystore/machine_key.h"

namespace cli {

namespace {

namespace format = backup_format;

// Taking the magic as an array of 4 keeps its size in the type, so sizeof is 4 and not that of a
// pointer. The length is checked first: a file of 3 bytes or fewer matches no magic and is never
// read past its end.
bool startsWith(const std::string& file, const unsigned char (&magic)[4]) {
    return file.size() >= sizeof magic && std::memcmp(file.data(), magic, sizeof magic) == 0;
}

// The pointer is good only while `s` lives and is not changed.
const unsigned char* bytesOf(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// backupKeygen, backup and restore all print a key pair through this function, so an administrator
// can compare the fingerprints of a key file and of a backup digit by digit.
std::string fingerprintOf(const unsigned char (&boxPublic)[format::kBoxKeyBytes]) {
    unsigned char hash[format::kFingerprintBytes];
    format::fingerprint(boxPublic, hash);
    return hexBytes(hash, sizeof hash);
}

// The name of a machine identifier in messages: its 32 hexadecimal digits,
// or "no /etc/machine-id" when it is all zero.
std::string machineName(const unsigned char (&id)[corvane::kMachineIdBytes]) {
    // One byte other than zero is enough for a real identifier. All zero is what enrolChange and
    // backup store when the machine's identifier cannot be read.
    for (const unsigned char byte : id) {
        if (byte != 0) {
            return hexBytes(id, sizeof id);
        }
    }
    return "(one without /etc/machine-id)";
}

// An identity's name in messages: 32 hexadecimal digits of BLAKE2b-128 of
// its public key.
std::string identityName(const unsigned char (&identity)[format::kSignPublicBytes]) {
    unsigned char hash[16];
    crypto_generichash(hash, sizeof hash, identity, sizeof identity, nullptr, 0);
    return hexBytes(hash, sizeof hash);
}

// Names what `file` is when it is not what a command expected, from its
// magic, or returns null: "a backup", "a key ring file", ...
const char* otherKind(const std::string& file) {
    if (startsWith(file, format::kPublicMagic)) {
        return "an administrator public key file (NAME.pub)";
    }
    if (startsWith(file, format::kSecretMagic)) {
        return "an administrator secret key file (NAME.sec)";
    }
    if (startsWith(file, format::kBackupMagic)) {
        return "a backup of the key ring";
    }
    if (startsWith(file, format::kEnrolmentMagic)) {
        return "a machine's enrolment";
    }
    // A plain key has no magic and is known by its length alone, so this test comes after those
    // for the administrator's files and for backups, which do have one.
    if (startsWith(file, corvane::ring_layout::kMagic) ||
        startsWith(file, corvane::ring_layout::kSealedMagic) || file.size() == corvane::kKeyBytes) {
        return "a machine key file";
    }
    if (startsWith(file, corvane::kFormMagic)) {
        return "a protected form";
    }
    return nullptr;
}

// Reads the file `path` whole into `into`, at most `limit` bytes. Prints why
// on failure and returns false.
bool readSmallFile(const std::string& path, std::size_t limit, Secret& into, bool& tooLarge) {
    // A file over the limit is no read failure: the function returns true with `tooLarge` set, and
    // the caller explains that the file is of the wrong kind. Callers must therefore look at
    // `tooLarge` before they use the bytes.
    tooLarge = false;
    const int error = readInputFile(path, limit, into);
    if (error == EOVERFLOW) {
        tooLarge = true;
        return true;
    }
    if (error != 0) {
        return false;
    }
    return true;
}

// Reads the administrator public key file `path` into `key`. Prints why on
// failure and returns the exit status (0 when read).
int readPublicKeyFile(const std::string& path, format::AdminPublicKey& key) {
    Secret file;
    bool tooLarge = false;
    if (!readSmallFile(path, format::kLargestFile, file, tooLarge)) {
        return kInputOutput;
    }
    if (!tooLarge &&
        format::decodePublicKey(bytesOf(file.bytes()), file.bytes().size(), key) == 0) {
        return 0;
    }
    const char* kind = tooLarge ? nullptr : otherKind(file.bytes());
    if (startsWith(file.bytes(), format::kSecretMagic)) {
        std::fprintf(stderr,
                     "corvane: %s is an administrator secret key file: --to takes the public "
                     "one (NAME.pub). Keep the secret one off this machine.\n",
                     quoted(path).c_str());
    } else if (kind != nullptr && !startsWith(file.bytes(), format::kPublicMagic)) {
        std::fprintf(stderr,
                     "corvane: %s is %s, not an administrator public key file: --to takes the "
                     "NAME.pub that corvane backup-keygen -o NAME wrote.\n",
                     quoted(path).c_str(), kind);
    } else {
        std::fprintf(stderr,
                     "corvane: %s is not an intact administrator public key file (NAME.pub of "
                     "corvane backup-keygen -o NAME): %s. Copy it again from where it is kept.\n",
                     quoted(path).c_str(),
                     kind != nullptr ? "it is damaged" : "it is of another kind");
    }
    std::fprintf(stderr, "corvane: nothing was written.\n");
    return kFailed;
}

// An administrator secret key in guarded memory.
class SecretKey {
public:
    // The allocation can fail without an exception: get() then returns null, and each command
    // checks that before it uses the key.
    SecretKey() : bytes_(sizeof(format::AdminSecretKey)) {}
    // The guarded bytes are used directly as the structure and no constructor runs, so
    // AdminSecretKey has to remain a plain type that needs none.
    format::AdminSecretKey* get() const {
        return reinterpret_cast<format::AdminSecretKey*>(bytes_.get());
    }

private:
    corvane::GuardedBytes bytes_;
};

// Reads the administrator secret key file `path` into `key` (guarded).
// Prints why on failure and returns the exit status.
int readSecretKeyFile(const std::string& path, format::AdminSecretKey& key) {
    Secret file;
    bool tooLarge = false;
    if (!readSmallFile(path, format::kLargestFile, file, tooLarge)) {
        return kInputOutput;
    }
    if (!tooLarge &&
        format::decodeSecretKey(bytesOf(file.bytes()), file.bytes().size(), key) == 0) {
        return 0;
    }
    const char* kind = tooLarge ? nullptr : otherKind(file.bytes());
    if (startsWith(file.bytes(), format::kPublicMagic)) {
        std::fprintf(stderr,
                     "corvane: %s is an administrator public key file: --with takes the secret "
                     "one (NAME.sec) of the same pair.\n",
                     quoted(path).c_str());
    } else if (kind != nullptr && !startsWith(file.bytes(), format::kSecretMagic)) {
        std::fprintf(stderr,
                     "corvane: %s is %s, not an administrator secret key file: --with takes the "
                     "NAME.sec that corvane backup-keygen -o NAME wrote.\n",
                     quoted(path).c_str(), kind);
    } else {
        std::fprintf(stderr,
                     "corvane: %s is not an intact administrator secret key file (NAME.sec of "
                     "corvane backup-keygen -o NAME): %s.\n",
                     quoted(path).c_str(),
                     kind != nullptr ? "it is damaged" : "it is of another kind");
    }
    std::fprintf(stderr, "corvane: nothing was changed.\n");
    return kFailed;
}

// Opens the folder of `path` into `folder`, and tells the name in it. 0, or
// EACCES, ENOENT, ... as the system reports them.
int openFolderOf(const std::string& path, corvane::FileDescriptor& folder, std::string& name) {
    // "keys/admin" gives the folder "keys" and the name "admin"; "/admin" gives "/" and "admin"; a
    // bare "admin" gives "." and "admin". The root needs its own case, because the text before its
    // slash is empty.
    const std::string::size_type slash = path.find_last_of('/');
    const std::string folderPath = slash == std::string::npos ? "."
                                   : slash == 0               ? "/"
                                                              : path.substr(0, slash);
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The caller works relative to this descriptor, so several files go into the same folder even
    // if its path is renamed meanwhile.
    folder.reset(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.get() >= 0 ? 0 : errno;
}

// Creates `name` in `folder` with `mode` and `bytes`, never replacing
// anything: no part of it is ever seen under its name, nor with a wider
// mode. The codes of writeAtomically (EEXIST when something has that name
// already); `placed` as there.
int createFile(int folder, const std::string& name, mode_t mode, const unsigned char* bytes,
               std::size_t size, bool& placed) {
    corvane::AtomicWrite how;
    // kCreate makes an existing name an error and not something to overwrite, which is what
    // protects an older key pair of the same NAME.
    how.placement = corvane::Placement::kCreate;
    how.mode = mode;
    return corvane::writeAtomically(folder, name.c_str(), bytes, size, how, &placed);
}

// Opens the key's folder as the layer reaches it (every folder checked,
// no link followed), and splits off the enrolment's name in it. 0, or the
// codes of openKeyFolder (ENOENT, EPERM, ...).
int openEnrolmentFolder(corvane::FileDescriptor& folder, corvane::KeyPath& split) {
    if (const int error = corvane::splitKeyPath(enrolmentPath().c_str(), split)) {
        return error;
    }
    return corvane::openKeyFolder(split.folder, /*create=*/false, folder);
}

// Reads this machine's enrolment, held to the rules of the history and the
// lock: a regular file beside the key, root's (or the caller's) and
// writable by nobody else, since whoever could replace it would choose the
// identity that this machine's backups claim. 0 with `enrolment` set;
// ENOENT when there is none; EPERM when it is a link, no regular file,
// another account's or writable by group or others (or a folder on its way
// is unsafe); EKEYREJECTED or EBADMSG when it is damaged; other codes as
// the system reports them.
int readEnrolment(format::Enrolment& enrolment) {
    corvane::FileDescriptor folder;
    corvane::KeyPath split;
    if (const int error = openEnrolmentFolder(folder, split)) {
        return error;
    }
    corvane::FileDescriptor file;
    struct stat st {};
    if (const int error = corvane::openBesideKey(folder.get(), split.name, O_RDONLY, 0, file, st)) {
        return error;
    }
    unsigned char bytes[format::kEnrolmentBytes + 1];
    std::size_t got = 0;
    if (const int error = corvane::readFully(file.get(), bytes, sizeof bytes, got)) {
        return error;
    }
    return format::decodeEnrolment(bytes, got, enrolment);
}

// Writes `enrolment` as this machine's, beside the key through the one
// atomic writer, readable by every account (it holds nothing secret, and
// keys shows it); prints why on failure.
bool writeEnrolment(const format::Enrolment& enrolment) {
    unsigned char bytes[format::kEnrolmentBytes];
    format::encodeEnrolment(enrolment, bytes);
    corvane::FileDescriptor folder;
    corvane::KeyPath split;
    int error = openEnrolmentFolder(folder, split);
    if (error == 0) {
        corvane::AtomicWrite how;
        how.placement = corvane::Placement::kReplace;
        how.mode = 0644;
        error = corvane::writeAtomically(folder.get(), split.name, bytes, sizeof bytes, how);
    }
    if (error != 0) {
        std::fprintf(stderr, "corvane: cannot write %s: %s\n", enrolmentPath().c_str(),
                     std::strerror(error));
        return false;
    }
    return true;
}

// Whether `enrolment` holds for `ring`: it names a key of the ring, and the
// identity that key gives. Fills `identity` (the secret key) when it does.
bool enrolmentHolds(const format::Enrolment& enrolment, const corvane::KeyRing& ring,
                    unsigned char (&identity)[format::kSignSecretBytes]) {
    // The key may have left the ring since the enrolment was made; without it the identity cannot
    // be derived again.
    const corvane::MachineKey* key = ring.find(enrolment.keyId);
    if (key == nullptr) {
        return false;
    }
    format::deriveIdentity(*key, identity);
    // The derived secret key holds its seed first and the public half after it, so the comparison
    // starts at kSignSeedBytes. `identity` is overwritten even when the halves differ, so a caller
    // must go by the return value alone.
    return std::memcmp(identity + format::kSignSeedBytes, enrolment.identity,
                       format::kSignPublicBytes) == 0;
}

// What backup-enrol's pass over the ring needs and finds.
struct Enrol {
    // Borrowed from backupEnrol, whose guarded key must outlive the call to updateKeyRing.
    const format::AdminSecretKey* admin = nullptr;
    std::int64_t now = 0;
    // Found:
    bool noRing = false;
    // Stays false when the enrolment file could not be written. enrolChange does not return that
    // as an error, so backupEnrol has to look here.
    bool written = false;
    format::Enrolment enrolment;
};

// Enrols the ring's current key's identity, and writes the enrolment under
// the writers' lock, so that no forget can remove the key meanwhile. The
// ring itself is left as it is.
int enrolChange(corvane::KeyRing& ring, void* context) {
    // updateKeyRing takes a plain function and an untyped pointer, so both inputs and findings
    // travel through the Enrol that backupEnrol passed.
    Enrol& enrol = *static_cast<Enrol*>(context);
    // An absent ring is noted and not returned as an error, so that backupEnrol can tell the user
    // to run setup first.
    if (ring.count == 0) {
        enrol.noRing = true;
        return corvane::kRingUnchanged;
    }
    const corvane::MachineKey& key = ring.currentKey();
    // The identity's secret key exists only within this call; backup derives it again from the
    // same ring key when it has something to sign.
    corvane::GuardedBytes secret(format::kSignSecretBytes);
    if (secret.get() == nullptr) {
        return ENOMEM;
    }
    // deriveIdentity takes a reference to an array of exactly this size, so the guarded pointer is
    // cast to one.
    auto& identity = *reinterpret_cast<unsigned char(*)[format::kSignSecretBytes]>(secret.get());
    format::deriveIdentity(key, identity);
    format::Enrolment& enrolment = enrol.enrolment;
    // A machine without a readable identifier can still be enrolled: the field is zeroed, and
    // machineName has words for that.
    if (corvane::readMachineId(enrolment.machineId) != 0) {
        std::memset(enrolment.machineId, 0, sizeof enrolment.machineId);
    }
    enrolment.enrolled = enrol.now;
    std::memcpy(enrolment.keyId, key.id, sizeof enrolment.keyId);
    // Only the public half, which follows the seed, goes into the enrolment. The file is readable
    // by every account, so the seed must never be copied into it.
    std::memcpy(enrolment.identity, identity + format::kSignSeedBytes, sizeof enrolment.identity);
    // Signing comes last, when the fields above have their final values; a field set after it
    // would not be what was signed.
    format::signEnrolment(enrolment, *enrol.admin);
    enrol.written = writeEnrolment(enrolment);
    // Returned whether or not the file was written, because the ring itself was not touched in
    // either case.
    return corvane::kRingUnchanged;
}

// How this ring's history knows a key, for restore's preview.
std::string historyWord(const corvane::KeyHistoryEntry& entry) {
    if (!entry.known) {
        return "never in this ring's history";
    }
    if (entry.removed) {
        return "in this ring's history, removed " + utcTime(entry.removedAt);
    }
    return "in this ring's history";
}

using KeyId = std::array<unsigned char, corvane::kKeyIdBytes>;

bool namedIn(const std::vector<KeyId>& ids, const unsigned char* id) {
    for (const KeyId& named : ids) {
        if (std::memcmp(named.data(), id, named.size()) == 0) {
            return true;
        }
    }
    return false;
}

// What restore's change needs and finds.
struct Merge {
    const corvane::KeyRing* backup = nullptr;
    // An attributed backup's enrolment (its identity checked); null for an
    // unattributed one.
    const format::Enrolment* enrolment = nullptr;
    const RestoreOptions* options = nullptr;
    std::vector<KeyId> readd;  // the keys --readd names
    // Found by the change:
    int historyError = 0;  // the history could not be read
    bool full = false;
    std::size_t wouldHold = 0;
    std::vector<corvane::KeyHistoryEntry> history;  // a line per key of the backup
    std::vector<std::uint32_t> removed;  // keys of the backup that forget removed, not named
    bool otherMachine = false;           // the ring is not empty, and not the backup's
    std::string otherWhy;
    std::string currentWhy;  // why making the backup's current key current needs --yes
    bool refused = false;    // one of the three above, not allowed
    bool wasEmpty = false;
    std::size_t added = 0;
    bool currentChanged = false;
    unsigned char current[corvane::kKeyIdBytes]{};   // the ring's current key after the change
    unsigned char replaced[corvane::kKeyIdBytes]{};  // and before it
};

// Whether the ring holds the backup's key at `backupIndex`, or its history
// lists it: either way the key was this ring's, since an identifier is
// derived from its key.
bool heldByRing(const Merge& merge, const corvane::KeyRing& ring, std::uint32_t backupIndex) {
    return ring.find(merge.backup->keys()[backupIndex].id) != nullptr ||
           merge.history[backupIndex].known;
}

// Whether the backup was made by this ring's machine, for a ring that is not
// empty: an attributed backup's identity derives from a key that this ring
// holds or held; an unattributed backup, which names no identity, holds a
// key that this ring holds or held (nobody else knows one). Sets
// `merge.otherWhy` when it was not, and prints what was found.
void checkMachine(Merge& merge, const corvane::KeyRing& ring) {
    const corvane::KeyRing& backup = *merge.backup;
    if (merge.enrolment != nullptr) {
        const std::string id = hexBytes(merge.enrolment->keyId, sizeof merge.enrolment->keyId);
        const corvane::MachineKey* key = backup.find(merge.enrolment->keyId);
        const auto index = static_cast<std::uint32_t>(key - backup.keys());
        if (key != nullptr && heldByRing(merge, ring, index)) {
            std::printf(
                "ring: the backup is this ring's: its identity derives from the key %s, "
                "which this ring %s\n",
                id.c_str(), ring.find(key->id) != nullptr ? "holds" : "held");
            return;
        }
        merge.otherWhy =
            "its backup identity derives from the key " + id + ", which this ring never held";
    } else {
        for (std::uint32_t i = 0; i < backup.count; ++i) {
            if (heldByRing(merge, ring, i)) {
                std::printf(
                    "ring: the backup is this ring's, as far as its keys show: it holds "
                    "the key %s, which this ring %s\n",
                    hexBytes(backup.keys()[i].id, corvane::kKeyIdBytes).c_str(),
                    ring.find(backup.keys()[i].id) != nullptr ? "holds" : "held");
                return;
            }
        }
        merge.otherWhy = "it holds no key that this ring holds or held";
    }
    merge.otherMachine = true;
    std::printf("ring: the backup is another machine's ring: %s\n", merge.otherWhy.c_str());
}

// Shows whose ring the backup is and the keys that the ring lacks, then
// adds them with their creation times; makes the backup's current key
// current when asked to, or when the ring was empty (a machine without a
// ring), which then records the machine the backup's ring records. Adds
// nothing, and returns ECANCELED, when the backup holds a key that forget
// removed and --readd does not name, is another machine's without
// --from-other-machine, or --make-current would make an older, removed or
// other machine's key current without --yes.
int mergeChange(corvane::KeyRing& ring, void* context) {
    Merge& merge = *static_cast<Merge*>(context);
    const corvane::KeyRing& backup = *merge.backup;
    const RestoreOptions& options = *merge.options;
    // Read under the writers' lock: no forget can come between this look
    // and the write.
    merge.history.assign(backup.count, corvane::KeyHistoryEntry{});
    for (std::uint32_t i = 0; i < backup.count; ++i) {
        const int error =
            corvane::keyHistoryLookup(kKeyPath, backup.keys()[i].id, merge.history[i]);
        if (error != 0 && error != ENOENT) {
            merge.historyError = error;
            return ECANCELED;
        }
    }
    merge.wasEmpty = ring.count == 0;
    std::size_t missing = 0;
    for (std::uint32_t i = 0; i < backup.count; ++i) {
        missing += ring.find(backup.keys()[i].id) == nullptr;
    }
    merge.wouldHold = ring.count + missing;
    if (merge.wouldHold > corvane::kMaxRingKeys - kRotationRoom) {
        merge.full = true;
        return ENOSPC;
    }
    if (!merge.wasEmpty) {
        checkMachine(merge, ring);
    }
    std::printf("restore: %zu of the backup's %u keys are not in this ring%s\n", missing,
                static_cast<unsigned>(backup.count), missing == 0 ? "" : ":");
    for (std::uint32_t i = 0; i < backup.count; ++i) {
        const corvane::MachineKey& key = backup.keys()[i];
        if (ring.find(key.id) != nullptr) {
            continue;
        }
        const bool removed = merge.history[i].removed;
        const bool named = namedIn(merge.readd, key.id);
        std::printf("  %s  created %s  %s%s\n", hexBytes(key.id, sizeof key.id).c_str(),
                    utcTime(key.created).c_str(), historyWord(merge.history[i]).c_str(),
                    !removed ? ""
                    : named  ? ", added again as --readd asks"
                             : ", not added");
        if (removed && !named) {
            merge.removed.push_back(i);
        }
    }
    std::fflush(stdout);

    // What --make-current would make current, said before it is done.
    const std::uint32_t wanted = backup.current;
    if (!merge.wasEmpty) {
        std::memcpy(merge.replaced, ring.currentKey().id, sizeof merge.replaced);
    }
    if (!merge.wasEmpty && options.makeCurrent &&
        std::memcmp(ring.currentKey().id, backup.currentKey().id, corvane::kKeyIdBytes) != 0) {
        std::vector<std::string> why;
        if (backup.currentKey().created < ring.currentKey().created) {
            why.push_back("older than this ring's current key " +
                          hexBytes(ring.currentKey().id, corvane::kKeyIdBytes) + " (created " +
                          utcTime(ring.currentKey().created) + ")");
        }
        if (merge.history[wanted].removed && ring.find(backup.currentKey().id) == nullptr) {
            why.push_back("one that corvane forget removed at " +
                          utcTime(merge.history[wanted].removedAt));
        }
        if (merge.otherMachine) {
            why.push_back("another machine's key");
        }
        for (std::size_t i = 0; i < why.size(); ++i) {
            merge.currentWhy += (i == 0 ? "" : i + 1 == why.size() ? " and " : ", ") + why[i];
        }
    }
    merge.refused = !merge.removed.empty() || (merge.otherMachine && !options.fromOtherMachine) ||
                    (!merge.currentWhy.empty() && !options.yes);
    if (merge.refused) {
        return ECANCELED;
    }

    for (std::uint32_t i = 0; i < backup.count; ++i) {
        const corvane::MachineKey& key = backup.keys()[i];
        if (ring.find(key.id) != nullptr) {
            continue;
        }
        if (const int error = corvane::addRingKey(ring, key.key, key.created)) {
            return error;
        }
        ++merge.added;
    }
    if (merge.wasEmpty) {
        ring.machineKnown = backup.machineKnown;
        std::memcpy(ring.machineId, backup.machineId, sizeof ring.machineId);
    }
    if (merge.wasEmpty || options.makeCurrent) {
        const corvane::MachineKey* made = ring.find(backup.currentKey().id);
        const auto index = static_cast<std::uint32_t>(made - ring.keys());
        merge.currentChanged = !merge.wasEmpty && index != ring.current;
        ring.current = index;
    }
    std::memcpy(merge.current, ring.currentKey().id, sizeof merge.current);
    return merge.added == 0 && !merge.currentChanged ? corvane::kRingUnchanged : 0;
}

// Says why restore's change refused the backup `input`.
void reportRefusedMerge(const std::string& input, const Merge& merge) {
    if (merge.historyError != 0) {
        std::fprintf(stderr,
                     "corvane: restore failed: cannot read the history of the ring, %s.history, "
                     "which tells the keys that corvane forget removed: %s. Nothing was "
                     "changed.\n",
                     kKeyPath, std::strerror(merge.historyError));
        return;
    }
    if (!merge.removed.empty()) {
        std::string ids;
        for (const std::uint32_t i : merge.removed) {
            const std::string id = hexBytes(merge.backup->keys()[i].id, corvane::kKeyIdBytes);
            std::fprintf(stderr,
                         "corvane: restore failed: %s holds the key %s, which corvane forget "
                         "removed from this ring at %s.\n",
                         inputName(input).c_str(), id.c_str(),
                         utcTime(merge.history[i].removedAt).c_str());
            ids += (ids.empty() ? "" : ",") + id;
        }
        std::fprintf(stderr,
                     "corvane: restore never brings back what forget removed unless told: if "
                     "the forms under it are to open again, restore with --readd=%s.\n",
                     ids.c_str());
    }
    if (merge.otherMachine && !merge.options->fromOtherMachine) {
        std::fprintf(stderr,
                     "corvane: restore failed: %s is another machine's ring, not this one's: "
                     "%s. Its keys would join this ring while that machine holds them too. If "
                     "you mean to merge it, restore it with --from-other-machine.\n",
                     inputName(input).c_str(), merge.otherWhy.c_str());
    }
    if (!merge.currentWhy.empty() && !merge.options->yes) {
        std::fprintf(stderr,
                     "corvane: restore failed: --make-current would make the backup's current "
                     "key %s current, which is %s; every form made from then on would be under "
                     "it. If you mean that, add --yes.\n",
                     hexBytes(merge.backup->currentKey().id, corvane::kKeyIdBytes).c_str(),
                     merge.currentWhy.c_str());
    }
    std::fprintf(stderr, "corvane: nothing was changed.\n");
}

void reportDamagedBackup(const std::string& path, const char* why) {
    std::fprintf(stderr,
                 "corvane: restore failed: %s is damaged: %s. Take another copy of the backup; "
                 "nothing was changed.\n",
                 quoted(path).c_str(), why);
}

void reportForgedBackup(const std::string& path, const char* why) {
    std::fprintf(stderr,
                 "corvane: restore failed: %s claims a machine of yours but %s: it was not made "
                 "by that machine (someone with the public key made it, or it was altered "
                 "before it was sealed). It is not restored, not even with "
                 "--accept-unattributed; nothing was changed.\n",
                 quoted(path).c_str(), why);
}

}  // namespace

// The enrolment of this machine, beside the key file.
std::string enrolmentPath() {
    return std::string(kKeyPath) + ".enrolment";
}

// Reads only the enrolment file and does not check that the ring still holds the key it names. On
// an error `id` is left as it was.
int enrolledKeyId(unsigned char (&id)[corvane::kKeyIdBytes]) {
    format::Enrolment enrolment;
    if (const int error = readEnrolment(enrolment)) {
        return error;
    }
    std::memcpy(id, enrolment.keyId, sizeof id);
    return 0;
}

int backupKeygen(const std::string& name) {
    SecretKey pair;
    corvane::GuardedBytes secretFile(format::secretKeyFileBytes(2));
    if (pair.get() == nullptr || secretFile.get() == nullptr) {
        reportFailure("backup-keygen", ENOMEM);
        return kFailed;
    }
    format::makeSecretKey(*pair.get());
    const format::AdminPublicKey half = format::publicHalf(*pair.get());
    unsigned char publicFile[format::publicKeyFileBytes(2)];
    format::encodePublicKey(half, publicFile);
    format::encodeSecretKey(*pair.get(), secretFile.get());

    const std::string publicPath = name + ".pub";
    const std::string secretPath = name + ".sec";
    const std::string* failedPath = &secretPath;
    corvane::FileDescriptor folder;
    std::string leaf;
    int error = openFolderOf(name, folder, leaf);
    const std::string secretName = leaf + ".sec";
    const std::string publicName = leaf + ".pub";
    if (error == 0) {
        bool placed = false;
        error = createFile(folder.get(), secretName, 0600, secretFile.get(),
                           format::secretKeyFileBytes(2), placed);
    }
    if (error == 0) {
        failedPath = &publicPath;
        bool placed = false;
        error = createFile(folder.get(), publicName, 0644, publicFile, sizeof publicFile, placed);
        if (error != 0 && !placed) {
            ::unlinkat(folder.get(), secretName.c_str(), 0);  // made just now, of no use alone
        }
    }
    if (error == EEXIST) {
        std::fprintf(stderr,
                     "corvane: backup-keygen failed: %s exists already, and backup-keygen never "
                     "replaces a file: choose another NAME. Nothing was written.\n",
                     quoted(*failedPath).c_str());
        return kFailed;
    }
    if (error != 0) {
        std::fprintf(stderr, "corvane: backup-keygen failed: cannot write %s: %s\n",
                     quoted(*failedPath).c_str(), std::strerror(error));
        return kInputOutput;
    }
    std::printf(
        "public key: %s (for corvane backup --to)\n"
        "secret key: %s (mode 0600, for corvane backup-enrol --with and restore --with)\n"
        "fingerprint: %s\n"
        "Move %s off this machine now and keep it safe, offline: together with a backup it "
        "opens every key of the ring, and a backup is of no use without it. Bring it back only "
        "to enrol a machine once (%s), so that its backups "
        "are signed, and to restore.\n",
        quoted(publicPath).c_str(), quoted(secretPath).c_str(), fingerprintOf(half.box).c_str(),
        quoted(secretPath).c_str(),
        asRoot("corvane backup-enrol --with " + quoted(secretPath)).c_str());
    return 0;
}

int backupEnrol(const std::string& secretKeyFile) {
    SecretKey admin;
    if (admin.get() == nullptr) {
        reportFailure("backup-enrol", ENOMEM);
        return kFailed;
    }
    if (const int status = readSecretKeyFile(secretKeyFile, *admin.get())) {
        return status;
    }
    if (admin.get()->version < 2) {
        std::fprintf(stderr,
                     "corvane: backup-enrol failed: %s is an administrator key of the older "
                     "kind, which cannot sign: make a new pair (corvane backup-keygen -o NAME) "
                     "and enrol with it. Nothing was changed.\n",
                     quoted(secretKeyFile).c_str());
        return kFailed;
    }
    Enrol enrol;
    enrol.admin = admin.get();
    enrol.now = static_cast<std::int64_t>(std::time(nullptr));
    corvane::RingUpdateReport report;
    const int error = corvane::updateKeyRing(kKeyPath, 0, enrolChange, &enrol, report);
    if (error != 0) {
        reportRingFailure("backup-enrol", error);
        return kFailed;
    }
    if (enrol.noRing) {
        std::fprintf(stderr,
                     "corvane: backup-enrol failed: there is no key ring at %s yet, so no "
                     "identity to enrol. Create it first: %s\n",
                     kKeyPath, asRoot("corvane setup").c_str());
        return kFailed;
    }
    if (!enrol.written) {
        return kInputOutput;
    }
    const format::Enrolment& enrolment = enrol.enrolment;
    std::printf(
        "enrolled: this machine %s, backup identity %s (from the key %s), by the administrator "
        "key %s\n"
        "enrolment: %s\n"
        "Backups made here from now on are signed by this identity, and corvane restore --with "
        "%s checks it. Move %s off this machine again.\n",
        machineName(enrolment.machineId).c_str(), identityName(enrolment.identity).c_str(),
        hexBytes(enrolment.keyId, sizeof enrolment.keyId).c_str(),
        fingerprintOf(admin.get()->boxPublic).c_str(), enrolmentPath().c_str(),
        quoted(secretKeyFile).c_str(), quoted(secretKeyFile).c_str());
    return 0;
}

int backup(const std::string& publicKeyFile, const std::string& output) {
    format::AdminPublicKey recipient;
    if (const int status = readPublicKeyFile(publicKeyFile, recipient)) {
        return status;
    }
    corvane::OwnedRing ring;
    if (const int error =
            corvane::loadKeyRing(kKeyPath, corvane::KeyAccess::ReadOnly, 0, ring.slot())) {
        reportRingFailure("backup", error);
        return kFailed;
    }
    corvane::GuardedBytes identitySecret(format::kSignSecretBytes);
    if (identitySecret.get() == nullptr) {
        reportFailure("backup", ENOMEM);
        return kFailed;
    }
    auto& identity =
        *reinterpret_cast<unsigned char(*)[format::kSignSecretBytes]>(identitySecret.get());

    // Attributed when this machine is enrolled, and its enrolment holds for
    // this ring; else today's kind of backup, which restore takes only when
    // told to.
    format::Enrolment enrolment;
    const int enrolled = readEnrolment(enrolment);
    std::string unattributed;
    if (enrolled == ENOENT) {
        unattributed = "this machine is not enrolled";
    } else if (enrolled == EPERM) {
        unattributed = "its enrolment " + enrolmentPath() +
                       " is not to be trusted: a link, no regular file, another account's or "
                       "writable by others (enrol again: it is replaced)";
    } else if (enrolled != 0) {
        unattributed = "its enrolment " + enrolmentPath() + " is damaged or cannot be read (" +
                       std::strerror(enrolled) + ")";
    } else if (!enrolmentHolds(enrolment, *ring, identity)) {
        unattributed = "its enrolment " + enrolmentPath() + " names a key (" +
                       hexBytes(enrolment.keyId, sizeof enrolment.keyId) +
                       ") whose identity this ring does not hold";
    }
    const unsigned version = unattributed.empty() ? 2 : 1;

    format::BackupHeader header;
    header.version = version;
    header.count = ring->count;
    header.made = static_cast<std::int64_t>(std::time(nullptr));
    std::memcpy(header.recipient, recipient.box, sizeof header.recipient);
    format::BackupOrigin origin;
    if (corvane::readMachineId(origin.machineId) != 0) {
        std::memset(origin.machineId, 0, sizeof origin.machineId);
    }
    origin.sealed = ring->format == corvane::RingFormat::kSealedKey ||
                    ring->format == corvane::RingFormat::kSealedRing;
    const std::size_t plainBytes = format::contentsBytes(version, ring->count);
    corvane::GuardedBytes plain(plainBytes);
    if (plain.get() == nullptr) {
        reportFailure("backup", ENOMEM);
        return kFailed;
    }
    format::encodeContents(header, &origin, &enrolment, *ring, &identity, plain.get());
    sodium_memzero(identity, sizeof identity);

    // The file holds nothing secret in the clear.
    std::string file(format::backupFileBytes(version, ring->count), '\0');
    if (format::sealContents(plain.get(), plainBytes, recipient.box,
                             reinterpret_cast<unsigned char*>(&file[0])) != 0) {
        std::fprintf(stderr,
                     "corvane: backup failed: the administrator public key %s does not seal "
                     "(it is no valid X25519 key). Nothing was written.\n",
                     quoted(publicKeyFile).c_str());
        return kFailed;
    }
    if (!writeOutputFile(output, file)) {
        return kInputOutput;
    }
    std::printf("backup: %s: %u keys (current %s) as of %s, sealed to the administrator key %s\n",
                quoted(output).c_str(), static_cast<unsigned>(ring->count),
                hexBytes(ring->currentKey().id, corvane::kKeyIdBytes).c_str(),
                utcTime(header.made).c_str(), fingerprintOf(recipient.box).c_str());
    if (unattributed.empty()) {
        std::printf("origin: signed by this machine's backup identity %s (enrolled %s)\n",
                    identityName(enrolment.identity).c_str(), utcTime(enrolment.enrolled).c_str());
        if (recipient.version >= 2 &&
            std::memcmp(recipient.sign, enrolment.signer, sizeof recipient.sign) != 0) {
            std::fprintf(stderr,
                         "corvane: warning: this machine was enrolled by another administrator "
                         "key than %s's: restore with its secret key will not take the backup "
                         "as this machine's. Enrol again with that pair: %s\n",
                         quoted(publicKeyFile).c_str(),
                         asRoot("corvane backup-enrol --with NAME.sec").c_str());
        }
    } else {
        std::fprintf(stderr,
                     "corvane: warning: the backup is unattributed: %s. Restore refuses it "
                     "unless told --accept-unattributed, since anyone with the public key can "
                     "make such a backup. Enrol this machine once, then back up again: %s\n",
                     unattributed.c_str(), asRoot("corvane backup-enrol --with NAME.sec").c_str());
    }
    std::printf(
        "It holds the keys as of now: keys that a later rotation adds are not in it. Make a new "
        "backup after every corvane rotate.\n");
    return 0;
}

int restore(const std::string& input, const std::string& secretKeyFile,
            const RestoreOptions& options) {
    // --readd: identifiers as keys lists them, checked before any file is read.
    std::vector<KeyId> readd;
    for (std::string::size_type at = 0; !options.readd.empty() && at <= options.readd.size();) {
        const std::string::size_type comma =
            std::min(options.readd.find(',', at), options.readd.size());
        const std::string text = options.readd.substr(at, comma - at);
        KeyId id{};
        if (text.size() != 2 * id.size() || !corvane::fromHex(text.c_str(), id.data(), id.size())) {
            return usageError(
                "--readd takes key identifiers, 32 hexadecimal digits each as "
                "corvane keys lists them, separated by commas; not " +
                options.readd);
        }
        readd.push_back(id);
        at = comma + 1;
    }
    Secret file;
    bool tooLarge = false;
    if (!readSmallFile(input, format::kLargestFile, file, tooLarge)) {
        return kInputOutput;
    }
    const std::string& bytes = file.bytes();
    const auto* p = bytesOf(bytes);
    format::BackupHeader header;
    const int headerError =
        tooLarge ? EMEDIUMTYPE : format::decodeBackupHeader(p, bytes.size(), header);
    if (headerError == EMEDIUMTYPE && !tooLarge && startsWith(bytes, format::kBackupMagic)) {
        reportDamagedBackup(input, "it is cut short");
        return kFailed;
    }
    if (headerError == EMEDIUMTYPE) {
        const char* kind = tooLarge ? "larger than any backup" : otherKind(bytes);
        std::fprintf(stderr,
                     "corvane: restore failed: %s is %s, not a backup of the key ring: restore "
                     "takes a file that corvane backup wrote. Nothing was changed.\n",
                     inputName(input).c_str(), kind != nullptr ? kind : "of another kind");
        return kFailed;
    }
    if (headerError == EPROTONOSUPPORT) {
        std::fprintf(stderr,
                     "corvane: restore failed: %s is a backup of format version %u, which this "
                     "corvane does not read (it reads versions 1 and 2): restore it with the "
                     "corvane that made it, or a newer one. Nothing was changed.\n",
                     inputName(input).c_str(), header.version);
        return kFailed;
    }
    if (headerError != 0) {
        reportDamagedBackup(input, "its size does not match its header (cut short or altered)");
        return kFailed;
    }
    SecretKey admin;
    const std::size_t plainBytes = format::contentsBytes(header.version, header.count);
    corvane::GuardedBytes plain(plainBytes);
    if (admin.get() == nullptr || plain.get() == nullptr) {
        reportFailure("restore", ENOMEM);
        return kFailed;
    }
    if (const int status = readSecretKeyFile(secretKeyFile, *admin.get())) {
        return status;
    }
    if (std::memcmp(admin.get()->boxPublic, header.recipient, sizeof header.recipient) != 0) {
        std::fprintf(stderr,
                     "corvane: restore failed: %s was made for another administrator key "
                     "(fingerprint %s) than %s (fingerprint %s): give the secret key file of "
                     "that pair. Nothing was changed.\n",
                     inputName(input).c_str(), fingerprintOf(header.recipient).c_str(),
                     quoted(secretKeyFile).c_str(), fingerprintOf(admin.get()->boxPublic).c_str());
        return kFailed;
    }
    if (format::openContents(p, bytes.size(), *admin.get(), plain.get()) != 0) {
        reportDamagedBackup(input, "it does not open with the administrator key it names");
        return kFailed;
    }
    if (std::memcmp(plain.get(), p, format::kHeaderBytes) != 0) {
        reportDamagedBackup(input, "its header was altered");
        return kFailed;
    }
    format::BackupOrigin origin;
    format::Enrolment enrolment;
    corvane::OwnedRing saved;
    const int decoded =
        format::decodeContents(plain.get(), plainBytes, p, header, origin, enrolment, saved.slot());
    if (decoded == EBADMSG) {
        reportForgedBackup(input, "the administrator's signature of its enrolment does not verify");
        return kFailed;
    }
    if (decoded == EKEYREJECTED) {
        reportDamagedBackup(input, "what it holds is not intact");
        return kFailed;
    }
    if (decoded != 0) {
        reportFailure("restore", decoded);
        return kFailed;
    }

    // Who made it.
    std::string unattributed;
    if (header.version == 1) {
        unattributed =
            "it is of the older kind, which names no machine and bears no signature (made by "
            "a corvane before enrolments, or on a machine never enrolled)";
    } else if (admin.get()->version < 2) {
        unattributed = secretKeyFile +
                       " is an administrator key of the older kind, which cannot check the "
                       "enrolment it carries";
    } else {
        switch (format::checkAttribution(plain.get(), plainBytes, enrolment, *saved,
                                         admin.get()->signPublic)) {
            case format::Attribution::kAttributed:
                break;
            case format::Attribution::kOtherSigner:
                unattributed = "its machine was enrolled by another administrator key than " +
                               secretKeyFile + "'s";
                break;
            case format::Attribution::kForged:
                reportForgedBackup(input,
                                   "the identity its enrolment names did not sign it, or is not "
                                   "the identity of the key the enrolment names");
                return kFailed;
        }
    }
    if (!unattributed.empty() && !options.acceptUnattributed) {
        std::fprintf(stderr,
                     "corvane: restore failed: %s cannot be attributed to a machine of yours: "
                     "%s. Anyone with the public key can make a backup like it, holding keys "
                     "that they know. If you know where it came from (you made it, and nobody "
                     "could replace it since), restore it with --accept-unattributed. Nothing "
                     "was changed.\n",
                     inputName(input).c_str(), unattributed.c_str());
        return kFailed;
    }

    // A key from the future would never be due for rotation, and no clock
    // makes one.
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    bool future = false;
    for (std::uint32_t i = 0; i < saved->count; ++i) {
        const corvane::MachineKey& key = saved->keys()[i];
        if (key.created > now + kClockSkew) {
            std::fprintf(stderr,
                         "corvane: restore failed: the key %s of %s was created %s, in "
                         "the future (this machine's clock says %s).\n",
                         hexBytes(key.id, sizeof key.id).c_str(), inputName(input).c_str(),
                         utcTime(key.created).c_str(), utcTime(now).c_str());
            future = true;
        }
    }
    if (future) {
        std::fprintf(stderr,
                     "corvane: no clock makes a key ahead of time: the backup was crafted, or "
                     "the machine that made it had its clock wrong. Nothing was changed.\n");
        return kFailed;
    }

    // Where it came from, shown before anything changes.
    std::printf("restore: %s, made %s, sealed to the administrator key %s\n",
                inputName(input).c_str(), utcTime(header.made).c_str(),
                fingerprintOf(header.recipient).c_str());
    if (unattributed.empty()) {
        std::printf(
            "origin: the machine %s (as it was when it made the backup), backup identity %s, "
            "enrolled %s as the machine %s by this administrator key\n",
            machineName(origin.machineId).c_str(), identityName(enrolment.identity).c_str(),
            utcTime(enrolment.enrolled).c_str(), machineName(enrolment.machineId).c_str());
    } else {
        std::fprintf(stderr,
                     "corvane: warning: %s is unattributed: %s; nothing shows which machine "
                     "made it. It is restored on your word (--accept-unattributed).\n",
                     inputName(input).c_str(), unattributed.c_str());
        std::printf("origin: not attributed; the ring inside records the machine %s\n",
                    saved->machineKnown ? machineName(saved->machineId).c_str() : "(none)");
    }
    // The machine it was made on, as it recorded itself (the older kind
    // records only the machine its ring was made on), against this one.
    unsigned char here[corvane::kMachineIdBytes];
    const bool recorded = header.version >= 2 || saved->machineKnown;
    const unsigned char(&made)[corvane::kMachineIdBytes] =
        header.version >= 2 ? origin.machineId : saved->machineId;
    if (recorded && corvane::readMachineId(here) == 0 &&
        std::memcmp(here, made, sizeof here) != 0) {
        std::printf("machine: the %s on the machine %s, not on this one (%s)\n",
                    header.version >= 2 ? "backup was made" : "backup's ring was made",
                    machineName(made).c_str(), machineName(here).c_str());
    }
    for (const KeyId& id : readd) {
        if (saved->find(id.data()) == nullptr) {
            std::fprintf(stderr,
                         "corvane: restore failed: --readd names the key %s, which %s does not "
                         "hold. Nothing was changed.\n",
                         hexBytes(id.data(), id.size()).c_str(), inputName(input).c_str());
            return kFailed;
        }
    }

    Merge merge;
    merge.backup = saved.get();
    merge.enrolment = unattributed.empty() ? &enrolment : nullptr;
    merge.options = &options;
    merge.readd = readd;
    corvane::RingUpdateReport report;
    corvane::RingUpdateOptions update;
    update.restored = true;
    const int error =
        corvane::updateKeyRing(kKeyPath, header.count, mergeChange, &merge, report, update);
    if (error == ECANCELED && (merge.refused || merge.historyError != 0)) {
        reportRefusedMerge(input, merge);
        return kFailed;
    }
    if (merge.full) {
        std::fprintf(stderr,
                     "corvane: restore failed: the ring would hold %zu keys; a restore leaves "
                     "room for %zu rotations, so that it holds at most %zu. Remove keys this "
                     "ring does not need first (corvane forget ID). Nothing was changed.\n",
                     merge.wouldHold, kRotationRoom, corvane::kMaxRingKeys - kRotationRoom);
        return kFailed;
    }
    if (error != 0) {
        reportRingFailure("restore", error);
        return kFailed;
    }
    std::printf("restore: added %zu of the backup's %u keys (%zu were in the ring already)\n",
                merge.added, static_cast<unsigned>(header.count), header.count - merge.added);
    if (merge.otherMachine) {
        std::fprintf(stderr,
                     "corvane: warning: %s is another machine's ring (%s): its keys joined "
                     "this ring on your word (--from-other-machine), and that machine holds "
                     "them too.\n",
                     inputName(input).c_str(), merge.otherWhy.c_str());
    }
    if (report.created) {
        std::printf("key file: %s, created from the backup (%s, not sealed by the TPM)\n", kKeyPath,
                    ringKind(report.format));
        std::printf(
            "machine: the ring records the machine it came from, %s, until the next rotate "
            "records this one\n",
            saved->machineKnown ? machineName(saved->machineId).c_str() : "(none recorded)");
        if (origin.sealed) {
            std::printf("The ring was sealed by the TPM where it was backed up. ");
        }
        std::printf("To seal it by this machine's TPM again: %s (back it up first)\n",
                    asRoot("corvane setup --tpm2 --yes").c_str());
        if (unattributed.empty() && !writeEnrolment(enrolment)) {
            std::fprintf(stderr,
                         "corvane: the ring is restored, but not its enrolment: enrol this "
                         "machine again: %s\n",
                         asRoot("corvane backup-enrol --with NAME.sec").c_str());
        } else if (unattributed.empty()) {
            std::printf(
                "enrolment: %s, the backup's: this machine makes backups as the machine "
                "it was restored from\n",
                enrolmentPath().c_str());
        }
    }
    const std::string current = hexBytes(merge.current, sizeof merge.current);
    const std::string backupCurrent = hexBytes(saved->currentKey().id, corvane::kKeyIdBytes);
    if (merge.currentChanged && !merge.currentWhy.empty()) {
        std::printf(
            "current key: %s, the backup's current key, in place of %s: it is %s, and "
            "made current on your word (--yes)\n",
            current.c_str(), hexBytes(merge.replaced, sizeof merge.replaced).c_str(),
            merge.currentWhy.c_str());
    } else if (merge.wasEmpty || merge.currentChanged) {
        std::printf("current key: %s, the backup's current key\n", current.c_str());
    } else if (options.makeCurrent || current == backupCurrent) {
        std::printf("current key: %s, unchanged: the backup's current key too\n", current.c_str());
    } else {
        std::printf(
            "current key: %s, unchanged (--make-current makes the backup's current key "
            "%s current)\n",
            current.c_str(), backupCurrent.c_str());
    }
    std::printf(
        "The backup was made %s and holds the keys as of then: keys that a rotation made "
        "after it are not in it, and forms under them do not open from it.\n",
        utcTime(header.made).c_str());
    return 0;
}

}  // namespace cli
