// corvane backup-keygen, backup and restore: the machine's key ring sealed
// to an administrator's X25519 key pair (libsodium's sealed boxes), so that
// the backup may be kept anywhere and only the holder of the secret key,
// kept off the machine, can open it; and merged back into a ring, here or
// on a machine that lost its own.
//
// All three files start with a magic and a format version, so that each
// command can tell a file of another kind (or another version) from a
// damaged one. Integers are little-endian. docs/backup.md describes them
// too.
//
// The administrator's public key file, NAME.pub, 56 bytes:
//
//   offset  size  field
//   0       4     magic "crvp" (0x63 0x72 0x76 0x70)
//   4       1     format version, 0x01
//   5       3     zero
//   8       32    the X25519 public key
//   40      16    BLAKE2b-128 (unkeyed) of bytes 0 to 39
//
// The administrator's secret key file, NAME.sec, 88 bytes, mode 0600:
//
//   offset  size  field
//   0       4     magic "crvs" (0x63 0x72 0x76 0x73)
//   4       1     format version, 0x01
//   5       3     zero
//   8       32    the X25519 public key
//   40      32    the X25519 secret key
//   72      16    BLAKE2b-128 (unkeyed) of bytes 0 to 71
//
// The digests only tell a damaged file from a good one: a public key
// damaged unnoticed would seal backups that nobody can open.
//
// The backup file, 208 + 56n bytes for a ring of n keys:
//
//   offset  size  field
//   0       4     magic "crvb" (0x63 0x72 0x76 0x62)
//   4       1     format version, 0x01
//   5       1     zero
//   6       2     n, the number of keys of the ring, 1 to kMaxRingKeys
//   8       8     when the backup was made, seconds since 1970 (signed)
//   16      32    the recipient: the administrator's X25519 public key
//   48      96+56n  a sealed box (crypto_box_seal) to that key: 32 bytes of
//                 an ephemeral X25519 public key, 16 bytes of Poly1305 tag,
//                 then the XSalsa20 ciphertext of 48 + 64 + 56n bytes: bytes
//                 0 to 47 of this file again, then the ring file (key_ring.h,
//                 "crvk") of the n keys
//
// The first 48 bytes are in the clear, so that restore can name the
// administrator key a backup was made for, and anyone can see how many keys
// it holds and when it was made (neither is secret, nor are the key
// identifiers inside). Their copy inside the box tells an altered header
// from a good one. A sealed box proves nothing about who made it: anyone
// with the public key can make one, so restore only what you made.
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "little_endian.h"
#include "platform/linux/machine_key.h"
#include "posix/posix_io.h"
#include "tpm/ring_update.h"

