// SPDX-License-Identifier: Apache-2.0
// Every byte layout that corvane stores or sends, each with the prose block
// that names its every byte, and its offsets, sizes and magics as plain
// numbers: the protected form, the key files (the ring, the sealed ring,
// the sealed key), the backup files, and the broker's frames. No library's
// header is needed here, so that any folder may read a layout without its
// codec; each codec ties its library's sizes to these numbers with
// static_asserts. docs/layouts.md lists them with their documents and
// known-answer tests. Integers are little-endian except inside the TPM's
// own structures.
#ifndef CORVANE_LAYOUT_LAYOUTS_H
#define CORVANE_LAYOUT_LAYOUTS_H

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------
// The protected form (docs/protected-form.md).
//
//   offset  size  field
//   0       4     magic "crvn" (0x63 0x72 0x76 0x6e)
//   4       1     format version, 0x01
//   5       16    key identifier: BLAKE2b-128 keyed with the machine key
//                 over the text "corvane machine key identifier v1"
//   21      24    nonce, random for every form
//   45      n     XChaCha20-Poly1305 (IETF) ciphertext of the payload, with
//                 bytes 0..44 (the whole header) as associated data
//   45+n    16    Poly1305 tag
//
// The payload, before encryption, is the data, then the description as
// 32-bit little-endian code units, then the number of those units as a
// 32-bit little-endian count. A form is at least 65 bytes long.

namespace corvane {

constexpr unsigned char kFormMagic[4] = {0x63, 0x72, 0x76, 0x6e};
constexpr unsigned char kFormVersion = 0x01;

constexpr std::size_t kMagicOffset = 0;
constexpr std::size_t kVersionOffset = kMagicOffset + sizeof kFormMagic;
constexpr std::size_t kKeyIdOffset = kVersionOffset + 1;
constexpr std::size_t kKeyIdBytes = 16;
constexpr std::size_t kNonceOffset = kKeyIdOffset + kKeyIdBytes;
constexpr std::size_t kNonceBytes = 24;
constexpr std::size_t kHeaderBytes = kNonceOffset + kNonceBytes;
constexpr std::size_t kDescriptionUnitBytes = 4;
constexpr std::size_t kCountBytes = 4;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kMinFormBytes = kHeaderBytes + kCountBytes + kTagBytes;

static_assert(kKeyIdOffset == 5 && kNonceOffset == 21 && kHeaderBytes == 45 && kMinFormBytes == 65,
              "the layout of stored forms never changes");

// ---------------------------------------------------------------------------
// The key files (docs/key-store.md).
//
// The ring file, format 1 ("crvk"). Integers are little-endian.
//
//   offset   size  field
//   0        4     magic "crvk" (0x63 0x72 0x76 0x6b)
//   4        1     format version, 0x01
//   5        1     zero
//   6        2     n, the number of keys, 1 to kMaxRingKeys
//   8        2     the index of the current key, below n
//   10       6     zero
//   16       16    the machine's /etc/machine-id (its 32 hexadecimal digits
//                  as 16 bytes) when the ring was created; all zero when the
//                  machine had none
//   32       56*n  the keys, in the order they joined the ring, each:
//                    16  its identifier (as in every protected form)
//                    8   its creation time, seconds since 1970 (signed)
//                    32  the key
//   32+56n   32    BLAKE2b-256 (unkeyed) of every byte before it
//
// The digest only tells a damaged file from a good one; the file's
// protection is its mode, or the TPM (the sealed ring below).
//
// The sealed ring file, format 1 ("crve"): the ring file above encrypted
// under a key-encryption key that the TPM seals, since a TPM seals only
// small objects.
//
//   offset   size  field
//   0        4     magic "crve" (0x63 0x72 0x76 0x65)
//   4        1     format version, 0x01
//   5        3     zero
//   8        4     s, the size of the sealed key-encryption key, 1 to
//                  kSealedKeyFileMaxBytes
//   12       s     a sealed key file ("crvt", below) holding the
//                  32-byte key-encryption key
//   12+s     24    nonce
//   36+s     m     XChaCha20-Poly1305 (IETF) ciphertext of a ring file of m
//                  bytes, with bytes 0 to 35+s as associated data
//   36+s+m   16    Poly1305 tag
//
// Two older forms are read as rings of one, for ever: the plain key file
// (exactly 32 bytes, the key; its creation time is the file's modification
// time, the machine unrecorded) and the sealed key file ("crvt", the key
// itself sealed).

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kMachineIdBytes = 16;
constexpr std::size_t kMaxRingKeys = 1024;

namespace ring_layout {
constexpr unsigned char kMagic[4] = {0x63, 0x72, 0x76, 0x6b};  // "crvk"
constexpr unsigned char kVersion = 0x01;
constexpr std::size_t kCountOffset = 6;
constexpr std::size_t kCurrentOffset = 8;
constexpr std::size_t kMachineIdOffset = 16;
constexpr std::size_t kKeysOffset = 32;
constexpr std::size_t kEntryBytes = kKeyIdBytes + 8 + kKeyBytes;
constexpr std::size_t kDigestBytes = 32;
constexpr std::size_t fileBytes(std::size_t keys) {
    return kKeysOffset + kEntryBytes * keys + kDigestBytes;
}
constexpr std::size_t kMaxFileBytes = fileBytes(kMaxRingKeys);

constexpr unsigned char kSealedMagic[4] = {0x63, 0x72, 0x76, 0x65};  // "crve"
constexpr std::size_t kSealedSizeOffset = 8;
constexpr std::size_t kSealedKekOffset = 12;
}  // namespace ring_layout

static_assert(ring_layout::kEntryBytes == 56 && ring_layout::fileBytes(1) == 120,
              "the layout of stored rings never changes");

// The sealed key file ("crvt"), which linux/tpm reads and writes; the key
// store knows it only to tell it from the other kinds of key file and to
// size a sealed ring.
//
//   offset      size   field
//   0           4      magic "crvt" (0x63 0x72 0x76 0x74)
//   4           1      format version, 0x01
//   5           1      primary key template: 0x01, ECC NIST P-256 storage
//                      key of the owner hierarchy
//   6           1      policy: 0x00 none, 0x01 PolicyPCR over SHA-256 PCRs
//   7           1      zero
//   8           4      PCR mask, little-endian: bit i selects SHA-256 PCR i;
//                      0 exactly when the policy is 0x00
//   12          2+p    the sealed object's TPM2B_PUBLIC (size big-endian)
//   14+p        2+q    its TPM2B_PRIVATE (size big-endian)
//   16+p+q      32     SHA-256 of every byte before it
// The whole file is never more than kSealedKeyFileMaxBytes.

namespace sealed_layout {
constexpr unsigned char kMagic[4] = {0x63, 0x72, 0x76, 0x74};  // "crvt"
constexpr std::size_t kMagicOffset = 0;
constexpr std::size_t kVersionOffset = 4;
constexpr std::size_t kTemplateOffset = 5;
constexpr std::size_t kPolicyOffset = 6;
constexpr std::size_t kReservedOffset = 7;
constexpr std::size_t kPcrMaskOffset = 8;  // 4 bytes, little-endian
constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kDigestBytes = 32;

constexpr unsigned char kVersion = 1;
// The primary storage key the object is sealed under: ECC NIST P-256 made
// from the owner hierarchy's seed (docs/key-store.md gives its template).
constexpr unsigned char kTemplateEccP256 = 1;
// No policy: the object's empty authorization value opens it.
constexpr unsigned char kPolicyNone = 0;
// PolicyPCR over the SHA-256 PCRs of the mask, at their values when sealed.
constexpr unsigned char kPolicyPcrSha256 = 1;
}  // namespace sealed_layout

// Room that is always enough for a sealed-key file.
constexpr std::size_t kSealedKeyFileMaxBytes = 4096;

}  // namespace corvane

