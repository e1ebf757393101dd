// SPDX-License-Identifier: Apache-2.0
// The sealed ring file ("crve") opened with its key-encryption key, as the
// broker and the program read it once the TPM has unsealed that key:
// sealedRingKek and decodeSealedRing on any bytes, under the seed corpus's
// key (fuzzKek). Never a crash, a leak or an access out of bounds; the
// sealed key-encryption key found lies inside the file; every ring opened
// keeps the ring's promises and is written back by encodeSealedRing to the
// same header, the same sealed key-encryption key and, once decrypted, the
// same ring file. The bytes after those differ: every write draws a fresh
// nonce.
//
// Under libFuzzer a mutator decrypts a file, mutates it in the clear, and
// encrypts it again after repairing the ring's identifiers and digest, so
// that mutations reach the ring inside.
#include <sodium.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "key_file_checks.h"
#include "linux/keystore/key_ring.h"
#include "linux/tpm/sealed_key.h"

namespace {

using namespace corvane::ring_layout;

// Decrypts the ring of the sealed ring file `file` (its sealed key found
// at kSealedKekOffset, `kekBytes` long) into `plain`; false when it does
// not open.
bool openRing(const unsigned char* file, std::size_t size, std::size_t kekBytes,
              std::vector<unsigned char>& plain) {
    const std::size_t associated = kSealedKekOffset + kekBytes + corvane::kNonceBytes;
    if (size < associated + corvane::kTagBytes) {
        return false;
    }
    plain.resize(size - associated - corvane::kTagBytes);
    return crypto_aead_xchacha20poly1305_ietf_decrypt(
               plain.data(), nullptr, nullptr, file + associated, size - associated, file,
               associated, file + kSealedKekOffset + kekBytes, fuzz::kFuzzKek) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto& kek = fuzz::kFuzzKek;
    std::size_t kekOffset = 0;
    std::size_t kekBytes = 0;
    const int found = corvane::sealedRingKek(data, size, kekOffset, kekBytes);
    fuzz::check(found == 0 || found == EKEYREJECTED);
    if (found == 0) {
        fuzz::check(kekOffset == kSealedKekOffset && kekBytes >= 1 &&
                    kekBytes <= corvane::kSealedKeyFileMaxBytes);
        fuzz::check(corvane::sealedRingFileBytes(kekBytes, 1) <= size);
    }

    corvane::OwnedRing ring;
    const int error = corvane::decodeSealedRing(data, size, kek, 1, ring.slot());
    fuzz::check(error == 0 || error == EKEYREJECTED || error == ENOMEM);
    if (error != 0) {
        fuzz::check(ring.get() == nullptr);
        return 0;
    }
    fuzz::check(found == 0);
    fuzz::checkRing(*ring, 1);
    fuzz::check(ring->format == corvane::RingFormat::kSealedRing);
    fuzz::check(size == corvane::sealedRingFileBytes(kekBytes, ring->count));

    // What it holds is the ring file of the ring read.
    std::vector<unsigned char> plain;
    fuzz::check(openRing(data, size, kekBytes, plain));
    std::vector<unsigned char> ringFile(fileBytes(ring->count));
    corvane::encodeRing(*ring, ringFile.data());
    fuzz::check(plain == ringFile);

    // Written again under the same sealed key: the same header and sealed
    // key, and the same ring inside.
    std::vector<unsigned char> again(size);
    corvane::encodeSealedRing(*ring, data + kekOffset, kekBytes, kek, again.data());
    fuzz::check(std::memcmp(again.data(), data, kekOffset + kekBytes) == 0);
    std::vector<unsigned char> plainAgain;
    fuzz::check(openRing(again.data(), again.size(), kekBytes, plainAgain));
    fuzz::check(plainAgain == ringFile);
    return 0;
}

#ifdef CORVANE_FUZZ_MUTATOR
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

// Mutates the file in the clear (header, sealed key, nonce, then the ring
// file in place of its ciphertext, and no tag), then seals it again.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
    using corvane::kNonceBytes;
    using corvane::kTagBytes;
    if (maxSize <= kTagBytes) {
        return LLVMFuzzerMutate(data, size, maxSize);
    }
    std::vector<unsigned char> clear(maxSize);
    std::vector<unsigned char> plain;
    std::size_t clearBytes = size > kTagBytes ? size - kTagBytes : size;
    std::size_t kekBytes =
        size >= kSealedKekOffset ? corvane::loadU32(data + kSealedSizeOffset) : 0;
    if (size >= kSealedKekOffset && kekBytes <= corvane::kSealedKeyFileMaxBytes &&
        openRing(data, size, kekBytes, plain)) {
        const std::size_t associated = kSealedKekOffset + kekBytes + kNonceBytes;
        std::memcpy(clear.data(), data, associated);
        if (!plain.empty()) {
            std::memcpy(clear.data() + associated, plain.data(), plain.size());
        }
    } else {
        std::memcpy(clear.data(), data, clearBytes);
    }
    clearBytes = LLVMFuzzerMutate(clear.data(), clearBytes, maxSize - kTagBytes);

    kekBytes =
        clearBytes >= kSealedKekOffset ? corvane::loadU32(clear.data() + kSealedSizeOffset) : 0;
    if (clearBytes < kSealedKekOffset || kekBytes > clearBytes - kSealedKekOffset ||
        clearBytes - kSealedKekOffset - kekBytes < kNonceBytes) {
        std::memcpy(data, clear.data(), clearBytes);
        return clearBytes;  // no layout to seal in
    }
    const std::size_t associated = kSealedKekOffset + kekBytes + kNonceBytes;
    // One in eight is sealed as mutated, for the ring's own checks.
    if (seed % 8 != 0) {
        fuzz::repairRing(clear.data() + associated, clearBytes - associated, seed % 8 != 1);
    }
    std::memcpy(data, clear.data(), associated);
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        data + associated, nullptr, clear.data() + associated, clearBytes - associated,
        clear.data(), associated, nullptr, clear.data() + kSealedKekOffset + kekBytes,
        fuzz::kFuzzKek);
    return clearBytes + kTagBytes;
}
#endif
