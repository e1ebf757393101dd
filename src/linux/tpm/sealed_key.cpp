// SPDX-License-Identifier: Apache-2.0
#include "linux/tpm/sealed_key.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>

#include "base/little_endian.h"
#include "base/wipe.h"
#include "linux/tpm/sealed_file.h"
#include "linux/tpm/tpm_connection.h"
#include "linux/tpm/tss2_library.h"

namespace corvane {
namespace {

namespace layout = sealed_layout;

// The smallest file that could hold a header, the two marshalled parts
// (each at least its two-byte size) and the digest.
constexpr std::size_t kMinFileBytes = layout::kHeaderBytes + 2 + 2 + layout::kDigestBytes;
static_assert(kMinFileBytes > kSealedKeyBytes, "a sealed-key file is longer than a plain key");
static_assert(layout::kHeaderBytes + sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE) +
                      layout::kDigestBytes <=
                  kSealedKeyFileMaxBytes,
              "kSealedKeyFileMaxBytes holds any sealed-key file");
static_assert(crypto_hash_sha256_BYTES == layout::kDigestBytes, "the digest is SHA-256");

// How often an unseal with a PCR policy starts over when the PCRs change
// between the policy and the unseal.
constexpr int kPcrAttempts = 3;

// The attributes of the sealed object: bound to this TPM and its parent,
// not subject to dictionary-attack lockout (it has no authorization value
// to guess), and opened with its empty authorization value unless a policy
// is required.
TPMA_OBJECT sealedAttributes(unsigned char policy) noexcept {
    TPMA_OBJECT attributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_NODA;
    if (policy == layout::kPolicyNone) {
        attributes |= TPMA_OBJECT_USERWITHAUTH;
    }
    return attributes;
}

TPML_PCR_SELECTION pcrSelection(std::uint32_t mask) noexcept {
    TPML_PCR_SELECTION selection{};
    selection.count = 1;
    selection.pcrSelections[0].hash = TPM2_ALG_SHA256;
    selection.pcrSelections[0].sizeofSelect = 3;
    selection.pcrSelections[0].pcrSelect[0] = static_cast<BYTE>(mask & 0xFFu);
    selection.pcrSelections[0].pcrSelect[1] = static_cast<BYTE>((mask >> 8) & 0xFFu);
    selection.pcrSelections[0].pcrSelect[2] = static_cast<BYTE>((mask >> 16) & 0xFFu);
    return selection;
}

}  // namespace

int readSealedFile(const unsigned char* file, std::size_t size, SealedFile& sealed) noexcept {
    if (file == nullptr || size < kMinFileBytes || size > kSealedKeyFileMaxBytes ||
        std::memcmp(file + layout::kMagicOffset, layout::kMagic, sizeof layout::kMagic) != 0) {
        return EKEYREJECTED;
    }
    const std::size_t bodyEnd = size - layout::kDigestBytes;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, file, bodyEnd);
    if (std::memcmp(digest, file + bodyEnd, sizeof digest) != 0) {
        return EKEYREJECTED;
    }
    // The parts are read by tss2's marshalling code: a damaged file is
    // told apart from missing libraries before they are needed.
    const tpm::Tss2Functions* functions = nullptr;
    if (const int error = tpm::loadTss2(functions)) {
        return error;
    }
    if (file[layout::kVersionOffset] != layout::kVersion ||
        file[layout::kTemplateOffset] != layout::kTemplateEccP256 ||
        file[layout::kReservedOffset] != 0) {
        return EKEYREJECTED;
    }
    sealed.policy = file[layout::kPolicyOffset];
    sealed.pcrMask = loadU32(file + layout::kPcrMaskOffset);
    if (sealed.policy == layout::kPolicyNone) {
        if (sealed.pcrMask != 0) {
            return EKEYREJECTED;
        }
    } else if (sealed.policy == layout::kPolicyPcrSha256) {
        if (sealed.pcrMask == 0 || (sealed.pcrMask & ~kSealablePcrs) != 0) {
            return EKEYREJECTED;
        }
    } else {
        return EKEYREJECTED;
    }

    // The public part's size must be that of what it holds: tss2 reads the
    // structure by its contents.
    std::size_t offset = layout::kHeaderBytes;
    if (tpm::tss2().Tss2_MU_TPM2B_PUBLIC_Unmarshal(file, bodyEnd, &offset, &sealed.objectPublic) !=
            TSS2_RC_SUCCESS ||
        offset - layout::kHeaderBytes != 2u + sealed.objectPublic.size ||
        tpm::tss2().Tss2_MU_TPM2B_PRIVATE_Unmarshal(file, bodyEnd, &offset,
                                                    &sealed.objectPrivate) != TSS2_RC_SUCCESS ||
        offset != bodyEnd) {
        return EKEYREJECTED;
    }
    const TPMT_PUBLIC& p = sealed.objectPublic.publicArea;
    const std::size_t policyBytes =
        sealed.policy == layout::kPolicyNone ? 0 : TPM2_SHA256_DIGEST_SIZE;
    if (p.type != TPM2_ALG_KEYEDHASH || p.nameAlg != TPM2_ALG_SHA256 ||
        p.objectAttributes != sealedAttributes(sealed.policy) || p.authPolicy.size != policyBytes ||
        p.parameters.keyedHashDetail.scheme.scheme != TPM2_ALG_NULL ||
        p.unique.keyedHash.size != TPM2_SHA256_DIGEST_SIZE || sealed.objectPrivate.size == 0) {
        return EKEYREJECTED;
    }
    return 0;
}

