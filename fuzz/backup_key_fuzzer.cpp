// SPDX-License-Identifier: Apache-2.0
// The administrator's key files and a machine's enrolment, as restore,
// backup and backup-enrol read them: what a decoder accepts, its encoder
// writes back to the same bytes, and an accepted secret key's secret halves
// give its public halves.
#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "linux/keyadmin/backup_format.h"

namespace format = backup_format;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (sodium_init() < 0) {
        __builtin_trap();
    }
    std::vector<unsigned char> out(format::secretKeyFileBytes(2) + format::kEnrolmentBytes);

    format::AdminPublicKey half;
    if (format::decodePublicKey(data, size, half) == 0) {
        if ((half.version != 1 && half.version != 2) ||
            size != format::publicKeyFileBytes(half.version)) {
            __builtin_trap();
        }
        format::encodePublicKey(half, out.data());
        if (std::memcmp(out.data(), data, size) != 0) {
            __builtin_trap();
        }
    }

    format::AdminSecretKey secret;
    if (format::decodeSecretKey(data, size, secret) == 0) {
        if (size != format::secretKeyFileBytes(secret.version)) {
            __builtin_trap();
        }
        format::encodeSecretKey(secret, out.data());
        unsigned char boxPublic[format::kBoxKeyBytes];
        if (std::memcmp(out.data(), data, size) != 0 ||
            crypto_scalarmult_base(boxPublic, secret.boxSecret) != 0 ||
            std::memcmp(boxPublic, secret.boxPublic, sizeof boxPublic) != 0 ||
            (secret.version == 2 &&
             std::memcmp(secret.signSecret + format::kSignSeedBytes, secret.signPublic,
                         format::kSignPublicBytes) != 0)) {
            __builtin_trap();
        }
        sodium_memzero(&secret, sizeof secret);
    }

    format::Enrolment enrolment;
    if (format::decodeEnrolment(data, size, enrolment) == 0) {
        format::encodeEnrolment(enrolment, out.data());
        // Accepted only when its signer signed it.
        if (size != format::kEnrolmentBytes || std::memcmp(out.data(), data, size) != 0 ||
            crypto_sign_verify_detached(enrolment.signature, data, format::kEnrolmentSignedBytes,
                                        enrolment.signer) != 0) {
            __builtin_trap();
        }
    }
    sodium_memzero(out.data(), out.size());
    return 0;
}
