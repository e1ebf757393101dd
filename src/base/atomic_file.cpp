// SPDX-License-Identifier: Apache-2.0
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/posix_io.h"
#include "base/signals.h"

namespace corvane {
namespace {

constexpr std::size_t kTagDigits = 16;
constexpr char kSuffix[] = ".tmp";

// The named temporary files that exist right now, where a signal handler
// can find them without a lock: a slot is claimed by one writer, filled,
// and only then marked as named.
enum SlotState : int { kFree, kClaimed, kNamed };
struct TemporarySlot {
    std::atomic<int> state{kFree};
    int folder = -1;
    char name[NAME_MAX + 1] = {};
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the slots");
// More writers at once than slots go without: their named temporary file
// may outlive a signal, as any may outlive SIGKILL.
constexpr int kSlots = 8;
TemporarySlot slots[kSlots];

int randomTag(char (&hex)[kTagDigits + 1]) noexcept {
    unsigned char tag[kTagDigits / 2];
    std::size_t got = 0;
    while (got < sizeof tag) {
        const ssize_t n = ::getrandom(tag + got, sizeof tag - got, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        got += static_cast<std::size_t>(n);
    }
    static const char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < sizeof tag; ++i) {
        hex[2 * i] = digits[tag[i] >> 4];
        hex[2 * i + 1] = digits[tag[i] & 0xf];
    }
    hex[kTagDigits] = '\0';
    return 0;
}

// A temporary name in the target's folder, removed when the scope ends
// unless it took the target's name.
class TemporaryName {
public:
    TemporaryName(int folder, const char* stem) noexcept : folder_(folder), stem_(stem) {
        for (TemporarySlot& slot : slots) {
            int free = kFree;
            if (slot.state.compare_exchange_strong(free, kClaimed)) {
                slot_ = &slot;
                slot_->folder = folder;
                break;
            }
        }
    }
    TemporaryName(const TemporaryName&) = delete;
    TemporaryName& operator=(const TemporaryName&) = delete;
    ~TemporaryName() {
        if (named_) {
            const SignalsHeld held(signalsButFaults());
            ErrnoKeeper keep;
            ::unlinkat(folder_, name(), 0);
        }
        if (slot_ != nullptr) {
            slot_->state.store(kFree);
        }
    }

    const char* name() const noexcept { return slot_ != nullptr ? slot_->name : own_; }

    // Makes a name with `make(folder, name)` (0 or an errno value), trying
    // another on EEXIST. The catchable signals wait from the name's making
    // until a handler can find it.
    template <typename Make>
    int create(Make&& make) noexcept {
        char* name = slot_ != nullptr ? slot_->name : own_;
        for (int attempt = 0; attempt < 100; ++attempt) {
            char tag[kTagDigits + 1];
            if (const int error = randomTag(tag)) {
                return error;
            }
            const int length = std::snprintf(name, NAME_MAX + 1, ".%s.%s%s", stem_, tag, kSuffix);
            if (length < 0 || length > NAME_MAX) {
                return ENAMETOOLONG;
            }
            const SignalsHeld held(signalsButFaults());
            const int error = make(folder_, static_cast<const char*>(name));
            if (error == 0) {
                named_ = true;
                if (slot_ != nullptr) {
                    slot_->state.store(kNamed);
                }
                return 0;
            }
            if (error != EEXIST) {
                return error;
            }
        }
        return EEXIST;
    }