// ---------------------------------------------------------------------------
// The backup files (docs/backup.md). Every one starts with a magic and a
// format version, so that each command can tell a file of another kind (or
// another version) from a damaged one.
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
//   48      64+56n  the ring file ("crvk", above) of the n keys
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

namespace backup_format {

constexpr unsigned char kPublicMagic[4] = {0x63, 0x72, 0x76, 0x70};     // "crvp"
constexpr unsigned char kSecretMagic[4] = {0x63, 0x72, 0x76, 0x73};     // "crvs"
constexpr unsigned char kBackupMagic[4] = {0x63, 0x72, 0x76, 0x62};     // "crvb"
constexpr unsigned char kEnrolmentMagic[4] = {0x63, 0x72, 0x76, 0x6d};  // "crvm"
constexpr unsigned char kVersion1 = 0x01;
constexpr unsigned char kVersion2 = 0x02;

constexpr std::size_t kBoxKeyBytes = 32;      // X25519, public or secret
constexpr std::size_t kSignPublicBytes = 32;  // Ed25519
constexpr std::size_t kSignSeedBytes = 32;    // Ed25519
constexpr std::size_t kSignatureBytes = 64;   // Ed25519
constexpr std::size_t kSealBytes = 48;        // a sealed box's ephemeral key and tag
constexpr std::size_t kFileDigestBytes = 16;

// The administrator's key files: the first key after the magic, the
// version and the zeros.
constexpr std::size_t kKeyOffset = 8;

constexpr std::size_t publicKeyFileBytes(unsigned version) {
    return version == 1 ? 56 : 88;
}
constexpr std::size_t secretKeyFileBytes(unsigned version) {
    return version == 1 ? 88 : 152;
}

constexpr std::size_t kEnrolMachineOffset = 8;
constexpr std::size_t kEnrolTimeOffset = 24;
constexpr std::size_t kEnrolKeyIdOffset = 32;
constexpr std::size_t kEnrolIdentityOffset = 48;
constexpr std::size_t kEnrolSignerOffset = 80;
constexpr std::size_t kEnrolmentSignedBytes = 112;
constexpr std::size_t kEnrolmentBytes = 176;

// The backup file's clear header.
constexpr std::size_t kCountOffset = 6;
constexpr std::size_t kTimeOffset = 8;
constexpr std::size_t kRecipientOffset = 16;
constexpr std::size_t kHeaderBytes = 48;

// The contents of version 2.
constexpr std::size_t kOriginOffset = kHeaderBytes;
constexpr std::size_t kOriginKindOffset = kOriginOffset + corvane::kMachineIdBytes;
constexpr std::size_t kOriginBytes = 24;
constexpr std::size_t kEnrolmentOffset = kOriginOffset + kOriginBytes;
constexpr std::size_t kRingOffset2 = kEnrolmentOffset + kEnrolmentBytes;
constexpr std::size_t contentsBytes(unsigned version, std::size_t keys) {
    return kHeaderBytes + (version == 1 ? 0 : kOriginBytes + kEnrolmentBytes) +
           corvane::ring_layout::fileBytes(keys) + (version == 1 ? 0 : kSignatureBytes);
}
constexpr std::size_t backupFileBytes(unsigned version, std::size_t keys) {
    return kHeaderBytes + kSealBytes + contentsBytes(version, keys);
}
static_assert(publicKeyFileBytes(1) == 8 + kBoxKeyBytes + kFileDigestBytes &&
                  publicKeyFileBytes(2) == publicKeyFileBytes(1) + kSignPublicBytes &&
                  secretKeyFileBytes(1) == 8 + 2 * kBoxKeyBytes + kFileDigestBytes &&
                  secretKeyFileBytes(2) ==
                      secretKeyFileBytes(1) + kSignPublicBytes + kSignSeedBytes &&
                  kEnrolmentSignedBytes + kSignatureBytes == kEnrolmentBytes &&
                  kEnrolSignerOffset + kSignPublicBytes == kEnrolmentSignedBytes &&
                  kOriginKindOffset == 64 && kRingOffset2 == 248 &&
                  backupFileBytes(1, 1) == 208 + 56 && backupFileBytes(2, 1) == 472 + 56,
              "the layouts of the backup files never change");

// The largest file that any of these can be: a backup of a full ring.
constexpr std::size_t kLargestFile = backupFileBytes(2, corvane::kMaxRingKeys);

}  // namespace backup_format

