// SPDX-License-Identifier: Apache-2.0
// The Linux data-protection layer: arguments, the protected form and its
// defences.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "corvane.h"
#include "linux/form/protected_form.h"
#include "linux/keystore/machine_key.h"
#include "platform_dpapi.h"

namespace {

// The blob only borrows the vector's storage, so the vector must outlive it and must not be
// resized while the blob is in use.
DATA_BLOB blobOf(std::vector<unsigned char>& bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), bytes.data()};
}

// Copies the result into a vector and frees the library's buffer at once, so callers own nothing
// but the vector. A failed call is recorded without ending the test, and the zeroed blob then
// yields an empty form.
std::vector<unsigned char> protect(const std::string& plain, LPCWSTR description = L"") {
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    EXPECT_TRUE(CryptProtectData(&in, description, nullptr, nullptr, nullptr,
                                 CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &out))
        << std::strerror(errno);
    std::vector<unsigned char> form(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return form;
}

// errno of a failed unprotect of `form`, or 0 when it succeeded.
int unprotectError(std::vector<unsigned char> form) {
    DATA_BLOB in = blobOf(form);
    // The odd length and the null pointer are sentinels: a failing call that writes either member
    // is caught by the checks below.
    DATA_BLOB out{7, nullptr};
    // Cleared first, so that a value left by an earlier call cannot pass for this call's cause.
    errno = 0;
    if (CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                           &out)) {
        LocalFree(out.pbData);
        return 0;
    }
    EXPECT_EQ(out.cbData, 7u) << "a failed call must not touch its output";
    EXPECT_EQ(out.pbData, nullptr);
    return errno;
}

std::string hex(const std::vector<unsigned char>& bytes) {
    // sodium_bin2hex writes two digits a byte and a terminating NUL, and needs room for both: one
    // byte takes three characters. The NUL is dropped afterwards, so that the string compares
    // equal to a plain literal.
    std::string text(2 * bytes.size() + 1, '\0');
    sodium_bin2hex(&text[0], text.size(), bytes.data(), bytes.size());
    text.pop_back();
    return text;
}

// Each case breaks one rule and keeps the others, so EINVAL can be put down to that one argument.
// The machine flag shows the asymmetry: protecting fails without it, unprotecting fails with it.
TEST(DataProtection, RefusesWhatItCannotHonour) {
    unsigned char byte = 'x';
    DATA_BLOB in{1, &byte};
    // The pointer is valid, so the zero length alone must cause the refusal.
    DATA_BLOB empty{0, &byte};
    DATA_BLOB entropy{1, &byte};
    // Points at a single byte, not at a real prompt structure. It serves only as a non-null
    // pointer that has to be refused without being read through.
    auto* prompt = reinterpret_cast<CRYPTPROTECT_PROMPTSTRUCT*>(&byte);
    struct Case {
        const char* what;
        DATA_BLOB* in;
        DATA_BLOB* entropy;
        void* reserved;
        CRYPTPROTECT_PROMPTSTRUCT* prompt;
        DWORD flags;
    };
    const DWORD machine = CRYPTPROTECT_LOCAL_MACHINE;
    const Case protectCases[] = {
        {"user scope", &in, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN},
        {"unknown flag", &in, nullptr, nullptr, nullptr, machine | 0x10},
        {"entropy", &in, &entropy, nullptr, nullptr, machine},
        {"reserved", &in, nullptr, &byte, nullptr, machine},
        {"prompt", &in, nullptr, nullptr, prompt, machine},
        {"no input", nullptr, nullptr, nullptr, nullptr, machine},
        {"no data", &empty, nullptr, nullptr, nullptr, machine},
    };
    for (const Case& c : protectCases) {
        DATA_BLOB out{};
        errno = 0;
        EXPECT_FALSE(CryptProtectData(c.in, L"", c.entropy, c.reserved, c.prompt, c.flags, &out))
            << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
    }
    // A genuine form, so that nothing but the argument under test can make the calls below fail.
    std::vector<unsigned char> form = protect("x");
    DATA_BLOB formBlob = blobOf(form);
    const Case unprotectCases[] = {
        {"machine flag", &formBlob, nullptr, nullptr, nullptr, machine},
        {"entropy", &formBlob, &entropy, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN},
        {"prompt", &formBlob, nullptr, nullptr, prompt, 0},
        {"reserved", &formBlob, nullptr, &byte, nullptr, 0},
    };
    for (const Case& c : unprotectCases) {
        DATA_BLOB out{};
        errno = 0;
        EXPECT_FALSE(
            CryptUnprotectData(c.in, nullptr, c.entropy, c.reserved, c.prompt, c.flags, &out))
            << c.what;
        EXPECT_EQ(errno, EINVAL) << c.what;
    }
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}

