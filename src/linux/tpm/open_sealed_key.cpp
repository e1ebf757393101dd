// SPDX-License-Identifier: Apache-2.0
// Programs that unseal the machine key themselves (the broker, the corvane
// program) open a sealed key with the machine's TPM, reached through the
// TCTI that the program was built with and gives at its start.
#include "linux/tpm/open_sealed_key.h"

#include <stdlib.h>

#include <atomic>
#include <chrono>

#include "linux/keystore/machine_key.h"
#include "linux/tpm/sealed_key.h"

namespace corvane {

static_assert(kSealedKeyBytes == kKeyBytes, "a sealed key is a machine key");

namespace {

// A failed unseal is remembered for a while, so that calls that keep coming
// (a broker serves many) do not keep the TPM busy with a key it refuses.
constexpr std::chrono::seconds kRememberFailure{5};
std::atomic<std::chrono::steady_clock::rep> failedUntil{0};
std::atomic<int> lastFailure{0};
std::atomic<const char*> installedTcti{""};

int unsealWithTpm(const unsigned char* file, std::size_t size,
                  unsigned char (&key)[kKeyBytes]) noexcept {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (now < failedUntil.load()) {
        return lastFailure.load();
    }
    const char* tcti = installedTcti.load();
    const int error = unsealMachineKey(file, size, *tcti == '\0' ? nullptr : tcti, key);
    if (error != 0) {
        lastFailure.store(error);
        failedUntil.store(
            now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kRememberFailure)
                      .count());
    }
    return error;
}

}  // namespace

void openSealedKeysWithTpm(const char* tcti) noexcept {
    // tss2 logs every failed TCTI and command on standard error by itself
    // (a dozen lines for a machine without a TPM), ahead of the program's
    // own message, which says what failed. Unless the user asked for its
    // log, it logs nothing. Set here, at the start and before any thread,
    // since tss2 reads it once it first logs; overwrite 0 keeps the user's.
    ::setenv("TSS2_LOG", "all+none", 0);
    installedTcti.store(tcti);
    setSealedKeyOpener(unsealWithTpm);
}

const char* sealedKeyTcti() noexcept {
    return installedTcti.load();
}

}  // namespace corvane
