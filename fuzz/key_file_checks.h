// SPDX-License-Identifier: Apache-2.0
// What the key-file fuzzers share: the check that ends a run, a scratch
// folder, the key-encryption key of their sealed rings, the invariants of
// every ring a reader hands out, and the repairs that let mutated rings
// past their digest and identifiers to the checks behind them.
#ifndef CORVANE_FUZZ_KEY_FILE_CHECKS_H
#define CORVANE_FUZZ_KEY_FILE_CHECKS_H

#include <sodium.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/little_endian.h"
#include "linux/keystore/key_ring.h"

namespace fuzz {

inline void check(bool holds) {
    if (!holds) {
        __builtin_trap();
    }
}

// Makes a folder of this run's own, named after `name`, in `path`: on
// memory where there is such a file system, since the code fuzzed flushes
// what it writes.
inline void makeScratchFolder(char (&path)[64], const char* name) {
    std::snprintf(path, sizeof path, "%s/%s.XXXXXX",
                  ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp", name);
    check(::mkdtemp(path) != nullptr);
}

// The key-encryption key under which the seed corpus's sealed rings are
// made (the TPM's sealed file of it in them is real, but no TPM is asked
// here).
constexpr unsigned char kFuzzKek[corvane::kKeyBytes] = {
    0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c, 0x4d, 0x4e, 0x4f,
    0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5a, 0x5b, 0x5c, 0x5d, 0x5e, 0x5f};

// What every ring a reader returns promises: one to kMaxRingKeys keys, room
// for `spare` more up to that bound, a current key among them, every
// identifier that of its key and none twice, the machine recorded when its
// identifier is not all zero.
inline void checkRing(const corvane::KeyRing& ring, std::size_t spare) {
    using corvane::kMaxRingKeys;
    check(ring.count >= 1 && ring.count <= kMaxRingKeys);
    check(ring.current < ring.count);
    const std::size_t room = ring.count + spare > kMaxRingKeys ? kMaxRingKeys : ring.count + spare;
    check(ring.capacity == room);
    check(ring.older == nullptr);
    for (std::uint32_t i = 0; i < ring.count; ++i) {
        const corvane::MachineKey& key = ring.keys()[i];
        corvane::MachineKey derived = key;
        corvane::deriveKeyId(derived);
        check(std::memcmp(derived.id, key.id, corvane::kKeyIdBytes) == 0);
        check(ring.find(key.id) == &key);
    }
    check(&ring.currentKey() == ring.keys() + ring.current);
    unsigned char any = 0;
    for (unsigned char b : ring.machineId) {
        any |= b;
    }
    check(ring.machineKnown == (any != 0));
}

// Repairs a ring file's inner consistency after a mutation, so that the
// reader's later checks see it: every whole entry's identifier made that
// of its key (when `ids`), then the digest over everything before it.
inline void repairRing(unsigned char* file, std::size_t size, bool ids) {
    using namespace corvane::ring_layout;
    if (size < kKeysOffset + kDigestBytes) {
        return;
    }
    const std::size_t end = size - kDigestBytes;
    for (std::size_t at = kKeysOffset; ids && at + kEntryBytes <= end; at += kEntryBytes) {
        corvane::MachineKey key{};
        std::memcpy(key.key, file + at + corvane::kKeyIdBytes + 8, corvane::kKeyBytes);
        corvane::deriveKeyId(key);
        std::memcpy(file + at, key.id, corvane::kKeyIdBytes);
    }
    crypto_generichash(file + end, kDigestBytes, file, end, nullptr, 0);
}

}  // namespace fuzz

#endif  // CORVANE_FUZZ_KEY_FILE_CHECKS_H