TEST(DataProtection, StoresAndReturnsTheDescription) {
    // The cast is needed because the elements of a braced list must share one type, and a bare
    // nullptr has its own. The key sign lies outside the 16-bit range but is a single wchar_t on
    // Linux.
    for (LPCWSTR description : {L"", L"label \u00fc\U0001F511", static_cast<LPCWSTR>(nullptr)}) {
        std::vector<unsigned char> form = protect("payload", description);
        DATA_BLOB in = blobOf(form);
        LPWSTR stored = nullptr;
        DATA_BLOB out{};
        ASSERT_TRUE(CryptUnprotectData(&in, &stored, nullptr, nullptr, nullptr, 0, &out));
        // A null description is not kept apart from an empty one: both come back as an empty
        // string, never as a null pointer.
        EXPECT_STREQ(stored, description != nullptr ? description : L"");
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.pbData), out.cbData), "payload");
        // The description is an allocation of its own, so it is released separately from the data.
        LocalFree(stored);
        LocalFree(out.pbData);
    }
}

TEST(DataProtection, EveryAlteredByteAndEveryTruncationFails) {
    const std::vector<unsigned char> form = protect("tamper with me");
    // The untouched form must open first; otherwise the failures below would prove nothing about
    // the alterations.
    ASSERT_EQ(unprotectError(form), 0);
    for (std::size_t i = 0; i < form.size(); ++i) {
        // The lowest and the highest bit of each byte are flipped in turn, each time in a fresh
        // copy, so exactly one bit differs from the good form.
        for (unsigned char mask : {0x01, 0x80}) {
            std::vector<unsigned char> altered = form;
            altered[i] ^= mask;
            // A damaged key identifier too: the form still authenticates
            // under this key once the identifier is taken to be its own.
            EXPECT_EQ(unprotectError(altered), EBADMSG) << "byte " << i;
        }
    }
    // Starts at length 0, so an empty form also counts as a damaged message (EBADMSG), unlike
    // empty input to protect, which is EINVAL. The full length is left out because it opens.
    for (std::size_t length = 0; length < form.size(); ++length) {
        EXPECT_EQ(unprotectError(std::vector<unsigned char>(form.begin(), form.begin() + length)),
                  EBADMSG)
            << "length " << length;
    }
}

TEST(DataProtection, FormUnderAnotherKeyFailsWithNoKey) {
    corvane::MachineKey other{};
    randombytes_buf(other.key, sizeof other.key);
    // Must follow the filling of the key, since the identifier is computed from it and sealForm is
    // given both in one structure.
    corvane::deriveKeyId(other);
    const unsigned char nonce[corvane::kNonceBytes] = {};
    const std::string plain = "other machine";
    std::vector<unsigned char> form(corvane::formSize(plain.size(), 0));
    corvane::sealForm(other, nonce, reinterpret_cast<const unsigned char*>(plain.data()),
                      plain.size(), L"", 0, form.data());
    EXPECT_EQ(unprotectError(form), ENOKEY);

    // The same form claiming this machine's key still fails to authenticate.
    const std::vector<unsigned char> ours = protect("x");
    // With this machine's identifier in place the key is found, so the failure moves from ENOKEY
    // to the tag check's EBADMSG.
    std::memcpy(form.data() + corvane::kKeyIdOffset, ours.data() + corvane::kKeyIdOffset,
                corvane::kKeyIdBytes);
    EXPECT_EQ(unprotectError(form), EBADMSG);

    // A form of this machine damaged in its identifier and elsewhere cannot
    // be told from another key's.
    std::vector<unsigned char> damaged = protect("x");
    // Damage to the identifier alone gives EBADMSG, because the rest still authenticates under
    // this key. The second flip, in the first ciphertext byte, removes that evidence, which leaves
    // ENOKEY.
    damaged[corvane::kKeyIdOffset] ^= 1;
    damaged[corvane::kHeaderBytes] ^= 1;
    EXPECT_EQ(unprotectError(damaged), ENOKEY);
}

