// SPDX-License-Identifier: Apache-2.0
// The history beside the key ("NAME.history", readable by every account,
// appended to by the ring's writer) on any bytes. Never a crash, a leak or
// an access out of bounds, and:
// - scanHistory reports exactly the lines, in order, that parseHistoryLine
//   reads when each is taken whole, wherever its reads split the file, and
//   tells whether the file ends with a newline;
// - every line read is the one formatHistoryLine writes for what was read:
//   one spelling per identifier, time and event;
// - the writer appending a ring to the file keeps every line read, adds a
//   line only for the ring's keys that the history does not list (never
//   read, or last read as removed), and afterwards every key of the ring is
//   read back, after a torn last line too.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/posix_io.h"
#include "key_file_checks.h"
#include "linux/keyadmin/ring_writer.h"

namespace {

using corvane::kKeyIdBytes;
using corvane::ring_writer::kHistoryLineBytes;

using corvane::ring_writer::HistoryEntry;
using corvane::ring_writer::HistoryEvent;

struct Line {
    HistoryEntry entry;
    bool operator==(const Line& other) const {
        return std::memcmp(entry.id, other.entry.id, kKeyIdBytes) == 0 &&
               entry.created == other.entry.created && entry.event == other.entry.event &&
               entry.when == other.entry.when;
    }
};

void collect(const HistoryEntry& entry, void* context) {
    static_cast<std::vector<Line>*>(context)->push_back(Line{entry});
}

std::vector<Line> scan(int fd, bool& endsWithNewline) {
    std::vector<Line> lines;
    fuzz::check(corvane::ring_writer::scanHistory(fd, collect, &lines, endsWithNewline) == 0);
    return lines;
}

// A folder of this run's own for the history the writer appends to, on
// memory where there is such a file system (the writer flushes).
struct Folder {
    char path[64];
    corvane::FileDescriptor fd;
    Folder() {
        fuzz::makeScratchFolder(path, "corvane-history-fuzz");
        fd.reset(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        fuzz::check(fd.get() >= 0);
    }
    ~Folder() {
        ::unlinkat(fd.get(), "k.history", 0);
        ::rmdir(path);
    }
};

// The writer's ring: two keys, their times the extremes.
const corvane::KeyRing& writersRing() {
    static corvane::OwnedRing ring;
    if (ring.get() == nullptr) {
        ring.reset(corvane::makeKeyRing(2));
        unsigned char key[corvane::kKeyBytes] = {1};
        fuzz::check(corvane::addRingKey(*ring, key, INT64_MIN) == 0);
        key[0] = 2;
        fuzz::check(corvane::addRingKey(*ring, key, INT64_MAX) == 0);
    }
    return *ring;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    static Folder folder;
    const corvane::KeyRing& ring = writersRing();

    // The lines one by one, each whole: a newline ends one; what follows the
    // last newline is torn.
    std::vector<Line> expected;
    for (std::size_t start = 0, end; start < size; start = end + 1) {
        const void* newline = std::memchr(text + start, '\n', size - start);
        if (newline == nullptr) {
            break;
        }
        end = static_cast<std::size_t>(static_cast<const char*>(newline) - text);
        Line line{};
        if (end - start > kHistoryLineBytes ||
            !corvane::ring_writer::parseHistoryLine(text + start, end - start, line.entry)) {
            continue;
        }
        char written[kHistoryLineBytes + 1];
        const std::size_t writtenBytes =
            corvane::ring_writer::formatHistoryLine(line.entry, written);
        fuzz::check(writtenBytes == end - start + 1 &&
                    std::memcmp(written, text + start, writtenBytes) == 0);
        expected.push_back(line);
    }

    const int history = ::openat(folder.fd.get(), "k.history",
                                 O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    fuzz::check(history >= 0);
    corvane::FileDescriptor file(history);
    fuzz::check(::fchmod(history, 0644) == 0 && corvane::writeFully(history, data, size) == 0);
    bool endsWithNewline = false;
    const std::vector<Line> read = scan(history, endsWithNewline);
    fuzz::check(read == expected);
    fuzz::check(endsWithNewline == (size == 0 || data[size - 1] == '\n'));

    fuzz::check(corvane::ring_writer::appendKeyHistory(folder.fd.get(), "k", ring) == 0);
    const std::vector<Line> after = scan(history, endsWithNewline);
    fuzz::check(endsWithNewline);
    fuzz::check(after.size() >= read.size() && std::equal(read.begin(), read.end(), after.begin()));
    std::size_t added = 0;
    for (std::uint32_t i = 0; i < ring.count; ++i) {
        Line key{};
        std::memcpy(key.entry.id, ring.keys()[i].id, kKeyIdBytes);
        key.entry.created = ring.keys()[i].created;
        key.entry.event = HistoryEvent::kJoined;
        // A key removed after it was listed is listed no longer.
        bool listed = false;
        for (const Line& line : read) {
            if (std::memcmp(line.entry.id, key.entry.id, kKeyIdBytes) == 0) {
                listed = line.entry.event != HistoryEvent::kRemoved;
            }
        }
        if (!listed) {
            fuzz::check(after.at(read.size() + added) == key);
            ++added;
        }
    }
    fuzz::check(after.size() == read.size() + added);
    return 0;
}
