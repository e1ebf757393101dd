// SPDX-License-Identifier: Apache-2.0
// The sealed-key file ("crvt"), as far as the key store must know it to
// tell one from the other kinds of key file and to size a sealed ring:
// offsets and sizes only. docs/key-store.md describes it byte by byte;
// linux/tpm reads and writes it.
//
//   offset      size   field
//   0           4      magic "crvt" (0x63 0x72 0x76 0x74)
//   4           1      format version, 0x01
//   5           1      primary key template: 0x01, ECC NIST P-256 storage
//                      key of the owner hierarchy
//   6           1      policy: 0x00 none, 0x01 PolicyPCR over SHA-256 PCRs
//   7           1      zero
//   8           4      PCR mask, little-endian: bit i selects SHA-256 PCR i;
//                      0 exactly when the policy is 0x00
//   12          2+p    the sealed object's TPM2B_PUBLIC (size big-endian)
//   14+p        2+q    its TPM2B_PRIVATE (size big-endian)
//   16+p+q      32     SHA-256 of every byte before it
// The whole file is never more than kSealedKeyFileMaxBytes.
#ifndef CORVANE_SEALED_KEY_LAYOUT_H
#define CORVANE_SEALED_KEY_LAYOUT_H

#include <cstddef>

namespace corvane {

namespace sealed_layout {
constexpr unsigned char kMagic[4] = {0x63, 0x72, 0x76, 0x74};  // "crvt"
constexpr std::size_t kMagicOffset = 0;
constexpr std::size_t kVersionOffset = 4;
constexpr std::size_t kTemplateOffset = 5;
constexpr std::size_t kPolicyOffset = 6;
constexpr std::size_t kReservedOffset = 7;
constexpr std::size_t kPcrMaskOffset = 8;  // 4 bytes, little-endian
constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kDigestBytes = 32;

constexpr unsigned char kVersion = 1;
// The primary storage key the object is sealed under: ECC NIST P-256 made
// from the owner hierarchy's seed (docs/key-store.md gives its template).
constexpr unsigned char kTemplateEccP256 = 1;
// No policy: the object's empty authorization value opens it.
constexpr unsigned char kPolicyNone = 0;
// PolicyPCR over the SHA-256 PCRs of the mask, at their values when sealed.
constexpr unsigned char kPolicyPcrSha256 = 1;
}  // namespace sealed_layout

// Room that is always enough for a sealed-key file.
constexpr std::size_t kSealedKeyFileMaxBytes = 4096;

}  // namespace corvane

#endif  // CORVANE_SEALED_KEY_LAYOUT_H