TEST(DataProtection, FormThatWouldNotFitThirtyTwoBitsIsRefused) {
    unsigned char byte = 0;
    // The size is checked before any byte is read.
    DATA_BLOB in{0xFFFFFFF0u, &byte};
    DATA_BLOB out{};
    errno = 0;
    EXPECT_FALSE(
        CryptProtectData(&in, L"", nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE, &out));
    EXPECT_EQ(errno, EOVERFLOW);
    // The largest input that fits gives exactly the 32-bit maximum; one byte more gives 0, which
    // is how formSize reports a size that cannot be represented.
    EXPECT_EQ(corvane::formSize(0xFFFFFFFFu - corvane::kMinFormBytes, 0), 0xFFFFFFFFu);
    EXPECT_EQ(corvane::formSize(0xFFFFFFFFu - corvane::kMinFormBytes + 1, 0), 0u);
}

// Pins the layout: a change to the form's bytes breaks every stored form.
TEST(DataProtection, KnownAnswer) {
    corvane::MachineKey key{};
    for (unsigned i = 0; i < sizeof key.key; ++i) {
        key.key[i] = static_cast<unsigned char>(i);
    }
    corvane::deriveKeyId(key);
    unsigned char nonce[corvane::kNonceBytes];
    // The nonce runs from 0x40 to 0x57, which makes it easy to find in the expected bytes below.
    for (unsigned i = 0; i < sizeof nonce; ++i) {
        nonce[i] = static_cast<unsigned char>(0x40 + i);
    }
    const std::string plain = "corvane";
    // 80 bytes in all: a header of 45 (magic and version 5, identifier 16, nonce 24), 7 of data,
    // two description units of 4 bytes, a 4-byte count and a 16-byte tag.
    std::vector<unsigned char> form(corvane::formSize(plain.size(), 2));
    corvane::sealForm(key, nonce, reinterpret_cast<const unsigned char*>(plain.data()),
                      plain.size(), L"ab", 2, form.data());
    EXPECT_EQ(hex(form),
              "6372766e01"                                        // magic, version
              "2d1d61f8e9b2dcaa2eb84f2b112fee9d"                  // key identifier
              "404142434445464748494a4b4c4d4e4f5051525354555657"  // nonce
              "b7567706b18e1c778ff487dcaf9c659092baad"  // ciphertext of "corvane", L"ab", 2
              "6fe63b524cfc972d972b87c577f6144c");      // tag

    std::vector<unsigned char> payload(corvane::payloadSize(form.size()));
    corvane::OpenedForm opened;
    ASSERT_EQ(corvane::openForm(key, form.data(), form.size(), payload.data(), opened), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened.data), opened.dataBytes), plain);
    // Two units and the terminator. The count is asserted before the copy because a longer
    // description would overrun this array.
    wchar_t description[3];
    ASSERT_EQ(opened.descriptionUnits, 2u);
    corvane::copyDescription(opened, description);
    EXPECT_STREQ(description, L"ab");
}

}  // namespace

namespace {

// Seals `payload` as it stands under the test machine's key, so that the
// checks after authentication can be reached with payloads that this layer
// never writes.
std::string sealRawPayload(const std::vector<unsigned char>& payload) {
    // The ring must stay in scope until the encryption is done, because the key pointer below
    // refers into it.
    corvane::OwnedRing ring;
    EXPECT_EQ(corvane::loadKeyRing(corvane::machineKeyPath(), corvane::KeyAccess::CreateIfMissing,
                                   0, ring.slot()),
              0);
    const corvane::MachineKey* key = &ring->currentKey();
    std::string form(corvane::kHeaderBytes + payload.size() + corvane::kTagBytes, '\0');
    auto* bytes = reinterpret_cast<unsigned char*>(&form[0]);
    std::memcpy(bytes + corvane::kMagicOffset, corvane::kFormMagic, sizeof corvane::kFormMagic);
    bytes[corvane::kVersionOffset] = corvane::kFormVersion;
    std::memcpy(bytes + corvane::kKeyIdOffset, key->id, corvane::kKeyIdBytes);
    // Random for each form, because this is the key that real forms use, and XChaCha20-Poly1305
    // must not see a nonce twice under one key.
    randombytes_buf(bytes + corvane::kNonceOffset, corvane::kNonceBytes);
    // Writes the ciphertext, as long as the payload, with the tag right behind it. The header goes
    // in as associated data, so all its fields must be set before this call; a later change to one
    // would break the tag.
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        bytes + corvane::kHeaderBytes, nullptr, payload.data(), payload.size(), bytes,
        corvane::kHeaderBytes, nullptr, bytes + corvane::kNonceOffset, key->key);
    return form;
}

// Builds a payload that ends in a little-endian count of description units: 1000 becomes E8 03 00
// 00. The bytes before it stand for data and description together, and the count need not agree
// with them.
std::vector<unsigned char> payloadWithCount(std::size_t dataBytes, std::uint32_t count) {
    std::vector<unsigned char> payload(dataBytes, 'd');
    for (int i = 0; i < 4; ++i) {
        payload.push_back(static_cast<unsigned char>(count >> (8 * i)));
    }
    return payload;
}

