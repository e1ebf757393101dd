// SPDX-License-Identifier: Apache-2.0
#include "linux/keystore/key_ring.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/little_endian.h"
#include "base/posix_io.h"
#include "linux/layout/layouts.h"

namespace corvane {
namespace {

// Converts machine key files to rings in guarded memory and back, and builds and searches those
// rings. A ring is allocated empty and filled through one adding step that derives each identifier
// and refuses repeats, whether the keys come from a caller or a file. The sealed form wraps the
// plain ring encoding: its reader locates the sealed key-encryption key, the caller supplies it
// unsealed, and the decrypted bytes go through the plain decoder with all its checks. Encoders
// write into buffers the caller has sized. No state is kept between calls.
static_assert(crypto_generichash_BYTES == ring_layout::kDigestBytes &&
                  kKeyIdBytes >= crypto_generichash_BYTES_MIN,
              "the ring's digest is BLAKE2b-256, an identifier BLAKE2b-128");
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kNonceBytes &&
                  crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagBytes &&
                  crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kKeyBytes,
              "the sealed ring is XChaCha20-Poly1305 under a key of the ring's size");

// Context of the keyed hash that makes a key's identifier.
constexpr char kKeyIdContext[] = "corvane machine key identifier v1";

}  // namespace

bool fromHex(const char* hex, unsigned char* bytes, std::size_t size) noexcept {
    // Exactly 2 * size digits make exactly size bytes; anything else fails.
    return sodium_hex2bin(bytes, size, hex, 2 * size, nullptr, nullptr, nullptr) == 0;
}

// The test of `current` against `count` matters while decodeRing fills a ring: it sets `current`
// before adding keys, so with current 2 and one key present, slot 2 must not be compared yet.
const MachineKey* KeyRing::find(const unsigned char* id) const noexcept {
    // Identifiers are no secret (every form carries one in the clear), so a
    // plain comparison does. Most forms name the current key or a recent
    // one: the current key first, then from the newest to the oldest.
    if (current < count && std::memcmp(keys()[current].id, id, kKeyIdBytes) == 0) {
        return &keys()[current];
    }
    // Counts down from count - 1 to 0 without the unsigned index wrapping; an empty ring skips the
    // loop and gives null.
    for (std::uint32_t i = count; i-- > 0;) {
        if (std::memcmp(keys()[i].id, id, kKeyIdBytes) == 0) {
            return &keys()[i];
        }
    }
    return nullptr;
}

KeyRing* makeKeyRing(std::size_t capacity) noexcept {
    if (capacity == 0 || capacity > kMaxRingKeys || sodium_init() < 0) {
        return nullptr;
    }
    // sodium_malloc sets the end of the block against a guard page, so the address is only as
    // aligned as the size. Both terms are whole multiples of their types' sizes, which keeps the
    // header and the keys after it aligned.
    const std::size_t bytes = sizeof(KeyRing) + capacity * sizeof(MachineKey);
    auto* ring = static_cast<KeyRing*>(sodium_malloc(bytes));
    if (ring == nullptr) {
        return nullptr;
    }
    // sodium_malloc fills new memory with a non-zero pattern. Zeroing gives count 0, no recorded
    // machine and a null `older`, which releaseKeyRing would otherwise follow.
    std::memset(static_cast<void*>(ring), 0, bytes);
    ring->capacity = static_cast<std::uint32_t>(capacity);
    ring->format = RingFormat::kRing;
    return ring;
}

void releaseKeyRing(KeyRing* ring) noexcept {
    while (ring != nullptr) {
        // The link lies inside the block about to be unmapped, so it is read first.
        KeyRing* older = ring->older;
        sodium_free(ring);  // wipes before unmapping
        ring = older;
    }
}

GuardedBytes::GuardedBytes(std::size_t size) noexcept
    : bytes_(sodium_init() < 0 ? nullptr : static_cast<unsigned char*>(sodium_malloc(size))) {}

