// SPDX-License-Identifier: Apache-2.0
// The files of the ring's backups, encoded and decoded without any I/O (so
// that they can be fuzzed on their own): the administrator's key files
// (NAME.pub, NAME.sec), a machine's enrolment, and the backup file.
//
// Every file starts with a magic and a format version, so that each
// command can tell a file of another kind (or another version) from a
// damaged one. Integers are little-endian. docs/backup.md describes them
// too.
//
// The administrator's public key file, NAME.pub. Version 1 (56 bytes) boxes
// only; version 2 (88 bytes), which backup-keygen writes, also names the
// key that signs enrolments:
//
//   offset  size  field
//   0       4     magic "crvp" (0x63 0x72 0x76 0x70)
//   4       1     format version, 0x01 or 0x02
//   5       3     zero
//   8       32    the X25519 public key (backups are sealed to it)
//   40      32    version 2 only: the Ed25519 public key (enrolments are
//                 signed by its secret half)
//   40|72   16    BLAKE2b-128 (unkeyed) of every byte before it
//
// The administrator's secret key file, NAME.sec, mode 0600. Version 1 (88
// bytes), version 2 (152 bytes):
//
//   offset  size  field
//   0       4     magic "crvs" (0x63 0x72 0x76 0x73)
//   4       1     format version, 0x01 or 0x02
//   5       3     zero
//   8       32    the X25519 public key
//   40      32    the X25519 secret key
//   72      32    version 2 only: the Ed25519 public key
//   104     32    version 2 only: the Ed25519 seed (its secret key)
//   72|136  16    BLAKE2b-128 (unkeyed) of every byte before it
//
// The digests only tell a damaged file from a good one: a public key
// damaged unnoticed would seal backups that nobody can open. A secret key
// file is intact only when its secret keys give its public keys.
//
// A machine's enrolment, "NAME.enrolment" beside the key file (176 bytes):
// the administrator's word that a backup identity is this machine's. The
// identity is an Ed25519 key pair derived from one key of the ring (its
// seed is BLAKE2b-256 keyed with that key over the 26 ASCII bytes
// "corvane backup identity v1"), so that it is sealed with the ring, is
// carried in every backup, and needs no change of the ring's file.
//
//   offset  size  field
//   0       4     magic "crvm" (0x63 0x72 0x76 0x6d)
//   4       1     format version, 0x01
//   5       3     zero
//   8       16    the machine's /etc/machine-id when it was enrolled (all
//                 zero when it had none)
//   24      8     when it was enrolled, seconds since 1970 (signed)
//   32      16    the identifier of the ring key the identity derives from
//   48      32    the identity's Ed25519 public key
//   80      32    the administrator's Ed25519 public key that signed it
//   112     64    Ed25519 signature by that key of bytes 0 to 111
//
// The backup file. Version 1, 208 + 56n bytes for a ring of n keys (no
// origin: what a machine never enrolled writes, and what corvane wrote
// before enrolments); version 2, 472 + 56n bytes (signed by the machine's
// identity):
//
//   offset  size  field
//   0       4     magic "crvb" (0x63 0x72 0x76 0x62)
//   4       1     format version, 0x01 or 0x02
//   5       1     zero
//   6       2     n, the number of keys of the ring, 1 to kMaxRingKeys
//   8       8     when the backup was made, seconds since 1970 (signed)
//   16      32    the recipient: the administrator's X25519 public key
//   48      ...   a sealed box (crypto_box_seal) to that key: 32 bytes of an
//                 ephemeral X25519 public key, 16 bytes of Poly1305 tag,
//                 then the XSalsa20 ciphertext of the contents below
//
// The contents, version 1 (112 + 56n bytes):
//
//   0       48    bytes 0 to 47 of the file again
//   48      64+56n  the ring file (key_ring.h, "crvk") of the n keys
//
// The contents, version 2 (376 + 56n bytes):
//
//   0       48    bytes 0 to 47 of the file again
//   48      16    the /etc/machine-id of the machine that made the backup,
//                 when it made it (all zero when it had none)
//   64      1     the kind of the key file backed up: 0x00 a ring or key
//                 file, 0x01 sealed by the TPM
//   65      7     zero
//   72      176   the machine's enrolment (above)
//   248     64+56n  the ring file ("crvk") of the n keys; it holds the key
//                 the enrolment names
//   312+56n 64    Ed25519 signature by the enrolled identity of bytes 0 to
//                 311 + 56n
//
// The first 48 bytes are in the clear, so that restore can name the
// administrator key a backup was made for before it opens anything; their
// copy inside the box tells an altered header from a good one. A sealed
// box proves nothing about who made it (anyone with the public key can):
// the enrolment and the identity's signature do.
#ifndef CORVANE_CLI_BACKUP_FORMAT_H
#define CORVANE_CLI_BACKUP_FORMAT_H

#include <sodium.h>

#include <cstddef>
#include <cstdint>

#include "linux/keystore/key_ring.h"