namespace {

// The digest of a PolicyPCR over the current values of the PCRs in `mask`,
// computed by the TPM in a trial session.
int pcrPolicyDigest(tpm::Connection& tpm, std::uint32_t mask, TPM2B_DIGEST& policy) noexcept {
    ESYS_TR trial = ESYS_TR_NONE;
    if (const int error = tpm.startSession(ESYS_TR_NONE, TPM2_SE_TRIAL, trial)) {
        return error;
    }
    const TPM2B_DIGEST current{};  // empty: the PCRs' values now
    const TPML_PCR_SELECTION selection = pcrSelection(mask);
    TSS2_RC rc = tpm::tss2().Esys_PolicyPCR(tpm.esys(), trial, ESYS_TR_NONE, ESYS_TR_NONE,
                                            ESYS_TR_NONE, &current, &selection);
    int error = 0;
    if (rc != TSS2_RC_SUCCESS) {
        // A selection the TPM has no bank or PCR for.
        error = tpm::errnoFromTss(rc, tpm::Step::kSession);
        if (error == EIO || error == EKEYREVOKED) {
            error = EOPNOTSUPP;
        }
    } else {
        TPM2B_DIGEST* digest = nullptr;
        rc = tpm::tss2().Esys_PolicyGetDigest(tpm.esys(), trial, ESYS_TR_NONE, ESYS_TR_NONE,
                                              ESYS_TR_NONE, &digest);
        if (rc != TSS2_RC_SUCCESS) {
            error = tpm::errnoFromTss(rc, tpm::Step::kSession);
        } else if (digest->size != TPM2_SHA256_DIGEST_SIZE) {
            error = EIO;
        } else {
            policy = *digest;
        }
        tpm::tss2().Esys_Free(digest);
    }
    tpm.flush(trial);
    return error;
}

}  // namespace

int writeSealedFile(unsigned char policy, std::uint32_t mask, const TPM2B_PUBLIC& objectPublic,
                    const TPM2B_PRIVATE& objectPrivate, unsigned char* out, std::size_t room,
                    std::size_t& written) noexcept {
    unsigned char file[kSealedKeyFileMaxBytes] = {};
    std::memcpy(file + layout::kMagicOffset, layout::kMagic, sizeof layout::kMagic);
    file[layout::kVersionOffset] = layout::kVersion;
    file[layout::kTemplateOffset] = layout::kTemplateEccP256;
    file[layout::kPolicyOffset] = policy;
    file[layout::kReservedOffset] = 0;
    storeU32(file + layout::kPcrMaskOffset, mask);
    std::size_t offset = layout::kHeaderBytes;
    const std::size_t bodyRoom = sizeof file - layout::kDigestBytes;
    if (tpm::tss2().Tss2_MU_TPM2B_PUBLIC_Marshal(&objectPublic, file, bodyRoom, &offset) !=
            TSS2_RC_SUCCESS ||
        tpm::tss2().Tss2_MU_TPM2B_PRIVATE_Marshal(&objectPrivate, file, bodyRoom, &offset) !=
            TSS2_RC_SUCCESS) {
        return EIO;
    }
    crypto_hash_sha256(file + offset, file, offset);
    offset += layout::kDigestBytes;
    if (offset > room) {
        return ERANGE;
    }
    std::memcpy(out, file, offset);
    written = offset;
    return 0;
}

