// SPDX-License-Identifier: Apache-2.0
// The TPM's libraries (tss2's ESAPI, SAPI, marshalling and TCTI loader),
// opened with dlopen the first time a sealed key is opened or a key is
// sealed, never at a program's start: a machine without a TPM does not need
// them installed, and a program that never meets a sealed key does not pay
// for loading them (nor for libcrypto, which ESAPI links). Internal to
// src/linux/tpm.
#ifndef CORVANE_TPM_TSS2_LIBRARY_H
#define CORVANE_TPM_TSS2_LIBRARY_H

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_sys.h>
#include <tss2/tss2_tctildr.h>

#include <cstddef>

namespace corvane {
namespace tpm {

// Every tss2 function that src/linux/tpm calls, with the library that holds it.
// The table below has one member of each name, of the function's own type.
#define CORVANE_TSS2_FUNCTIONS(X)           \
    X(kMu, Tss2_MU_TPM2B_PUBLIC_Marshal)    \
    X(kMu, Tss2_MU_TPM2B_PUBLIC_Unmarshal)  \
    X(kMu, Tss2_MU_TPM2B_PRIVATE_Marshal)   \
    X(kMu, Tss2_MU_TPM2B_PRIVATE_Unmarshal) \
    X(kSys, Tss2_Sys_GetContextSize)        \
    X(kTctiLdr, Tss2_TctiLdr_Initialize)    \
    X(kTctiLdr, Tss2_TctiLdr_Finalize)      \
    X(kEsys, Esys_Initialize)               \
    X(kEsys, Esys_Finalize)                 \
    X(kEsys, Esys_GetSysContext)            \
    X(kEsys, Esys_Free)                     \
    X(kEsys, Esys_FlushContext)             \
    X(kEsys, Esys_CreatePrimary)            \
    X(kEsys, Esys_StartAuthSession)         \
    X(kEsys, Esys_TRSess_SetAttributes)     \
    X(kEsys, Esys_PolicyPCR)                \
    X(kEsys, Esys_PolicyGetDigest)          \
    X(kEsys, Esys_Create)                   \
    X(kEsys, Esys_Load)                     \
    X(kEsys, Esys_Unseal)

struct Tss2Functions {
#define CORVANE_TSS2_MEMBER(library, name) decltype(&::name) name = nullptr;
    CORVANE_TSS2_FUNCTIONS(CORVANE_TSS2_MEMBER)
#undef CORVANE_TSS2_MEMBER
};

// Opens the four libraries and resolves every function of the table, once
// per process and under a lock; later calls return the same table at once.
// A failed load keeps nothing open and is tried afresh by the next call (the
// libraries may have been installed meanwhile). Returns 0 with `functions`
// set, or ELIBACC when a library is missing or lacks a function of the
// table (tpmLibraryFailure in sealed_key.h says which).
int loadTss2(const Tss2Functions*& functions) noexcept;

// The table, once loadTss2 has succeeded in this process.
const Tss2Functions& tss2() noexcept;

}  // namespace tpm
}  // namespace corvane

#endif  // CORVANE_TPM_TSS2_LIBRARY_H
