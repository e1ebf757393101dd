// SPDX-License-Identifier: Apache-2.0
// Writes real protected forms, made under the fuzzing build's key, as the
// unprotect fuzzer's seed corpus: make_seeds FOLDER
#include <cstdio>
#include <fstream>
#include <string>

#include "corvane.h"
#include "seed_text.h"

// Protects one plaintext per listed size and writes each form to its own file, stopping at the
// first failed protect.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds FOLDER\n");
        return 2;
    }
    const std::size_t sizes[] = {0, 1, 7, 16, 64, 255, 1024, 4096};
    int written = 0;
    for (std::size_t size : sizes) {
        // The prefix keeps even size 0 non-empty; encrypt ignores empty input, which would look
        // like a failure below.
        std::string plain = kSeedPrefix;
        for (std::size_t i = 0; i < size; ++i) {
            // Only the low eight bits stay: for size 16, i = 8 gives 264, stored as 8.
            plain.push_back(static_cast<char>(i * 31 + size));
        }
        std::string form;
        PlatformCorvane::encrypt(plain, form);
        if (form.empty()) {
            std::perror("make_seeds: protect failed");
            return 1;
        }
        const std::string path = std::string(argv[1]) + "/form-" + std::to_string(size);
        std::ofstream(path, std::ios::binary).write(form.data(), static_cast<long>(form.size()));
        ++written;
    }
    std::printf("make_seeds: %d forms in %s\n", written, argv[1]);
    return 0;
}
