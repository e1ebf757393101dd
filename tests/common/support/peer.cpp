// SPDX-License-Identifier: Apache-2.0
// A second program on the library: `corvane_peer encrypt|decrypt IN OUT`
// protects or unprotects the bytes of the file IN into the file OUT.
#include <cstdio>
#include <cstring>
#include <string>

#include "corvane.h"
#include "test_support.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: corvane_peer encrypt|decrypt IN OUT\n");
        return 2;
    }
    const std::string operation = argv[1];
    const std::string input = corvane_test::readFile(argv[2]);
    std::string output;
    if (operation == "encrypt") {
        PlatformCorvane::encrypt(input, output);
    } else if (operation == "decrypt") {
        PlatformCorvane::decrypt(input, output);
    } else {
        std::fprintf(stderr, "corvane_peer: unknown operation %s\n", argv[1]);
        return 2;
    }
    if (output.empty()) {
        std::fprintf(stderr, "corvane_peer: %s failed\n", argv[1]);
        return 1;
    }
    corvane_test::writeFile(argv[3], output);
    return 0;
}
