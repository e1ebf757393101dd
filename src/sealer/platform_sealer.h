// SPDX-License-Identifier: Apache-2.0
// The seam between the public operations and the platform's protection
// service.
#ifndef CORVANE_PLATFORM_SEALER_H
#define CORVANE_PLATFORM_SEALER_H

#include <vector>

class IPlatformSealer {
public:
    IPlatformSealer() = default;
    IPlatformSealer(const IPlatformSealer&) = delete;
    IPlatformSealer& operator=(const IPlatformSealer&) = delete;
    virtual ~IPlatformSealer() = default;

    // Protects the whole of `input` and replaces the content of `output` with
    // the protected form. On failure `output` is left as it was and the cause
    // is in the platform's last error. Precondition: `input` is not empty.
    virtual void encrypt(const std::vector<char>& input, std::vector<char>& output) = 0;

    // Unprotects a protected form and replaces the content of `output` with
    // the bytes that were protected. Failure as for encrypt.
    virtual void decrypt(const std::vector<char>& input, std::vector<char>& output) = 0;
};

#endif  // CORVANE_PLATFORM_SEALER_H
