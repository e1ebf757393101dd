// SPDX-License-Identifier: Apache-2.0
// The backup files' codecs: the administrator key files, the enrolment and
// the backup, pinned by known answers (tests/linux/data/), and the checks
// that tell a backup of an enrolled machine from one that anyone with the
// public key could make.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "linux/keyadmin/backup_format.h"
#include "linux/keystore/key_ring.h"
#include "test_support.h"

#ifndef CORVANE_TEST_DATA
#error CORVANE_TEST_DATA names the folder of the known-answer files
#endif

namespace {

namespace format = backup_format;
using corvane::KeyRing;

struct RingDeleter {
    void operator()(KeyRing* ring) const { corvane::releaseKeyRing(ring); }
};
using RingPtr = std::unique_ptr<KeyRing, RingDeleter>;

const unsigned char* bytesOf(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* bytesOf(std::string& s) {
    return reinterpret_cast<unsigned char*>(&s[0]);
}

std::string dataFile(const char* name) {
    return corvane_test::readFile(std::string(CORVANE_TEST_DATA) + "/" + name);
}

// The known answers' inputs. The files in tests/linux/data/ were made once
// from them by these codecs: admin.pub and admin.sec (the pair of these
// seeds), backup-v2 (attributed) and backup-v1 (the older kind) of the ring
// below, and contents-v2 and contents-v1, what their boxes hold (the
// fuzzers' seeds). Everything but the sealed box's ephemeral key is deterministic
// (Ed25519 signatures are), so the tests re-encode what they open.
constexpr std::int64_t kMade = 1700000100;
constexpr std::int64_t kEnrolled = 1700000050;

void counting(unsigned char* bytes, std::size_t size, unsigned first) {
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<unsigned char>(first + i);
    }
}

// Secret keys live in guarded memory, as the program keeps them.
struct GuardedAdmin {
    corvane::GuardedBytes bytes{sizeof(format::AdminSecretKey)};
    format::AdminSecretKey& operator*() const {
        return *reinterpret_cast<format::AdminSecretKey*>(bytes.get());
    }
};

// The administrator pair of the seeds 40 41 ... (X25519) and 60 61 ...
// (Ed25519), of `version`.
void knownAdmin(format::AdminSecretKey& admin, unsigned version) {
    unsigned char seed[32];
    std::memset(&admin, 0, sizeof admin);
    admin.version = version;
    counting(seed, sizeof seed, 0x40);
    crypto_box_seed_keypair(admin.boxPublic, admin.boxSecret, seed);
    if (version == 2) {
        counting(seed, sizeof seed, 0x60);
        crypto_sign_seed_keypair(admin.signPublic, admin.signSecret, seed);
    }
}

// Two keys of counting bytes (00 01 ... and 20 21 ...), made 1700000000
// and 1700000001, the second current, recording the machine a0 a1 ... af.
RingPtr knownRing() {
    RingPtr ring(corvane::makeKeyRing(2));
    for (unsigned i = 0; i < 2; ++i) {
        unsigned char key[corvane::kKeyBytes];
        counting(key, sizeof key, 32 * i);
        EXPECT_EQ(corvane::addRingKey(*ring, key, 1700000000 + i), 0);
    }
    ring->current = 1;
    ring->machineKnown = true;
    counting(ring->machineId, sizeof ring->machineId, 0xa0);
    return ring;
}

// The enrolment of the ring's first key by the known administrator.
format::Enrolment knownEnrolment(const KeyRing& ring, const format::AdminSecretKey& admin) {
    format::Enrolment enrolment;
    std::memcpy(enrolment.machineId, ring.machineId, sizeof enrolment.machineId);
    enrolment.enrolled = kEnrolled;
    std::memcpy(enrolment.keyId, ring.keys()[0].id, sizeof enrolment.keyId);
    unsigned char identity[format::kSignSecretBytes];
    format::deriveIdentity(ring.keys()[0], identity);
    std::memcpy(enrolment.identity, identity + format::kSignSeedBytes, sizeof enrolment.identity);
    format::signEnrolment(enrolment, admin);
    return enrolment;
}

// The contents of the known backup of `version`.
std::string knownContents(unsigned version) {
    GuardedAdmin admin;
    knownAdmin(*admin, 2);
    RingPtr ring = knownRing();
    format::BackupHeader header;
    header.version = version;
    header.count = ring->count;
    header.made = kMade;
    std::memcpy(header.recipient, (*admin).boxPublic, sizeof header.recipient);
    format::BackupOrigin origin;
    counting(origin.machineId, sizeof origin.machineId, 0xa0);
    origin.sealed = true;
    const format::Enrolment enrolment = knownEnrolment(*ring, *admin);
    unsigned char identity[format::kSignSecretBytes];
    format::deriveIdentity(ring->keys()[0], identity);
    std::string plain(format::contentsBytes(version, ring->count), '\0');
    format::encodeContents(header, &origin, &enrolment, *ring, &identity, bytesOf(plain));
    return plain;
}

// Opens `file` with the known administrator key: its contents, or "" when
// the header or the box refuse.
std::string opened(const std::string& file) {
    GuardedAdmin admin;
    knownAdmin(*admin, 2);
    format::BackupHeader header;
    if (format::decodeBackupHeader(bytesOf(file), file.size(), header) != 0) {
        return {};
    }
    std::string plain(file.size() - format::kHeaderBytes - crypto_box_SEALBYTES, '\0');
    if (format::openContents(bytesOf(file), file.size(), *admin, bytesOf(plain)) != 0) {
        return {};
    }
    return plain;
}

// The contents `plain` of a backup whose clear header `clear` starts,
// decoded: the ring, or none when they do not decode; `header`, `origin`
// and `enrolment` as they were read.
RingPtr decoded(const std::string& plain, const std::string& clear, format::BackupHeader& header,
                format::BackupOrigin& origin, format::Enrolment& enrolment) {
    KeyRing* ring = nullptr;
    if (format::decodeContents(bytesOf(plain), plain.size(), bytesOf(clear), header, origin,
                               enrolment, ring) != 0) {
        return nullptr;
    }
    return RingPtr(ring);
}

// Whether `plain` (opened from a file whose clear header is `clear`)
// decodes and is attributed to the known administrator.
bool attributed(const std::string& plain, const std::string& clear) {
    GuardedAdmin admin;
    knownAdmin(*admin, 2);
    format::BackupHeader header;
    format::BackupOrigin origin;
    format::Enrolment enrolment;
    const RingPtr ring = decoded(plain, clear, header, origin, enrolment);
    if (ring == nullptr) {
        return false;
    }
    return header.version == 2 &&
           format::checkAttribution(bytesOf(plain), plain.size(), enrolment, *ring,
                                    (*admin).signPublic) == format::Attribution::kAttributed;
}

TEST(BackupFormat, AdministratorKeyFilesKnownAnswer) {
    GuardedAdmin admin;
    knownAdmin(*admin, 2);
    std::string sec(format::secretKeyFileBytes(2), '\0');
    format::encodeSecretKey(*admin, bytesOf(sec));
    EXPECT_EQ(sec, dataFile("admin.sec"));
    std::string pub(format::publicKeyFileBytes(2), '\0');
    format::encodePublicKey(format::publicHalf(*admin), bytesOf(pub));
    EXPECT_EQ(pub, dataFile("admin.pub"));
    // The older kind, which backup-keygen wrote before: boxes only.
    EXPECT_EQ(corvane_test::toHex(pub.substr(0, 8)), "6372767002000000");
    GuardedAdmin old;
    knownAdmin(*old, 1);
    std::string oldPub(format::publicKeyFileBytes(1), '\0');
    format::encodePublicKey(format::publicHalf(*old), bytesOf(oldPub));
    EXPECT_EQ(oldPub.substr(8, 32), pub.substr(8, 32));
    EXPECT_EQ(corvane_test::toHex(oldPub.substr(0, 8)), "6372767001000000");

    GuardedAdmin back;
    ASSERT_EQ(format::decodeSecretKey(bytesOf(sec), sec.size(), *back), 0);
    EXPECT_EQ(std::memcmp(&*back, &*admin, sizeof(format::AdminSecretKey)), 0);
    format::AdminPublicKey half;
    ASSERT_EQ(format::decodePublicKey(bytesOf(oldPub), oldPub.size(), half), 0);
    EXPECT_EQ(half.version, 1u);
    std::string oldSec(format::secretKeyFileBytes(1), '\0');
    format::encodeSecretKey(*old, bytesOf(oldSec));
    ASSERT_EQ(format::decodeSecretKey(bytesOf(oldSec), oldSec.size(), *back), 0);
    EXPECT_EQ((*back).version, 1u);
}

TEST(BackupFormat, EveryAlteredByteOfAKeyFileIsRefused) {
    const std::string files[] = {dataFile("admin.pub"), dataFile("admin.sec")};
    for (const std::string& file : files) {
        const bool secret = file.size() == format::secretKeyFileBytes(2);
        const auto decodes = [secret](const std::string& bytes) {
            GuardedAdmin key;
            format::AdminPublicKey half;
            return secret ? format::decodeSecretKey(bytesOf(bytes), bytes.size(), *key)
                          : format::decodePublicKey(bytesOf(bytes), bytes.size(), half);
        };
        ASSERT_EQ(decodes(file), 0);
        for (std::size_t i = 0; i < file.size(); ++i) {
            std::string altered = file;
            altered[i] = static_cast<char>(altered[i] ^ 0x01);
            EXPECT_EQ(decodes(altered), EKEYREJECTED) << file.size() << " bytes, byte " << i;
        }
        for (std::size_t size = 0; size < file.size(); ++size) {
            EXPECT_EQ(decodes(file.substr(0, size)), EKEYREJECTED) << "length " << size;
        }
    }
    // An intact file whose secret key gives another public key.
    std::string sec = dataFile("admin.sec");
    sec[110] = static_cast<char>(sec[110] ^ 0x01);  // the Ed25519 seed
    crypto_generichash(bytesOf(sec) + 136, 16, bytesOf(sec), 136, nullptr, 0);
    GuardedAdmin key;
    EXPECT_EQ(format::decodeSecretKey(bytesOf(sec), sec.size(), *key), EKEYREJECTED);
}

// The attributed backup of tests/linux/data/ opens to the known ring, its
// origin and its enrolment, and its contents are exactly what the codec
// writes from them.
TEST(BackupFormat, AttributedBackupKnownAnswer) {
    const std::string file = dataFile("backup-v2");
    ASSERT_EQ(file.size(), 472u + 2 * 56);
    format::BackupHeader header;
    ASSERT_EQ(format::decodeBackupHeader(bytesOf(file), file.size(), header), 0);
    EXPECT_EQ(header.version, 2u);
    EXPECT_EQ(header.count, 2u);
    EXPECT_EQ(header.made, kMade);
    const std::string plain = opened(file);
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain, knownContents(2));
    EXPECT_EQ(plain, dataFile("contents-v2"));  // the fuzzers' seed
    EXPECT_TRUE(attributed(plain, file.substr(0, format::kHeaderBytes)));

