// SPDX-License-Identifier: Apache-2.0
// corvane's own data-protection layer for Linux. It has the shapes of the
// Windows Data Protection API, so that the sealer is one source for both
// platforms, and does real authenticated encryption (XChaCha20-Poly1305)
// under a per-machine key. The protected form is laid out in
// docs/protected-form.md.
//
// The last error is errno: GetLastError() reads it, SetLastError() sets it.
#ifndef CORVANE_PLATFORM_DPAPI_H
#define CORVANE_PLATFORM_DPAPI_H

#include <cerrno>
#include <cstdint>

using DWORD = std::uint32_t;
using BOOL = int;
using BYTE = unsigned char;
using LPCWSTR = const wchar_t*;
using LPWSTR = wchar_t*;
using HLOCAL = void*;

constexpr BOOL FALSE = 0;
constexpr BOOL TRUE = 1;

struct DATA_BLOB {
    DWORD cbData;
    BYTE* pbData;
};

// Prompts are never shown on this platform; a non-null prompt argument is
// refused, so the structure is never looked into.
struct CRYPTPROTECT_PROMPTSTRUCT;

constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;

// Protects pDataIn (at least one byte) under the machine key and stores
// szDataDescr (null means empty) with it. dwFlags must hold CRYPTPROTECT_LOCAL_MACHINE, may hold
// CRYPTPROTECT_UI_FORBIDDEN and nothing else; pOptionalEntropy, pvReserved
// and pPromptStruct must be null. A process that finds no key file asks the
// broker when one answers on its socket (root too: in a container with the
// host's socket bound in, the key is the host's); only where none answers
// does the first protect create the key. On success *pDataOut receives a
// buffer to release with LocalFree. Fails with (errno):
//   EINVAL     a flag or argument outside the above, or no data
//   EOVERFLOW  the protected form would not fit a 32-bit byte count
//   EPERM      the key file or a folder on its path is unsafe (link,
//              writable by group or others without the sticky bit, owned by
//              another account than root or the caller)
//   EKEYREJECTED  the key file does not hold exactly one key
//   ENOENT, EACCES, EROFS, ENOSPC, ...  the key cannot be read or created
//   ENOMEM     out of memory
//   and, for a call that goes to the broker, the codes of askBroker (layer.h)
BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                      void* pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                      DATA_BLOB* pDataOut);

// Unprotects a form made by CryptProtectData on this machine. dwFlags may
// hold CRYPTPROTECT_UI_FORBIDDEN and nothing else; pOptionalEntropy,
// pvReserved and pPromptStruct must be null. Never creates a key. On success
// *pDataOut, and *ppszDataDescr when that is not null, receive buffers to
// release with LocalFree (an empty description is one shared read-only
// string, which LocalFree leaves). Fails with (errno):
//   EBADMSG    the bytes are no protected form, fail authentication, or
//              hold no data; also a form made here whose key identifier
//              was damaged
//   ENOKEY     the form names another machine's key (or its identifier was
//              damaged together with other bytes)
//   ENOENT     no key file, and no broker answers on its socket
//   EINVAL, ENOMEM, and the key-file and broker causes of CryptProtectData
BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy,
                        void* pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                        DATA_BLOB* pDataOut);

// Releases a buffer handed out by this layer, wiping it first unless it
// holds a protected form; accepts null. Returns null.
HLOCAL LocalFree(HLOCAL hMem);

inline DWORD GetLastError() {
    return static_cast<DWORD>(errno);
}
inline void SetLastError(DWORD code) {
    errno = static_cast<int>(code);
}

namespace corvane {
// Last error for an input whose size does not fit a DATA_BLOB's byte count.
constexpr DWORD kErrorInputTooLarge = EOVERFLOW;
// Last error for an unprotect that gave back no bytes.
constexpr DWORD kErrorNoProtectedBytes = EBADMSG;
}  // namespace corvane

#endif  // CORVANE_PLATFORM_DPAPI_H
