// SPDX-License-Identifier: Apache-2.0
#include "linux/keystore/machine_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/atomic_file.h"
#include "base/posix_io.h"
#include "linux/layout/layouts.h"

namespace corvane {
namespace {

bool trustworthy(const struct stat& st) {
    return trustedKeyFile(st);
}

// A folder above the key's may also be writable by others when it is
// sticky, like /tmp: then nobody else can rename or remove what is in it.
bool trustworthyAncestor(const struct stat& st) {
    const bool ownerOk = st.st_uid == 0 || st.st_uid == ::geteuid();
    return ownerOk && ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// What is wrong with a step that `st` describes and that failed its check:
// near the key (its folder, its file) writable is wrong even when sticky.
UnsafeStep::Fault faultOf(const struct stat& st, bool nearKey) {
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (nearKey || (st.st_mode & S_ISVTX) == 0)) {
        return UnsafeStep::Fault::kWritable;
    }
    return UnsafeStep::Fault::kOwner;
}

// Records in `unsafe` (when asked for) the step of `stepBytes` bytes of the
// path that `st` describes.
void noteUnsafe(UnsafeStep* unsafe, UnsafeStep::Fault fault, std::size_t stepBytes, bool nearKey,
                const struct stat& st) {
    if (unsafe != nullptr) {
        unsafe->fault = fault;
        unsafe->stepBytes = stepBytes;
        unsafe->nearKey = nearKey;
        unsafe->mode = st.st_mode;
        unsafe->owner = st.st_uid;
    }
}

// Checks the folder open at `fd`, the path's first `stepBytes` bytes.
int checkFolder(int fd, bool (*trusted)(const struct stat&), std::size_t stepBytes, bool nearKey,
                UnsafeStep* unsafe) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    if (!trusted(st)) {
        noteUnsafe(unsafe, faultOf(st, nearKey), stepBytes, nearKey, st);
        return EPERM;
    }
    return 0;
}

// Opens the absolute folder path `dir` one folder at a time from "/",
// following no symbolic link on the way and checking every folder, so that
// nobody who could swap a folder above the key can move it. With `create`,
// a missing last folder is made, 0755 whatever the umask. With `unsafe`,
// a step refused as unsafe is recorded there.
int openFolder(const char* dir, bool create, FileDescriptor& folder,
               UnsafeStep* unsafe = nullptr) noexcept {
    if (dir[0] != '/') {
        return EINVAL;
    }
    FileDescriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) {
        return errno;
    }
    bool readable = false;         // whether `current` is open for reading, not just passing
    std::size_t currentBytes = 0;  // the step `current` is: the path's first bytes; 0 for "/"
    char name[NAME_MAX + 1];
    const char* p = dir;
    for (;;) {
        while (*p == '/') {
            ++p;
        }
        const char* end = std::strchr(p, '/');
        const std::size_t length =
            end == nullptr ? std::strlen(p) : static_cast<std::size_t>(end - p);
        const char* rest = p + length;
        while (*rest == '/') {
            ++rest;
        }
        const bool last = *rest == '\0';
        if (length == 0) {
            // "/" alone: the root is the key's folder.
            break;
        }
        if (length > NAME_MAX) {
            return ENAMETOOLONG;
        }
        std::memcpy(name, p, length);
        name[length] = '\0';
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            return EINVAL;
        }
        if (const int error = checkFolder(current.get(), trustworthyAncestor, currentBytes,
                                          /*nearKey=*/false, unsafe)) {
            return error;
        }
        const std::size_t stepBytes = static_cast<std::size_t>(p - dir) + length;
        // Folders on the way are only passed through; the key's own is read
        // and flushed.
        const int flags = (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int fd = ::openat(current.get(), name, flags);
        bool created = false;
        if (fd < 0 && errno == ENOENT && create && last) {
            if (::mkdirat(current.get(), name, 0755) == 0) {
                created = true;
            } else if (errno != EEXIST) {
                return errno;
            }
            fd = ::openat(current.get(), name, flags);
        }
        if (fd < 0) {
            // O_NOFOLLOW with O_DIRECTORY reports a link as ELOOP or ENOTDIR.
            if (errno != ELOOP && errno != ENOTDIR) {
                return errno;
            }
            struct stat st {};
            if (unsafe != nullptr &&
                ::fstatat(current.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(st.st_mode)) {
                    noteUnsafe(unsafe, UnsafeStep::Fault::kLink, stepBytes, last, st);
                } else if (!(last ? trustworthy(st) : trustworthyAncestor(st))) {
                    noteUnsafe(unsafe, faultOf(st, last), stepBytes, last, st);
                }
            }
            return EPERM;
        }
        current.reset(fd);
        currentBytes = stepBytes;
        if (created && ::fchmod(fd, 0755) != 0) {
            return errno;
        }
        if (last) {
            readable = true;
            break;
        }
        p = rest;
    }
    if (const int error =
            checkFolder(current.get(), trustworthy, currentBytes, /*nearKey=*/true, unsafe)) {
        return error;
    }
    if (!readable) {
        // The key's folder is the root, opened for passing through only.
        FileDescriptor root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (root.get() < 0) {
            return errno;
        }
        current.reset(root.release());
    }
    folder.reset(current.release());
    return 0;
}