TEST(DataProtection, MalformedFormsFailWithTheirCauseAndAnEmptyOutput) {
    std::string good;
    PlatformCorvane::encrypt("well formed", good);
    // An empty form would make the indexing below run out of range, so the test stops here.
    ASSERT_FALSE(good.empty());
    auto altered = [&](std::size_t at, unsigned char mask) {
        std::string form = good;
        form[at] = static_cast<char>(form[at] ^ mask);
        return form;
    };
    // Inverts the whole identifier, not just one bit. The cause is still EBADMSG, since the rest
    // of the form authenticates under this machine's key.
    std::string damagedId = good;
    for (std::size_t i = corvane::kKeyIdOffset; i < corvane::kNonceOffset; ++i) {
        damagedId[i] = static_cast<char>(~damagedId[i]);
    }
    struct Case {
        const char* name;
        std::string form;
        int cause;
    };
    // The huge counts aim at 32-bit wraparound. At 4 bytes a unit, 0x40000000 units come to 2^32,
    // which wraps to 0, and 0x3FFFFFFF units come to 0xFFFFFFFC, which wraps to 0 once the 4-byte
    // count is added. The small ones sit at the edge: 3 units need 12 bytes where 8 exist, and 2
    // units use up all 8 and leave no data.
    const Case cases[] = {
        {"one byte", good.substr(0, 1), EBADMSG},
        {"header only", good.substr(0, corvane::kHeaderBytes), EBADMSG},
        {"one byte short of the smallest form", good.substr(0, corvane::kMinFormBytes - 1),
         EBADMSG},
        {"wrong magic", altered(corvane::kMagicOffset, 0x20), EBADMSG},
        {"unknown version", altered(corvane::kVersionOffset, 0x03), EBADMSG},
        {"damaged key identifier", damagedId, EBADMSG},
        {"flipped nonce", altered(corvane::kNonceOffset, 0x01), EBADMSG},
        {"flipped ciphertext", altered(corvane::kHeaderBytes, 0x01), EBADMSG},
        {"flipped tag", altered(good.size() - 1, 0x80), EBADMSG},
        {"one byte appended", good + '\0', EBADMSG},
        {"description longer than the form", sealRawPayload(payloadWithCount(10, 1000)), EBADMSG},
        {"description of one unit too many", sealRawPayload(payloadWithCount(8, 3)), EBADMSG},
        {"description near 4 GiB units", sealRawPayload(payloadWithCount(10, 0xFFFFFFFFu)),
         EBADMSG},
        {"description of 4 GiB bytes", sealRawPayload(payloadWithCount(10, 0x40000000u)), EBADMSG},
        {"description a little over 1 GiB units", sealRawPayload(payloadWithCount(10, 0x3FFFFFFFu)),
         EBADMSG},
        {"no count at all", sealRawPayload({}), EBADMSG},
        {"no data", sealRawPayload(payloadWithCount(0, 0)), EBADMSG},
        {"a description and no data", sealRawPayload(payloadWithCount(8, 2)), EBADMSG},
    };
    // Through the sealer, and through the layer's own call, which the
    // broker makes: the sealer refuses an empty result by itself, so only
    // the second sees a layer that lets an authentic form of no data pass.
    for (const Case& c : cases) {
        // Starts non-empty, so that an empty string afterwards shows decrypt cleared it.
        std::string output("previous");
        errno = 0;
        PlatformCorvane::decrypt(c.form, output);
        // Saved at once, because the checks that follow may change errno.
        const int cause = errno;
        EXPECT_TRUE(output.empty()) << c.name;
        EXPECT_EQ(cause, c.cause) << c.name << ": " << std::strerror(cause);
        const int layer = unprotectError(std::vector<unsigned char>(c.form.begin(), c.form.end()));
        EXPECT_EQ(layer, c.cause) << c.name << ", the layer's own call: " << std::strerror(layer);
    }

    // The payload check accepts exactly what fits.
    const std::string fits = sealRawPayload(payloadWithCount(9, 2));
    // Of the 9 leading bytes, the two description units take 8 and one is left as data, hence "d".
    // One byte less is the refused case of a description and no data.
    std::string output;
    PlatformCorvane::decrypt(fits, output);
    EXPECT_EQ(output, "d");
    EXPECT_EQ(unprotectError(std::vector<unsigned char>(fits.begin(), fits.end())), 0);
}

}  // namespace
