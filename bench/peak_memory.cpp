// SPDX-License-Identifier: Apache-2.0
// One encrypt of SIZE bytes (default 16 MiB) in a fresh process, for
// measuring the whole process's peak memory from outside.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "corvane.h"

int main(int argc, char** argv) {
    const std::size_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 16u << 20;
    const std::string plain(size, 'm');
    std::string form;
    PlatformCorvane::encrypt(plain, form);
    if (form.size() <= size) {
        std::perror("peak_memory: protect failed");
        return 1;
    }
    return 0;
}