namespace backup_format {

constexpr unsigned char kPublicMagic[4] = {0x63, 0x72, 0x76, 0x70};     // "crvp"
constexpr unsigned char kSecretMagic[4] = {0x63, 0x72, 0x76, 0x73};     // "crvs"
constexpr unsigned char kBackupMagic[4] = {0x63, 0x72, 0x76, 0x62};     // "crvb"
constexpr unsigned char kEnrolmentMagic[4] = {0x63, 0x72, 0x76, 0x6d};  // "crvm"
constexpr unsigned char kVersion1 = 0x01;
constexpr unsigned char kVersion2 = 0x02;

constexpr std::size_t kBoxKeyBytes = crypto_box_PUBLICKEYBYTES;       // 32, public or secret
constexpr std::size_t kSignPublicBytes = crypto_sign_PUBLICKEYBYTES;  // 32
constexpr std::size_t kSignSeedBytes = crypto_sign_SEEDBYTES;         // 32
constexpr std::size_t kSignSecretBytes = crypto_sign_SECRETKEYBYTES;  // 64: seed, public key
constexpr std::size_t kSignatureBytes = crypto_sign_BYTES;            // 64
constexpr std::size_t kFileDigestBytes = 16;
constexpr std::size_t kFingerprintBytes = 16;

constexpr std::size_t publicKeyFileBytes(unsigned version) {
    return version == 1 ? 56 : 88;
}
constexpr std::size_t secretKeyFileBytes(unsigned version) {
    return version == 1 ? 88 : 152;
}

constexpr std::size_t kEnrolmentBytes = 176;
constexpr std::size_t kEnrolmentSignedBytes = 112;

constexpr std::size_t kHeaderBytes = 48;
constexpr std::size_t kOriginBytes = 24;
constexpr std::size_t contentsBytes(unsigned version, std::size_t keys) {
    return kHeaderBytes + (version == 1 ? 0 : kOriginBytes + kEnrolmentBytes) +
           corvane::ring_layout::fileBytes(keys) + (version == 1 ? 0 : kSignatureBytes);
}
constexpr std::size_t backupFileBytes(unsigned version, std::size_t keys) {
    return kHeaderBytes + crypto_box_SEALBYTES + contentsBytes(version, keys);
}
static_assert(publicKeyFileBytes(1) == 8 + kBoxKeyBytes + kFileDigestBytes &&
                  publicKeyFileBytes(2) == publicKeyFileBytes(1) + kSignPublicBytes &&
                  secretKeyFileBytes(1) == 8 + 2 * kBoxKeyBytes + kFileDigestBytes &&
                  secretKeyFileBytes(2) ==
                      secretKeyFileBytes(1) + kSignPublicBytes + kSignSeedBytes &&
                  kEnrolmentSignedBytes + kSignatureBytes == kEnrolmentBytes &&
                  backupFileBytes(1, 1) == 208 + 56 && backupFileBytes(2, 1) == 472 + 56,
              "the layouts of the backup files never change");

// The largest file that any of these can be: a backup of a full ring.
constexpr std::size_t kLargestFile = backupFileBytes(2, corvane::kMaxRingKeys);

// An administrator's public key file.
struct AdminPublicKey {
    unsigned version = 0;
    unsigned char box[kBoxKeyBytes]{};
    unsigned char sign[kSignPublicBytes]{};  // version 2 only
};

// An administrator's secret key file: secrets, so the caller keeps it in
// guarded memory.
struct AdminSecretKey {
    unsigned version;
    unsigned char boxPublic[kBoxKeyBytes];
    unsigned char boxSecret[kBoxKeyBytes];
    unsigned char signPublic[kSignPublicBytes];  // version 2 only
    unsigned char signSecret[kSignSecretBytes];  // version 2 only: seed, then public key
};

// Writes the file of `key` (of its version) into `out`, which has room
// for publicKeyFileBytes(key.version) bytes.
void encodePublicKey(const AdminPublicKey& key, unsigned char* out) noexcept;
// Reads a public key file. 0, or EKEYREJECTED: of another kind, size or
// version, or damaged.
int decodePublicKey(const unsigned char* file, std::size_t size, AdminPublicKey& key) noexcept;

// Makes a new pair of version 2 from libsodium's randomness.
void makeSecretKey(AdminSecretKey& key) noexcept;
// Writes the file of `key` into `out` (secretKeyFileBytes(key.version)).
void encodeSecretKey(const AdminSecretKey& key, unsigned char* out) noexcept;
// The public key file's contents of the pair `key`.
AdminPublicKey publicHalf(const AdminSecretKey& key) noexcept;
// Reads a secret key file. 0, or EKEYREJECTED: of another kind, size or
// version, damaged, or its secret keys do not give its public keys. `key`
// is wiped on failure.
int decodeSecretKey(const unsigned char* file, std::size_t size, AdminSecretKey& key) noexcept;

// The fingerprint that names a pair in every message: BLAKE2b-128 of its
// X25519 public key.
void fingerprint(const unsigned char (&boxPublic)[kBoxKeyBytes],
                 unsigned char (&out)[kFingerprintBytes]) noexcept;

// A machine's backup identity, derived from one key of its ring: an Ed25519
// secret key (seed, then public key) that the caller keeps guarded.
void deriveIdentity(const corvane::MachineKey& key,
                    unsigned char (&secretKey)[kSignSecretBytes]) noexcept;

struct Enrolment {
    unsigned char machineId[corvane::kMachineIdBytes]{};  // zero: none
    std::int64_t enrolled = 0;
    unsigned char keyId[corvane::kKeyIdBytes]{};
    unsigned char identity[kSignPublicBytes]{};
    unsigned char signer[kSignPublicBytes]{};
    unsigned char signature[kSignatureBytes]{};
};

// Writes `enrolment` into `out` (kEnrolmentBytes), its signature as it is.
void encodeEnrolment(const Enrolment& enrolment, unsigned char* out) noexcept;
// Sets the signer and the signature of `enrolment` with the administrator
// key `admin` (version 2).
void signEnrolment(Enrolment& enrolment, const AdminSecretKey& admin) noexcept;
// Reads an enrolment. 0; EKEYREJECTED when it is no enrolment of this
// version (magic, version, zero bytes, size); EBADMSG when its signature
// does not verify under the signer it names.
int decodeEnrolment(const unsigned char* file, std::size_t size, Enrolment& enrolment) noexcept;

// The clear header of a backup.
struct BackupHeader {
    unsigned version = 0;
    std::uint32_t count = 0;
    std::int64_t made = 0;
    unsigned char recipient[kBoxKeyBytes]{};
};

// Reads the clear header of the backup file of `size` bytes. 0; EMEDIUMTYPE
// when it is no backup (magic, or shorter than one); EPROTONOSUPPORT for a
// version this code does not read (`header.version` set); EKEYREJECTED when
// the zero byte, the count or the size do not match.
int decodeBackupHeader(const unsigned char* file, std::size_t size, BackupHeader& header) noexcept;

// What a backup of version 2 tells of the machine that made it.
struct BackupOrigin {
    unsigned char machineId[corvane::kMachineIdBytes]{};  // zero: none
    bool sealed = false;
};

// Writes the contents of a backup (contentsBytes(header.version,
// ring.count) bytes into `out`): version 1 from `header` and `ring`;
// version 2 also with `origin`, `enrolment`, and the signature of
// `identity` (its secret key). header.count must be ring.count.
void encodeContents(const BackupHeader& header, const BackupOrigin* origin,
                    const Enrolment* enrolment, const corvane::KeyRing& ring,
                    const unsigned char (*identity)[kSignSecretBytes], unsigned char* out) noexcept;

// Reads the contents of a backup, `plain` of `size` bytes, opened from a
// file whose clear header is `clear` (kHeaderBytes). Sets `header`, and for
// version 2 `origin` and `enrolment`, and `ring` (a new ring, the caller
// releases it). Returns 0, ENOMEM, EBADMSG when the enrolment's signature
// does not verify (forged, since the box was intact), or EKEYREJECTED when
// the contents are damaged: another size than the header's, a header copy
// that differs, a zero byte set, a kind byte unknown, an enrolment or ring
// that is not intact. Whether the identity signed them is checked apart
// (checkAttribution).
int decodeContents(const unsigned char* plain, std::size_t size, const unsigned char* clear,
                   BackupHeader& header, BackupOrigin& origin, Enrolment& enrolment,
                   corvane::KeyRing*& ring) noexcept;

// Whether the decoded contents of version 2 (`plain`, `size` bytes, with
// its `enrolment` and `ring`) come from the identity that its enrolment
// names, and that identity from the administrator whose Ed25519 public key
// is `signer`:
enum class Attribution {
    kAttributed,   // the enrolment is `signer`'s, and the identity signed the backup
    kOtherSigner,  // a well-signed enrolment, by another administrator key
    kForged,       // the identity's key is not in the ring, is not the enrolled
                   // identity, or its signature does not verify
};
Attribution checkAttribution(const unsigned char* plain, std::size_t size,
                             const Enrolment& enrolment, const corvane::KeyRing& ring,
                             const unsigned char (&signer)[kSignPublicBytes]) noexcept;

// Seals `plain` (`size` bytes, starting with the clear header) to
// `recipient` into `out`, which has room for kHeaderBytes +
// crypto_box_SEALBYTES + size bytes. 0, or EINVAL when the recipient is no
// valid X25519 key.
int sealContents(const unsigned char* plain, std::size_t size,
                 const unsigned char (&recipient)[kBoxKeyBytes], unsigned char* out) noexcept;
// Opens the sealed box of the backup `file` (`size` bytes, its header
// decoded) with `admin` into `plain` (size - kHeaderBytes -
// crypto_box_SEALBYTES bytes). 0, or EBADMSG when it does not open.
int openContents(const unsigned char* file, std::size_t size, const AdminSecretKey& admin,
                 unsigned char* plain) noexcept;

}  // namespace backup_format

#endif  // CORVANE_CLI_BACKUP_FORMAT_H
