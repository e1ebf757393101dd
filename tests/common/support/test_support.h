// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the tests.
#ifndef CORVANE_TEST_SUPPORT_H
#define CORVANE_TEST_SUPPORT_H

#include <cstddef>
#include <string>

namespace corvane_test {

// `size` bytes from a fixed pseudo-random sequence.
std::string patternBytes(std::size_t size, unsigned seed = 1);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// Bytes as lower-case hex text and back.
std::string toHex(const std::string& bytes);
std::string fromHex(const std::string& hex);

// Whether every folder above `path` lets other accounts through.
bool othersCanReach(const std::string& path);

// A fresh, empty folder for one test, removed with the object.
class TempFolder {
public:
    TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const;

private:
    std::string path_;
};

// Runs the peer program: `operation` (encrypt or decrypt) of the file
// `in` into the file `out`, with `prefix` in front of the command (to run it
// as another account). Returns the command's exit status.
int runPeer(const std::string& operation, const std::string& in, const std::string& out,
            const std::string& prefix = "");

}  // namespace corvane_test

#endif  // CORVANE_TEST_SUPPORT_H
