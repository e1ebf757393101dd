// SPDX-License-Identifier: Apache-2.0
// The byte layout of the Linux data-protection layer's protected form: the
// stable format that docs/protected-form.md describes. Offsets and sizes
// only, so that the program, the benchmarks and the tests can read a form's
// header without the layer's code.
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
#ifndef CORVANE_FORM_LAYOUT_H
#define CORVANE_FORM_LAYOUT_H

#include <cstddef>

namespace corvane {

constexpr unsigned char kFormMagic[4] = {0x63, 0x72, 0x76, 0x6e};
constexpr unsigned char kFormVersion = 0x01;

constexpr std::size_t kMagicOffset = 0;
constexpr std::size_t kVersionOffset = kMagicOffset + sizeof kFormMagic;
constexpr std::size_t kKeyIdOffset = kVersionOffset + 1;
constexpr std::size_t kKeyIdBytes = 16;
constexpr std::size_t kNonceOffset = kKeyIdOffset + kKeyIdBytes;
constexpr std::size_t kNonceBytes = 24;
constexpr std::size_t kHeaderBytes = kNonceOffset + kNonceBytes;
constexpr std::size_t kDescriptionUnitBytes = 4;
constexpr std::size_t kCountBytes = 4;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kMinFormBytes = kHeaderBytes + kCountBytes + kTagBytes;

static_assert(kKeyIdOffset == 5 && kNonceOffset == 21 && kHeaderBytes == 45 && kMinFormBytes == 65,
              "the layout of stored forms never changes");

}  // namespace corvane

#endif  // CORVANE_FORM_LAYOUT_H
