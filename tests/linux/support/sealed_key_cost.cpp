// SPDX-License-Identifier: Apache-2.0
// Prints what sealing costs on a TPM: the median of 20 runs of creating the
// primary storage key, of a whole unseal (connect, primary, load, session,
// unseal) without and with a PCR policy, and of a seal. Not a test: run it
// against a running TPM, e.g. the suite's software TPM.
// usage: corvane_tpm_cost [TCTI]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "linux/tpm/sealed_key.h"
#include "linux/tpm/tpm_connection.h"

namespace {

constexpr int kRuns = 20;

template <typename Call>
double medianMilliseconds(Call call) {
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!call()) {
            return -1;
        }
        const std::chrono::duration<double, std::milli> took =
            std::chrono::steady_clock::now() - start;
        times.push_back(took.count());
    }
    std::sort(times.begin(), times.end());
    return (times[kRuns / 2 - 1] + times[kRuns / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const char* tcti = argc > 1 ? argv[1] : CORVANE_TEST_TCTI;
    unsigned char key[corvane::kSealedKeyBytes];
    std::memset(key, 0x5A, sizeof key);
    unsigned char file[corvane::kSealedKeyFileMaxBytes];
    unsigned char bound[corvane::kSealedKeyFileMaxBytes];
    std::size_t size = 0;
    std::size_t boundSize = 0;
    if (corvane::sealMachineKey(key, 0, tcti, file, sizeof file, size) != 0 ||
        corvane::sealMachineKey(key, 1u << 7, tcti, bound, sizeof bound, boundSize) != 0) {
        std::fprintf(stderr, "no TPM to seal with through %s\n", tcti);
        return 1;
    }

    corvane::tpm::Connection tpm;
    if (tpm.open(tcti) != 0) {
        return 1;
    }
    const double primary = medianMilliseconds([&] {
        ESYS_TR handle = ESYS_TR_NONE;
        const bool made = tpm.createPrimary(handle) == 0;
        tpm.flush(handle);
        return made;
    });
    tpm.close();
    unsigned char opened[corvane::kSealedKeyBytes];
    const double unseal = medianMilliseconds(
        [&] { return corvane::unsealMachineKey(file, size, tcti, opened) == 0; });
    const double unsealPcr = medianMilliseconds(
        [&] { return corvane::unsealMachineKey(bound, boundSize, tcti, opened) == 0; });
    const double seal = medianMilliseconds([&] {
        std::size_t written = 0;
        return corvane::sealMachineKey(key, 0, tcti, file, sizeof file, written) == 0;
    });
    std::printf("TPM: %s\n", tcti);
    std::printf("primary key creation (ECC P-256), median of %d: %.2f ms\n", kRuns, primary);
    std::printf("unseal, no policy, median of %d:                %.2f ms\n", kRuns, unseal);
    std::printf("unseal, PolicyPCR, median of %d:                %.2f ms\n", kRuns, unsealPcr);
    std::printf("seal, no policy, median of %d:                  %.2f ms\n", kRuns, seal);
    std::printf("sealed-key file: %zu bytes, %zu with PCRs\n", size, boundSize);
    return 0;
}
