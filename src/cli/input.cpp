// SPDX-License-Identifier: Apache-2.0
// Reading the input: whole, up to the largest size the library accepts, and
// without unwiped copies left by a growing buffer.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <list>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/posix_io.h"
#include "cli/cli.h"
#include "linux/layout/layouts.h"

namespace cli {

std::size_t largestFormBytes() {
    return std::numeric_limits<std::uint32_t>::max();
}

std::size_t largestProtectInput() {
    return largestFormBytes() - corvane::kMinFormBytes;
}

std::size_t largestBase64Text() {
    constexpr std::size_t kWhiteSpace = 65536;
    return (largestFormBytes() + 2) / 3 * 4 + kWhiteSpace;
}

namespace {

constexpr std::size_t kFirstChunk = 65536;
constexpr std::size_t kLargestChunk = std::size_t{64} << 20;

// What is left of a regular file from its current offset, or -1 for
// anything else (a pipe, a terminal, a device).
long long regularFileRemainder(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    if (offset < 0 || offset > st.st_size) {
        return -1;
    }
    return static_cast<long long>(st.st_size - offset);
}

}  // namespace

bool refuseKeyFileInput(int fd, const std::string& name) {
    struct stat st;
    const std::string key = ::fstat(fd, &st) == 0 ? keyFileNamed(st) : std::string();
    if (key.empty()) {
        return false;
    }
    // The key file's form would open for every account that may read the
    // form, and so hand the keys to them; the ring's other files are
    // refused alike, so that no name of the ring is ever read as input.
    std::fprintf(stderr,
                 "corvane: refusing to read %s: it is %s, of the machine's key ring, which -i "
                 "never reads (the key file's form would give the keys to whoever may read "
                 "the form).\n",
                 name.c_str(), key.c_str());
    return true;
}

int readInput(int fd, std::size_t limit, Secret& into) {
    // A regular file is read into a buffer of its own size (one byte more,
    // to see whether it grew); anything else into chunks of growing size.
    // Chunks are never moved: the input is assembled once at the end, and
    // every chunk is wiped when released.
    std::size_t next = kFirstChunk;
    const long long remainder = regularFileRemainder(fd);
    if (remainder >= 0) {
        if (static_cast<unsigned long long>(remainder) > limit) {
            return EOVERFLOW;
        }
        next = static_cast<std::size_t>(remainder) + 1;
    }
    std::list<Secret> chunks;
    std::size_t total = 0;
    for (;;) {
        // total <= limit here, so at least one byte more can be asked for.
        const std::size_t size = std::min(next, limit + 1 - total);
        std::string& chunk = chunks.emplace_back().bytes();
        chunk.resize(size);
        std::size_t got = 0;
        const int error = corvane::readFully(fd, &chunk[0], size, got);
        chunk.resize(got);
        total += got;
        if (error != 0) {
            return error;
        }
        if (total > limit) {
            return EOVERFLOW;
        }
        if (got < size) {
            break;
        }
        next = std::min(std::max(size, kFirstChunk) * 2, kLargestChunk);
    }
    if (chunks.size() == 1) {
        into.bytes().swap(chunks.front().bytes());
        return 0;
    }
    std::string& whole = into.bytes();
    whole.reserve(total);
    for (Secret& chunk : chunks) {
        whole.append(chunk.bytes());
        chunk.wipe();
    }
    return 0;
}

int readInputFile(const std::string& path, std::size_t limit, Secret& into) {
    corvane::FileDescriptor file;
    if (path != kStandardStream) {
        file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    }
    const int fd = path == kStandardStream ? STDIN_FILENO : file.get();
    if (fd >= 0 && refuseKeyFileInput(fd, inputName(path))) {
        return EPERM;
    }
    const int error = fd < 0 ? errno : readInput(fd, limit, into);
    if (error != 0 && error != EOVERFLOW) {
        std::fprintf(stderr, "corvane: cannot read %s: %s\n", inputName(path).c_str(),
                     std::strerror(error));
    }
    return error;
}

std::string inputName(const std::string& path) {
    return path == kStandardStream ? "standard input" : quoted(path);
}

}  // namespace cli
