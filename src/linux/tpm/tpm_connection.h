// SPDX-License-Identifier: Apache-2.0
// A connection to a TPM through tss2's ESAPI, the primary storage key that
// corvane seals under, and how TPM response codes become errno values.
// Internal to src/linux/tpm.
#ifndef CORVANE_TPM_CONNECTION_H
#define CORVANE_TPM_CONNECTION_H

#include <tss2/tss2_esys.h>

#include <cstddef>

namespace corvane {
namespace tpm {

// The command that a TPM response code answered, which decides what some
// codes mean.
enum class Step {
    kCreatePrimary,  // owner hierarchy's authorization, algorithms
    kSession,        // starting a salted session, policy commands
    kCreate,         // creating the sealed object
    kLoad,           // loading the sealed object under the primary
    kUnseal,         // unsealing, with its policy
    kOther,
};

// Maps a tss2 response code to an errno value (docs/key-store.md has the
// table):
//   EKEYREVOKED  a TPM error on Load (integrity, binding, any parameter
//                error: this TPM's primary is not the one that sealed it), a
//                policy or authorization failure on Unseal
//   EACCES       bad authorization or a disabled hierarchy on CreatePrimary
//   EOPNOTSUPP   an algorithm, curve, key size or mode the TPM lacks
//   EBUSY        TPM warnings about memory and handles, DA lockout
//   EAGAIN       TPM warnings asking for a retry (retry, yielded, testing,
//                canceled, NV rate), PCRs changed under a policy
//   ENODEV       the connection could not be made
//   EIO          the connection failed, and every other TPM or tss2 error
//   ENOMEM       tss2 ran out of memory
int errnoFromTss(TSS2_RC rc, Step step) noexcept;

// A TCTI and an ESAPI context on it, and the transient handles loaded
// through it; closing flushes them, wipes tss2's command and response
// buffer (where decrypted parameters land) and finalizes both.
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    // Connects through `tcti` (null: tss2's default search), loading the
    // TPM's libraries first (tss2_library.h). Returns 0, ELIBACC when they
    // are missing, ENODEV when no TPM answers there, or ENOMEM.
    int open(const char* tcti) noexcept;

    // Creates the primary storage key in the owner hierarchy from the
    // fixed template, the same key every time on the same TPM until the TPM
    // is cleared. Returns 0 or an errno value from errnoFromTss.
    int createPrimary(ESYS_TR& primary) noexcept;

    // Starts a session of `type` (TPM2_SE_HMAC, TPM2_SE_POLICY or
    // TPM2_SE_TRIAL), salted with `saltKey` unless it is ESYS_TR_NONE, with
    // AES-128 CFB parameter encryption unless it is a trial session.
    int startSession(ESYS_TR saltKey, TPM2_SE type, ESYS_TR& session) noexcept;

    // Takes `handle`, loaded through esys(), to be flushed by flush() or
    // close(). EBUSY (and the handle flushed) when too many are held.
    int keep(ESYS_TR handle) noexcept;

    // Flushes a handle this connection loaded; ESYS_TR_NONE is ignored.
    void flush(ESYS_TR& handle) noexcept;

    // Wipes every copy of the `size` bytes at `secret` that ESAPI keeps in
    // its context: it holds on to a command's sensitive input (the data of
    // a Create) until the context is freed, without wiping it then.
    void scrub(const unsigned char* secret, std::size_t size) noexcept;

    // Flushes what is still loaded and releases everything; open() again
    // to reuse.
    void close() noexcept;

    ESYS_CONTEXT* esys() const noexcept { return esys_; }

private:
    TSS2_TCTI_CONTEXT* tcti_ = nullptr;
    ESYS_CONTEXT* esys_ = nullptr;
    static constexpr int kMaxHandles = 8;
    ESYS_TR handles_[kMaxHandles] = {};
    int handleCount_ = 0;
};

// Whether a tss2 response code is the TPM's TPM_RC_PCR_CHANGED.
bool pcrsChanged(TSS2_RC rc) noexcept;

}  // namespace tpm
}  // namespace corvane

#endif  // CORVANE_TPM_CONNECTION_H