// The largest key file: a sealed ring of the most keys.
constexpr std::size_t kMaxKeyFileBytes = sealedRingFileBytes(kSealedKeyFileMaxBytes, kMaxRingKeys);

// A ring of the one key `key`, from a key file of the older kinds, made when
// the file was last modified.
int ringOfOne(const unsigned char (&key)[kKeyBytes], const struct stat& st, RingFormat format,
              std::size_t spare, KeyRing*& result) {
    KeyRing* ring = makeKeyRing(1 + spare > kMaxRingKeys ? kMaxRingKeys : 1 + spare);
    if (ring == nullptr) {
        return ENOMEM;
    }
    addRingKey(*ring, key, static_cast<std::int64_t>(st.st_mtime));
    ring->format = format;
    result = ring;
    return 0;
}

// Opens the sealed key file of `size` bytes at `sealed` with the TPM
// (through openSealedKey) into a ring of one.
int openSealedKeyFile(const unsigned char* sealed, std::size_t size, const struct stat& st,
                      std::size_t spare, KeyRing*& ring) {
    unsigned char key[kKeyBytes];
    int error = openSealedKey(sealed, size, key);
    if (error == 0) {
        error = ringOfOne(key, st, RingFormat::kSealedKey, spare, ring);
    }
    sodium_memzero(key, sizeof key);
    return error;
}

// Opens a sealed ring file: its key-encryption key through openSealedKey,
// then the ring under it.
int openSealedRingFile(const unsigned char* file, std::size_t size, std::size_t spare,
                       KeyRing*& ring) {
    std::size_t kekOffset = 0;
    std::size_t kekBytes = 0;
    if (const int error = sealedRingKek(file, size, kekOffset, kekBytes)) {
        return error;
    }
    if (std::memcmp(file + kekOffset + sealed_layout::kMagicOffset, sealed_layout::kMagic,
                    sizeof sealed_layout::kMagic) != 0) {
        return EKEYREJECTED;
    }
    unsigned char kek[kKeyBytes];
    int error = openSealedKey(file + kekOffset, kekBytes, kek);
    if (error == 0) {
        error = decodeSealedRing(file, size, kek, spare, ring);
    }
    sodium_memzero(kek, sizeof kek);
    return error;
}