    // Gives the target `name` the file under the temporary name. The
    // catchable signals wait while the name and its record change, so that
    // a handler removes the temporary file or finds it placed, never half.
    int place(const char* target, Placement placement) noexcept {
        const SignalsHeld held(signalsButFaults());
        int error = 0;
        if (placement == Placement::kReplace) {
            error = ::renameat(folder_, name(), folder_, target) == 0 ? 0 : errno;
        } else if (::linkat(folder_, name(), folder_, target, 0) != 0) {
            // A file system without links may still rename without
            // replacing; where it cannot either, the link's refusal stands.
            error = errno;
            if (error == EPERM) {
                if (::renameat2(folder_, name(), folder_, target, RENAME_NOREPLACE) == 0) {
                    error = 0;
                } else if (errno == EEXIST) {
                    error = EEXIST;
                }
            }
        } else {
            ::unlinkat(folder_, name(), 0);
        }
        if (error == 0) {
            named_ = false;
            if (slot_ != nullptr) {
                slot_->state.store(kClaimed);
            }
        }
        return error;
    }

private:
    int folder_;
    const char* stem_;
    TemporarySlot* slot_ = nullptr;
    char own_[NAME_MAX + 1] = {};
    bool named_ = false;
};

// Writes, gives the owner and mode asked for (the mode after the owner,
// whose change may clear set-id bits), flushes and lets `verify` look.
int writeFile(int fd, const void* bytes, std::size_t size, const AtomicWrite& how) noexcept {
    if (const int error = writeFully(fd, bytes, size)) {
        return error;
    }
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
        return errno;
    }
    const bool ownerDiffers = how.owner != static_cast<uid_t>(-1) && how.owner != now.st_uid;
    const bool groupDiffers = how.group != static_cast<gid_t>(-1) && how.group != now.st_gid;
    if ((ownerDiffers || groupDiffers) && ::fchown(fd, how.owner, how.group) != 0) {
        return errno;
    }
    if (::fchmod(fd, how.mode) != 0) {
        return errno;
    }
    if (::fsync(fd) != 0) {
        return errno;
    }
    if (how.verify == nullptr) {
        return 0;
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return errno;
    }
    return how.verify(fd, how.context);
}

// Links the file without a name open at `fd` as `name` in `folder`.
// Unprivileged linkat(AT_EMPTY_PATH) is refused on many kernels; the
// file's /proc entry does the same for any account where /proc is mounted.
int linkUnnamed(int fd, int folder, const char* name) noexcept {
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, folder, name, AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    if (errno != ENOENT) {
        return errno;
    }
    return ::linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0 ? 0 : errno;
}

int checkBeforePlacing(int folder, const char* name, const AtomicWrite& how) noexcept {
    return how.check != nullptr ? how.check(folder, name, how.context) : 0;
}

// Closes the complete file, which has its temporary name, lets the
// caller's check look, and gives the file the target's name.
int closeAndPlace(FileDescriptor& file, int folder, const char* name, const AtomicWrite& how,
                  TemporaryName& temporary) noexcept {
    if (const int closed = file.close()) {
        return closed;
    }
    if (const int refused = checkBeforePlacing(folder, name, how)) {
        return refused;
    }
    return temporary.place(name, how.placement);
}

// The write through a file without a name. `fallBack` when this account
// cannot link one here, or the file system makes none: then nothing was
// placed, and a named temporary file may do instead.
int writeUnnamed(int folder, const char* name, const void* bytes, std::size_t size,
                 const AtomicWrite& how, TemporaryName& temporary, bool& fallBack) noexcept {
    fallBack = false;
    FileDescriptor file(::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        fallBack = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
        return errno;
    }
    if (const int error = writeFile(file.get(), bytes, size, how)) {
        return error;
    }
    if (how.placement == Placement::kCreate) {
        if (const int refused = checkBeforePlacing(folder, name, how)) {
            return refused;
        }
        const int error = linkUnnamed(file.get(), folder, name);
        fallBack = error == EPERM || error == ENOENT;
        return error != 0 ? error : file.close();
    }
    // A rename needs a name to move: the complete file gets a temporary one.
    const int error = temporary.create(
        [&](int dir, const char* tmp) { return linkUnnamed(file.get(), dir, tmp); });
    if (error != 0) {
        fallBack = error == EPERM || error == ENOENT;
        return error;
    }
    return closeAndPlace(file, folder, name, how, temporary);
}

int writeNamed(int folder, const char* name, const void* bytes, std::size_t size,
               const AtomicWrite& how, TemporaryName& temporary) noexcept {
    FileDescriptor file;
    if (const int error = temporary.create([&](int dir, const char* tmp) {
            file.reset(
                ::openat(dir, tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            return file.get() >= 0 ? 0 : errno;
        })) {
        return error;
    }
    if (const int error = writeFile(file.get(), bytes, size, how)) {
        return error;
    }
    return closeAndPlace(file, folder, name, how, temporary);
}

}  // namespace

int writeAtomically(int folder, const char* name, const void* bytes, std::size_t size,
                    const AtomicWrite& how, bool* placed) noexcept {
    if (placed != nullptr) {
        *placed = false;
    }
    TemporaryName temporary(folder, how.stem != nullptr ? how.stem : name);
    int error = 0;
    bool fallBack = true;
    if (how.unnamed) {
        error = writeUnnamed(folder, name, bytes, size, how, temporary, fallBack);
    }
    if (fallBack) {
        error = writeNamed(folder, name, bytes, size, how, temporary);
    }
    if (error != 0) {
        return error;
    }
    if (placed != nullptr) {
        *placed = true;
    }
    return ::fsync(folder) == 0 ? 0 : errno;
}

void removeTemporaryFiles() noexcept {
    const int saved = errno;
    for (const TemporarySlot& slot : slots) {
        if (slot.state.load() == kNamed) {
            ::unlinkat(slot.folder, slot.name, 0);
        }
    }
    errno = saved;
}

bool isTemporaryName(const char* entry, const char* stem) noexcept {
    const std::size_t stemBytes = std::strlen(stem);
    const std::size_t suffixBytes = sizeof kSuffix - 1;
    if (std::strlen(entry) != 1 + stemBytes + 1 + kTagDigits + suffixBytes || entry[0] != '.' ||
        std::strncmp(entry + 1, stem, stemBytes) != 0 || entry[1 + stemBytes] != '.') {
        return false;
    }
    const char* tag = entry + 1 + stemBytes + 1;
    for (std::size_t i = 0; i < kTagDigits; ++i) {
        const char c = tag[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return std::strcmp(tag + kTagDigits, kSuffix) == 0;
}

}  // namespace corvane
