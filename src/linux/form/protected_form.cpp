// SPDX-License-Identifier: Apache-2.0
#include "linux/form/protected_form.h"
#include "base/little_endian.h"

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace corvane {
namespace {

static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceBytes, "nonce size");
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagBytes, "tag size");
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeyBytes, "key size");

}  // namespace

std::size_t formSize(std::size_t dataBytes, std::size_t descriptionUnits) noexcept {
    constexpr std::size_t limit = std::numeric_limits<std::uint32_t>::max();
    if (descriptionUnits > (limit - kMinFormBytes) / kDescriptionUnitBytes) {
        return 0;
    }
    const std::size_t fixed = kMinFormBytes + kDescriptionUnitBytes * descriptionUnits;
    if (dataBytes > limit - fixed) {
        return 0;
    }
    return fixed + dataBytes;
}

void sealForm(const MachineKey& key, const unsigned char (&nonce)[kNonceBytes],
              const unsigned char* data, std::size_t dataBytes, const wchar_t* description,
              std::size_t descriptionUnits, unsigned char* form) noexcept {
    std::memcpy(form + kMagicOffset, kFormMagic, sizeof kFormMagic);
    form[kVersionOffset] = kFormVersion;
    std::memcpy(form + kKeyIdOffset, key.id, kKeyIdBytes);
    std::memcpy(form + kNonceOffset, nonce, kNonceBytes);

    // The payload is laid out in place and encrypted in place: the data is
    // copied once, and no other buffer holds it.
    unsigned char* payload = form + kHeaderBytes;
    if (dataBytes != 0) {
        std::memcpy(payload, data, dataBytes);
    }
    unsigned char* unit = payload + dataBytes;
    for (std::size_t i = 0; i < descriptionUnits; ++i, unit += kDescriptionUnitBytes) {
        storeU32(unit, static_cast<std::uint32_t>(description[i]));
    }
    storeU32(unit, static_cast<std::uint32_t>(descriptionUnits));
    const std::size_t payloadBytes =
        dataBytes + kDescriptionUnitBytes * descriptionUnits + kCountBytes;

    crypto_aead_xchacha20poly1305_ietf_encrypt(payload, /*clen_p=*/nullptr, payload, payloadBytes,
                                               /*ad=*/form, kHeaderBytes,
                                               /*nsec=*/nullptr, form + kNonceOffset, key.key);
}

int checkForm(const unsigned char* form, std::size_t formBytes) noexcept {
    if (formBytes < kMinFormBytes ||
        std::memcmp(form + kMagicOffset, kFormMagic, sizeof kFormMagic) != 0 ||
        form[kVersionOffset] != kFormVersion) {
        return EBADMSG;
    }
    return 0;
}

int checkKeyId(const MachineKey& key, const unsigned char* form, std::size_t formBytes) noexcept {
    // The identifier is no secret (every form carries it in the clear), so a
    // plain comparison does.
    if (std::memcmp(form + kKeyIdOffset, key.id, kKeyIdBytes) == 0) {
        return 0;
    }
    // A form that authenticates under this key once its identifier is taken
    // to be this key's was made here and only its identifier was damaged.
    // Only the tag is checked: nothing is decrypted.
    unsigned char header[kHeaderBytes];
    std::memcpy(header, form, kHeaderBytes);
    std::memcpy(header + kKeyIdOffset, key.id, kKeyIdBytes);
    const std::size_t cipherBytes = formBytes - kHeaderBytes - kTagBytes;
    const bool ours = crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
                          /*m=*/nullptr, /*nsec=*/nullptr, form + kHeaderBytes, cipherBytes,
                          /*mac=*/form + kHeaderBytes + cipherBytes, /*ad=*/header, kHeaderBytes,
                          form + kNonceOffset, key.key) == 0;
    return ours ? EBADMSG : ENOKEY;
}

int checkDamagedKeyId(const KeyRing& ring, const unsigned char* form,
                      std::size_t formBytes) noexcept {
    // Each check reads the whole form, and forms under unknown keys cost
    // nothing to make: only the current key and the newest others are
    // tried, so that such a form costs a broker a bounded number of checks
    // whatever the ring's size.
    if (checkKeyId(ring.currentKey(), form, formBytes) == EBADMSG) {
        return EBADMSG;
    }
    std::size_t tried = 1;
    for (std::uint32_t i = ring.count; i-- > 0 && tried < kDamagedIdChecks;) {
        if (i != ring.current) {
            ++tried;
            if (checkKeyId(ring.keys()[i], form, formBytes) == EBADMSG) {
                return EBADMSG;
            }
        }
    }
    return ENOKEY;
}

int openForm(const MachineKey& key, const unsigned char* form, std::size_t formBytes,
             unsigned char* payload, OpenedForm& opened) noexcept {
    const std::size_t payloadBytes = payloadSize(formBytes);
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(payload, /*mlen_p=*/nullptr, /*nsec=*/nullptr,
                                                   form + kHeaderBytes, formBytes - kHeaderBytes,
                                                   /*ad=*/form, kHeaderBytes, form + kNonceOffset,
                                                   key.key) != 0) {
        return EBADMSG;
    }
    const std::size_t units = loadU32(payload + payloadBytes - kCountBytes);
    if (units > (payloadBytes - kCountBytes) / kDescriptionUnitBytes) {
        // Authentic, so made with this key, but not by this layer.
        sodium_memzero(payload, payloadBytes);
        return EBADMSG;
    }
    const std::size_t dataBytes = payloadBytes - kCountBytes - kDescriptionUnitBytes * units;
    if (dataBytes == 0) {
        // Authentic too, but this layer never protects empty data: an empty
        // result must always mean failure.
        sodium_memzero(payload, payloadBytes);
        return EBADMSG;
    }
    opened.data = payload;
    opened.descriptionUnits = units;
    opened.dataBytes = dataBytes;
    return 0;
}

void copyDescription(const OpenedForm& opened, wchar_t* description) noexcept {
    const unsigned char* unit = opened.data + opened.dataBytes;
    for (std::size_t i = 0; i < opened.descriptionUnits; ++i, unit += kDescriptionUnitBytes) {
        description[i] = static_cast<wchar_t>(loadU32(unit));
    }
    description[opened.descriptionUnits] = L'\0';
}

}  // namespace corvane
