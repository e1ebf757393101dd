// The protected form of the Linux data-protection layer.
//
// Byte layout (docs/protected-form.md gives the same with reasons):
//
//   offset  size  field
//   0       4     magic "crvn" (0x63 0x72 0x76 0x6e)
//   4       1     format version, 0x01
//   5       16    key identifier: BLAKE2b-128 keyed with the machine key
//                 over the text "corvane machine key identifier v1"
//   21      24    nonce, random for every form
//   45      n     XChaCha20-Poly1305 (IETF) ciphertext of the payload, with
//                 bytes 0..44 (the whole header) as associated data
//   45+n    16    Poly1305 tag
//
// The payload, before encryption, is the data, then the description as
// 32-bit little-endian code units, then the number of those units as a
// 32-bit little-endian count. A form is at least 65 bytes long.
#ifndef CORVANE_PROTECTED_FORM_H
#define CORVANE_PROTECTED_FORM_H

#include <cstddef>
#include <cstdint>

#include "machine_key.h"

namespace corvane {

constexpr unsigned char kFormMagic[4] = {0x63, 0x72, 0x76, 0x6e};
constexpr unsigned char kFormVersion = 0x01;
constexpr std::size_t kNonceBytes = 24;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kKeyIdOffset = sizeof kFormMagic + 1;
constexpr std::size_t kNonceOffset = kKeyIdOffset + kKeyIdBytes;
constexpr std::size_t kHeaderBytes = kNonceOffset + kNonceBytes;
constexpr std::size_t kCountBytes = 4;
constexpr std::size_t kMinFormBytes = kHeaderBytes + kCountBytes + kTagBytes;

// Size of the form of `dataBytes` bytes with a description of
// `descriptionUnits` units, or 0 when it would not fit a 32-bit count.
std::size_t formSize(std::size_t dataBytes, std::size_t descriptionUnits) noexcept;

// Writes the form into `form`, which has room for formSize() bytes. `data`
// may lie anywhere but inside `form`.
void sealForm(const MachineKey& key, const unsigned char (&nonce)[kNonceBytes],
              const unsigned char* data, std::size_t dataBytes, const wchar_t* description,
              std::size_t descriptionUnits, unsigned char* form) noexcept;

// 0 when `form` has the size, magic and version of a form; EBADMSG otherwise.
int checkForm(const unsigned char* form, std::size_t formBytes) noexcept;

// 0 when `form` (which passed checkForm) names `key`; ENOKEY otherwise.
int checkKeyId(const MachineKey& key, const unsigned char* form) noexcept;

// Authenticates and decrypts `form` (which passed both checks) into
// `payload`, which has room for payloadSize(formBytes) bytes. Returns 0 and
// the lengths of the two parts (the data starts at payload[0], the
// description's units right after it), or EBADMSG, with `payload` wiped.
int openForm(const MachineKey& key, const unsigned char* form, std::size_t formBytes,
             unsigned char* payload, std::size_t& dataBytes,
             std::size_t& descriptionUnits) noexcept;

constexpr std::size_t payloadSize(std::size_t formBytes) noexcept {
    return formBytes - kHeaderBytes - kTagBytes;
}

// Reads a description unit stored at `p`.
wchar_t loadUnit(const unsigned char* p) noexcept;

}  // namespace corvane

#endif  // CORVANE_PROTECTED_FORM_H