    format::BackupOrigin origin;
    format::Enrolment enrolment;
    const RingPtr ring = decoded(plain, file, header, origin, enrolment);
    ASSERT_NE(ring, nullptr);
    ASSERT_EQ(ring->count, 2u);
    EXPECT_EQ(ring->current, 1u);
    EXPECT_TRUE(ring->machineKnown);
    EXPECT_EQ(corvane_test::toHex(std::string(reinterpret_cast<const char*>(ring->keys()[0].id),
                                              corvane::kKeyIdBytes)),
              "2d1d61f8e9b2dcaa2eb84f2b112fee9d");
    for (unsigned i = 0; i < 2; ++i) {
        unsigned char key[corvane::kKeyBytes];
        counting(key, sizeof key, 32 * i);
        EXPECT_EQ(std::memcmp(ring->keys()[i].key, key, sizeof key), 0) << "key " << i;
        EXPECT_EQ(ring->keys()[i].created, 1700000000 + i);
    }
    EXPECT_TRUE(origin.sealed);
    EXPECT_EQ(enrolment.enrolled, kEnrolled);
    EXPECT_EQ(std::memcmp(enrolment.keyId, ring->keys()[0].id, corvane::kKeyIdBytes), 0);
    // The layout's fixed places: origin, its kind byte, enrolment, ring.
    EXPECT_EQ(corvane_test::toHex(plain.substr(48, 24)),
              "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf0100000000000000");
    EXPECT_EQ(corvane_test::toHex(plain.substr(72, 8)), "6372766d01000000");
    EXPECT_EQ(corvane_test::toHex(plain.substr(248, 8)), "6372766b01000200");
}

