// SPDX-License-Identifier: Apache-2.0
#include "corvaned/subordinate_ids.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "base/posix_io.h"

namespace corvane {
namespace broker {
namespace {

constexpr const char* kSubordinateIds = "/etc/subuid";
// The most of the file read: past it, lines are not looked at.
constexpr std::size_t kMostBytesRead = 1024 * 1024;
// The highest uid: (uid_t)-1 is no uid.
constexpr std::uint64_t kLastUid = 0xfffffffeu;

// A decimal number of digits alone, at most kLastUid + 1.
bool parseNumber(const char* text, std::size_t size, std::uint64_t& value) noexcept {
    if (size == 0 || size > 10) {
        return false;
    }
    value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value <= kLastUid + 1;
}

struct Line {
    std::string name;
    std::uint64_t first = 0;
    std::uint64_t count = 0;
};

// NAME:FIRST:COUNT, with a range of at least one uid, all of them uids; a
// line that starts with '#' is a comment.
bool parseLine(const char* text, std::size_t size, Line& line) {
    const char* end = text + size;
    const char* first = std::find(text, end, ':');
    const char* second = first == end ? end : std::find(first + 1, end, ':');
    if (first == text || *text == '#' || second == end || std::find(second + 1, end, ':') != end) {
        return false;
    }
    if (!parseNumber(first + 1, static_cast<std::size_t>(second - first - 1), line.first) ||
        !parseNumber(second + 1, static_cast<std::size_t>(end - second - 1), line.count) ||
        line.count == 0 || line.first + line.count - 1 > kLastUid) {
        return false;
    }
    line.name.assign(text, first);
    return true;
}

bool resolveFromAccounts(const char* name, uid_t& uid) {
    std::string buffer(1024, '\0');
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int error = ::getpwnam_r(name, &entry, &buffer[0], buffer.size(), &found);
        if (error == ERANGE && buffer.size() < 1024 * 1024) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (error != 0 || found == nullptr) {
            return false;
        }
        uid = entry.pw_uid;
        return true;
    }
}

// The machine's ranges, as last read, and what the file was then.
struct MachineRanges {
    std::mutex mutex;
    bool read = false;
    bool present = false;  // the file, at `stamp`
    FileStamp stamp;
    SubordinateIds ids;
};

// Reads the file again into `state` (its mutex held). A read that fails
// leaves what was read before, and is tried again at the next call.
void reload(MachineRanges& state) noexcept {
    // O_NONBLOCK: a FIFO in its place would not hold the broker (it is no
    // regular file, so it is not read).
    FileDescriptor fd(::open(kSubordinateIds, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (fd.get() < 0 || ::fstat(fd.get(), &status) != 0) {
        if (errno == ENOENT) {
            state.ids = SubordinateIds();
            state.present = false;
            state.read = true;
        }
        return;
    }
    const bool rootKeeps = S_ISREG(status.st_mode) && status.st_uid == 0 &&
                           (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    SubordinateIds ids;
    if (rootKeeps) {
        std::string text;
        std::size_t got = 0;
        try {
            text.resize(kMostBytesRead);
        } catch (const std::bad_alloc&) {
            return;
        }
        if (readFully(fd.get(), &text[0], text.size(), got) != 0) {
            return;
        }
        if (got == kMostBytesRead) {
            got = text.rfind('\n') + 1;  // the cut line is not read (none: npos + 1 is 0)
        }
        if (parseSubordinateIds(text.data(), got, ids) != 0) {
            return;
        }
    }
    std::swap(state.ids, ids);
    state.present = true;
    state.stamp = stampOf(status);
    state.read = true;
}

}  // namespace

int parseSubordinateIds(const char* text, std::size_t size, SubordinateIds& ids) noexcept {
    ids.owners.clear();
    ids.ranges.clear();
    try {
        std::vector<std::pair<Line, std::size_t>> lines;  // and its owner
        std::unordered_map<std::string, std::size_t> owners;
        const char* end = text + size;
        for (const char* at = text; at < end;) {
            const char* stop = std::find(at, end, '\n');
            Line line;
            if (parseLine(at, static_cast<std::size_t>(stop - at), line)) {
                const auto named = owners.emplace(line.name, ids.owners.size());
                if (named.second) {
                    SubordinateIds::Owner owner;
                    owner.name = line.name;
                    owner.lowest = static_cast<uid_t>(line.first);
                    std::uint64_t uid = 0;
                    // A uid in decimal is known at once.
                    if (parseNumber(line.name.data(), line.name.size(), uid) && uid <= kLastUid) {
                        owner.known = true;
                        owner.uid = static_cast<uid_t>(uid);
                    }
                    ids.owners.push_back(std::move(owner));
                }
                SubordinateIds::Owner& owner = ids.owners[named.first->second];
                owner.lowest = std::min(owner.lowest, static_cast<uid_t>(line.first));
                lines.emplace_back(std::move(line), named.first->second);
            }
            at = stop == end ? end : stop + 1;
        }
        std::stable_sort(lines.begin(), lines.end(), [](const auto& a, const auto& b) {
            return a.first.first < b.first.first;
        });
        std::uint64_t taken = 0;  // the uids below this one belong to a range already
        for (const auto& [line, owner] : lines) {
            const std::uint64_t last = line.first + line.count - 1;
            const std::uint64_t start = std::max(line.first, taken);
            if (start > last) {
                continue;
            }
            SubordinateIds::Range range;
            range.first = static_cast<uid_t>(start);
            range.count = static_cast<uid_t>(last - start + 1);
            range.owner = owner;
            ids.ranges.push_back(range);
            taken = last + 1;
        }
    } catch (const std::bad_alloc&) {
        ids.owners.clear();
        ids.ranges.clear();
        return ENOMEM;
    }
    return 0;
}

uid_t ownerOfSubordinate(SubordinateIds& ids, uid_t uid, ResolveAccount resolve) noexcept {
    if (uid == 0) {
        return 0;  // root is root, whatever a range says
    }
    auto after = std::upper_bound(
        ids.ranges.begin(), ids.ranges.end(), uid,
        [](uid_t value, const SubordinateIds::Range& range) { return value < range.first; });
    if (after == ids.ranges.begin()) {
        return uid;
    }
    const SubordinateIds::Range& range = *(after - 1);
    if (static_cast<std::uint64_t>(uid) >= static_cast<std::uint64_t>(range.first) + range.count) {
        return uid;
    }
    SubordinateIds::Owner& owner = ids.owners[range.owner];
    if (!owner.known) {
        uid_t found = 0;
        bool resolved = false;
        try {
            resolved = resolve(owner.name.c_str(), found);
        } catch (const std::bad_alloc&) {
            return owner.lowest;  // asked again next time
        }
        owner.known = true;
        owner.uid = resolved ? found : owner.lowest;
    }
    return owner.uid;
}

uid_t accountOfUid(uid_t uid) noexcept {
    // Never destroyed: workers may still ask while the broker exits.
    alignas(MachineRanges) static unsigned char storage[sizeof(MachineRanges)];
    static MachineRanges* const machine = new (storage) MachineRanges;
    std::lock_guard<std::mutex> lock(machine->mutex);
    struct stat status {};
    const bool present = ::stat(kSubordinateIds, &status) == 0;
    if (!machine->read || present != machine->present ||
        (present && !sameStamp(stampOf(status), machine->stamp))) {
        reload(*machine);
    }
    return ownerOfSubordinate(machine->ids, uid, resolveFromAccounts);
}

}  // namespace broker
}  // namespace corvane
