// SPDX-License-Identifier: Apache-2.0
// The machine key sealed by a TPM, against the suite's two software TPMs:
// CORVANE_TEST_TCTI is this machine's, CORVANE_TEST_OTHER_TCTI another
// machine's (tests/linux/tpm_service.sh starts both as the `tpm` fixture).
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "linux/tpm/sealed_key.h"
#include "scanning_free.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Key = unsigned char[corvane::kSealedKeyBytes];

const char* const kTcti = CORVANE_TEST_TCTI;
const char* const kOtherTcti = CORVANE_TEST_OTHER_TCTI;

void fillKey(Key& key, unsigned char seed) {
    for (std::size_t i = 0; i < sizeof key; ++i) {
        key[i] = static_cast<unsigned char>(seed + 7 * i);
    }
}

bool allZero(const Key& key) {
    for (unsigned char b : key) {
        if (b != 0) {
            return false;
        }
    }
    return true;
}

Bytes seal(const Key& key, std::uint32_t pcrs, const char* tcti = kTcti) {
    Bytes file(corvane::kSealedKeyFileMaxBytes);
    std::size_t written = 0;
    const int error = corvane::sealMachineKey(key, pcrs, tcti, file.data(), file.size(), written);
    EXPECT_EQ(error, 0) << std::strerror(error);
    file.resize(error == 0 ? written : 0);
    return file;
}

int unseal(const Bytes& file, Key& key, const char* tcti = kTcti) {
    std::memset(key, 0xA5, sizeof key);
    return corvane::unsealMachineKey(file.data(), file.size(), tcti, key);
}

// Runs a tpm2-tools command against the TPM of `tcti`.
void tpmTool(const std::string& command, const char* tcti) {
    const std::string line = command + " -T '" + tcti + "'";
    const int status = std::system(line.c_str());
    ASSERT_EQ(status, 0) << line << " failed; the TPM tests need tpm2-tools "
                         << "(Debian: apt-get install tpm2-tools)";
}