// A backup of the older kind still opens, to the same ring, and is
// unattributed.
TEST(BackupFormat, OlderBackupKnownAnswer) {
    const std::string file = dataFile("backup-v1");
    ASSERT_EQ(file.size(), 208u + 2 * 56);
    const std::string plain = opened(file);
    ASSERT_FALSE(plain.empty());
    EXPECT_EQ(plain, knownContents(1));
    EXPECT_EQ(plain, dataFile("contents-v1"));
    format::BackupHeader header;
    format::BackupOrigin origin;
    format::Enrolment enrolment;
    const RingPtr ring = decoded(plain, file, header, origin, enrolment);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(header.version, 1u);
    EXPECT_EQ(ring->count, 2u);
    EXPECT_FALSE(attributed(plain, file.substr(0, format::kHeaderBytes)));
}

// Whoever made the box, a change of any byte of what it holds (the header's
// copy, the origin, the enrolment and its signature, the ring, the
// identity's signature) is refused: none is attributed. The box is sealed
// again around each, as anyone with the public key can.
TEST(BackupFormat, EveryAlteredByteOfTheContentsIsRefused) {
    const std::string plain = knownContents(2);
    const std::string clear = plain.substr(0, format::kHeaderBytes);
    ASSERT_TRUE(attributed(plain, clear));
    GuardedAdmin admin;
    knownAdmin(*admin, 2);
    std::size_t refused = 0;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        std::string altered = plain;
        altered[i] = static_cast<char>(altered[i] ^ 0x01);
        // The clear header follows the copy inside, as a forger would make it.
        std::string file(format::kHeaderBytes + crypto_box_SEALBYTES + plain.size(), '\0');
        ASSERT_EQ(format::sealContents(bytesOf(altered), altered.size(), (*admin).boxPublic,
                                       bytesOf(file)),
                  0);
        const std::string back = opened(file);
        const bool taken = !back.empty() && attributed(back, file.substr(0, format::kHeaderBytes));
        EXPECT_FALSE(taken) << "byte " << i;
        refused += !taken;
    }
    EXPECT_EQ(refused, plain.size());
}