namespace cli {

namespace {

constexpr unsigned char kPublicMagic[4] = {0x63, 0x72, 0x76, 0x70};  // "crvp"
constexpr unsigned char kSecretMagic[4] = {0x63, 0x72, 0x76, 0x73};  // "crvs"
constexpr unsigned char kBackupMagic[4] = {0x63, 0x72, 0x76, 0x62};  // "crvb"
constexpr unsigned char kVersion = 0x01;

constexpr std::size_t kKeyOffset = 8;
constexpr std::size_t kPublicBytes = crypto_box_PUBLICKEYBYTES;
constexpr std::size_t kSecretBytes = crypto_box_SECRETKEYBYTES;
constexpr std::size_t kDigestBytes = 16;
constexpr std::size_t kPublicFileBytes = kKeyOffset + kPublicBytes + kDigestBytes;
constexpr std::size_t kSecretKeyOffset = kKeyOffset + kPublicBytes;
constexpr std::size_t kSecretFileBytes = kSecretKeyOffset + kSecretBytes + kDigestBytes;

constexpr std::size_t kCountOffset = 6;
constexpr std::size_t kTimeOffset = 8;
constexpr std::size_t kRecipientOffset = 16;
constexpr std::size_t kHeaderBytes = kRecipientOffset + kPublicBytes;
constexpr std::size_t sealedPlainBytes(std::size_t keys) {
    return kHeaderBytes + corvane::ring_layout::fileBytes(keys);
}
constexpr std::size_t backupFileBytes(std::size_t keys) {
    return kHeaderBytes + crypto_box_SEALBYTES + sealedPlainBytes(keys);
}
static_assert(kPublicFileBytes == 56 && kSecretFileBytes == 88 && kHeaderBytes == 48 &&
                  backupFileBytes(1) == 208 + 56 && crypto_box_SEALBYTES == 48,
              "the layouts of the backup files never change");

void digest(const unsigned char* bytes, std::size_t size, unsigned char* out) {
    crypto_generichash(out, kDigestBytes, bytes, size, nullptr, 0);
}

// The first bytes of an administrator key file: magic, version, zeros.
void startKeyFile(unsigned char* file, const unsigned char (&magic)[4]) {
    std::memset(file, 0, kKeyOffset);
    std::memcpy(file, magic, sizeof magic);
    file[4] = kVersion;
}

// Whether `file` (`size` bytes) is an intact key file of `magic`, `bytes`
// long.
bool intactKeyFile(const std::string& file, const unsigned char (&magic)[4], std::size_t bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(file.data());
    if (file.size() != bytes || std::memcmp(p, magic, sizeof magic) != 0 || p[4] != kVersion ||
        p[5] != 0 || p[6] != 0 || p[7] != 0) {
        return false;
    }
    unsigned char check[kDigestBytes];
    digest(p, bytes - kDigestBytes, check);
    return std::memcmp(check, p + bytes - kDigestBytes, kDigestBytes) == 0;
}

bool startsWith(const std::string& file, const unsigned char (&magic)[4]) {
    return file.size() >= sizeof magic && std::memcmp(file.data(), magic, sizeof magic) == 0;
}

// An administrator key's fingerprint: BLAKE2b-128 of the public key, which
// names the pair in every message.
std::string fingerprint(const unsigned char* publicKey) {
    unsigned char hash[16];
    crypto_generichash(hash, sizeof hash, publicKey, kPublicBytes, nullptr, 0);
    return hexBytes(hash, sizeof hash);
}

// Names what `file` is when it is not what a command expected, from its
// magic, or returns null: "a backup", "a key ring file", ...
const char* otherKind(const std::string& file) {
    if (startsWith(file, kPublicMagic)) {
        return "an administrator public key file (NAME.pub)";
    }
    if (startsWith(file, kSecretMagic)) {
        return "an administrator secret key file (NAME.sec)";
    }
    if (startsWith(file, kBackupMagic)) {
        return "a backup of the key ring";
    }
    if (startsWith(file, corvane::ring_layout::kMagic) ||
        startsWith(file, corvane::ring_layout::kSealedMagic) || file.size() == corvane::kKeyBytes) {
        return "a machine key file";
    }
    if (startsWith(file, corvane::kFormMagic)) {
        return "a protected form";
    }
    return nullptr;
}

// The most that is read of a file that should be a key file: enough to
// name any of the kinds that otherKind knows, a backup of a full ring too.
constexpr std::size_t kLargestRead = backupFileBytes(corvane::kMaxRingKeys);

// Reads the file `path` whole into `into`, at most `limit` bytes. Prints why
// on failure and returns false.
bool readSmallFile(const std::string& path, std::size_t limit, Secret& into, bool& tooLarge) {
    tooLarge = false;
    const int error = readInputFile(path, limit, into);
    if (error == EOVERFLOW) {
        tooLarge = true;
        return true;
    }
    if (error != 0) {
        std::fprintf(stderr, "corvane: cannot read %s: %s\n", inputName(path).c_str(),
                     std::strerror(error));
        return false;
    }
    return true;
}

// Reads the administrator public key file `path` into `publicKey`. Prints
// why on failure and returns the exit status (0 when read).
int readPublicKeyFile(const std::string& path, unsigned char (&publicKey)[kPublicBytes]) {
    Secret file;
    bool tooLarge = false;
    if (!readSmallFile(path, kLargestRead, file, tooLarge)) {
        return kInputOutput;
    }
    if (!tooLarge && intactKeyFile(file.bytes(), kPublicMagic, kPublicFileBytes)) {
        std::memcpy(publicKey, file.bytes().data() + kKeyOffset, kPublicBytes);
        return 0;
    }
    const char* kind = tooLarge ? nullptr : otherKind(file.bytes());
    if (startsWith(file.bytes(), kSecretMagic)) {
        std::fprintf(stderr,
                     "corvane: %s is an administrator secret key file: --to takes the public "
                     "one (NAME.pub). Keep the secret one off this machine.\n",
                     path.c_str());
    } else if (kind != nullptr && !startsWith(file.bytes(), kPublicMagic)) {
        std::fprintf(stderr,
                     "corvane: %s is %s, not an administrator public key file: --to takes the "
                     "NAME.pub that corvane backup-keygen -o NAME wrote.\n",
                     path.c_str(), kind);
    } else {
        std::fprintf(stderr,
                     "corvane: %s is not an intact administrator public key file (NAME.pub of "
                     "corvane backup-keygen -o NAME): %s. Copy it again from where it is kept.\n",
                     path.c_str(), kind != nullptr ? "it is damaged" : "it is of another kind");
    }
    std::fprintf(stderr, "corvane: nothing was written.\n");
    return kFailed;
}

// Reads the administrator secret key file `path`: its public key into
// `publicKey`, its secret key into `secretKey` (guarded memory of
// kSecretBytes). Prints why on failure and returns the exit status.
int readSecretKeyFile(const std::string& path, unsigned char (&publicKey)[kPublicBytes],
                      unsigned char* secretKey) {
    Secret file;
    bool tooLarge = false;
    if (!readSmallFile(path, kLargestRead, file, tooLarge)) {
        return kInputOutput;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(file.bytes().data());
    bool intact = !tooLarge && intactKeyFile(file.bytes(), kSecretMagic, kSecretFileBytes);
    if (intact) {
        // The secret key must give the public key the file names.
        std::memcpy(publicKey, p + kKeyOffset, kPublicBytes);
        std::memcpy(secretKey, p + kSecretKeyOffset, kSecretBytes);
        unsigned char derived[kPublicBytes];
        intact = crypto_scalarmult_base(derived, secretKey) == 0 &&
                 std::memcmp(derived, publicKey, kPublicBytes) == 0;
    }
    if (intact) {
        return 0;
    }
    sodium_memzero(secretKey, kSecretBytes);
    const char* kind = tooLarge ? nullptr : otherKind(file.bytes());
    if (startsWith(file.bytes(), kPublicMagic)) {
        std::fprintf(stderr,
                     "corvane: %s is an administrator public key file: --with takes the secret "
                     "one (NAME.sec) of the same pair.\n",
                     path.c_str());
    } else if (kind != nullptr && !startsWith(file.bytes(), kSecretMagic)) {
        std::fprintf(stderr,
                     "corvane: %s is %s, not an administrator secret key file: --with takes the "
                     "NAME.sec that corvane backup-keygen -o NAME wrote.\n",
                     path.c_str(), kind);
    } else {
        std::fprintf(stderr,
                     "corvane: %s is not an intact administrator secret key file (NAME.sec of "
                     "corvane backup-keygen -o NAME): %s.\n",
                     path.c_str(), kind != nullptr ? "it is damaged" : "it is of another kind");
    }
    std::fprintf(stderr, "corvane: nothing was changed.\n");
    return kFailed;
}

// Creates `path` (never replacing anything) with `mode` and `bytes`,
// flushed. Returns 0, EEXIST when something has that name already, or
// EACCES, ENOENT, ENOSPC, EIO, ... as the system reports them; a file it
// created is removed again when a later step fails.
int createExclusive(const std::string& path, mode_t mode, const unsigned char* bytes,
                    std::size_t size) {
    corvane::FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (file.get() < 0) {
        return errno;
    }
    int error = ::fchmod(file.get(), mode) == 0 ? 0 : errno;
    if (error == 0) {
        error = corvane::writeFully(file.get(), bytes, size);
    }
    if (error == 0 && ::fsync(file.get()) != 0) {
        error = errno;
    }
    if (const int closed = file.close(); error == 0) {
        error = closed;
    }
    if (error != 0) {
        ::unlink(path.c_str());
    }
    return error;
}

// Flushes the folder of `path`, so that new names in it last. 0, or EACCES,
// EIO, ... as the system reports them.
int flushFolderOf(const std::string& path) {
    const std::string::size_type slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    corvane::FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        return errno;
    }
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

// What restore's change needs and finds.
struct Merge {
    const corvane::KeyRing* backup = nullptr;
    bool makeCurrent = false;
    // Found by the change:
    bool wasEmpty = false;
    bool full = false;
    std::size_t added = 0;
    bool currentChanged = false;
    unsigned char current[corvane::kKeyIdBytes]{};  // the ring's current key after the change
};

// Adds every key of the backup that the ring lacks, with its creation time;
// makes the backup's current key current when asked to, or when the ring
// was empty (a machine without a ring).
int mergeChange(corvane::KeyRing& ring, void* context) {
    Merge& merge = *static_cast<Merge*>(context);
    merge.wasEmpty = ring.count == 0;
    for (std::uint32_t i = 0; i < merge.backup->count; ++i) {
        const corvane::MachineKey& key = merge.backup->keys()[i];
        if (ring.find(key.id) != nullptr) {
            continue;
        }
        if (ring.count == ring.capacity) {
            merge.full = true;
            return ENOSPC;
        }
        if (const int error = corvane::addRingKey(ring, key.key, key.created)) {
            return error;
        }
        ++merge.added;
    }
    if (merge.wasEmpty || merge.makeCurrent) {
        const corvane::MachineKey* wanted = ring.find(merge.backup->currentKey().id);
        const auto index = static_cast<std::uint32_t>(wanted - ring.keys());
        merge.currentChanged = !merge.wasEmpty && index != ring.current;
        ring.current = index;
    }
    std::memcpy(merge.current, ring.currentKey().id, sizeof merge.current);
    return merge.added == 0 && !merge.currentChanged ? corvane::kRingUnchanged : 0;
}

void reportDamagedBackup(const std::string& path, const char* why) {
    std::fprintf(stderr,
                 "corvane: restore failed: %s is damaged: %s. Take another copy of the backup; "
                 "nothing was changed.\n",
                 path.c_str(), why);
}

}  // namespace

int backupKeygen(const std::string& name) {
    unsigned char publicFile[kPublicFileBytes];
    corvane::GuardedBytes secretFile(kSecretFileBytes);
    if (secretFile.get() == nullptr) {
        reportFailure("backup-keygen", ENOMEM);
        return kFailed;
    }
    unsigned char* secret = secretFile.get();
    startKeyFile(publicFile, kPublicMagic);
    startKeyFile(secret, kSecretMagic);
    crypto_box_keypair(secret + kKeyOffset, secret + kSecretKeyOffset);
    std::memcpy(publicFile + kKeyOffset, secret + kKeyOffset, kPublicBytes);
    digest(publicFile, kPublicFileBytes - kDigestBytes,
           publicFile + kPublicFileBytes - kDigestBytes);
    digest(secret, kSecretFileBytes - kDigestBytes, secret + kSecretFileBytes - kDigestBytes);

    const std::string publicPath = name + ".pub";
    const std::string secretPath = name + ".sec";
    const std::string* failedPath = &secretPath;
    int error = createExclusive(secretPath, 0600, secret, kSecretFileBytes);
    if (error == 0) {
        failedPath = &publicPath;
        error = createExclusive(publicPath, 0644, publicFile, kPublicFileBytes);
        if (error != 0) {
            ::unlink(secretPath.c_str());  // made just now, and of no use alone
        }
    }
    if (error == 0) {
        error = flushFolderOf(secretPath);
        failedPath = &secretPath;
    }
    if (error == EEXIST) {
        std::fprintf(stderr,
                     "corvane: backup-keygen failed: %s exists already, and backup-keygen never "
                     "replaces a file: choose another NAME. Nothing was written.\n",
                     failedPath->c_str());
        return kFailed;
    }
    if (error != 0) {
        std::fprintf(stderr, "corvane: backup-keygen failed: cannot write %s: %s\n",
                     failedPath->c_str(), std::strerror(error));
        return kInputOutput;
    }
    std::printf(
        "public key: %s (for corvane backup --to)\n"
        "secret key: %s (mode 0600, for corvane restore --with)\n"
        "fingerprint: %s\n"
        "Move %s off this machine now and keep it safe, offline: together with a backup it "
        "opens every key of the ring, and a backup is of no use without it. Only corvane "
        "restore needs it.\n",
        publicPath.c_str(), secretPath.c_str(), fingerprint(publicFile + kKeyOffset).c_str(),
        secretPath.c_str());
    return 0;
}

int backup(const std::string& publicKeyFile, const std::string& output) {
    unsigned char recipient[kPublicBytes];
    if (const int status = readPublicKeyFile(publicKeyFile, recipient)) {
        return status;
    }
    corvane::OwnedRing ring;
    if (const int error =
            corvane::loadKeyRing(kKeyPath, corvane::KeyAccess::ReadOnly, 0, ring.slot())) {
        reportRingFailure("backup", error);
        return kFailed;
    }
    const std::size_t plainBytes = sealedPlainBytes(ring->count);
    corvane::GuardedBytes plain(plainBytes);
    if (plain.get() == nullptr) {
        reportFailure("backup", ENOMEM);
        return kFailed;
    }
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    unsigned char* header = plain.get();
    std::memset(header, 0, kHeaderBytes);
    std::memcpy(header, kBackupMagic, sizeof kBackupMagic);
    header[4] = kVersion;
    corvane::storeLittle(header + kCountOffset, ring->count, 2);
    corvane::storeLittle(header + kTimeOffset, static_cast<std::uint64_t>(now), 8);
    std::memcpy(header + kRecipientOffset, recipient, kPublicBytes);
    corvane::encodeRing(*ring, plain.get() + kHeaderBytes);

    // The file holds nothing secret in the clear.
    std::string file(backupFileBytes(ring->count), '\0');
    auto* out = reinterpret_cast<unsigned char*>(&file[0]);
    std::memcpy(out, header, kHeaderBytes);
    if (crypto_box_seal(out + kHeaderBytes, plain.get(), plainBytes, recipient) != 0) {
        std::fprintf(stderr,
                     "corvane: backup failed: the administrator public key %s does not seal "
                     "(it is no valid X25519 key). Nothing was written.\n",
                     publicKeyFile.c_str());
        return kFailed;
    }
    if (!writeOutputFile(output, file)) {
        return kInputOutput;
    }
    std::printf(
        "backup: %s: %u keys (current %s) as of %s, sealed to the administrator key %s\n"
        "It holds the keys as of now: keys that a later rotation adds are not in it. Make a new "
        "backup after every corvane rotate.\n",
        output.c_str(), static_cast<unsigned>(ring->count),
        hexBytes(ring->currentKey().id, corvane::kKeyIdBytes).c_str(), utcTime(now).c_str(),
        fingerprint(recipient).c_str());
    return 0;
}

int restore(const std::string& input, const std::string& secretKeyFile, bool makeCurrent) {
    Secret file;
    bool tooLarge = false;
    if (!readSmallFile(input, backupFileBytes(corvane::kMaxRingKeys), file, tooLarge)) {
        return kInputOutput;
    }
    const std::string& bytes = file.bytes();
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    if (tooLarge || !startsWith(bytes, kBackupMagic)) {
        const char* kind = tooLarge ? "larger than any backup" : otherKind(bytes);
        std::fprintf(stderr,
                     "corvane: restore failed: %s is %s, not a backup of the key ring: restore "
                     "takes a file that corvane backup wrote. Nothing was changed.\n",
                     input.c_str(), kind != nullptr ? kind : "of another kind");
        return kFailed;
    }
    if (bytes.size() < kHeaderBytes) {
        reportDamagedBackup(input, "it is cut short");
        return kFailed;
    }
    if (p[4] != kVersion) {
        std::fprintf(stderr,
                     "corvane: restore failed: %s is a backup of format version %u, which this "
                     "corvane does not read (it reads version %u): restore it with the corvane "
                     "that made it, or a newer one. Nothing was changed.\n",
                     input.c_str(), static_cast<unsigned>(p[4]), static_cast<unsigned>(kVersion));
        return kFailed;
    }
    const std::size_t count = static_cast<std::size_t>(corvane::loadLittle(p + kCountOffset, 2));
    if (p[5] != 0 || count == 0 || count > corvane::kMaxRingKeys ||
        bytes.size() != backupFileBytes(count)) {
        reportDamagedBackup(input, "its size does not match its header (cut short or altered)");
        return kFailed;
    }
    unsigned char publicKey[kPublicBytes];
    corvane::GuardedBytes secretKey(kSecretBytes);
    corvane::GuardedBytes plain(sealedPlainBytes(count));
    if (secretKey.get() == nullptr || plain.get() == nullptr) {
        reportFailure("restore", ENOMEM);
        return kFailed;
    }
    if (const int status = readSecretKeyFile(secretKeyFile, publicKey, secretKey.get())) {
        return status;
    }
    if (std::memcmp(publicKey, p + kRecipientOffset, kPublicBytes) != 0) {
        std::fprintf(stderr,
                     "corvane: restore failed: %s was made for another administrator key "
                     "(fingerprint %s) than %s (fingerprint %s): give the secret key file of "
                     "that pair. Nothing was changed.\n",
                     input.c_str(), fingerprint(p + kRecipientOffset).c_str(),
                     secretKeyFile.c_str(), fingerprint(publicKey).c_str());
        return kFailed;
    }
    if (crypto_box_seal_open(plain.get(), p + kHeaderBytes, bytes.size() - kHeaderBytes, publicKey,
                             secretKey.get()) != 0) {
        reportDamagedBackup(input, "it does not open with the administrator key it names");
        return kFailed;
    }
    if (std::memcmp(plain.get(), p, kHeaderBytes) != 0) {
        reportDamagedBackup(input, "its header was altered");
        return kFailed;
    }
    corvane::OwnedRing saved;
    const int decoded = corvane::decodeRing(
        plain.get() + kHeaderBytes, corvane::ring_layout::fileBytes(count), 0, saved.slot());
    if (decoded == EKEYREJECTED) {
        reportDamagedBackup(input, "the ring inside is not intact");
        return kFailed;
    }
    if (decoded != 0) {
        reportFailure("restore", decoded);
        return kFailed;
    }
    Merge merge;
    merge.backup = saved.get();
    merge.makeCurrent = makeCurrent;
    corvane::RingUpdateReport report;
    const int error = corvane::updateKeyRing(kKeyPath, count, mergeChange, &merge, report);
    if (merge.full) {
        std::fprintf(stderr,
                     "corvane: restore failed: the ring would hold more than %zu keys, the most "
                     "a ring holds. Nothing was changed.\n",
                     corvane::kMaxRingKeys);
        return kFailed;
    }
    if (error != 0) {
        reportRingFailure("restore", error);
        return kFailed;
    }
    const std::int64_t made = static_cast<std::int64_t>(corvane::loadLittle(p + kTimeOffset, 8));
    std::printf("restore: added %zu of the backup's %zu keys (%zu were in the ring already)\n",
                merge.added, count, count - merge.added);
    if (report.created) {
        std::printf("key file: %s, created from the backup (%s)\n", kKeyPath,
                    ringKind(report.format));
    }
    const std::string current = hexBytes(merge.current, sizeof merge.current);
    const std::string backupCurrent = hexBytes(saved->currentKey().id, corvane::kKeyIdBytes);
    if (merge.wasEmpty || merge.currentChanged) {
        std::printf("current key: %s, the backup's current key\n", current.c_str());
    } else if (makeCurrent || current == backupCurrent) {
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
        utcTime(made).c_str());
    return 0;
}

}  // namespace cli
