#include "machine_key.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "posix/posix_io.h"
#include "tpm/sealed_key.h"

namespace corvane {
namespace {

// Context of the keyed hash that makes a key's identifier.
constexpr char kKeyIdContext[] = "corvane machine key identifier v1";

bool trustworthy(const struct stat& st) {
    return trustedKeyFile(st);
}

// A folder above the key's may also be writable by others when it is
// sticky, like /tmp: then nobody else can rename or remove what is in it.
bool trustworthyAncestor(const struct stat& st) {
    const bool ownerOk = st.st_uid == 0 || st.st_uid == ::geteuid();
    return ownerOk && ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// Checks the folder open at `fd`.
int checkFolder(int fd, bool (*trusted)(const struct stat&)) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    return trusted(st) ? 0 : EPERM;
}

// Opens the absolute folder path `dir` one folder at a time from "/",
// following no symbolic link on the way and checking every folder, so that
// nobody who could swap a folder above the key can move it. With `create`,
// a missing last folder is made, 0755 whatever the umask.
int openFolder(const char* dir, bool create, FileDescriptor& folder) noexcept {
    if (dir[0] != '/') {
        return EINVAL;
    }
    FileDescriptor current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (current.get() < 0) {
        return errno;
    }
    bool readable = false;  // whether `current` is open for reading, not just passing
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
        if (const int error = checkFolder(current.get(), trustworthyAncestor)) {
            return error;
        }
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
            return errno == ELOOP || errno == ENOTDIR ? EPERM : errno;
        }
        current.reset(fd);
        if (created && ::fchmod(fd, 0755) != 0) {
            return errno;
        }
        if (last) {
            readable = true;
            break;
        }
        p = rest;
    }
    if (const int error = checkFolder(current.get(), trustworthy)) {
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

// Reads a key file that is not a plain key: a sealed key (longer, with its
// magic) is handed to openSealedKey; anything else is refused.
int readSealedKeyFile(int fd, const struct stat& st, MachineKey& key) {
    if (st.st_size <= static_cast<off_t>(kKeyBytes) ||
        st.st_size > static_cast<off_t>(kSealedKeyFileMaxBytes)) {
        return EKEYREJECTED;
    }
    unsigned char file[kSealedKeyFileMaxBytes];
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    std::size_t got = 0;
    int error = readFully(fd, file, size + 1, got);
    if (error == 0) {
        error = got == size && std::memcmp(file + sealed_layout::kMagicOffset,
                                           sealed_layout::kMagic, sizeof sealed_layout::kMagic) == 0
                    ? openSealedKey(file, size, key.key)
                    : EKEYREJECTED;
    }
    // The sealed object is no secret without this machine's TPM, but the
    // buffer is wiped all the same, as every buffer near a key is.
    sodium_memzero(file, sizeof file);
    return error;
}

// Reads the key file `name` in `folder` into `key`. ENOENT when there is
// none.
int readKeyFile(int folder, const char* name, MachineKey& key) {
    FileDescriptor file(
        ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        return errno == ELOOP ? EPERM : errno;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        return errno;
    }
    if (!S_ISREG(st.st_mode) || !trustworthy(st)) {
        return EPERM;
    }
    if (st.st_size != static_cast<off_t>(kKeyBytes)) {
        return readSealedKeyFile(file.get(), st, key);
    }
    std::size_t got = 0;
    if (const int error = readFully(file.get(), key.key, kKeyBytes, got)) {
        return error;
    }
    // The size was checked above; a file that shrank or grew meanwhile is
    // refused too.
    unsigned char extra = 0;
    std::size_t more = 0;
    if (const int error = readFully(file.get(), &extra, 1, more)) {
        return error;
    }
    return got == kKeyBytes && more == 0 ? 0 : EKEYREJECTED;
}

// Creates the key file `name` in `folder` from a fresh key, without ever
// making a partial file visible under that name. EEXIST when another
// process created it first.
int createKeyFile(int folder, const char* name, MachineKey& key) {
    randombytes_buf(key.key, kKeyBytes);

    char temporary[NAME_MAX + 1];
    if (const int error = temporaryKeyName(name, temporary)) {
        return error;
    }

    FileDescriptor file(
        ::openat(folder, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        return errno;
    }
    int error = ::fchmod(file.get(), 0600) == 0 ? 0 : errno;
    if (error == 0) {
        error = writeFully(file.get(), key.key, kKeyBytes);
    }
    if (error == 0 && ::fsync(file.get()) != 0) {
        error = errno;
    }
    if (const int closed = file.close(); error == 0) {
        error = closed;
    }
    // link() never replaces an existing name, unlike rename().
    if (error == 0 && ::linkat(folder, temporary, folder, name, 0) != 0) {
        error = errno;
    }
    ::unlinkat(folder, temporary, 0);
    if (error == 0 && ::fsync(folder) != 0) {
        error = errno;
    }
    return error;
}

}  // namespace

bool trustedKeyFile(const struct stat& st) noexcept {
    // Only root and the calling account may own the key and its folder, and
    // nobody else may write them: anyone who could replace the key could
    // read every form made after that. The same holds for every folder above
    // them.
    const bool ownerOk = st.st_uid == 0 || st.st_uid == ::geteuid();
    return ownerOk && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

int openKeyFolder(const char* dir, bool create, FileDescriptor& folder) noexcept {
    return openFolder(dir, create, folder);
}

int temporaryKeyName(const char* name, char (&temporary)[NAME_MAX + 1]) noexcept {
    unsigned char tag[8];
    randombytes_buf(tag, sizeof tag);
    char hex[2 * sizeof tag + 1];
    sodium_bin2hex(hex, sizeof hex, tag, sizeof tag);
    const int length = std::snprintf(temporary, sizeof temporary, ".%s.%s.tmp", name, hex);
    return length < 0 || static_cast<std::size_t>(length) >= sizeof temporary ? ENAMETOOLONG : 0;
}

void deriveKeyId(MachineKey& key) noexcept {
    crypto_generichash(key.id, kKeyIdBytes, reinterpret_cast<const unsigned char*>(kKeyIdContext),
                       sizeof kKeyIdContext - 1, key.key, kKeyBytes);
}

void releaseMachineKey(MachineKey* key) noexcept {
    if (key != nullptr) {
        sodium_free(key);  // wipes before unmapping
    }
}

int loadMachineKey(const char* path, KeyAccess access, MachineKey*& result) noexcept {
    if (sodium_init() < 0) {
        return ENOSYS;
    }
    // Split the path into its folder and file name, without allocating: a
    // key load must not throw.
    const std::size_t length = std::strlen(path);
    if (length >= PATH_MAX) {
        return ENAMETOOLONG;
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
        return EINVAL;
    }

    const bool create = access == KeyAccess::CreateIfMissing;
    FileDescriptor folder;
    if (const int error = openFolder(dir, create, folder)) {
        return error;
    }

    auto* key = static_cast<MachineKey*>(sodium_malloc(sizeof(MachineKey)));
    if (key == nullptr) {
        return ENOMEM;
    }
    int error = readKeyFile(folder.get(), name, *key);
    if (error == ENOENT && create) {
        error = createKeyFile(folder.get(), name, *key);
        if (error == EEXIST) {
            // Another process linked its key first; that one is the key.
            error = readKeyFile(folder.get(), name, *key);
        }
    }
    if (error != 0) {
        releaseMachineKey(key);
        return error;
    }
    deriveKeyId(*key);
    sodium_mprotect_readonly(key);
    result = key;
    return 0;
}

int KeyCache::get(const char* path, KeyAccess access, const MachineKey*& key) noexcept {
    if (MachineKey* cached = key_.load(std::memory_order_acquire)) {
        key = cached;
        return 0;
    }
    std::lock_guard<std::mutex> lock(loadMutex_);
    if (MachineKey* cached = key_.load(std::memory_order_relaxed)) {
        key = cached;
        return 0;
    }
    MachineKey* loaded = nullptr;
    if (const int error = loadMachineKey(path, access, loaded)) {
        return error;
    }
    key_.store(loaded, std::memory_order_release);
    key = loaded;
    return 0;
}

}  // namespace corvane
