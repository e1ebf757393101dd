// SPDX-License-Identifier: Apache-2.0
// The TPM as the key store's opener of sealed keys, for the programs that
// unseal the machine key themselves: the broker and the corvane program.
#ifndef CORVANE_TPM_OPEN_SEALED_KEY_H
#define CORVANE_TPM_OPEN_SEALED_KEY_H

namespace corvane {

// Makes the key store open sealed key files with the TPM reached through
// `tcti` (tss2's form; empty for tss2's default search), for the rest of
// the process. `tcti` must outlive the process: a string fixed at build
// time. Called once at start, before any key file is read and before any
// thread starts: it also sets TSS2_LOG, unless set already, so that the
// TPM's libraries log nothing of their own (the callers say what failed).
void openSealedKeysWithTpm(const char* tcti) noexcept;

// The TCTI given to openSealedKeysWithTpm, or "" before it was called.
const char* sealedKeyTcti() noexcept;

}  // namespace corvane

#endif  // CORVANE_TPM_OPEN_SEALED_KEY_H