Bytes sha256(const unsigned char* bytes, std::size_t size) {
    Bytes digest(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(digest.data(), bytes, size);
    return digest;
}

// The file's digest made again over its bytes, as a forger would.
void redigest(Bytes& file) {
    const std::size_t body = file.size() - crypto_hash_sha256_BYTES;
    crypto_hash_sha256(file.data() + body, file.data(), body);
}

std::string hex(const unsigned char* bytes, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Seal, then unseal with the same TPM, gives the same key back, with and
// without PCRs.
class SealedKeyRoundTrip : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SealedKeyRoundTrip, GivesTheSameKey) {
    Key key;
    fillKey(key, static_cast<unsigned char>(GetParam()));
    const Bytes file = seal(key, GetParam());
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(corvane::isSealedKeyFile(file.data(), file.size()));
    Key opened;
    ASSERT_EQ(unseal(file, opened), 0);
    EXPECT_EQ(std::memcmp(opened, key, sizeof key), 0);
}

INSTANTIATE_TEST_SUITE_P(Pcrs, SealedKeyRoundTrip,
                         ::testing::Values(0u, 1u << 8, (1u << 0) | (1u << 7) | (1u << 23)));

// The header and the marshalled public part, byte for byte.
TEST(SealedKey, LayoutKnownAnswer) {
    Key key;
    fillKey(key, 1);
    const Bytes plain = seal(key, 0);
    ASSERT_GT(plain.size(), 12u + 48u + 32u);
    const unsigned char header[] = {0x63, 0x72, 0x76, 0x74, 0x01, 0x01,
                                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(hex(plain.data(), sizeof header), hex(header, sizeof header));
    // TPM2B_PUBLIC: size 46; keyedhash, SHA-256, fixedTPM|fixedParent|
    // userWithAuth|noDA, no policy, no scheme, a 32-byte unique.
    const unsigned char publicPart[] = {0x00, 0x2e, 0x00, 0x08, 0x00, 0x0b, 0x00, 0x00,
                                        0x04, 0x52, 0x00, 0x00, 0x00, 0x10, 0x00, 0x20};
    EXPECT_EQ(hex(plain.data() + 12, sizeof publicPart), hex(publicPart, sizeof publicPart));
    // TPM2B_PRIVATE fills the rest up to the digest of everything before it.
    const std::size_t privateAt = 12 + 48;
    const std::size_t privateSize = (plain[privateAt] << 8) | plain[privateAt + 1];
    EXPECT_EQ(plain.size(), privateAt + 2 + privateSize + 32);
    EXPECT_EQ(sha256(plain.data(), plain.size() - 32), Bytes(plain.end() - 32, plain.end()));

    // With PCRs 8 and 9: the policy byte, the mask, no userWithAuth, and the
    // PolicyPCR digest over the PCRs' values (all zero on a fresh TPM, and no
    // test extends them).
    const Bytes bound = seal(key, (1u << 8) | (1u << 9));
    const unsigned char boundHeader[] = {0x63, 0x72, 0x76, 0x74, 0x01, 0x01,
                                         0x01, 0x00, 0x00, 0x03, 0x00, 0x00};
    EXPECT_EQ(hex(bound.data(), sizeof boundHeader), hex(boundHeader, sizeof boundHeader));
    const unsigned char boundPublic[] = {0x00, 0x4e, 0x00, 0x08, 0x00, 0x0b,
                                         0x00, 0x00, 0x04, 0x12, 0x00, 0x20};
    ASSERT_GT(bound.size(), 12u + 80u);
    EXPECT_EQ(hex(bound.data() + 12, sizeof boundPublic), hex(boundPublic, sizeof boundPublic));
    // policy = SHA-256(32 zero bytes || TPM_CC_PolicyPCR || selection ||
    //                  SHA-256(PCR 8 || PCR 9))
    Bytes pcrs(64, 0);
    Bytes policyInput(32, 0);
    const unsigned char command[] = {0x00, 0x00, 0x01, 0x7f};
    const unsigned char selection[] = {0x00, 0x00, 0x00, 0x01, 0x00, 0x0b, 0x03, 0x00, 0x03, 0x00};
    policyInput.insert(policyInput.end(), command, command + sizeof command);
    policyInput.insert(policyInput.end(), selection, selection + sizeof selection);
    const Bytes pcrDigest = sha256(pcrs.data(), pcrs.size());
    policyInput.insert(policyInput.end(), pcrDigest.begin(), pcrDigest.end());
    const Bytes policy = sha256(policyInput.data(), policyInput.size());
    EXPECT_EQ(hex(bound.data() + 12 + sizeof boundPublic, 32), hex(policy.data(), 32));
    const unsigned char boundTail[] = {0x00, 0x10, 0x00, 0x20};
    EXPECT_EQ(hex(bound.data() + 12 + sizeof boundPublic + 32, sizeof boundTail),
              hex(boundTail, sizeof boundTail));
}

// Another machine's TPM cannot open the key; the file and this TPM's ability
// to open it are left as they were.
TEST(SealedKey, AnotherTpmRefuses) {
    Key key;
    fillKey(key, 2);
    const Bytes file = seal(key, 0);
    const Bytes before = file;
    Key opened;
    EXPECT_EQ(unseal(file, opened, kOtherTcti), EKEYREVOKED);
    EXPECT_TRUE(allZero(opened));
    EXPECT_EQ(file, before);
    ASSERT_EQ(unseal(file, opened), 0);
    EXPECT_EQ(std::memcmp(opened, key, sizeof key), 0);
}

// A TPM cleared since it sealed the key cannot open it (its owner seed, and
// so its primary key, is new).
TEST(SealedKey, ClearedTpmRefuses) {
    Key key;
    fillKey(key, 3);
    const Bytes file = seal(key, 0, kOtherTcti);
    Key opened;
    ASSERT_EQ(unseal(file, opened, kOtherTcti), 0);
    tpmTool("tpm2_clear -c p", kOtherTcti);
    EXPECT_EQ(unseal(file, opened, kOtherTcti), EKEYREVOKED);
    EXPECT_TRUE(allZero(opened));
}

// A key bound to PCRs opens until one of them is extended; a key without
// PCRs keeps opening.
TEST(SealedKey, ExtendedPcrRefuses) {
    Key key;
    fillKey(key, 4);
    const Bytes bound = seal(key, (1u << 7) | (1u << 16));
    const Bytes unbound = seal(key, 0);
    Key opened;
    ASSERT_EQ(unseal(bound, opened), 0);
    tpmTool("tpm2_pcrextend 16:sha256=" + std::string(64, 'a'), kTcti);
    EXPECT_EQ(unseal(bound, opened), EKEYREVOKED);
    EXPECT_TRUE(allZero(opened));
    ASSERT_EQ(unseal(unbound, opened), 0);
    EXPECT_EQ(std::memcmp(opened, key, sizeof key), 0);
    // Sealed again now, it opens with the new value.
    ASSERT_EQ(unseal(seal(key, (1u << 7) | (1u << 16)), opened), 0);
}

// Every truncation, a byte more, and every byte flipped are refused as a
// damaged file; these checks come before the TPM is asked.
TEST(SealedKey, DamagedFilesRejected) {
    Key key;
    fillKey(key, 5);
    const Bytes file = seal(key, 1u << 16);
    ASSERT_FALSE(file.empty());
    Key opened;
    for (std::size_t length = 0; length < file.size(); ++length) {
        const Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(unseal(cut, opened), EKEYREJECTED) << "truncated to " << length;
        EXPECT_TRUE(allZero(opened));
    }
    Bytes longer = file;
    longer.push_back(0);
    EXPECT_EQ(unseal(longer, opened), EKEYREJECTED);
    for (std::size_t at = 0; at < file.size(); ++at) {
        for (unsigned char bit : {0x01, 0x80}) {
            Bytes flipped = file;
            flipped[at] ^= bit;
            EXPECT_EQ(unseal(flipped, opened), EKEYREJECTED) << "byte " << at << " ^ " << int(bit);
        }
    }
    EXPECT_EQ(corvane::unsealMachineKey(nullptr, 0, kTcti, opened), EKEYREJECTED);
}

// A header or public part that is not what sealing makes is refused without
// the TPM even when the digest matches; an object the digest vouches for
// but the TPM finds altered is this TPM refusing it.
struct Forgery {
    const char* name;
    std::size_t offset;  // from the start; kFromPrivate counts from the private part
    unsigned char bit;
    int expected;
};
constexpr std::size_t kFromPrivate = 1000;

class SealedKeyForged : public ::testing::TestWithParam<Forgery> {};

TEST_P(SealedKeyForged, IsRefused) {
    Key key;
    fillKey(key, 6);
    Bytes file = seal(key, 0);
    ASSERT_GT(file.size(), 12u + 48u + 40u);
    std::size_t at = GetParam().offset;
    if (at >= kFromPrivate) {
        at = 12 + 48 + (at - kFromPrivate);
    }
    file[at] ^= GetParam().bit;
    redigest(file);
    Key opened;
    EXPECT_EQ(unseal(file, opened), GetParam().expected);
    EXPECT_TRUE(allZero(opened));
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, SealedKeyForged,
    ::testing::Values(Forgery{"version", 4, 0x02, EKEYREJECTED},
                      Forgery{"template", 5, 0x02, EKEYREJECTED},
                      Forgery{"policy", 6, 0x02, EKEYREJECTED},
                      Forgery{"reserved", 7, 0x01, EKEYREJECTED},
                      Forgery{"pcrMaskWithoutPolicy", 8, 0x01, EKEYREJECTED},
                      Forgery{"publicSize", 13, 0x01, EKEYREJECTED},
                      Forgery{"objectType", 15, 0x01, EKEYREJECTED},
                      Forgery{"attributes", 21, 0x20, EKEYREJECTED},
                      Forgery{"unique", 12 + 20, 0x01, EKEYREVOKED},
                      Forgery{"integrity", kFromPrivate + 10, 0x01, EKEYREVOKED},
                      Forgery{"sensitive", kFromPrivate + 50, 0x01, EKEYREVOKED}),
    [](const ::testing::TestParamInfo<Forgery>& forgery) {
        return std::string(forgery.param.name);
    });

// A plain key file (exactly 32 bytes) is never taken for a sealed one,
// whatever its first bytes.
TEST(SealedKey, PlainKeyIsNotSealed) {
    Bytes plain(corvane::kSealedKeyBytes, 0);
    std::memcpy(plain.data(), corvane::sealed_layout::kMagic, 4);
    EXPECT_FALSE(corvane::isSealedKeyFile(plain.data(), plain.size()));
    EXPECT_FALSE(corvane::isSealedKeyFile(nullptr, 0));
    plain.push_back(0);
    EXPECT_TRUE(corvane::isSealedKeyFile(plain.data(), plain.size()));
    plain[0] = 'C';
    EXPECT_FALSE(corvane::isSealedKeyFile(plain.data(), plain.size()));
}

// Arguments and TPMs that cannot be used.
TEST(SealedKey, RefusedArguments) {
    Key key;
    fillKey(key, 7);
    unsigned char out[corvane::kSealedKeyFileMaxBytes];
    std::size_t written = 1;
    EXPECT_EQ(corvane::sealMachineKey(key, 1u << 24, kTcti, out, sizeof out, written), EINVAL);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(corvane::sealMachineKey(key, 0, kTcti, out, 40, written), ERANGE);
    EXPECT_EQ(corvane::sealMachineKey(key, 0, kTcti, nullptr, 0, written), ERANGE);
    const char* const nowhere = "swtpm:path=/nonexistent/corvane-tpm.sock";
    EXPECT_EQ(corvane::sealMachineKey(key, 0, nowhere, out, sizeof out, written), ENODEV);
    const Bytes file = seal(key, 0);
    Key opened;
    EXPECT_EQ(unseal(file, opened, nowhere), ENODEV);
    EXPECT_TRUE(allZero(opened));
}

// What crosses the bus while sealing and unseal, recorded by tss2's pcap
// TCTI around the software TPM's, never holds the key in clear.
TEST(SealedKey, KeyNeverCrossesTheBusInClear) {
    const std::string capture = std::string(CORVANE_TEST_TPM_DIR) + "/bus.pcap";
    std::remove(capture.c_str());
    ASSERT_EQ(setenv("TCTI_PCAP_FILE", capture.c_str(), 1), 0);
    const std::string tcti = std::string("pcap:") + kTcti;
    Key key;
    randombytes_buf(key, sizeof key);
    const Bytes file = seal(key, 0, tcti.c_str());
    Key opened;
    ASSERT_EQ(unseal(file, opened, tcti.c_str()), 0);
    EXPECT_EQ(std::memcmp(opened, key, sizeof key), 0);
    const Bytes bound = seal(key, 1u << 8, tcti.c_str());
    ASSERT_EQ(unseal(bound, opened, tcti.c_str()), 0);
    unsetenv("TCTI_PCAP_FILE");

    std::ifstream in(capture, std::ios::binary);
    const Bytes traffic((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Seal, then unseal: each a dozen commands or so.
    ASSERT_GT(traffic.size(), 1000u) << capture;
    const auto found = std::search(traffic.begin(), traffic.end(), key, key + sizeof key);
    EXPECT_TRUE(found == traffic.end())
        << "the key is in " << capture << " at " << (found - traffic.begin());
}

// No block freed while sealing or unsealing (tss2's own included) still
// holds the key.
TEST(SealedKey, FreedMemoryHoldsNoKey) {
    if (!corvane_test::scanningFreeAvailable()) {
        GTEST_SKIP() << "a sanitizer owns free() in this build";
    }
    Key key;
    randombytes_buf(key, sizeof key);
    unsigned char out[corvane::kSealedKeyFileMaxBytes];
    std::size_t written = 0;
    int freed = 0;
    corvane_test::startScan(key, sizeof key);
    const int sealed = corvane::sealMachineKey(key, 1u << 8, kTcti, out, sizeof out, written);
    EXPECT_EQ(corvane_test::stopScan(freed), 0) << "of " << freed << " blocks freed by seal";
    ASSERT_EQ(sealed, 0);
    EXPECT_GT(freed, 0);
    Key opened;
    corvane_test::startScan(key, sizeof key);
    const int unsealed = corvane::unsealMachineKey(out, written, kTcti, opened);
    EXPECT_EQ(corvane_test::stopScan(freed), 0) << "of " << freed << " blocks freed by unseal";
    ASSERT_EQ(unsealed, 0);
    EXPECT_EQ(std::memcmp(opened, key, sizeof key), 0);
}

}  // namespace