// Reads a key file of another size than a plain key's, `st` its status:
// a ring, a sealed key or a sealed ring.
int readLongKeyFile(int fd, const struct stat& st, std::size_t spare, KeyRing*& ring) {
    if (st.st_size <= static_cast<off_t>(kKeyBytes) ||
        st.st_size > static_cast<off_t>(kMaxKeyFileBytes)) {
        return EKEYREJECTED;
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    // A ring file holds keys: the buffer is guarded and wiped.
    const GuardedBytes buffer(size + 1);
    unsigned char* file = buffer.get();
    if (file == nullptr) {
        return ENOMEM;
    }
    std::size_t got = 0;
    int error = readFully(fd, file, size + 1, got);
    if (error == 0 && got != size) {
        // It shrank or grew while it was read.
        error = EKEYREJECTED;
    }
    RingFormat format = RingFormat::kPlainKey;
    if (error == 0 && !keyFileFormat(file, size, size, format)) {
        error = EKEYREJECTED;
    }
    if (error == 0) {
        switch (format) {
            case RingFormat::kRing:
                error = decodeRing(file, size, spare, ring);
                break;
            case RingFormat::kSealedRing:
                error = openSealedRingFile(file, size, spare, ring);
                break;
            case RingFormat::kSealedKey:
                error = openSealedKeyFile(file, size, st, spare, ring);
                break;
            case RingFormat::kPlainKey:
                // Longer than a plain key: ruled out above.
                error = EKEYREJECTED;
                break;
        }
    }
    return error;
}

// Reads the key file `name` in `folder` into a new ring. ENOENT when there
// is none.
int readKeyFile(int folder, const char* name, std::size_t spare, KeyRing*& ring, FileStamp* stamp) {
    FileDescriptor file;
    struct stat st {};
    if (const int error = openBesideKey(folder, name, O_RDONLY, 0, file, st)) {
        return error;
    }
    if (stamp != nullptr) {
        *stamp = stampOf(st);
    }
    if (st.st_size != static_cast<off_t>(kKeyBytes)) {
        return readLongKeyFile(file.get(), st, spare, ring);
    }
    unsigned char key[kKeyBytes];
    std::size_t got = 0;
    int error = readFully(file.get(), key, kKeyBytes, got);
    // The size was checked above; a file that shrank or grew meanwhile is
    // refused too.
    unsigned char extra = 0;
    std::size_t more = 0;
    if (error == 0) {
        error = readFully(file.get(), &extra, 1, more);
    }
    if (error == 0) {
        error = got == kKeyBytes && more == 0
                    ? ringOfOne(key, st, RingFormat::kPlainKey, spare, ring)
                    : EKEYREJECTED;
    }
    sodium_memzero(key, sizeof key);
    return error;
}

// Creates the key file `name` in `folder`: a ring of one fresh key that
// records this machine, without ever making a partial file visible under
// that name. EEXIST when another process created it first.
int createKeyFile(int folder, const char* name) {
    OwnedRing ring;
    ring.reset(makeKeyRing(1));
    constexpr std::size_t size = ring_layout::fileBytes(1);
    const GuardedBytes bytes(size);
    if (ring.get() == nullptr || bytes.get() == nullptr) {
        return ENOMEM;
    }
    unsigned char key[kKeyBytes];
    randombytes_buf(key, sizeof key);
    addRingKey(*ring, key, static_cast<std::int64_t>(std::time(nullptr)));
    sodium_memzero(key, sizeof key);
    ring->machineKnown = readMachineId(ring->machineId) == 0;
    encodeRing(*ring, bytes.get());

    AtomicWrite how;
    how.placement = Placement::kCreate;
    return writeAtomically(folder, name, bytes.get(), size, how);
}

std::int64_t coarseNow() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::atomic<SealedKeyOpener> sealedKeyOpener{nullptr};

}  // namespace

void setSealedKeyOpener(SealedKeyOpener opener) noexcept {
    sealedKeyOpener.store(opener);
}

int openSealedKey(const unsigned char* file, std::size_t size,
                  unsigned char (&key)[kKeyBytes]) noexcept {
    const SealedKeyOpener opener = sealedKeyOpener.load();
    return opener == nullptr ? kKeySealed : opener(file, size, key);
}

