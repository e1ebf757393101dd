// SPDX-License-Identifier: Apache-2.0
#include "linux/keyadmin/backup_format.h"

#include <cerrno>
#include <cstring>

#include "base/little_endian.h"

namespace backup_format {

namespace {

// Domain prefix for deriveIdentity, hashed under the machine key. Changing one character gives
// each machine a different identity, and checkAttribution would then call version 2 backups made
// before the change forged.
constexpr char kIdentityContext[] = "corvane backup identity v1";

// ORs the bytes together, so a single set bit anywhere makes the result nonzero; a size of 0
// counts as all zero. The decoders use it to insist that reserved bytes are zero.
bool allZero(const unsigned char* p, std::size_t size) {
    unsigned char any = 0;
    for (std::size_t i = 0; i < size; ++i) {
        any |= p[i];
    }
    return any == 0;
}

// The hash takes no key, so anyone can compute it: a match shows that a file is undamaged, not who
// wrote it.
void digest(const unsigned char* bytes, std::size_t size, unsigned char* out) {
    crypto_generichash(out, kFileDigestBytes, bytes, size, nullptr, 0);
}

// The first bytes of an administrator key file: magic, version, zeros.
void startKeyFile(unsigned char* file, const unsigned char (&magic)[4], unsigned version) {
    // Zeroing comes first, since the magic and version are then written over it. Bytes 5 to 7 stay
    // zero, which intactKeyFile demands.
    std::memset(file, 0, kKeyOffset);
    std::memcpy(file, magic, sizeof magic);
    file[4] = static_cast<unsigned char>(version);
}

// The version of the intact key file `file` of `magic`, or 0.
unsigned intactKeyFile(const unsigned char* file, std::size_t size, const unsigned char (&magic)[4],
                       std::size_t (*bytes)(unsigned)) {
    // The size test leads so that a short file is turned away before its header bytes are read.
    if (size < kKeyOffset || std::memcmp(file, magic, sizeof magic) != 0 ||
        (file[4] != kVersion1 && file[4] != kVersion2) || !allZero(file + 5, 3)) {
        return 0;
    }
    const unsigned version = file[4];
    // The length must match exactly, so trailing bytes are refused too. This runs only once the
    // version is known to be 1 or 2, and it precedes the subtraction of the digest's size below.
    if (size != bytes(version)) {
        return 0;
    }
    unsigned char check[kFileDigestBytes];
    // The digest covers the header as well as the keys, so a version byte changed from 1 to 2 is
    // caught here even if the length were to fit.
    digest(file, size - kFileDigestBytes, check);
    return std::memcmp(check, file + size - kFileDigestBytes, kFileDigestBytes) == 0 ? version : 0;
}

// This and secretBytes have the plain signature that intactKeyFile takes as `bytes`, which lets
// one check serve both kinds of key file.
std::size_t publicBytes(unsigned version) {
    return publicKeyFileBytes(version);
}
std::size_t secretBytes(unsigned version) {
    return secretKeyFileBytes(version);
}

// In version 2 the origin and the enrolment stand between the header and the ring. Any version but
// 1 gets the later offset, so the version must have been checked before.
std::size_t ringOffset(unsigned version) {
    return version == 1 ? kHeaderBytes : kRingOffset2;
}

}  // namespace

// `out` needs publicKeyFileBytes(key.version) bytes. The digest is written last because it covers
// everything before it.
void encodePublicKey(const AdminPublicKey& key, unsigned char* out) noexcept {
    const std::size_t size = publicKeyFileBytes(key.version);
    startKeyFile(out, kPublicMagic, key.version);
    std::memcpy(out + kKeyOffset, key.box, kBoxKeyBytes);
    if (key.version == 2) {
        std::memcpy(out + kKeyOffset + kBoxKeyBytes, key.sign, kSignPublicBytes);
    }
    digest(out, size - kFileDigestBytes, out + size - kFileDigestBytes);
}

int decodePublicKey(const unsigned char* file, std::size_t size, AdminPublicKey& key) noexcept {
    const unsigned version = intactKeyFile(file, size, kPublicMagic, publicBytes);
    if (version == 0) {
        return EKEYREJECTED;
    }
    // Cleared first, so that a version 1 file, which has no signing key, leaves nothing of an
    // earlier key in `sign`. When the file is refused, `key` is not touched at all.
    key = AdminPublicKey{};
    key.version = version;
    std::memcpy(key.box, file + kKeyOffset, kBoxKeyBytes);
    if (version == 2) {
        std::memcpy(key.sign, file + kKeyOffset + kBoxKeyBytes, kSignPublicBytes);
    }
    return 0;
}

// New keys are always version 2, with one pair for sealing backups and an independent one for
// signing enrolments.
void makeSecretKey(AdminSecretKey& key) noexcept {
    key.version = 2;
    crypto_box_keypair(key.boxPublic, key.boxSecret);
    crypto_sign_keypair(key.signPublic, key.signSecret);
}

void encodeSecretKey(const AdminSecretKey& key, unsigned char* out) noexcept {
    const std::size_t size = secretKeyFileBytes(key.version);
    startKeyFile(out, kSecretMagic, key.version);
    std::memcpy(out + kKeyOffset, key.boxPublic, kBoxKeyBytes);
    std::memcpy(out + kKeyOffset + kBoxKeyBytes, key.boxSecret, kBoxKeyBytes);
    if (key.version == 2) {
        std::memcpy(out + kKeyOffset + 2 * kBoxKeyBytes, key.signPublic, kSignPublicBytes);
        // Only the seed is stored: libsodium's Ed25519 secret key is the seed followed by the
        // public key, and decodeSecretKey rebuilds the whole from the seed.
        std::memcpy(out + kKeyOffset + 2 * kBoxKeyBytes + kSignPublicBytes, key.signSecret,
                    kSignSeedBytes);
    }
    digest(out, size - kFileDigestBytes, out + size - kFileDigestBytes);
}

AdminPublicKey publicHalf(const AdminSecretKey& key) noexcept {
    AdminPublicKey half;
    half.version = key.version;
    std::memcpy(half.box, key.boxPublic, kBoxKeyBytes);
    if (key.version == 2) {
        std::memcpy(half.sign, key.signPublic, kSignPublicBytes);
    }
    return half;
}

// Fills `key` while still checking it. A file refused by intactKeyFile leaves `key` as it was; one
// refused later leaves it wiped.
int decodeSecretKey(const unsigned char* file, std::size_t size, AdminSecretKey& key) noexcept {
    const unsigned version = intactKeyFile(file, size, kSecretMagic, secretBytes);
    if (version == 0) {
        return EKEYREJECTED;
    }
    key.version = version;
    std::memcpy(key.boxPublic, file + kKeyOffset, kBoxKeyBytes);
    std::memcpy(key.boxSecret, file + kKeyOffset + kBoxKeyBytes, kBoxKeyBytes);
    // A version 1 file has no signing pair, so these are zeroed rather than left with what the
    // caller's object held.
    std::memset(key.signPublic, 0, sizeof key.signPublic);
    std::memset(key.signSecret, 0, sizeof key.signSecret);
    // The secret keys must give the public keys the file names.
    unsigned char derived[kBoxKeyBytes];
    bool intact = crypto_scalarmult_base(derived, key.boxSecret) == 0 &&
                  std::memcmp(derived, key.boxPublic, kBoxKeyBytes) == 0;
    if (intact && version == 2) {
        const unsigned char* sign = file + kKeyOffset + 2 * kBoxKeyBytes;
        std::memcpy(key.signPublic, sign, kSignPublicBytes);
        unsigned char signDerived[kSignPublicBytes];
        // Expanding the seed fills signSecret and yields the public key that belongs to it. The
        // digest alone would accept a file whose two halves come from different pairs.
        intact =
            crypto_sign_seed_keypair(signDerived, key.signSecret, sign + kSignPublicBytes) == 0 &&
            std::memcmp(signDerived, key.signPublic, kSignPublicBytes) == 0;
    }
    if (!intact) {
        // The secrets were already copied in, so the whole structure is wiped, version included,
        // before the failure is reported.
        sodium_memzero(&key, sizeof key);
        return EKEYREJECTED;
    }
    return 0;
}

// Depends on the box key alone; the signing key has no part in it. The output length enters the
// hash itself, so another kFingerprintBytes would change the whole value, not just shorten it.
void fingerprint(const unsigned char (&boxPublic)[kBoxKeyBytes],
                 unsigned char (&out)[kFingerprintBytes]) noexcept {
    crypto_generichash(out, sizeof out, boxPublic, kBoxKeyBytes, nullptr, 0);
}

// The same machine key always gives the same signing key, so the identity can be derived again
// whenever the key is at hand. `secretKey` receives secret bytes, which the caller must protect
// and wipe.
void deriveIdentity(const corvane::MachineKey& key,
                    unsigned char (&secretKey)[kSignSecretBytes]) noexcept {
    unsigned char seed[kSignSeedBytes];
    // The context is the message and the machine key is the hash's key; the minus 1 leaves out the
    // string's terminating zero.
    crypto_generichash(seed, sizeof seed, reinterpret_cast<const unsigned char*>(kIdentityContext),
                       sizeof kIdentityContext - 1, key.key, corvane::kKeyBytes);
    unsigned char publicKey[kSignPublicBytes];
    // publicKey is dropped because secretKey ends with the same bytes, where checkAttribution
    // reads them.
    crypto_sign_seed_keypair(publicKey, secretKey, seed);
    // The seed alone is enough to rebuild the secret key, so it is wiped as well.
    sodium_memzero(seed, sizeof seed);
}

// Writes the signature just as `enrolment` holds it, after the signed part; signEnrolment relies
// on this to lay out the bytes before it has a signature.
void encodeEnrolment(const Enrolment& enrolment, unsigned char* out) noexcept {
    std::memset(out, 0, 8);
    std::memcpy(out, kEnrolmentMagic, sizeof kEnrolmentMagic);
    out[4] = kVersion1;
    std::memcpy(out + kEnrolMachineOffset, enrolment.machineId, corvane::kMachineIdBytes);
    // The cast keeps the bit pattern, so negative times survive: -1 is stored as eight 0xFF bytes,
    // and decodeEnrolment casts it back to -1.
    corvane::storeLittle(out + kEnrolTimeOffset, static_cast<std::uint64_t>(enrolment.enrolled), 8);
    std::memcpy(out + kEnrolKeyIdOffset, enrolment.keyId, corvane::kKeyIdBytes);
    std::memcpy(out + kEnrolIdentityOffset, enrolment.identity, kSignPublicBytes);
    std::memcpy(out + kEnrolSignerOffset, enrolment.signer, kSignPublicBytes);
    std::memcpy(out + kEnrolmentSignedBytes, enrolment.signature, kSignatureBytes);
}

void signEnrolment(Enrolment& enrolment, const AdminSecretKey& admin) noexcept {
    // The signer must be set before encoding, because it lies within the signed bytes. The old
    // signature that encodeEnrolment copies lies outside them and does no harm. The admin key must
    // be version 2 to have a signing pair.
    std::memcpy(enrolment.signer, admin.signPublic, kSignPublicBytes);
    unsigned char file[kEnrolmentBytes];
    encodeEnrolment(enrolment, file);
    crypto_sign_detached(enrolment.signature, nullptr, file, kEnrolmentSignedBytes,
                         admin.signSecret);
}

int decodeEnrolment(const unsigned char* file, std::size_t size, Enrolment& enrolment) noexcept {
    if (size != kEnrolmentBytes || std::memcmp(file, kEnrolmentMagic, 4) != 0 ||
        file[4] != kVersion1 || !allZero(file + 5, 3)) {
        return EKEYREJECTED;
    }
    // The signature is checked with the signer's key from the same file, so success proves only
    // that the enrolment is consistent. Whether that signer is the expected one is for
    // checkAttribution to decide.
    if (crypto_sign_verify_detached(file + kEnrolmentSignedBytes, file, kEnrolmentSignedBytes,
                                    file + kEnrolSignerOffset) != 0) {
        return EBADMSG;
    }
    std::memcpy(enrolment.machineId, file + kEnrolMachineOffset, corvane::kMachineIdBytes);
    enrolment.enrolled = static_cast<std::int64_t>(corvane::loadLittle(file + kEnrolTimeOffset, 8));
    std::memcpy(enrolment.keyId, file + kEnrolKeyIdOffset, corvane::kKeyIdBytes);
    std::memcpy(enrolment.identity, file + kEnrolIdentityOffset, kSignPublicBytes);
    std::memcpy(enrolment.signer, file + kEnrolSignerOffset, kSignPublicBytes);
    std::memcpy(enrolment.signature, file + kEnrolmentSignedBytes, kSignatureBytes);
    return 0;
}

// The codes separate three cases: EMEDIUMTYPE for no backup at all, EPROTONOSUPPORT for an unknown
// version, EKEYREJECTED for a damaged header or a wrong length. In the last case `header` already
// holds what the file claimed.
int decodeBackupHeader(const unsigned char* file, std::size_t size, BackupHeader& header) noexcept {
    header = BackupHeader{};
    if (size < kHeaderBytes || std::memcmp(file, kBackupMagic, sizeof kBackupMagic) != 0) {
        return EMEDIUMTYPE;
    }
    header.version = file[4];
    if (header.version != kVersion1 && header.version != kVersion2) {
        return EPROTONOSUPPORT;
    }
    header.count = corvane::loadU16(file + kCountOffset);
    header.made = static_cast<std::int64_t>(corvane::loadLittle(file + kTimeOffset, 8));
    std::memcpy(header.recipient, file + kRecipientOffset, kBoxKeyBytes);
    // The count is bounded before backupFileBytes computes a length from it, and that length must
    // equal the file's exactly.
    if (file[5] != 0 || header.count == 0 || header.count > corvane::kMaxRingKeys ||
        size != backupFileBytes(header.version, header.count)) {
        return EKEYREJECTED;
    }
    return 0;
}

// `out` needs contentsBytes(header.version, ring.count) bytes. `origin`, `enrolment` and
// `identity` are read for version 2 only and may be null for version 1. header.count must equal
// ring.count, or decodeContents refuses the result.
void encodeContents(const BackupHeader& header, const BackupOrigin* origin,
                    const Enrolment* enrolment, const corvane::KeyRing& ring,
                    const unsigned char (*identity)[kSignSecretBytes],
                    unsigned char* out) noexcept {
    std::memset(out, 0, kHeaderBytes);
    std::memcpy(out, kBackupMagic, sizeof kBackupMagic);
    out[4] = static_cast<unsigned char>(header.version);
    corvane::storeU16(out + kCountOffset, header.count);
    corvane::storeLittle(out + kTimeOffset, static_cast<std::uint64_t>(header.made), 8);
    std::memcpy(out + kRecipientOffset, header.recipient, kBoxKeyBytes);
    if (header.version == 2) {
        std::memset(out + kOriginOffset, 0, kOriginBytes);
        std::memcpy(out + kOriginOffset, origin->machineId, corvane::kMachineIdBytes);
        out[kOriginKindOffset] = origin->sealed ? 1 : 0;
        encodeEnrolment(*enrolment, out + kEnrolmentOffset);
    }
    unsigned char* ringFile = out + ringOffset(header.version);
    corvane::encodeRing(ring, ringFile);
    if (header.version == 2) {
        // The signature takes the last bytes and covers all before them: header, origin, enrolment
        // and ring. It must therefore come after encodeRing.
        const std::size_t signedBytes = contentsBytes(2, ring.count) - kSignatureBytes;
        crypto_sign_detached(out + signedBytes, nullptr, out, signedBytes, *identity);
    }
}

// `clear` is the unencrypted header in front of the sealed contents. The backup's closing
// signature is not checked here but in checkAttribution. On a return before decodeRing, `ring`
// keeps the caller's value.
int decodeContents(const unsigned char* plain, std::size_t size, const unsigned char* clear,
                   BackupHeader& header, BackupOrigin& origin, Enrolment& enrolment,
                   corvane::KeyRing*& ring) noexcept {
    header = BackupHeader{};
    origin = BackupOrigin{};
    enrolment = Enrolment{};
    // The seal does not cover the clear header, so it is compared with the sealed copy; a change
    // to either one is refused.
    if (size < kHeaderBytes || std::memcmp(plain, clear, kHeaderBytes) != 0) {
        return EKEYREJECTED;
    }
    // Rebuilds the length of the whole file, which decodeBackupHeader expects: with a seal
    // overhead of 48 bytes, 1000 bytes of contents belong to a file of kHeaderBytes + 1048.
    const std::size_t fileSize = size + kHeaderBytes + crypto_box_SEALBYTES;
    if (decodeBackupHeader(plain, fileSize, header) != 0) {
        return EKEYREJECTED;
    }
    if (header.version == 2) {
        std::memcpy(origin.machineId, plain + kOriginOffset, corvane::kMachineIdBytes);
        const unsigned char kind = plain[kOriginKindOffset];
        if (kind > 1 || !allZero(plain + kOriginKindOffset + 1, 7)) {
            return EKEYREJECTED;
        }
        origin.sealed = kind == 1;
        if (const int error =
                decodeEnrolment(plain + kEnrolmentOffset, kEnrolmentBytes, enrolment)) {
            return error;
        }
    }
    const int decoded = corvane::decodeRing(plain + ringOffset(header.version),
                                            corvane::ring_layout::fileBytes(header.count), 0, ring);
    // The ring carries a count of its own. On a mismatch the ring is already allocated, so it is
    // released here and the caller gets null.
    if (decoded == 0 && ring->count != header.count) {
        corvane::releaseKeyRing(ring);
        ring = nullptr;
        return EKEYREJECTED;
    }
    return decoded;
}

// For version 2 contents that decodeContents accepted, which has also verified the enrolment's own
// signature. Ties the backup to the machine key first and to the expected administrator last.
Attribution checkAttribution(const unsigned char* plain, std::size_t size,
                             const Enrolment& enrolment, const corvane::KeyRing& ring,
                             const unsigned char (&signer)[kSignPublicBytes]) noexcept {
    // The identity must be the one that the ring's key gives: the backup
    // then carries the identity, and a restore onto an empty machine keeps
    // it.
    const corvane::MachineKey* key = ring.find(enrolment.keyId);
    // Without the enrolled key in the ring the identity cannot be derived. The size test keeps the
    // subtraction of the signature's size below from wrapping.
    if (key == nullptr || size < kSignatureBytes) {
        return Attribution::kForged;
    }
    corvane::GuardedBytes secret(kSignSecretBytes);
    if (secret.get() == nullptr) {
        return Attribution::kForged;  // refused, never taken on trust
    }
    auto& identity = *reinterpret_cast<unsigned char(*)[kSignSecretBytes]>(secret.get());
    deriveIdentity(*key, identity);
    // The public key is the part of the Ed25519 secret key after the seed.
    const bool same =
        std::memcmp(identity + kSignSeedBytes, enrolment.identity, kSignPublicBytes) == 0;
    const std::size_t signedBytes = size - kSignatureBytes;
    if (!same || crypto_sign_verify_detached(plain + signedBytes, plain, signedBytes,
                                             enrolment.identity) != 0) {
        return Attribution::kForged;
    }
    // Reached only when the backup is genuine, so a different signer means that another
    // administrator enrolled the machine, not a forgery.
    return std::memcmp(enrolment.signer, signer, kSignPublicBytes) == 0 ? Attribution::kAttributed
                                                                        : Attribution::kOtherSigner;
}

// `out` needs kHeaderBytes + size + crypto_box_SEALBYTES bytes. The header goes out twice, in the
// clear and inside the seal. Sealing takes only the recipient's public key; opening takes the
// secret one.
int sealContents(const unsigned char* plain, std::size_t size,
                 const unsigned char (&recipient)[kBoxKeyBytes], unsigned char* out) noexcept {
    std::memcpy(out, plain, kHeaderBytes);
    return crypto_box_seal(out + kHeaderBytes, plain, size, recipient) == 0 ? 0 : EINVAL;
}

int openContents(const unsigned char* file, std::size_t size, const AdminSecretKey& admin,
                 unsigned char* plain) noexcept {
    // Keeps the subtraction below from wrapping and ensures room for the seal's overhead. `plain`
    // receives size - kHeaderBytes - crypto_box_SEALBYTES bytes.
    if (size < kHeaderBytes + crypto_box_SEALBYTES) {
        return EBADMSG;
    }
    // A wrong administrator key and damaged bytes both fail here and cannot be told apart, so both
    // give EBADMSG.
    return crypto_box_seal_open(plain, file + kHeaderBytes, size - kHeaderBytes, admin.boxPublic,
                                admin.boxSecret) == 0
               ? 0
               : EBADMSG;
}

}  // namespace backup_format
