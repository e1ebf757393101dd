// SPDX-License-Identifier: Apache-2.0
// The ring file ("crvk") as the layer reads it: decodeRing on any bytes,
// and loadKeyRing on a key file of those bytes. Never a crash, a leak or an
// access out of bounds, and:
// - every ring decodeRing accepts keeps the ring's promises (checkRing)
//   and is written back by encodeRing to exactly the bytes it was read
//   from, whatever room it was read with;
// - loadKeyRing, which tells the kinds of key file apart, hands out that
//   same ring for such a file; a plain key file (exactly 32 bytes) as a
//   ring of one of those bytes, which has no encoder to round-trip (any 32
//   bytes are a key, its time the file's); and for anything else no ring:
//   EKEYREJECTED, or kKeySealed for a file of a sealed kind, which the
//   library leaves to the broker.
//
// Under libFuzzer a mutator repairs most mutated files' identifiers and
// digest, which random changes would otherwise never get past.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/posix_io.h"
#include "key_file_checks.h"
#include "linux/keystore/key_ring.h"
#include "linux/keystore/machine_key.h"
#include "linux/tpm/sealed_key.h"

namespace {

// A key folder of this run's own, on memory where there is such a file
// system.
struct KeyFolder {
    char path[64];
    std::string key;
    KeyFolder() {
        fuzz::makeScratchFolder(path, "corvane-ring-fuzz");
        key = std::string(path) + "/machine.key";
    }
    ~KeyFolder() {
        ::unlink(key.c_str());
        ::rmdir(path);
    }
};

// loadKeyRing on a key file of the `size` bytes at `data`, given what
// decodeRing made of them (`decoded`, null when it refused them).
void checkKeyFile(const std::uint8_t* data, std::size_t size, const corvane::KeyRing* decoded) {
    static KeyFolder folder;
    {
        corvane::FileDescriptor file(
            ::open(folder.key.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        fuzz::check(file.get() >= 0 && corvane::writeFully(file.get(), data, size) == 0);
    }
    corvane::OwnedRing loaded;
    const int error =
        corvane::loadKeyRing(folder.key.c_str(), corvane::KeyAccess::ReadOnly, 0, loaded.slot());
    if (error == ENOMEM) {
        return;
    }
    if (decoded != nullptr) {
        fuzz::check(error == 0 && loaded->format == corvane::RingFormat::kRing);
        std::vector<unsigned char> back(size);
        corvane::encodeRing(*loaded, back.data());
        fuzz::check(std::memcmp(back.data(), data, size) == 0);
        return;
    }
    if (size == corvane::kKeyBytes) {
        fuzz::check(error == 0 && loaded->format == corvane::RingFormat::kPlainKey);
        fuzz::checkRing(*loaded, 0);
        fuzz::check(loaded->count == 1 && !loaded->machineKnown &&
                    std::memcmp(loaded->keys()[0].key, data, size) == 0);
        return;
    }
    const bool sealedKind =
        size >= 4 && (std::memcmp(data, corvane::ring_layout::kSealedMagic, 4) == 0 ||
                      std::memcmp(data, corvane::sealed_layout::kMagic, 4) == 0);
    fuzz::check(error == EKEYREJECTED || (error == corvane::kKeySealed && sealedKind));
    fuzz::check(loaded.get() == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using corvane::KeyRing;
    KeyRing* tight = nullptr;
    const int error = corvane::decodeRing(data, size, 0, tight);
    fuzz::check(error == 0 || error == EKEYREJECTED || error == ENOMEM);
    if (error != 0) {
        fuzz::check(tight == nullptr);
        checkKeyFile(data, size, nullptr);
        return 0;
    }
    corvane::OwnedRing ring;
    ring.reset(tight);
    fuzz::checkRing(*ring, 0);
    fuzz::check(ring->format == corvane::RingFormat::kRing);
    fuzz::check(size == corvane::ring_layout::fileBytes(ring->count));
    std::vector<unsigned char> back(size);
    corvane::encodeRing(*ring, back.data());
    fuzz::check(std::memcmp(back.data(), data, size) == 0);

    // Read with room for more keys, as writers read it: the same ring.
    corvane::OwnedRing roomy;
    fuzz::check(corvane::decodeRing(data, size, corvane::kMaxRingKeys, roomy.slot()) == 0);
    fuzz::checkRing(*roomy, corvane::kMaxRingKeys);
    corvane::encodeRing(*roomy, back.data());
    fuzz::check(std::memcmp(back.data(), data, size) == 0);

    checkKeyFile(data, size, ring.get());
    return 0;
}

#ifdef CORVANE_FUZZ_MUTATOR
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
    size = LLVMFuzzerMutate(data, size, maxSize);
    // One in eight is left as mutated, for the digest's own check.
    if (seed % 8 != 0) {
        fuzz::repairRing(data, size, seed % 8 != 1);
    }
    return size;
}
#endif
