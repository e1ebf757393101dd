// SPDX-License-Identifier: Apache-2.0
// The sealed-key file ("crvt") as it is read before the TPM is asked:
// readSealedFile on any bytes. Never a crash, a leak or an access out of
// bounds; what it accepts is a file that isSealedKeyFile claims, whose
// policy and PCRs agree (and whose PCR mask the ring's writer reads the
// same from the header), and that writeSealedFile writes back from what was
// read to exactly the same bytes.
//
// Under libFuzzer a mutator makes the digest of most mutated files right
// again, which random changes would otherwise never get past.
#include <sodium.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "key_file_checks.h"
#include "linux/keyadmin/ring_writer.h"
#include "linux/tpm/sealed_file.h"
#include "linux/tpm/sealed_key.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace corvane;
    SealedFile sealed;
    const int error = readSealedFile(data, size, sealed);
    fuzz::check(error == 0 || error == EKEYREJECTED);
    if (error != 0) {
        return 0;
    }
    fuzz::check(isSealedKeyFile(data, size) && size <= kSealedKeyFileMaxBytes);
    if (sealed.policy == sealed_layout::kPolicyNone) {
        fuzz::check(sealed.pcrMask == 0);
    } else {
        fuzz::check(sealed.policy == sealed_layout::kPolicyPcrSha256);
        fuzz::check(sealed.pcrMask != 0 && (sealed.pcrMask & ~kSealablePcrs) == 0);
    }
    fuzz::check(ring_writer::sealedKeyPcrMask(data) == sealed.pcrMask);

    unsigned char back[kSealedKeyFileMaxBytes];
    std::size_t written = 0;
    fuzz::check(writeSealedFile(sealed.policy, sealed.pcrMask, sealed.objectPublic,
                                sealed.objectPrivate, back, sizeof back, written) == 0);
    fuzz::check(written == size && std::memcmp(back, data, size) == 0);
    return 0;
}

#ifdef CORVANE_FUZZ_MUTATOR
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, maxSize);
    // One in eight is left as mutated, for the digest's own check.
    if (seed % 8 != 0 && size >= crypto_hash_sha256_BYTES) {
        const std::size_t body = size - crypto_hash_sha256_BYTES;
        crypto_hash_sha256(data + body, data, body);
    }
    return size;
}
#endif