bool trustedKeyFile(const struct stat& st) noexcept {
    // Only root and the calling account may own the key and its folder, and
    // nobody else may write them: anyone who could replace the key could
    // read every form made after that. The same holds for every folder above
    // them.
    const bool ownerOk = st.st_uid == 0 || st.st_uid == ::geteuid();
    return ownerOk && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int openBesideKey(int folder, const char* name, int flags, mode_t mode, FileDescriptor& file,
                  struct stat& st) noexcept {
    // The type is looked at before the open: opening a device runs its
    // driver (a tape rewinds, a watchdog starts, a major without a driver
    // answers ENXIO) and opening a FIFO meets its writers. The folder is
    // root's or the caller's and writable by nobody else, so only they can
    // put another kind of file under the name between this look and the
    // open; O_NONBLOCK keeps even that open from waiting, and what was
    // opened is checked again below.
    struct stat seen;
    if (::fstatat(folder, name, &seen, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISREG(seen.st_mode)) {
            return EPERM;
        }
    } else if (errno != ENOENT || (flags & O_CREAT) == 0) {
        return errno;
    }
    FileDescriptor opened(
        ::openat(folder, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode));
    if (opened.get() < 0) {
        return errno == ELOOP ? EPERM : errno;
    }
    if (::fstat(opened.get(), &st) != 0) {
        return errno;
    }
    if (!S_ISREG(st.st_mode) || !trustedKeyFile(st)) {
        return EPERM;
    }
    file.reset(opened.release());
    return 0;
}

int openKeyFolder(const char* dir, bool create, FileDescriptor& folder) noexcept {
    return openFolder(dir, create, folder);
}

int splitKeyPath(const char* path, KeyPath& split) noexcept {
    const std::size_t length = std::strlen(path);
    const char* slash = std::strrchr(path, '/');
    if (path[0] != '/' || slash == nullptr || slash[1] == '\0') {
        return EINVAL;
    }
    if (length >= PATH_MAX || std::strlen(slash + 1) > NAME_MAX) {
        return ENAMETOOLONG;
    }
    // No trailing slash on the folder: it would make open() follow a link.
    const std::size_t folderLength = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    std::memcpy(split.folder, path, folderLength);
    split.folder[folderLength] = '\0';
    std::strcpy(split.name, slash + 1);
    return 0;
}

int loadKeyRing(const char* path, KeyAccess access, std::size_t spare, KeyRing*& ring,
                FileStamp* stamp) noexcept {
    if (sodium_init() < 0) {
        return ENOSYS;
    }
    KeyPath split;
    if (const int error = splitKeyPath(path, split)) {
        return error;
    }
    const char* name = split.name;
    const bool create = access == KeyAccess::CreateIfMissing;
    FileDescriptor folder;
    if (const int error = openFolder(split.folder, create, folder)) {
        return error;
    }
    int error = readKeyFile(folder.get(), name, spare, ring, stamp);
    if (error == ENOENT && create) {
        error = createKeyFile(folder.get(), name);
        if (error == 0 || error == EEXIST) {
            // Ours, or another process's that was linked first: that one is
            // the key.
            error = readKeyFile(folder.get(), name, spare, ring, stamp);
        }
    }
    return error;
}

bool findUnsafeKeyStep(const char* path, UnsafeStep& unsafe) noexcept {
    KeyPath split;
    if (splitKeyPath(path, split) != 0) {
        return false;
    }
    unsafe = UnsafeStep{};
    FileDescriptor folder;
    if (openFolder(split.folder, /*create=*/false, folder, &unsafe) != 0) {
        return unsafe.fault != UnsafeStep::Fault::kNone;
    }
    struct stat st {};
    if (::fstatat(folder.get(), split.name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return false;
    }
    const std::size_t stepBytes = std::strlen(path);
    if (S_ISLNK(st.st_mode)) {
        noteUnsafe(&unsafe, UnsafeStep::Fault::kLink, stepBytes, true, st);
    } else if (!trustworthy(st)) {
        noteUnsafe(&unsafe, faultOf(st, true), stepBytes, true, st);
    }
    return unsafe.fault != UnsafeStep::Fault::kNone;
}

int stampKeyFile(const char* path, FileStamp& stamp) noexcept {
    KeyPath split;
    if (const int error = splitKeyPath(path, split)) {
        return error;
    }
    const char* name = split.name;
    FileDescriptor folder;
    if (const int error = openFolder(split.folder, /*create=*/false, folder)) {
        return error;
    }
    struct stat st {};
    if (::fstatat(folder.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    if (!S_ISREG(st.st_mode) || !trustworthy(st)) {
        return EPERM;
    }
    stamp = stampOf(st);
    return 0;
}

KeyCache::~KeyCache() {
    releaseKeyRing(ring_.load(std::memory_order_acquire));
}

int KeyCache::loadLocked(const char* path, KeyAccess access) noexcept {
    if (ring_.load(std::memory_order_relaxed) != nullptr) {
        return 0;
    }
    KeyRing* loaded = nullptr;
    if (const int error = loadKeyRing(path, access, 0, loaded, &stamp_)) {
        return error;
    }
    sodium_mprotect_readonly(loaded);
    nextCheck_.store(coarseNow() + kRingCheckNanoseconds, std::memory_order_relaxed);
    ring_.store(loaded, std::memory_order_release);
    return 0;
}

int KeyCache::refreshLocked(const char* path) noexcept {
    KeyRing* old = ring_.load(std::memory_order_relaxed);
    FileStamp now;
    if (const int error = stampKeyFile(path, now)) {
        return error;
    }
    if (sameStamp(now, stamp_)) {
        return 0;
    }
    KeyRing* loaded = nullptr;
    FileStamp read;
    if (const int error = loadKeyRing(path, KeyAccess::ReadOnly, 0, loaded, &read)) {
        return error;
    }
    // The old ring stays, reachable from the new one, for calls that still
    // use its keys.
    loaded->older = old;
    sodium_mprotect_readonly(loaded);
    stamp_ = read;
    ring_.store(loaded, std::memory_order_release);
    return 0;
}

int KeyCache::get(const char* path, KeyAccess access, const KeyRing*& ring) noexcept {
    KeyRing* cached = ring_.load(std::memory_order_acquire);
    if (cached == nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (const int error = loadLocked(path, access)) {
            return error;
        }
        cached = ring_.load(std::memory_order_acquire);
    }
    ring = cached;
    return 0;
}

int KeyCache::current(const char* path, KeyAccess access, const MachineKey*& key) noexcept {
    const KeyRing* ring = nullptr;
    if (const int error = get(path, access, ring)) {
        return error;
    }
    const std::int64_t now = coarseNow();
    if (now >= nextCheck_.load(std::memory_order_relaxed) && mutex_.try_lock()) {
        // One caller looks; the others go on with the ring they have.
        if (now >= nextCheck_.load(std::memory_order_relaxed)) {
            // A file that cannot be read now leaves the ring as it was: its
            // keys are still this machine's.
            refreshLocked(path);
            nextCheck_.store(coarseNow() + kRingCheckNanoseconds, std::memory_order_relaxed);
        }
        mutex_.unlock();
        ring = ring_.load(std::memory_order_acquire);
    }
    key = &ring->currentKey();
    return 0;
}

int KeyCache::find(const char* path, const unsigned char* id, const KeyRing*& ring,
                   const MachineKey*& key) noexcept {
    if (const int error = get(path, KeyAccess::ReadOnly, ring)) {
        return error;
    }
    if ((key = ring->find(id)) != nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (const int error = refreshLocked(path)) {
        return error;
    }
    ring = ring_.load(std::memory_order_acquire);
    key = ring->find(id);
    return key != nullptr ? 0 : ENOKEY;
}

bool containerSign(char* sign, std::size_t size) noexcept {
    struct Marker {
        const char* path;
        const char* runtime;
    };
    static constexpr Marker kMarkers[] = {{"/run/.containerenv", "podman"},
                                          {"/.dockerenv", "Docker"}};
    for (const Marker& marker : kMarkers) {
        if (::access(marker.path, F_OK) == 0) {
            std::snprintf(sign, size, "%s exists, as %s leaves it", marker.path, marker.runtime);
            return true;
        }
    }
    // systemd-nspawn, and systemd inside other runtimes, name the runtime.
    char name[64];
    std::size_t got = 0;
    if (readSmallFile("/run/systemd/container", name, sizeof name - 1, got) == 0 && got > 0) {
        name[got] = '\0';
        name[std::strcspn(name, "\n")] = '\0';
        std::snprintf(sign, size, "/run/systemd/container names %s", name);
        return true;
    }
    if (std::getenv("KUBERNETES_SERVICE_HOST") != nullptr) {
        std::snprintf(sign, size, "KUBERNETES_SERVICE_HOST is set, as in a Kubernetes pod");
        return true;
    }
    // Any map but the initial namespace's one range of every uid.
    char map[64];
    unsigned inside = 1;
    unsigned outside = 1;
    unsigned count = 0;
    int end = 0;
    const int read = readSmallFile("/proc/self/uid_map", map, sizeof map - 1, got);
    if (read == 0) {
        map[got] = '\0';
    }
    const bool initial = read == 0 &&
                         std::sscanf(map, "%u %u %u %n", &inside, &outside, &count, &end) == 3 &&
                         inside == 0 && outside == 0 && count == 4294967295u && map[end] == '\0';
    if (read == EFBIG || (read == 0 && !initial)) {
        std::snprintf(sign, size, "it runs in a user namespace");
        return true;
    }
    return false;
}

}  // namespace corvane