namespace {

// Opens the TPM of `tcti` and re-creates the primary key that sealed
// objects live under: what sealing and unsealing both start with.
int openWithPrimary(const char* tcti, tpm::Connection& tpm, ESYS_TR& primary) noexcept {
    if (const int error = tpm.open(tcti)) {
        return error;
    }
    return tpm.createPrimary(primary);
}

int seal(const unsigned char (&key)[kSealedKeyBytes], std::uint32_t pcrMask, const char* tcti,
         unsigned char* out, std::size_t room, std::size_t& written) noexcept {
    const unsigned char policy = pcrMask == 0 ? layout::kPolicyNone : layout::kPolicyPcrSha256;
    tpm::Connection tpm;
    ESYS_TR primary = ESYS_TR_NONE;
    if (const int error = openWithPrimary(tcti, tpm, primary)) {
        return error;
    }

    TPM2B_PUBLIC inPublic{};
    TPMT_PUBLIC& p = inPublic.publicArea;
    p.type = TPM2_ALG_KEYEDHASH;
    p.nameAlg = TPM2_ALG_SHA256;
    p.objectAttributes = sealedAttributes(policy);
    p.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
    if (policy == layout::kPolicyPcrSha256) {
        if (const int error = pcrPolicyDigest(tpm, pcrMask, p.authPolicy)) {
            return error;
        }
    }

    // The key travels to the TPM encrypted under a session salted with the
    // primary key: the session decrypts the command's first parameter.
    ESYS_TR session = ESYS_TR_NONE;
    if (const int error = tpm.startSession(primary, TPM2_SE_HMAC, session)) {
        return error;
    }
    TSS2_RC rc = tpm::tss2().Esys_TRSess_SetAttributes(
        tpm.esys(), session,
        TPMA_SESSION_CONTINUESESSION | TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT, 0xFF);
    if (rc != TSS2_RC_SUCCESS) {
        return tpm::errnoFromTss(rc, tpm::Step::kSession);
    }

    TPM2B_SENSITIVE_CREATE sensitive{};
    sensitive.sensitive.data.size = kSealedKeyBytes;
    std::memcpy(sensitive.sensitive.data.buffer, key, kSealedKeyBytes);
    const TPM2B_DATA outsideInfo{};
    const TPML_PCR_SELECTION creationPcrs{};
    TPM2B_PRIVATE* objectPrivate = nullptr;
    TPM2B_PUBLIC* objectPublic = nullptr;
    rc = tpm::tss2().Esys_Create(tpm.esys(), primary, session, ESYS_TR_NONE, ESYS_TR_NONE,
                                 &sensitive, &inPublic, &outsideInfo, &creationPcrs, &objectPrivate,
                                 &objectPublic, nullptr, nullptr, nullptr);
    wipe(&sensitive, sizeof sensitive);
    tpm.scrub(key, kSealedKeyBytes);
    int error = tpm::errnoFromTss(rc, tpm::Step::kCreate);
    if (error == 0) {
        error = writeSealedFile(policy, pcrMask, *objectPublic, *objectPrivate, out, room, written);
    }
    tpm::tss2().Esys_Free(objectPrivate);
    tpm::tss2().Esys_Free(objectPublic);
    return error;
}

// One attempt at loading and unsealing; EAGAIN with `again` set when the
// PCRs changed between the policy and the unseal.
int unsealOnce(tpm::Connection& tpm, ESYS_TR primary, const SealedFile& sealed,
               unsigned char (&key)[kSealedKeyBytes], bool& again) noexcept {
    again = false;
    ESYS_TR object = ESYS_TR_NONE;
    TSS2_RC rc =
        tpm::tss2().Esys_Load(tpm.esys(), primary, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                              &sealed.objectPrivate, &sealed.objectPublic, &object);
    if (rc != TSS2_RC_SUCCESS) {
        return tpm::errnoFromTss(rc, tpm::Step::kLoad);
    }
    if (const int error = tpm.keep(object)) {
        return error;
    }
    struct Unload {
        tpm::Connection& tpm;
        ESYS_TR object;
        ~Unload() { tpm.flush(object); }
    } unload{tpm, object};

    const bool withPolicy = sealed.policy == layout::kPolicyPcrSha256;
    ESYS_TR session = ESYS_TR_NONE;
    if (const int error =
            tpm.startSession(primary, withPolicy ? TPM2_SE_POLICY : TPM2_SE_HMAC, session)) {
        return error;
    }
    if (withPolicy) {
        const TPM2B_DIGEST current{};
        const TPML_PCR_SELECTION selection = pcrSelection(sealed.pcrMask);
        rc = tpm::tss2().Esys_PolicyPCR(tpm.esys(), session, ESYS_TR_NONE, ESYS_TR_NONE,
                                        ESYS_TR_NONE, &current, &selection);
        if (rc != TSS2_RC_SUCCESS) {
            tpm.flush(session);
            // The TPM lacks a PCR the key is bound to: not this machine's key.
            const int error = tpm::errnoFromTss(rc, tpm::Step::kUnseal);
            return error == EIO ? EKEYREVOKED : error;
        }
    }
    // The unsealed key comes back encrypted under the salted session. The
    // command has no parameter to decrypt, so it asks for response
    // encryption only.
    rc = tpm::tss2().Esys_TRSess_SetAttributes(
        tpm.esys(), session, TPMA_SESSION_CONTINUESESSION | TPMA_SESSION_ENCRYPT, 0xFF);
    if (rc != TSS2_RC_SUCCESS) {
        tpm.flush(session);
        return tpm::errnoFromTss(rc, tpm::Step::kSession);
    }
    TPM2B_SENSITIVE_DATA* data = nullptr;
    rc = tpm::tss2().Esys_Unseal(tpm.esys(), object, session, ESYS_TR_NONE, ESYS_TR_NONE, &data);
    tpm.flush(session);
    int error = 0;
    if (rc != TSS2_RC_SUCCESS) {
        again = tpm::pcrsChanged(rc);
        error = tpm::errnoFromTss(rc, tpm::Step::kUnseal);
    } else if (data->size != kSealedKeyBytes) {
        error = EKEYREJECTED;
    } else {
        std::memcpy(key, data->buffer, kSealedKeyBytes);
    }
    if (data != nullptr) {
        wipe(data, sizeof *data);
        tpm::tss2().Esys_Free(data);
    }
    return error;
}

int unseal(const unsigned char* file, std::size_t size, const char* tcti,
           unsigned char (&key)[kSealedKeyBytes]) noexcept {
    SealedFile sealed;
    if (const int error = readSealedFile(file, size, sealed)) {
        return error;
    }
    tpm::Connection tpm;
    ESYS_TR primary = ESYS_TR_NONE;
    if (const int error = openWithPrimary(tcti, tpm, primary)) {
        return error;
    }
    int error = EAGAIN;
    for (int attempt = 0; attempt < kPcrAttempts; ++attempt) {
        bool again = false;
        error = unsealOnce(tpm, primary, sealed, key, again);
        if (!again) {
            break;
        }
    }
    return error;
}

}  // namespace

int sealMachineKey(const unsigned char (&key)[kSealedKeyBytes], std::uint32_t pcrMask,
                   const char* tcti, unsigned char* out, std::size_t room,
                   std::size_t& written) noexcept {
    written = 0;
    if ((pcrMask & ~kSealablePcrs) != 0) {
        return EINVAL;
    }
    if (out == nullptr || room < kMinFileBytes) {
        return ERANGE;
    }
    return seal(key, pcrMask, tcti, out, room, written);
}

int unsealMachineKey(const unsigned char* file, std::size_t size, const char* tcti,
                     unsigned char (&key)[kSealedKeyBytes]) noexcept {
    const int error = unseal(file, size, tcti, key);
    if (error != 0) {
        wipe(key, sizeof key);
    }
    return error;
}

bool isSealedKeyFile(const unsigned char* file, std::size_t size) noexcept {
    return file != nullptr && size > kSealedKeyBytes && size >= sizeof layout::kMagic &&
           std::memcmp(file, layout::kMagic, sizeof layout::kMagic) == 0;
}

}  // namespace corvane
