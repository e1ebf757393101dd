// Programs that unseal the machine key themselves (the broker, the corvane
// program) open a sealed key with the machine's TPM, reached through the
// TCTI fixed when the program is built (empty: tss2's default search).
#include <atomic>
#include <chrono>

#include "linux/keystore/machine_key.h"
#include "linux/tpm/sealed_key.h"

#ifndef CORVANE_TCTI
#error "CORVANE_TCTI must name the TPM's TCTI, or be empty for tss2's default"
#endif

namespace corvane {

static_assert(kSealedKeyBytes == kKeyBytes, "a sealed key is a machine key");

namespace {

// A failed unseal is remembered for a while, so that calls that keep coming
// (a broker serves many) do not keep the TPM busy with a key it refuses.
constexpr std::chrono::seconds kRememberFailure{5};
std::atomic<std::chrono::steady_clock::rep> failedUntil{0};
std::atomic<int> lastFailure{0};

}  // namespace

int openSealedKey(const unsigned char* file, std::size_t size,
                  unsigned char (&key)[kKeyBytes]) noexcept {
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    if (now < failedUntil.load()) {
        return lastFailure.load();
    }
    const char* tcti = CORVANE_TCTI;
    const int error = unsealMachineKey(file, size, *tcti == '\0' ? nullptr : tcti, key);
    if (error != 0) {
        lastFailure.store(error);
        failedUntil.store(
            now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(kRememberFailure)
                      .count());
    }
    return error;
}

}  // namespace corvane