// An enrolment by another administrator is told apart from a forged one;
// an identity that the ring's key does not give is forged.
TEST(BackupFormat, AttributionNamesWhatDoesNotHold) {
    GuardedAdmin admin;
    knownAdmin(*admin, 2);
    GuardedAdmin other;
    format::makeSecretKey(*other);
    RingPtr ring = knownRing();
    const auto contents = [&](const format::Enrolment& enrolment, unsigned signer) {
        format::BackupHeader header;
        header.version = 2;
        header.count = ring->count;
        header.made = kMade;
        format::BackupOrigin origin;
        unsigned char identity[format::kSignSecretBytes];
        format::deriveIdentity(ring->keys()[signer], identity);
        std::string plain(format::contentsBytes(2, ring->count), '\0');
        format::encodeContents(header, &origin, &enrolment, *ring, &identity, bytesOf(plain));
        return plain;
    };
    const auto attribution = [&](const std::string& plain) {
        format::BackupHeader header;
        format::BackupOrigin origin;
        format::Enrolment enrolment;
        KeyRing* decoded = nullptr;
        EXPECT_EQ(format::decodeContents(bytesOf(plain), plain.size(), bytesOf(plain), header,
                                         origin, enrolment, decoded),
                  0);
        RingPtr owned(decoded);
        return format::checkAttribution(bytesOf(plain), plain.size(), enrolment, *decoded,
                                        (*admin).signPublic);
    };
    EXPECT_EQ(attribution(contents(knownEnrolment(*ring, *admin), 0)),
              format::Attribution::kAttributed);
    EXPECT_EQ(attribution(contents(knownEnrolment(*ring, *other), 0)),
              format::Attribution::kOtherSigner);
    // Signed by the identity of another key of the ring than the enrolled one.
    EXPECT_EQ(attribution(contents(knownEnrolment(*ring, *admin), 1)),
              format::Attribution::kForged);
    // An enrolment that names one key of the ring and the identity of
    // another, signed by that identity: the backup would not carry it.
    format::Enrolment mixed = knownEnrolment(*ring, *admin);
    std::memcpy(mixed.keyId, ring->keys()[1].id, sizeof mixed.keyId);
    format::signEnrolment(mixed, *admin);
    EXPECT_EQ(attribution(contents(mixed, 0)), format::Attribution::kForged);
    // An enrolment of an identity whose key is not in the ring.
    format::Enrolment elsewhere = knownEnrolment(*ring, *admin);
    elsewhere.keyId[0] ^= 1;
    format::signEnrolment(elsewhere, *admin);
    EXPECT_EQ(attribution(contents(elsewhere, 0)), format::Attribution::kForged);
}

