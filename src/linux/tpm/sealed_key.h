// SPDX-License-Identifier: Apache-2.0
// The machine key sealed by the machine's TPM 2.0: on disk, a sealed-key file
// that only the TPM that made it can open (docs/key-store.md describes it byte
// by byte). Sealing and unsealing talk to the TPM through tss2's ESAPI,
// loaded when first needed (tss2_library.h); the shared library
// libcorvane.so never links this code, only the programs that unseal do.
//
// Every function here returns 0 or an errno value, throws nothing, allocates
// nothing through operator new, and wipes every copy of the key it makes.
#ifndef CORVANE_TPM_SEALED_KEY_H
#define CORVANE_TPM_SEALED_KEY_H

#include <cstddef>
#include <cstdint>

#include "linux/layout/layouts.h"

namespace corvane {

// The machine key's size; the same as the plain key file's.
constexpr std::size_t kSealedKeyBytes = 32;

// The PCRs a mask may select: bit i is SHA-256 PCR i, for i from 0 to 23.
constexpr std::uint32_t kSealablePcrs = 0x00FFFFFF;

// Seals `key` with the TPM reached through the TCTI configuration `tcti`
// (tss2's form, such as "device:/dev/tpmrm0" or "swtpm:path=/run/tpm.sock";
// null for tss2's default search) and writes the sealed-key file's bytes to
// `out`, which has `room` bytes; `written` is their number. The object is
// sealed under a primary key that the TPM re-creates from its owner
// hierarchy, so nothing is stored in the TPM. With a `pcrMask` other than 0,
// the object opens only while the selected SHA-256 PCRs hold the values they
// hold now.
//
// Returns 0, or:
//   EINVAL        `pcrMask` selects a PCR above 23
//   ERANGE        `room` is less than the file needs (kSealedKeyFileMaxBytes
//                 is always enough)
//   ELIBACC       the TPM's libraries are not installed (tss2_library.h
//                 names their packages)
//   ENODEV        no TPM answers through `tcti`
//   EACCES        the owner hierarchy has an authorization value or is
//                 disabled, so no primary key can be made under it
//   EOPNOTSUPP    the TPM lacks ECC P-256, AES-128 or the SHA-256 PCR bank
//   EBUSY         the TPM is out of room for objects or sessions, or locked
//                 out; try again later
//   EAGAIN        the TPM asked to be called again (self test, retry)
//   EIO           the TPM or the connection to it failed otherwise
//   ENOMEM        no memory
// On failure nothing is written to `out` beyond what is wiped.
int sealMachineKey(const unsigned char (&key)[kSealedKeyBytes], std::uint32_t pcrMask,
                   const char* tcti, unsigned char* out, std::size_t room,
                   std::size_t& written) noexcept;

// Opens the sealed-key file of `size` bytes at `file` with the TPM reached
// through `tcti` (null: tss2's default search) and sets `key`.
//
// Returns 0, or:
//   EKEYREJECTED  the bytes are not a sealed-key file, or it is damaged or
//                 truncated (checked before the TPM is asked)
//   EKEYREVOKED   this machine's TPM cannot open the key: it was sealed by
//                 another TPM, this TPM was cleared since, or a PCR that the
//                 key is bound to has changed
//   ELIBACC       the TPM's libraries are not installed (checked once the
//                 file's digest is found intact)
//   ENODEV        no TPM answers through `tcti`
//   EACCES        the owner hierarchy has an authorization value or is
//                 disabled
//   EOPNOTSUPP    the TPM lacks ECC P-256 or AES-128
//   EBUSY, EAGAIN, EIO, ENOMEM  as for sealMachineKey; EAGAIN also when the
//                 bound PCRs kept changing while the key was being opened
// On failure `key` holds zeros.
int unsealMachineKey(const unsigned char* file, std::size_t size, const char* tcti,
                     unsigned char (&key)[kSealedKeyBytes]) noexcept;

// Whether the `size` bytes at `file` claim to be a sealed-key file: longer
// than a plain key file (exactly kSealedKeyBytes bytes) and starting with
// the magic. A plain key file is never taken for one: it is 32 bytes long.
// Whether the file is intact is for unsealMachineKey to find.
bool isSealedKeyFile(const unsigned char* file, std::size_t size) noexcept;

// The Debian packages that hold the TPM's libraries, separated by spaces
// (as "apt-get install" takes them), fixed at build time: what to install
// when sealing or unsealing fails with ELIBACC.
const char* tpmLibraryPackages() noexcept;

// Copies what the last failed load of the TPM's libraries said (the
// dynamic loader's message, such as "libtss2-esys.so.0: cannot open shared
// object file: No such file or directory") into `out` of `room` bytes,
// always terminated; empty when no load failed.
void tpmLibraryFailure(char* out, std::size_t room) noexcept;

}  // namespace corvane

#endif  // CORVANE_TPM_SEALED_KEY_H
