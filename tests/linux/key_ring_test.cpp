// SPDX-License-Identifier: Apache-2.0
// The key ring: its file formats, the older key files it reads as rings of
// one, and how a process's cache follows a changed ring.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "linux/form/protected_form.h"
#include "linux/keystore/key_ring.h"
#include "linux/keystore/machine_key.h"
#include "test_support.h"

namespace {

using corvane::KeyRing;
using corvane::kKeyBytes;

struct RingDeleter {
    void operator()(KeyRing* ring) const { corvane::releaseKeyRing(ring); }
};
using RingPtr = std::unique_ptr<KeyRing, RingDeleter>;

const unsigned char* bytesOf(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// A key of 32 consecutive byte values from `first`.
void countingKey(unsigned char (&key)[kKeyBytes], unsigned first) {
    for (unsigned i = 0; i < kKeyBytes; ++i) {
        key[i] = static_cast<unsigned char>(first + i);
    }
}

// A ring of `count` keys with counting bytes and times, the last current.
RingPtr countingRing(unsigned count) {
    RingPtr ring(corvane::makeKeyRing(count));
    for (unsigned i = 0; i < count; ++i) {
        unsigned char key[kKeyBytes];
        countingKey(key, 32 * i);
        key[0] ^= static_cast<unsigned char>(i >> 3);  // distinct beyond 8 keys
        EXPECT_EQ(corvane::addRingKey(*ring, key, 1700000000 + i), 0);
    }
    ring->current = count - 1;
    return ring;
}

std::string encoded(const KeyRing& ring) {
    std::string file(corvane::ring_layout::fileBytes(ring.count), '\0');
    corvane::encodeRing(ring, reinterpret_cast<unsigned char*>(&file[0]));
    return file;
}

// Recomputes the digest at the end of a ring file that a case has changed.
void redigest(std::string& file) {
    const std::size_t digested = file.size() - corvane::ring_layout::kDigestBytes;
    crypto_generichash(reinterpret_cast<unsigned char*>(&file[digested]),
                       corvane::ring_layout::kDigestBytes, bytesOf(file), digested, nullptr, 0);
}

int decodeError(const std::string& file) {
    KeyRing* ring = nullptr;
    const int error = corvane::decodeRing(bytesOf(file), file.size(), 0, ring);
    corvane::releaseKeyRing(ring);
    return error;
}

// The form of DataProtection.KnownAnswer: "corvane" with the description
// L"ab", made by the layer under the key 00 01 ... 1f.
const char kKnownForm[] =
    "6372766e012d1d61f8e9b2dcaa2eb84f2b112fee9d404142434445464748494a4b4c4d4e4f5051525354555657"
    "b7567706b18e1c778ff487dcaf9c659092baad6fe63b524cfc972d972b87c577f6144c";
const char kKnownKeyId[] = "2d1d61f8e9b2dcaa2eb84f2b112fee9d";

std::string opened(const KeyRing& ring, const std::string& form) {
    const auto* bytes = bytesOf(form);
    const corvane::MachineKey* key = ring.find(bytes + corvane::kKeyIdOffset);
    if (key == nullptr) {
        return "<no key>";
    }
    std::vector<unsigned char> payload(corvane::payloadSize(form.size()));
    corvane::OpenedForm result;
    if (corvane::openForm(*key, bytes, form.size(), payload.data(), result) != 0) {
        return "<fails>";
    }
    return std::string(reinterpret_cast<const char*>(result.data), result.dataBytes);
}

class KeyRingFiles : public ::testing::Test {
protected:
    KeyRingFiles() {
        ::chmod(temp_.path().c_str(), 0755);
        path_ = temp_.file("machine.key");
    }

    // Replaces the key file as a writer does: a new file renamed over it.
    void replaceWith(const std::string& bytes) const {
        const std::string next = temp_.file(".next");
        corvane_test::writeFile(next, bytes);
        ::chmod(next.c_str(), 0600);
        ASSERT_EQ(std::rename(next.c_str(), path_.c_str()), 0);
    }

    corvane_test::TempFolder temp_;
    std::string path_;
};

// A key file of today's kind, 32 bytes, is a ring of one for ever: every
// form made under it keeps opening.
TEST_F(KeyRingFiles, PlainKeyFileIsARingOfOne) {
    unsigned char key[kKeyBytes];
    countingKey(key, 0);
    replaceWith(std::string(reinterpret_cast<const char*>(key), sizeof key));
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);

    KeyRing* loaded = nullptr;
    ASSERT_EQ(corvane::loadKeyRing(path_.c_str(), corvane::KeyAccess::ReadOnly, 0, loaded), 0);
    RingPtr ring(loaded);
    EXPECT_EQ(ring->format, corvane::RingFormat::kPlainKey);
    ASSERT_EQ(ring->count, 1u);
    EXPECT_EQ(ring->current, 0u);
    EXPECT_FALSE(ring->machineKnown);
    EXPECT_EQ(ring->currentKey().created, static_cast<std::int64_t>(st.st_mtime));
    EXPECT_EQ(corvane_test::toHex(std::string(reinterpret_cast<const char*>(ring->currentKey().id),
                                              corvane::kKeyIdBytes)),
              kKnownKeyId);
    EXPECT_EQ(opened(*ring, corvane_test::fromHex(kKnownForm)), "corvane");
}

// Pins the ring file: a change to these bytes breaks every stored ring.
TEST_F(KeyRingFiles, RingFileKnownAnswer) {
    RingPtr ring = countingRing(2);
    ring->current = 0;
    ring->machineKnown = true;
    for (unsigned i = 0; i < corvane::kMachineIdBytes; ++i) {
        ring->machineId[i] = static_cast<unsigned char>(0xa0 + i);
    }
    const std::string file = encoded(*ring);
    EXPECT_EQ(corvane_test::toHex(file),
              "6372766b0100"                      // magic, version, zero
              "02000000"                          // count 2, current 0
              "000000000000"                      // zero
              "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"  // machine id
              "2d1d61f8e9b2dcaa2eb84f2b112fee9d"  // key 0: identifier,
              "00f1536500000000"                  // creation time,
              "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"  // key
              "5bea92e3156ed4bbe447cd6386d2b2fb"                                  // key 1
              "01f1536500000000"
              "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"
              "ddc76bd69dce7583d61e364fb04e2df97a083662401b8a0067c838edebbd974c");  // digest

    KeyRing* decoded = nullptr;
    ASSERT_EQ(corvane::decodeRing(bytesOf(file), file.size(), 0, decoded), 0);
    RingPtr back(decoded);
    EXPECT_EQ(back->format, corvane::RingFormat::kRing);
    EXPECT_EQ(back->count, 2u);
    EXPECT_EQ(back->current, 0u);
    EXPECT_TRUE(back->machineKnown);
    EXPECT_EQ(encoded(*back), file);
    EXPECT_EQ(opened(*back, corvane_test::fromHex(kKnownForm)), "corvane");
}

TEST_F(KeyRingFiles, EveryAlteredByteAndEveryTruncationOfARingIsRefused) {
    const std::string file = encoded(*countingRing(3));
    for (std::size_t i = 0; i < file.size(); ++i) {
        std::string altered = file;
        altered[i] = static_cast<char>(altered[i] ^ 0x01);
        EXPECT_EQ(decodeError(altered), EKEYREJECTED) << "byte " << i;
    }
    for (std::size_t size = 0; size < file.size(); ++size) {
        EXPECT_EQ(decodeError(file.substr(0, size)), EKEYREJECTED) << "length " << size;
    }
    EXPECT_EQ(decodeError(file + '\0'), EKEYREJECTED);
}

// Rings whose digest is right but whose contents are not a ring.
TEST_F(KeyRingFiles, InconsistentRingsAreRefused) {
    using namespace corvane::ring_layout;
    const std::string good = encoded(*countingRing(2));
    struct Case {
        const char* what;
        std::size_t offset;
        unsigned char value;
    };
    const Case cases[] = {
        {"no keys", kCountOffset, 0},
        {"current beyond the keys", kCurrentOffset, 2},
        {"another version", 4, 2},
        {"reserved byte set", 12, 1},
        {"identifier of another key", kKeysOffset + 3, 0x55},
    };
    for (const Case& c : cases) {
        std::string file = good;
        file[c.offset] = static_cast<char>(c.value);
        redigest(file);
        EXPECT_EQ(decodeError(file), EKEYREJECTED) << c.what;
    }
    // The same key twice.
    std::string twice = good;
    twice.replace(kKeysOffset + kEntryBytes, kEntryBytes, good, kKeysOffset, kEntryBytes);
    redigest(twice);
    EXPECT_EQ(decodeError(twice), EKEYREJECTED) << "a repeated key";
}

// Pins the sealed ring file: a fixed file, made once by encodeSealedRing
// under a counting key-encryption key, opens to a known ring of one key.
TEST_F(KeyRingFiles, SealedRingFileKnownAnswer) {
    const std::string known = corvane_test::fromHex(
        "637276650100000008000000"  // magic, version, zero, s = 8
        "6372767473737373"          // a stand-in for the sealed key-encryption key
        "68ac102bfcee01513c68ae3f4f50671287f4b9e9687cfbe6"                  // nonce
        "2a815f445ab61081c0613af5ea9f169beef9e77fa48e096b424f609e30ea6fbf"  // the ring file,
                                                                            // encrypted
        "d8638f8c8ab4f6afafa631eb4ea88ca3a795f8997a9acc5535624565a7d5d0cc"
        "7c258a1022f9ee8bc6efa7c71eab7d78d431a86de48d56705736af6485be0049"
        "ed29bce09ef26c9fc1fb988164f9c7fffaa78f8232721186"
        "b35593e385b4a89bdbf88258e11483d8");  // tag
    unsigned char kek[kKeyBytes];
    countingKey(kek, 0x80);
    std::size_t offset = 0;
    std::size_t size = 0;
    ASSERT_EQ(corvane::sealedRingKek(bytesOf(known), known.size(), offset, size), 0);
    EXPECT_EQ(known.substr(offset, size), "crvtssss");
    KeyRing* decoded = nullptr;
    ASSERT_EQ(corvane::decodeSealedRing(bytesOf(known), known.size(), kek, 0, decoded), 0);
    RingPtr back(decoded);
    RingPtr ring = countingRing(1);
    ring->machineKnown = false;
    EXPECT_EQ(encoded(*back), encoded(*ring));
    EXPECT_EQ(opened(*back, corvane_test::fromHex(kKnownForm)), "corvane");
}

TEST_F(KeyRingFiles, SealedRingOpensOnlyUnderItsKeyEncryptionKey) {
    RingPtr ring = countingRing(2);
    unsigned char kek[kKeyBytes];
    countingKey(kek, 0x80);
    // The sealed part is opaque here: the TPM's file stands in as any bytes.
    const std::string sealedKek = "crvt" + std::string(40, 's');
    std::string file(corvane::sealedRingFileBytes(sealedKek.size(), ring->count), '\0');
    corvane::encodeSealedRing(*ring, bytesOf(sealedKek), sealedKek.size(), kek,
                              reinterpret_cast<unsigned char*>(&file[0]));

    std::size_t offset = 0;
    std::size_t size = 0;
    ASSERT_EQ(corvane::sealedRingKek(bytesOf(file), file.size(), offset, size), 0);
    EXPECT_EQ(file.substr(offset, size), sealedKek);

    KeyRing* decoded = nullptr;
    ASSERT_EQ(corvane::decodeSealedRing(bytesOf(file), file.size(), kek, 0, decoded), 0);
    RingPtr back(decoded);
    EXPECT_EQ(back->format, corvane::RingFormat::kSealedRing);
    EXPECT_EQ(encoded(*back), encoded(*ring));

    unsigned char otherKek[kKeyBytes];
    countingKey(otherKek, 0x81);
    KeyRing* none = nullptr;
    EXPECT_EQ(corvane::decodeSealedRing(bytesOf(file), file.size(), otherKek, 0, none),
              EKEYREJECTED);
    for (std::size_t i = 0; i < file.size(); ++i) {
        std::string altered = file;
        altered[i] = static_cast<char>(altered[i] ^ 0x01);
        EXPECT_EQ(corvane::decodeSealedRing(bytesOf(altered), altered.size(), kek, 0, none),
                  EKEYREJECTED)
            << "byte " << i;
    }
    EXPECT_EQ(none, nullptr);

    // The library leaves a sealed ring to the broker.
    replaceWith(file);
    EXPECT_EQ(corvane::loadKeyRing(path_.c_str(), corvane::KeyAccess::ReadOnly, 0, none),
              corvane::kKeySealed);
}

// A form whose identifier was damaged is told from another machine's when
// the current key or one of the newest made it; older keys are not tried,
// so that made-up forms cost a bounded number of checks.
TEST_F(KeyRingFiles, DamagedIdentifierIsFoundAmongTheNewestKeys) {
    RingPtr ring = countingRing(6);
    ring->current = 1;  // an older key current, as a restore may make it
    const struct {
        unsigned key;
        int expected;
    } cases[] = {{1, EBADMSG}, {5, EBADMSG}, {3, EBADMSG}, {2, ENOKEY}, {0, ENOKEY}};
    for (const auto& c : cases) {
        unsigned char nonce[corvane::kNonceBytes] = {};
        std::string form(corvane::formSize(3, 0), '\0');
        auto* bytes = reinterpret_cast<unsigned char*>(&form[0]);
        corvane::sealForm(ring->keys()[c.key], nonce, bytesOf("abc"), 3, L"", 0, bytes);
        bytes[corvane::kKeyIdOffset] ^= 0x01;
        EXPECT_EQ(corvane::checkDamagedKeyId(*ring, bytes, form.size()), c.expected) << c.key;
    }
}

// A process's cache follows a rotation: unprotect finds a key made after it
// read the ring, protect moves to the new current key within the bound, and
// the keys it handed out before stay valid.
TEST_F(KeyRingFiles, CacheFollowsARotatedRing) {
    replaceWith(encoded(*countingRing(1)));
    corvane::KeyCache cache;
    const corvane::MachineKey* first = nullptr;
    ASSERT_EQ(cache.current(path_.c_str(), corvane::KeyAccess::ReadOnly, first), 0);
    const KeyRing* before = nullptr;
    ASSERT_EQ(cache.get(path_.c_str(), corvane::KeyAccess::ReadOnly, before), 0);

    // An unknown identifier on an unchanged file reads nothing again.
    const unsigned char unknown[corvane::kKeyIdBytes] = {0xee};
    const KeyRing* ring = nullptr;
    const corvane::MachineKey* key = nullptr;
    EXPECT_EQ(cache.find(path_.c_str(), unknown, ring, key), ENOKEY);
    EXPECT_EQ(ring, before);

    RingPtr rotated = countingRing(2);
    replaceWith(encoded(*rotated));
    const corvane::MachineKey& newest = rotated->currentKey();
    ASSERT_EQ(cache.find(path_.c_str(), newest.id, ring, key), 0);
    EXPECT_NE(ring, before);
    EXPECT_EQ(std::memcmp(key->key, newest.key, kKeyBytes), 0);
    ASSERT_EQ(cache.find(path_.c_str(), first->id, ring, key), 0) << "the old key stays";
    // The key handed out before the rotation is still readable.
    EXPECT_EQ(std::memcmp(first->key, rotated->keys()[0].key, kKeyBytes), 0);

    // Protect moves on within the bound (polled, with a wide margin).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const corvane::MachineKey* current = first;
    while (std::memcmp(current->id, newest.id, corvane::kKeyIdBytes) != 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(cache.current(path_.c_str(), corvane::KeyAccess::ReadOnly, current), 0);
    }
    EXPECT_EQ(std::memcmp(current->id, newest.id, corvane::kKeyIdBytes), 0);

    // A ring replaced by a damaged file: protect goes on with the keys it
    // has; an unknown key reports why the ring could not be read.
    replaceWith(std::string(100, 'x'));
    std::this_thread::sleep_for(std::chrono::nanoseconds(corvane::kRingCheckNanoseconds));
    ASSERT_EQ(cache.current(path_.c_str(), corvane::KeyAccess::ReadOnly, current), 0);
    EXPECT_EQ(std::memcmp(current->id, newest.id, corvane::kKeyIdBytes), 0);
    EXPECT_EQ(cache.find(path_.c_str(), unknown, ring, key), EKEYREJECTED);
}

// Threads that protect and unprotect while the ring grows under them find
// every key that was in the file when they asked, and never fail.
TEST_F(KeyRingFiles, ThreadsFollowARingThatGrowsUnderThem) {
    constexpr unsigned kRotations = 40;
    RingPtr full = countingRing(kRotations + 1);
    auto ringOf = [&](unsigned count) {
        RingPtr ring(corvane::makeKeyRing(count));
        for (unsigned i = 0; i < count; ++i) {
            EXPECT_EQ(corvane::addRingKey(*ring, full->keys()[i].key, full->keys()[i].created), 0);
        }
        ring->current = count - 1;
        return encoded(*ring);
    };
    replaceWith(ringOf(1));
    corvane::KeyCache cache;
    std::atomic<unsigned> published{1};  // keys in the file for certain
    std::atomic<bool> done{false};
    std::atomic<unsigned> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            unsigned n = 0;
            while (!done.load()) {
                const corvane::MachineKey* key = nullptr;
                const KeyRing* ring = nullptr;
                const unsigned known = published.load();
                const unsigned char* id = full->keys()[(n++ + t) % known].id;
                if (cache.current(path_.c_str(), corvane::KeyAccess::ReadOnly, key) != 0 ||
                    cache.find(path_.c_str(), id, ring, key) != 0 ||
                    std::memcmp(key->id, id, corvane::kKeyIdBytes) != 0) {
                    failures.fetch_add(1);
                }
            }
        });
    }
    for (unsigned count = 2; count <= kRotations + 1; ++count) {
        replaceWith(ringOf(count));
        published.store(count);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    done.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0u);
}

}  // namespace
