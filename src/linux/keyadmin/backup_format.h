// SPDX-License-Identifier: Apache-2.0
// The files of the ring's backups, encoded and decoded without any I/O (so
// that they can be fuzzed on their own): the administrator's key files
// (NAME.pub, NAME.sec), a machine's enrolment, and the backup file.
//
// Their layouts are in linux/layout/layouts.h; docs/backup.md describes
// them too.
#ifndef CORVANE_KEYADMIN_BACKUP_FORMAT_H
#define CORVANE_KEYADMIN_BACKUP_FORMAT_H

#include <sodium.h>

#include <cstddef>
#include <cstdint>

#include "linux/keystore/key_ring.h"
#include "linux/layout/layouts.h"

namespace backup_format {

static_assert(kBoxKeyBytes == crypto_box_PUBLICKEYBYTES &&
                  kBoxKeyBytes == crypto_box_SECRETKEYBYTES &&
                  kSignPublicBytes == crypto_sign_PUBLICKEYBYTES &&
                  kSignSeedBytes == crypto_sign_SEEDBYTES && kSignatureBytes == crypto_sign_BYTES &&
                  kSealBytes == crypto_box_SEALBYTES,
              "the backup files' layouts hold libsodium's keys, signatures and sealed boxes");

constexpr std::size_t kSignSecretBytes = crypto_sign_SECRETKEYBYTES;  // 64: seed, public key
constexpr std::size_t kFingerprintBytes = 16;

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

#endif  // CORVANE_KEYADMIN_BACKUP_FORMAT_H
