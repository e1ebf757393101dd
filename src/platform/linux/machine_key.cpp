#include "machine_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "write_fully.h"

namespace corvane {
namespace {

// Context of the keyed hash that makes a key's identifier.
constexpr char kKeyIdContext[] = "corvane machine key identifier v1";

// Keeps errno across clean-up steps that may change it.
class ErrnoKeeper {
public:
    ErrnoKeeper() : saved_(errno) {}
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;
    ~ErrnoKeeper() { errno = saved_; }

private:
    int saved_;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ErrnoKeeper keep;
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes and reports the result, which matters after writing.
    bool close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool failWith(int code) {
    errno = code;
    return false;
}

// Only root and the calling account may own the key and its folder, and
// nobody else may write them: anyone who could replace the key could read
// every form made after that.
bool trustworthy(const struct stat& st) {
    const bool ownerOk = st.st_uid == 0 || st.st_uid == ::geteuid();
    return ownerOk && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Opens `dir` without following a symbolic link and checks it. With
// `create`, a missing folder is made, 0755 whatever the umask.
int openFolder(const char* dir, bool create) {
    bool created = false;
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
        if (::mkdir(dir, 0755) == 0) {
            created = true;
        } else if (errno != EEXIST) {
            return -1;
        }
        fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        // O_NOFOLLOW with O_DIRECTORY reports a link as ELOOP or ENOTDIR.
        if (errno == ELOOP || errno == ENOTDIR) {
            errno = EPERM;
        }
        return -1;
    }
    FileDescriptor folder(fd);
    if (created && ::fchmod(fd, 0755) != 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return -1;
    }
    if (!trustworthy(st)) {
        errno = EPERM;
        return -1;
    }
    return folder.release();
}

bool readAll(int fd, unsigned char* buffer, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::read(fd, buffer + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return false;
        }
        if (got == 0) {
            return failWith(EKEYREJECTED);
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// Reads the key file `name` in `folder` into `key`. errno ENOENT when there
// is none.
bool readKeyFile(int folder, const char* name, MachineKey& key) {
    FileDescriptor file(
        ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        return failWith(errno == ELOOP ? EPERM : errno);
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode) || !trustworthy(st)) {
        return failWith(EPERM);
    }
    if (st.st_size != static_cast<off_t>(kKeyBytes)) {
        return failWith(EKEYREJECTED);
    }
    if (!readAll(file.get(), key.key, kKeyBytes)) {
        return false;
    }
    // The size was checked above; a file that grew meanwhile is refused too.
    unsigned char extra = 0;
    const ssize_t more = ::read(file.get(), &extra, 1);
    if (more != 0) {
        return failWith(more < 0 ? errno : EKEYREJECTED);
    }
    return true;
}

// Creates the key file `name` in `folder` from a fresh key, without ever
// making a partial file visible under that name. Returns false with errno
// EEXIST when another process created it first.
bool createKeyFile(int folder, const char* name, MachineKey& key) {
    randombytes_buf(key.key, kKeyBytes);

    unsigned char tag[8];
    randombytes_buf(tag, sizeof tag);
    char hex[2 * sizeof tag + 1];
    sodium_bin2hex(hex, sizeof hex, tag, sizeof tag);
    char temporary[NAME_MAX + 1];
    const int length = std::snprintf(temporary, sizeof temporary, ".%s.%s.tmp", name, hex);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof temporary) {
        return failWith(ENAMETOOLONG);
    }

    FileDescriptor file(
        ::openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) {
        return false;
    }
    const bool written = ::fchmod(file.get(), 0644) == 0 &&
                         writeFully(file.get(), key.key, kKeyBytes) && ::fsync(file.get()) == 0 &&
                         file.close();
    // link() never replaces an existing name, unlike rename().
    const bool linked = written && ::linkat(folder, temporary, folder, name, 0) == 0;
    {
        ErrnoKeeper keep;
        ::unlinkat(folder, temporary, 0);
    }
    if (!linked) {
        return false;
    }
    return ::fsync(folder) == 0;
}

}  // namespace

void deriveKeyId(MachineKey& key) noexcept {
    crypto_generichash(key.id, kKeyIdBytes, reinterpret_cast<const unsigned char*>(kKeyIdContext),
                       sizeof kKeyIdContext - 1, key.key, kKeyBytes);
}

void releaseMachineKey(MachineKey* key) noexcept {
    if (key != nullptr) {
        ErrnoKeeper keep;
        sodium_free(key);  // wipes before unmapping
    }
}

MachineKey* loadMachineKey(const char* path, KeyAccess access) {
    if (sodium_init() < 0) {
        errno = ENOSYS;
        return nullptr;
    }
    // Split the path into its folder and file name, without allocating: a
    // key load must not throw.
    const std::size_t length = std::strlen(path);
    if (length >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    char dir[PATH_MAX];
    const char* slash = std::strrchr(path, '/');
    const char* name = slash == nullptr ? path : slash + 1;
    if (slash == nullptr) {
        std::strcpy(dir, ".");
    } else if (slash == path) {
        std::strcpy(dir, "/");
    } else {
        // No trailing slash on the folder: it would make open() follow a link.
        std::memcpy(dir, path, static_cast<std::size_t>(slash - path));
        dir[slash - path] = '\0';
    }
    if (*name == '\0') {
        errno = EINVAL;
        return nullptr;
    }

    const bool create = access == KeyAccess::CreateIfMissing;
    FileDescriptor folder(openFolder(dir, create));
    if (folder.get() < 0) {
        return nullptr;
    }

    auto* key = static_cast<MachineKey*>(sodium_malloc(sizeof(MachineKey)));
    if (key == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    bool ok = readKeyFile(folder.get(), name, *key);
    if (!ok && errno == ENOENT && create) {
        ok = createKeyFile(folder.get(), name, *key);
        if (!ok && errno == EEXIST) {
            // Another process linked its key first; that one is the key.
            ok = readKeyFile(folder.get(), name, *key);
        }
    }
    if (!ok) {
        releaseMachineKey(key);
        return nullptr;
    }
    deriveKeyId(*key);
    sodium_mprotect_readonly(key);
    return key;
}

const MachineKey* KeyCache::get(const char* path, KeyAccess access) {
    if (MachineKey* key = key_.load(std::memory_order_acquire)) {
        return key;
    }
    std::lock_guard<std::mutex> lock(loadMutex_);
    if (MachineKey* key = key_.load(std::memory_order_relaxed)) {
        return key;
    }
    MachineKey* key = loadMachineKey(path, access);
    if (key != nullptr) {
        key_.store(key, std::memory_order_release);
    }
    return key;
}

}  // namespace corvane
