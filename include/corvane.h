// SPDX-License-Identifier: Apache-2.0
// corvane: turn a byte string into a machine-bound protected form and back.
//
// What one process on a machine protects, any process of any account on the
// same machine can unprotect; no other machine can. There is no prompt, no
// password and no extra entropy.
#ifndef CORVANE_H
#define CORVANE_H

#include <string>

#if defined(_WIN32)
#if defined(CORVANE_BUILDING)
#define CORVANE_API __declspec(dllexport)
#elif defined(CORVANE_STATIC)
#define CORVANE_API
#else
#define CORVANE_API __declspec(dllimport)
#endif
#else
#define CORVANE_API __attribute__((visibility("default")))
#endif

// The two operations share one contract:
//
// - An empty input returns at once and leaves the output exactly as it was.
// - Otherwise the output is replaced whole by the result; it is never
//   appended to. The same string object may be passed as input and output.
// - Memory exhaustion raises std::bad_alloc; the output is then untouched.
// - Any other failure leaves the output empty. Right after such a call the
//   cause is in the platform's last error: GetLastError() on Windows, errno
//   elsewhere. A non-empty input never yields an empty output on success, so
//   an empty output after a non-empty input always means failure.
//
// Causes left by encrypt:
//   Windows: the code of CryptProtectData; ERROR_INVALID_PARAMETER for an
//            input of 4 GiB or more.
//   Linux, from the key file (a process that may read it):
//            EOVERFLOW for an input (or result) of 4 GiB or more;
//            ENOENT, EROFS, ENOSPC, EIO, ENAMETOOLONG, ... as the system
//            reports them when the machine key cannot be read or created
//            (EACCES never: an account that may not read the key goes to
//            the broker instead, as does every process when the key is
//            sealed by the TPM);
//            EPERM when the key file, its folder or a folder above it is a
//            symbolic link, writable by group or others (a folder above the
//            key's may be when it is sticky, like /tmp), or owned by an
//            account other than root or the caller;
//            EKEYREJECTED when the key file is no key file of corvane's (a
//            plain key, a ring, a sealed key or a sealed ring) or a damaged
//            one; EINVAL when the key path the library was built with is
//            not absolute; ENOMEM when there is no memory for the key ring.
//   Linux, through the broker corvaned (a process that may not read the
//   key, any process when the key is sealed, and any process that finds no
//   key file while a broker answers, as in a container with the host's
//   socket bound in):
//            ECONNREFUSED when no broker answers on its socket;
//            ECONNABORTED when an account other than root answers on it
//            (nothing is sent); E2BIG for an input over the broker's
//            request limit (64 MiB to protect, the largest form of that to
//            unprotect); ETIMEDOUT when the broker did not answer in time;
//            EPROTO when its answer broke the protocol; ENOMEM when there is
//            no memory for the answer; EBUSY when the broker has no room for
//            the request or the connection now (its memory or connections
//            for this account or in all are taken); and what the
//            broker's own call met: the key-file causes above, and for a
//            key sealed by the TPM that the broker could not unseal,
//            EKEYREVOKED (this TPM cannot open it: sealed by another TPM,
//            the TPM was cleared, or the PCRs it is bound to changed),
//            ENODEV (no TPM answers), EACCES (the TPM's owner hierarchy has
//            an authorization value or is disabled), EOPNOTSUPP (the TPM
//            lacks an algorithm), ELIBACC (the TPM's libraries are not
//            installed), EBUSY, EAGAIN or EIO.
// Causes left by decrypt:
//   Windows: the code of CryptUnprotectData (ERROR_INVALID_DATA for bytes
//            that are no protected form); ERROR_INVALID_DATA also for a form
//            of no bytes, which encrypt never makes; ERROR_INVALID_PARAMETER
//            for an input of 4 GiB or more.
//   Linux:   EBADMSG for bytes that are no protected form, fail
//            authentication or hold no bytes, and for a form made here whose
//            key identifier was damaged; ENOKEY for a form made under a key
//            that this machine's ring does not hold (another machine's, or
//            one damaged in its key identifier and elsewhere, which the
//            bytes cannot tell apart); EOVERFLOW for an input of 4 GiB or
//            more; the key-file and broker causes above (decrypt never
//            creates a key).
//
// Every copy of unprotected bytes that the library makes is wiped before it
// is released, and so is what the output held before it was replaced.
class PlatformCorvane {
public:
    // Protects `input` and writes its protected form to `output`.
    CORVANE_API static void encrypt(const std::string& input, std::string& output);
    // Unprotects a form made by encrypt and writes the protected bytes to `output`.
    CORVANE_API static void decrypt(const std::string& input, std::string& output);

    PlatformCorvane() = delete;
};

#endif  // CORVANE_H