// An enrolment that names this administrator as its signer, signed by
// another key, is forged.
TEST(BackupFormat, AnEnrolmentSignedByAnotherKeyThanItNamesIsRefused) {
    GuardedAdmin admin;
    knownAdmin(*admin, 2);
    GuardedAdmin other;
    format::makeSecretKey(*other);
    RingPtr ring = knownRing();
    format::Enrolment enrolment = knownEnrolment(*ring, *other);
    std::memcpy(enrolment.signer, (*admin).signPublic, sizeof enrolment.signer);
    unsigned char file[format::kEnrolmentBytes];
    format::encodeEnrolment(enrolment, file);
    EXPECT_EQ(format::decodeEnrolment(file, sizeof file, enrolment), EBADMSG);
    format::encodeEnrolment(knownEnrolment(*ring, *admin), file);
    EXPECT_EQ(format::decodeEnrolment(file, sizeof file, enrolment), 0);
    for (std::size_t i = 0; i < sizeof file; ++i) {
        unsigned char altered[sizeof file];
        std::memcpy(altered, file, sizeof file);
        altered[i] ^= 0x01;
        EXPECT_NE(format::decodeEnrolment(altered, sizeof altered, enrolment), 0) << "byte " << i;
    }
}

// The origin's kind byte and zero bytes, set by the maker and signed all
// the same, are refused.
TEST(BackupFormat, AnOriginOfUnknownKindIsRefused) {
    RingPtr ring = knownRing();
    unsigned char identity[format::kSignSecretBytes];
    format::deriveIdentity(ring->keys()[0], identity);
    const std::pair<std::size_t, char> cases[] = {{64, 2}, {65, 1}, {71, 1}};
    for (const auto& [offset, value] : cases) {
        std::string plain = knownContents(2);
        plain[offset] = value;
        const std::size_t signedBytes = plain.size() - format::kSignatureBytes;
        crypto_sign_detached(bytesOf(plain) + signedBytes, nullptr, bytesOf(plain), signedBytes,
                             identity);
        format::BackupHeader header;
        format::BackupOrigin origin;
        format::Enrolment enrolment;
        KeyRing* decoded = nullptr;
        EXPECT_EQ(format::decodeContents(bytesOf(plain), plain.size(), bytesOf(plain), header,
                                         origin, enrolment, decoded),
                  EKEYREJECTED)
            << "byte " << offset;
        corvane::releaseKeyRing(decoded);
    }
}

TEST(BackupFormat, HeadersOfAnotherKindVersionOrSizeAreTold) {
    const std::string file = dataFile("backup-v2");
    format::BackupHeader header;
    std::string other = file;
    other[3] = 'k';
    EXPECT_EQ(format::decodeBackupHeader(bytesOf(other), other.size(), header), EMEDIUMTYPE);
    other = file;
    other[4] = 3;
    EXPECT_EQ(format::decodeBackupHeader(bytesOf(other), other.size(), header), EPROTONOSUPPORT);
    EXPECT_EQ(header.version, 3u);
    other = file;
    other[6] = 3;  // three keys
    EXPECT_EQ(format::decodeBackupHeader(bytesOf(other), other.size(), header), EKEYREJECTED);
    EXPECT_EQ(format::decodeBackupHeader(bytesOf(file), file.size() - 1, header), EKEYREJECTED);
    EXPECT_EQ(format::decodeBackupHeader(bytesOf(file), 47, header), EMEDIUMTYPE);
    // Every count of a ring, and no other, in a file of its size.
    const std::pair<std::size_t, int> counts[] = {{1, 0},
                                                  {corvane::kMaxRingKeys, 0},
                                                  {0, EKEYREJECTED},
                                                  {corvane::kMaxRingKeys + 1, EKEYREJECTED}};
    for (const unsigned version : {1u, 2u}) {
        for (const auto& [count, error] : counts) {
            SCOPED_TRACE("version " + std::to_string(version) + ", " + std::to_string(count) +
                         " keys");
            other = file.substr(0, format::kHeaderBytes);
            other[4] = static_cast<char>(version);
            other[6] = static_cast<char>(count & 0xff);
            other[7] = static_cast<char>(count >> 8);
            other.resize(format::backupFileBytes(version, count));
            EXPECT_EQ(format::decodeBackupHeader(bytesOf(other), other.size(), header), error);
            if (error == 0) {
                EXPECT_EQ(header.count, count);
            }
        }
    }
}

}  // namespace