GuardedBytes::~GuardedBytes() {
    if (bytes_ != nullptr) {
        sodium_free(bytes_);  // wipes before unmapping
    }
}

// The secret is the hash's key and the fixed context its message, so the same key gives the same
// identifier on every call. That is what lets addRingKey find repeats and decodeRing check stored
// identifiers. Changing the context would make existing ring files fail to decode.
void deriveKeyId(MachineKey& key) noexcept {
    crypto_generichash(key.id, kKeyIdBytes, reinterpret_cast<const unsigned char*>(kKeyIdContext),
                       sizeof kKeyIdContext - 1, key.key, kKeyBytes);
}

int addRingKey(KeyRing& ring, const unsigned char (&key)[kKeyBytes],
               std::int64_t created) noexcept {
    if (ring.count == ring.capacity) {
        return ENOSPC;
    }
    // The new key is built in the slot just past the last one. Because `count` has not grown yet,
    // find below cannot match the key against itself; a duplicate is wiped from the slot and the
    // ring is left as it was.
    MachineKey& added = ring.keys()[ring.count];
    std::memcpy(added.key, key, kKeyBytes);
    deriveKeyId(added);
    added.created = created;
    if (ring.find(added.id) != nullptr) {
        sodium_memzero(&added, sizeof added);
        return EEXIST;
    }
    ++ring.count;
    return 0;
}

