// SPDX-License-Identifier: Apache-2.0
// The backup as restore reads it: the clear header of a file, and the
// contents that the sealed box holds (the fuzzer's input stands for both,
// since mutated bytes would never open a box). What is accepted meets the
// reader's promises (a count in range and a size that matches it, a ring
// of unique keys with its current key in range, of the header's count) and
// encodes back to the same bytes: all of them when the identity that the
// enrolment names signed them, since Ed25519 signatures are deterministic.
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
    format::BackupHeader header;
    if (format::decodeBackupHeader(data, size, header) == 0 &&
        (header.count == 0 || header.count > corvane::kMaxRingKeys ||
         size != format::backupFileBytes(header.version, header.count))) {
        __builtin_trap();
    }

    format::BackupOrigin origin;
    format::Enrolment enrolment;
    corvane::KeyRing* ring = nullptr;
    if (size < format::kHeaderBytes ||
        format::decodeContents(data, size, data, header, origin, enrolment, ring) != 0) {
        return 0;
    }
    if (ring == nullptr || ring->count != header.count || ring->current >= ring->count ||
        size != format::contentsBytes(header.version, ring->count)) {
        __builtin_trap();
    }
    for (std::uint32_t i = 0; i < ring->count; ++i) {
        if (ring->find(ring->keys()[i].id) != &ring->keys()[i]) {
            __builtin_trap();  // a key twice
        }
    }
    const unsigned char signer[format::kSignPublicBytes] = {};
    const bool signedByIdentity =
        header.version == 2 && format::checkAttribution(data, size, enrolment, *ring, signer) !=
                                   format::Attribution::kForged;
    unsigned char identity[format::kSignSecretBytes] = {};
    if (signedByIdentity) {
        format::deriveIdentity(*ring->find(enrolment.keyId), identity);
    }
    std::vector<unsigned char> out(size);
    format::encodeContents(header, &origin, &enrolment, *ring, &identity, out.data());
    const std::size_t compared =
        header.version == 1 || signedByIdentity ? size : size - format::kSignatureBytes;
    if (std::memcmp(out.data(), data, compared) != 0) {
        __builtin_trap();
    }
    sodium_memzero(identity, sizeof identity);
    sodium_memzero(out.data(), out.size());
    corvane::releaseKeyRing(ring);
    return 0;
}
