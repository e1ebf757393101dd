// SPDX-License-Identifier: Apache-2.0
// The sealer on the Data Protection API: machine scope, no prompt, no
// entropy, an empty description.
#ifndef CORVANE_DPAPI_SEALER_H
#define CORVANE_DPAPI_SEALER_H

#include "sealer/platform_sealer.h"

class DPAPISealer final : public IPlatformSealer {
public:
    DPAPISealer() = default;

    // Leaves, on failure, the code of CryptProtectData, or the platform's
    // "input too large" code for an input whose size does not fit the
    // platform's 32-bit byte count.
    void encrypt(const std::vector<char>& input, std::vector<char>& output) override;

    // Leaves, on failure, the code of CryptUnprotectData, the platform's
    // "input too large" code as above, or its "invalid data" code for a form
    // that unprotects to no bytes.
    void decrypt(const std::vector<char>& input, std::vector<char>& output) override;
};

#endif  // CORVANE_DPAPI_SEALER_H
