// SPDX-License-Identifier: Apache-2.0
// The sealed-key file ("crvt", docs/key-store.md) read and written without
// the TPM: what unsealMachineKey checks before it asks the TPM, and what
// sealMachineKey writes of the object the TPM made.
#ifndef CORVANE_TPM_SEALED_FILE_H
#define CORVANE_TPM_SEALED_FILE_H

#include <tss2/tss2_tpm2_types.h>

#include <cstddef>
#include <cstdint>

#include "linux/tpm/sealed_key.h"

namespace corvane {

// What a sealed-key file holds, once read and checked.
struct SealedFile {
    unsigned char policy = sealed_layout::kPolicyNone;
    std::uint32_t pcrMask = 0;
    TPM2B_PUBLIC objectPublic{};
    TPM2B_PRIVATE objectPrivate{};
};

// Reads and checks the file without the TPM: the header, the digest over
// everything before it, the two parts filling the space between exactly,
// and a public part that describes the object sealMachineKey makes.
// 0, or EKEYREJECTED when anything is off.
int readSealedFile(const unsigned char* file, std::size_t size, SealedFile& sealed) noexcept;

// Writes the file for the object `objectPublic`/`objectPrivate`, sealed
// with `policy` over the PCRs of `mask`, to `out` (`room` bytes); `written`
// is its size. 0, EIO when the parts do not marshal, or ERANGE when `room`
// is too small.
int writeSealedFile(unsigned char policy, std::uint32_t mask, const TPM2B_PUBLIC& objectPublic,
                    const TPM2B_PRIVATE& objectPrivate, unsigned char* out, std::size_t room,
                    std::size_t& written) noexcept;

}  // namespace corvane

#endif  // CORVANE_TPM_SEALED_FILE_H
