// SPDX-License-Identifier: Apache-2.0
// Runs a fuzz target once on every file of the folders it is given (its
// seeds and regressions), without libFuzzer: the test suite's replay. Any
// failed check ends it as it ends a fuzzing run. Fails when there was no
// file at all, so that a replay of nothing never passes.
#include <dirent.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    std::size_t replayed = 0;
    for (int i = 1; i < argc; ++i) {
        std::vector<std::string> names;
        if (DIR* folder = ::opendir(argv[i])) {
            while (const dirent* entry = ::readdir(folder)) {
                if (entry->d_name[0] != '.') {
                    names.emplace_back(entry->d_name);
                }
            }
            ::closedir(folder);
        }
        std::sort(names.begin(), names.end());
        for (const std::string& name : names) {
            const std::string path = std::string(argv[i]) + "/" + name;
            std::ifstream file(path, std::ios::binary);
            const std::vector<char> bytes((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
            if (!file.eof() && file.fail()) {
                std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
                return 1;
            }
            std::printf("replay: %s (%zu bytes)\n", path.c_str(), bytes.size());
            std::fflush(stdout);
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                   bytes.size());
            ++replayed;
        }
    }
    std::printf("replay: %zu inputs\n", replayed);
    return replayed > 0 ? 0 : 1;
}