int readMachineId(unsigned char (&id)[kMachineIdBytes]) noexcept {
    FileDescriptor file(::open("/etc/machine-id", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        return errno;
    }
    // One byte more than the longest accepted text: 32 digits, or 33 bytes with the newline, pass,
    // while a longer file fills all 34 and is refused by its length.
    char text[2 * kMachineIdBytes + 2];
    std::size_t got = 0;
    if (const int error = readFully(file.get(), text, sizeof text, got)) {
        return error;
    }
    // 32 lower-case hexadecimal digits and a newline (machine-id(5)).
    if (got < 2 * kMachineIdBytes || got > 2 * kMachineIdBytes + 1 ||
        (got == 2 * kMachineIdBytes + 1 && text[2 * kMachineIdBytes] != '\n')) {
        return EINVAL;
    }
    if (!fromHex(text, id, sizeof id)) {
        return EINVAL;
    }
    // "uninitialized" and an all-zero identifier name no machine.
    return sodium_is_zero(id, sizeof id) == 1 ? EINVAL : 0;
}

void encodeRing(const KeyRing& ring, unsigned char* out) noexcept {
    using namespace ring_layout;
    // Clears the reserved header bytes, which decodeRing requires to be zero, and leaves the
    // machine identifier zero when none is known, which decodeRing reads back as not recorded.
    std::memset(out, 0, kKeysOffset);
    std::memcpy(out, kMagic, sizeof kMagic);
    out[4] = kVersion;
    storeU16(out + kCountOffset, ring.count);
    storeU16(out + kCurrentOffset, ring.current);
    if (ring.machineKnown) {
        std::memcpy(out + kMachineIdOffset, ring.machineId, kMachineIdBytes);
    }
    unsigned char* entry = out + kKeysOffset;
    for (std::uint32_t i = 0; i < ring.count; ++i, entry += kEntryBytes) {
        const MachineKey& key = ring.keys()[i];
        std::memcpy(entry, key.id, kKeyIdBytes);
        storeLittle(entry + kKeyIdBytes, static_cast<std::uint64_t>(key.created), 8);
        std::memcpy(entry + kKeyIdBytes + 8, key.key, kKeyBytes);
    }
    // After the loop `entry` points just past the last key, so the digest lands there and covers
    // the header and every entry before it.
    crypto_generichash(entry, kDigestBytes, out, static_cast<std::size_t>(entry - out), nullptr, 0);
}

bool keyFileFormat(const unsigned char* head, std::size_t got, std::size_t size,
                   RingFormat& format) noexcept {
    const auto magic = [&](const unsigned char(&expected)[4]) {
        return got >= sizeof expected && std::memcmp(head, expected, sizeof expected) == 0;
    };
    // Size is tested before any magic, so a plain key whose random bytes happen to begin like
    // another kind is still read as a plain key.
    if (size == kKeyBytes) {
        format = RingFormat::kPlainKey;
    } else if (magic(ring_layout::kMagic)) {
        format = RingFormat::kRing;
    } else if (magic(ring_layout::kSealedMagic)) {
        format = RingFormat::kSealedRing;
    } else if (magic(sealed_layout::kMagic) && size > kKeyBytes && size <= kSealedKeyFileMaxBytes) {
        format = RingFormat::kSealedKey;
    } else {
        return false;
    }
    return true;
}

int decodeRing(const unsigned char* file, std::size_t size, std::size_t spare,
               KeyRing*& result) noexcept {
    using namespace ring_layout;
    // The size test comes first, so that the fixed header offsets read here and below lie inside
    // the file.
    if (size < fileBytes(1) || size > kMaxFileBytes || std::memcmp(file, kMagic, 4) != 0 ||
        file[4] != kVersion || file[5] != 0 || sodium_is_zero(file + 10, 6) != 1) {
        return EKEYREJECTED;
    }
    const std::uint32_t count = loadU16(file + kCountOffset);
    const std::uint32_t current = loadU16(file + kCurrentOffset);
    // The size must match the count exactly, so neither missing entries nor trailing bytes are
    // accepted, and the entry loop stays in bounds.
    if (count == 0 || count > kMaxRingKeys || current >= count || size != fileBytes(count)) {
        return EKEYREJECTED;
    }
    unsigned char digest[kDigestBytes];
    const std::size_t digested = size - kDigestBytes;
    crypto_generichash(digest, sizeof digest, file, digested, nullptr, 0);
    if (std::memcmp(digest, file + digested, kDigestBytes) != 0) {
        return EKEYREJECTED;
    }
    // Spare room is cut to the ring's limit instead of failing; a ring already at the limit still
    // opens, and a later addRingKey returns ENOSPC.
    const std::size_t capacity = count + spare > kMaxRingKeys ? kMaxRingKeys : count + spare;
    KeyRing* ring = makeKeyRing(capacity);
    if (ring == nullptr) {
        return ENOMEM;
    }
    ring->current = current;
    ring->machineKnown = sodium_is_zero(file + kMachineIdOffset, kMachineIdBytes) != 1;
    std::memcpy(ring->machineId, file + kMachineIdOffset, kMachineIdBytes);
    const unsigned char* entry = file + kKeysOffset;
    for (std::uint32_t i = 0; i < count; ++i, entry += kEntryBytes) {
        unsigned char key[kKeyBytes];
        std::memcpy(key, entry + kKeyIdBytes + 8, kKeyBytes);
        const int error =
            addRingKey(*ring, key, static_cast<std::int64_t>(loadLittle(entry + kKeyIdBytes, 8)));
        // This copy lies on the ordinary stack, so it is wiped before the check below can return
        // early.
        sodium_memzero(key, sizeof key);
        // A stored identifier must name its key, and no key may repeat.
        if (error != 0 || std::memcmp(ring->keys()[i].id, entry, kKeyIdBytes) != 0) {
            releaseKeyRing(ring);
            return EKEYREJECTED;
        }
    }
    result = ring;
    return 0;
}

// Lays out the header, the sealed key-encryption key, a fresh random nonce, then the encrypted
// ring and its tag. The plain ring is first encoded into `out` and encrypted in place, so `out`
// holds the keys in the clear until the encryption finishes.
void encodeSealedRing(const KeyRing& ring, const unsigned char* sealedKek,
                      std::size_t sealedKekBytes, const unsigned char (&kek)[kKeyBytes],
                      unsigned char* out) noexcept {
    using namespace ring_layout;
    std::memset(out, 0, kSealedKekOffset);
    std::memcpy(out, kSealedMagic, sizeof kSealedMagic);
    out[4] = kVersion;
    storeU32(out + kSealedSizeOffset, static_cast<std::uint32_t>(sealedKekBytes));
    std::memcpy(out + kSealedKekOffset, sealedKek, sealedKekBytes);
    unsigned char* nonce = out + kSealedKekOffset + sealedKekBytes;
    randombytes_buf(nonce, kNonceBytes);
    unsigned char* cipher = nonce + kNonceBytes;
    const std::size_t ringBytes = fileBytes(ring.count);
    encodeRing(ring, cipher);
    // Everything before the ciphertext, nonce included, is authenticated as additional data, so a
    // changed header or sealed key makes decryption fail.
    crypto_aead_xchacha20poly1305_ietf_encrypt(cipher, /*clen_p=*/nullptr, cipher, ringBytes,
                                               /*ad=*/out, static_cast<std::size_t>(cipher - out),
                                               /*nsec=*/nullptr, nonce, kek);
}

int sealedRingKek(const unsigned char* file, std::size_t size, std::size_t& kekOffset,
                  std::size_t& kekBytes) noexcept {
    using namespace ring_layout;
    if (size < kSealedKekOffset || std::memcmp(file, kSealedMagic, 4) != 0 || file[4] != kVersion ||
        sodium_is_zero(file + 5, 3) != 1) {
        return EKEYREJECTED;
    }
    const std::uint32_t sealed = loadU32(file + kSealedSizeOffset);
    // Bounding `sealed` before it enters the size sum and requiring room for a ring of one key
    // lets decodeSealedRing subtract the offsets and the tag without wrapping.
    if (sealed == 0 || sealed > kSealedKeyFileMaxBytes || size < sealedRingFileBytes(sealed, 1)) {
        return EKEYREJECTED;
    }
    kekOffset = kSealedKekOffset;
    kekBytes = sealed;
    return 0;
}

int decodeSealedRing(const unsigned char* file, std::size_t size,
                     const unsigned char (&kek)[kKeyBytes], std::size_t spare,
                     KeyRing*& ring) noexcept {
    using namespace ring_layout;
    std::size_t kekOffset = 0;
    std::size_t kekBytes = 0;
    if (const int error = sealedRingKek(file, size, kekOffset, kekBytes)) {
        return error;
    }
    const unsigned char* nonce = file + kekOffset + kekBytes;
    const unsigned char* cipher = nonce + kNonceBytes;
    const std::size_t cipherBytes = size - static_cast<std::size_t>(cipher - file);
    const std::size_t ringBytes = cipherBytes - kTagBytes;
    // Checked before allocating, so an oversized file cannot ask for more guarded memory than the
    // largest ring needs.
    if (ringBytes > kMaxFileBytes) {
        return EKEYREJECTED;
    }
    const GuardedBytes plain(ringBytes);
    if (plain.get() == nullptr) {
        return ENOMEM;
    }
    // decodeRing runs only once the tag has verified; the decrypted bytes stay in guarded memory,
    // wiped on return.
    const int error = crypto_aead_xchacha20poly1305_ietf_decrypt(
                          plain.get(), /*mlen_p=*/nullptr, /*nsec=*/nullptr, cipher, cipherBytes,
                          /*ad=*/file, static_cast<std::size_t>(cipher - file), nonce, kek) == 0
                          ? decodeRing(plain.get(), ringBytes, spare, ring)
                          : EKEYREJECTED;
    // makeKeyRing marked the ring as a plain ring file, so the format is corrected here; `ring` is
    // set only on success.
    if (error == 0) {
        ring->format = RingFormat::kSealedRing;
    }
    return error;
}

}  // namespace corvane
