// SPDX-License-Identifier: Apache-2.0
#include "test_support.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fs = std::filesystem;

namespace corvane_test {

// Gives the tests repeatable bytes, whole-file reading and writing, hex text, temporary folders
// and a way to run the peer program. Files are handled in binary mode, and one that can't be
// opened throws, so a test stops there rather than comparing wrong bytes. The bytes made here
// depend on size and seed alone, as the unsigned arithmetic wraps in a defined way.
std::string patternBytes(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        // Takes bits 23 to 30, because the low bits of such a generator repeat after a short
        // cycle.
        byte = static_cast<char>(state >> 23);
    }
    return bytes;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing here brings out write errors that the destructor would swallow; a failed open ends
    // up here too.
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // Unsigned, so that 0xe9 gives the indexes 14 and 9 ("e9"); a signed char could give a
    // negative index.
    for (unsigned char byte : bytes) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 15]);
    }
    return hex;
}

std::string fromHex(const std::string& hex) {
    std::string bytes;
    // An unpaired last digit is ignored, so "abc" gives the one byte 0xab. Writing i + 1 also
    // avoids size() - 1, which would wrap for empty text.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

bool othersCanReach(const std::string& file) {
    // Stops at the root explicitly, because the root's parent is the root again.
    for (fs::path path = fs::path(file).parent_path(); !path.empty() && path != path.root_path();
         path = path.parent_path()) {
        std::error_code error;
        const fs::perms perms = fs::status(path, error).permissions();
        // Passing through a folder takes its execute bit, not its read bit; a folder whose status
        // can't be read counts as closed.
        if (error || (perms & fs::perms::others_exec) == fs::perms::none) {
            return false;
        }
    }
    return true;
}

TempFolder::TempFolder() {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const fs::path base = fs::temp_directory_path();
    for (;;) {
        const fs::path candidate =
            base / ("corvane-test-" + std::to_string(stamp) + "-" + std::to_string(++counter));
        // Returns false if the folder already exists, and the loop then tries the next number, so
        // the folder kept is one this object made.
        if (fs::create_directory(candidate)) {
            path_ = candidate.string();
            return;
        }
    }
}

TempFolder::~TempFolder() {
    // The overload with an error code is used because a destructor must not throw.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string TempFolder::file(const std::string& name) const {
    return (fs::path(path_) / name).string();
}

namespace {

// `word` as one word of the command line that system() hands the shell.
// POSIX: in single quotes (a build tree's path may hold a space); Windows'
// cmd.exe strips the outer quotes of a line that starts with one, so there
// the peer is named bare and the files are double-quoted.
std::string shellWord(const std::string& word, bool first) {
#ifdef _WIN32
    return first ? word : "\"" + word + "\"";
#else
    (void)first;
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
#endif
}

}  // namespace

int runPeer(const std::string& operation, const std::string& in, const std::string& out,
            const std::string& prefix) {
    // CORVANE_PEER_WRAPPER runs the peer under a tool such as valgrind.
    const char* wrapper = std::getenv("CORVANE_PEER_WRAPPER");
    const std::string command = prefix + (wrapper != nullptr ? std::string(wrapper) + " " : "") +
                                shellWord(CORVANE_PEER_COMMAND, true) + " " + operation + " " +
                                shellWord(in, false) + " " + shellWord(out, false);
    return std::system(command.c_str());
}

}  // namespace corvane_test
