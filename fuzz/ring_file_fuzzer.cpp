// The ring file ("crvk") as the layer reads it: decodeRing on any bytes.
// Never a crash, a leak or an access out of bounds; every ring it accepts
// keeps the ring's promises (checkRing) and is written back by encodeRing
// to exactly the bytes it was read from, whatever room it was read with.
//
// The legacy plain key file (exactly 32 bytes) has no parser: any 32 bytes
// are a key, read as a ring of one without a look at them, so there is
// nothing here to fuzz; decodeRing refuses a file of that size.
//
// Under libFuzzer a mutator repairs most mutated files' identifiers and
// digest, which random changes would otherwise never get past.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "key_file_checks.h"
#include "key_ring.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using corvane::KeyRing;
    KeyRing* tight = nullptr;
    const int error = corvane::decodeRing(data, size, 0, tight);
    fuzz::check(error == 0 || error == EKEYREJECTED || error == ENOMEM);
    if (error != 0) {
        fuzz::check(tight == nullptr);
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
