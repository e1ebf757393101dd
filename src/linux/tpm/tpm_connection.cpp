// SPDX-License-Identifier: Apache-2.0
#include "linux/tpm/tpm_connection.h"

#include <malloc.h>

#include <cerrno>
#include <cstring>

#include "base/wipe.h"
#include "linux/tpm/tss2_library.h"

namespace corvane {
namespace tpm {
namespace {

// A tss2 response code's base code, without its layer.
constexpr TSS2_RC kBaseCodeMask = 0xFFFFu;

// The primary storage key: ECC NIST P-256 in the owner hierarchy, a
// restricted decryption key with AES-128 CFB for its children, no
// authorization value, not subject to dictionary-attack lockout, its
// private part made by the TPM from the hierarchy's seed. The unique field
// is empty, so the same TPM makes the same key from it until its owner
// hierarchy is cleared.
TPM2B_PUBLIC primaryTemplate() noexcept {
    TPM2B_PUBLIC t{};
    TPMT_PUBLIC& p = t.publicArea;
    p.type = TPM2_ALG_ECC;
    p.nameAlg = TPM2_ALG_SHA256;
    p.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                         TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                         TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
    p.authPolicy.size = 0;
    p.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_AES;
    p.parameters.eccDetail.symmetric.keyBits.aes = 128;
    p.parameters.eccDetail.symmetric.mode.aes = TPM2_ALG_CFB;
    p.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
    p.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
    p.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
    p.unique.ecc.x.size = 0;
    p.unique.ecc.y.size = 0;
    return t;
}

// A TPM response code without its layer: format 1 codes keep their error
// number only (the handle, session or parameter it names is dropped),
// format 0 codes their version, warning and number bits.
TPM2_RC tpmCode(TSS2_RC rc) noexcept {
    const TPM2_RC code = rc & 0xFFFFu;
    if ((code & TPM2_RC_FMT1) != 0) {
        return TPM2_RC_FMT1 | (code & 0x3Fu);
    }
    return code & (TPM2_RC_WARN | TPM2_RC_VER1 | 0x7Fu);
}

bool isTpmLayer(TSS2_RC rc) noexcept {
    const TSS2_RC layer = rc & TSS2_RC_LAYER_MASK;
    return layer == TSS2_TPM_RC_LAYER || layer == TSS2_RESMGR_TPM_RC_LAYER;
}

int fromTpmWarning(TPM2_RC code) noexcept {
    switch (code) {
        case TPM2_RC_CONTEXT_GAP:
        case TPM2_RC_OBJECT_MEMORY:
        case TPM2_RC_SESSION_MEMORY:
        case TPM2_RC_MEMORY:
        case TPM2_RC_SESSION_HANDLES:
        case TPM2_RC_OBJECT_HANDLES:
        case TPM2_RC_LOCKOUT:
            return EBUSY;
        case TPM2_RC_YIELDED:
        case TPM2_RC_CANCELED:
        case TPM2_RC_TESTING:
        case TPM2_RC_NV_RATE:
        case TPM2_RC_RETRY:
        case TPM2_RC_NV_UNAVAILABLE:
            return EAGAIN;
        default:
            return EIO;
    }
}

bool isAlgorithmError(TPM2_RC code) noexcept {
    switch (code) {
        case TPM2_RC_ASYMMETRIC:
        case TPM2_RC_HASH:
        case TPM2_RC_KEY_SIZE:
        case TPM2_RC_MODE:
        case TPM2_RC_KDF:
        case TPM2_RC_SCHEME:
        case TPM2_RC_SYMMETRIC:
        case TPM2_RC_CURVE:
            return true;
        default:
            return false;
    }
}

int fromTpm(TPM2_RC code, Step step) noexcept {
    if ((code & TPM2_RC_FMT1) == 0 && (code & TPM2_RC_WARN) == TPM2_RC_WARN) {
        return fromTpmWarning(code);
    }
    if (code == TPM2_RC_PCR_CHANGED) {
        return EAGAIN;
    }
    switch (step) {
        case Step::kCreatePrimary:
            if (code == TPM2_RC_BAD_AUTH || code == TPM2_RC_AUTH_FAIL ||
                code == TPM2_RC_HIERARCHY || code == TPM2_RC_AUTH_UNAVAILABLE) {
                return EACCES;
            }
            break;
        case Step::kLoad:
            // The file was intact when read (its digest matched), so an
            // object this TPM will not load was made under another primary
            // key: another TPM's, or this one's before it was cleared.
            if ((code & TPM2_RC_FMT1) != 0 || code == TPM2_RC_SENSITIVE) {
                return EKEYREVOKED;
            }
            break;
        case Step::kUnseal:
            if (code == TPM2_RC_POLICY_FAIL || code == TPM2_RC_AUTH_FAIL ||
                code == TPM2_RC_BAD_AUTH || code == TPM2_RC_POLICY || code == TPM2_RC_PCR ||
                code == TPM2_RC_AUTH_UNAVAILABLE || code == TPM2_RC_VALUE) {
                return EKEYREVOKED;
            }
            break;
        case Step::kSession:
        case Step::kCreate:
        case Step::kOther:
            break;
    }
    if (isAlgorithmError(code)) {
        return EOPNOTSUPP;
    }
    return EIO;
}

}  // namespace

int errnoFromTss(TSS2_RC rc, Step step) noexcept {
    if (rc == TSS2_RC_SUCCESS) {
        return 0;
    }
    if (isTpmLayer(rc)) {
        return fromTpm(tpmCode(rc), step);
    }
    if ((rc & kBaseCodeMask) == TSS2_BASE_RC_MEMORY) {
        return ENOMEM;
    }
    return EIO;
}

bool pcrsChanged(TSS2_RC rc) noexcept {
    return isTpmLayer(rc) && tpmCode(rc) == TPM2_RC_PCR_CHANGED;
}

int Connection::open(const char* tcti) noexcept {
    close();
    const Tss2Functions* functions = nullptr;
    if (const int error = loadTss2(functions)) {
        return error;
    }
    TSS2_RC rc = tss2().Tss2_TctiLdr_Initialize(tcti, &tcti_);
    if (rc != TSS2_RC_SUCCESS) {
        tcti_ = nullptr;
        return (rc & kBaseCodeMask) == TSS2_BASE_RC_MEMORY ? ENOMEM : ENODEV;
    }
    rc = tss2().Esys_Initialize(&esys_, tcti_, nullptr);
    if (rc != TSS2_RC_SUCCESS) {
        esys_ = nullptr;
        close();
        return (rc & kBaseCodeMask) == TSS2_BASE_RC_MEMORY ? ENOMEM : ENODEV;
    }
    return 0;
}

int Connection::keep(ESYS_TR handle) noexcept {
    if (handleCount_ == kMaxHandles) {
        tss2().Esys_FlushContext(esys_, handle);
        return EBUSY;
    }
    handles_[handleCount_++] = handle;
    return 0;
}

int Connection::createPrimary(ESYS_TR& primary) noexcept {
    primary = ESYS_TR_NONE;
    const TPM2B_SENSITIVE_CREATE sensitive{};
    const TPM2B_PUBLIC inPublic = primaryTemplate();
    const TPM2B_DATA outsideInfo{};
    const TPML_PCR_SELECTION creationPcrs{};
    const TSS2_RC rc = tss2().Esys_CreatePrimary(
        esys_, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
        &inPublic, &outsideInfo, &creationPcrs, &primary, nullptr, nullptr, nullptr, nullptr);
    if (rc != TSS2_RC_SUCCESS) {
        primary = ESYS_TR_NONE;
        return errnoFromTss(rc, Step::kCreatePrimary);
    }
    if (const int error = keep(primary)) {
        primary = ESYS_TR_NONE;
        return error;
    }
    return 0;
}

int Connection::startSession(ESYS_TR saltKey, TPM2_SE type, ESYS_TR& session) noexcept {
    session = ESYS_TR_NONE;
    TPMT_SYM_DEF symmetric{};
    if (type == TPM2_SE_TRIAL) {
        symmetric.algorithm = TPM2_ALG_NULL;
    } else {
        symmetric.algorithm = TPM2_ALG_AES;
        symmetric.keyBits.aes = 128;
        symmetric.mode.aes = TPM2_ALG_CFB;
    }
    const TSS2_RC rc = tss2().Esys_StartAuthSession(esys_, saltKey, ESYS_TR_NONE, ESYS_TR_NONE,
                                                    ESYS_TR_NONE, ESYS_TR_NONE, nullptr, type,
                                                    &symmetric, TPM2_ALG_SHA256, &session);
    if (rc != TSS2_RC_SUCCESS) {
        session = ESYS_TR_NONE;
        return errnoFromTss(rc, Step::kSession);
    }
    if (const int error = keep(session)) {
        session = ESYS_TR_NONE;
        return error;
    }
    return 0;
}

void Connection::flush(ESYS_TR& handle) noexcept {
    if (handle == ESYS_TR_NONE) {
        return;
    }
    for (int i = 0; i < handleCount_; ++i) {
        if (handles_[i] == handle) {
            handles_[i] = handles_[--handleCount_];
            break;
        }
    }
    if (esys_ != nullptr) {
        tss2().Esys_FlushContext(esys_, handle);
    }
    handle = ESYS_TR_NONE;
}

void Connection::scrub(const unsigned char* secret, std::size_t size) noexcept {
    if (esys_ == nullptr || size == 0) {
        return;
    }
    // The context is one block from calloc, opaque but for its size.
    auto* bytes = reinterpret_cast<unsigned char*>(esys_);
    const std::size_t length = malloc_usable_size(esys_);
    for (std::size_t i = 0; size <= length && i <= length - size; ++i) {
        if (std::memcmp(bytes + i, secret, size) == 0) {
            wipe(bytes + i, size);
        }
    }
}

void Connection::close() noexcept {
    while (handleCount_ > 0) {
        ESYS_TR handle = handles_[handleCount_ - 1];
        flush(handle);
    }
    if (esys_ != nullptr) {
        // The command and response buffer lives in the SYS context that
        // ESAPI allocated with this size; a decrypted response parameter
        // (an unsealed key) is left in it. ESAPI frees it without reading
        // it again when the TCTI is the caller's.
        TSS2_SYS_CONTEXT* sys = nullptr;
        if (tss2().Esys_GetSysContext(esys_, &sys) == TSS2_RC_SUCCESS && sys != nullptr) {
            wipe(sys, tss2().Tss2_Sys_GetContextSize(0));
        }
        tss2().Esys_Finalize(&esys_);
        esys_ = nullptr;
    }
    if (tcti_ != nullptr) {
        tss2().Tss2_TctiLdr_Finalize(&tcti_);
        tcti_ = nullptr;
    }
}

}  // namespace tpm
}  // namespace corvane
