// SPDX-License-Identifier: Apache-2.0
// Protects a secret and unprotects it again.
#include <corvane.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

int main() {
    const std::string secret = "database password";
    std::string form;
    PlatformCorvane::encrypt(secret, form);
    if (form.empty()) {  // on failure the cause is in errno (GetLastError() on Windows)
        std::fprintf(stderr, "protect failed: %s\n", std::strerror(errno));
        return 1;
    }
    std::string plain;
    PlatformCorvane::decrypt(form, plain);
    if (plain != secret) {
        std::fprintf(stderr, "unprotect failed: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("protected %zu bytes into %zu and back\n", secret.size(), form.size());
    return 0;
}