// ---------------------------------------------------------------------------
// The broker's frames (docs/broker.md), exchanged by the corvane program's
// clients and the broker corvaned over the broker's Unix stream socket.
//
// Request, client to broker: a 12-byte header, then the payload.
//   offset  size  field
//   0       4     magic "crvq" (0x63 0x72 0x76 0x71)
//   4       1     protocol version, 0x01
//   5       1     operation: 0x01 protect, 0x02 unprotect
//   6       2     zero
//   8       4     payload length n: 1 to kMaxRequestBytes for protect, 1 to
//                 kMaxUnprotectBytes for unprotect
//   12      n     protect: the bytes to protect; unprotect: a protected form
//
// Response, broker to client: a 16-byte header, then the payload.
//   offset  size  field
//   0       4     magic "crvr" (0x63 0x72 0x76 0x72)
//   4       1     protocol version, 0x01
//   5       1     the request's operation; 0x00 when the request (or the
//                 connection) was refused before its operation was known
//   6       2     zero
//   8       4     status: 0, or the errno value the call failed with, 1 to
//                 kMaxStatus
//   12      4     payload length m: 0 after a failure
//   16      m     protect: the protected form; unprotect: the bytes
//
// A connection carries any number of requests, one after the other; each is
// answered before the next is read. A frame that breaks these rules is
// answered with EPROTO (E2BIG for a length over the limit) and the
// connection is closed.

namespace corvane {
namespace broker {

constexpr unsigned char kRequestMagic[4] = {0x63, 0x72, 0x76, 0x71};   // "crvq"
constexpr unsigned char kResponseMagic[4] = {0x63, 0x72, 0x76, 0x72};  // "crvr"
constexpr unsigned char kVersion = 0x01;
constexpr unsigned char kProtect = 0x01;
constexpr unsigned char kUnprotect = 0x02;

constexpr std::size_t kRequestHeaderBytes = 12;
constexpr std::size_t kResponseHeaderBytes = 16;

// The largest status: errno values lie below 4096.
constexpr std::uint32_t kMaxStatus = 4095;

// The largest payload of a protect request.
constexpr std::size_t kMaxRequestBytes = std::size_t{64} << 20;
// The largest payload of an unprotect request: the form that the broker
// makes of the largest protect request (it protects with no description),
// so that every form the broker makes, it opens.
constexpr std::size_t kMaxUnprotectBytes = kMaxRequestBytes + kMinFormBytes;

}  // namespace broker
}  // namespace corvane

#endif  // CORVANE_LAYOUT_LAYOUTS_H
