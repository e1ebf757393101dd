// The program's work on the machine key file: its access, and sealing it by
// the TPM in place. The key file is reached as the layer reaches it, and a
// plain key is read by the layer's loadMachineKey, with all its checks.
#include "tpm/seal_in_place.h"

#include <fcntl.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "machine_key.h"
#include "posix/posix_io.h"
#include "tpm/sealed_key.h"

#ifndef CORVANE_TCTI
#error "CORVANE_TCTI must name the TPM's TCTI, or be empty for tss2's default"
#endif

namespace corvane {

static_assert(kKeyFileIdBytes == kKeyIdBytes, "the identifier of every form");

namespace {

// The key file's folder and name, split from its absolute path.
struct KeyPath {
    char folder[PATH_MAX];
    char name[NAME_MAX + 1];
};

int splitPath(const char* path, KeyPath& split) {
    const std::size_t length = std::strlen(path);
    const char* slash = std::strrchr(path, '/');
    if (path[0] != '/' || slash == nullptr || slash[1] == '\0') {
        return EINVAL;
    }
    if (length >= PATH_MAX || std::strlen(slash + 1) > NAME_MAX) {
        return ENAMETOOLONG;
    }
    const std::size_t folderLength = slash == path ? 1 : static_cast<std::size_t>(slash - path);
    std::memcpy(split.folder, path, folderLength);
    split.folder[folderLength] = '\0';
    std::strcpy(split.name, slash + 1);
    return 0;
}

// A key file open for reading, its status and up to the largest sealed
// key file's bytes of it.
struct OpenedKeyFile {
    FileDescriptor folder;
    FileDescriptor file;
    struct stat st {};
    unsigned char bytes[kSealedKeyFileMaxBytes];
    std::size_t size = 0;
    KeyFileState state;

    OpenedKeyFile() = default;
    OpenedKeyFile(const OpenedKeyFile&) = delete;
    OpenedKeyFile& operator=(const OpenedKeyFile&) = delete;
    ~OpenedKeyFile() { sodium_memzero(bytes, sizeof bytes); }
};

std::uint32_t headerPcrMask(const unsigned char* file) {
    const unsigned char* m = file + sealed_layout::kPcrMaskOffset;
    return static_cast<std::uint32_t>(m[0]) | static_cast<std::uint32_t>(m[1]) << 8 |
           static_cast<std::uint32_t>(m[2]) << 16 | static_cast<std::uint32_t>(m[3]) << 24;
}

// Opens and reads the key file `split` names; state.kind is kMissing when
// there is no file or no key folder.
int openKeyFile(const KeyPath& split, OpenedKeyFile& key) {
    if (const int error = openKeyFolder(split.folder, false, key.folder)) {
        return error == ENOENT ? 0 : error;
    }
    key.file.reset(::openat(key.folder.get(), split.name,
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (key.file.get() < 0) {
        if (errno == ENOENT) {
            return 0;
        }
        return errno == ELOOP ? EPERM : errno;
    }
    if (::fstat(key.file.get(), &key.st) != 0) {
        return errno;
    }
    if (!S_ISREG(key.st.st_mode) || !trustedKeyFile(key.st)) {
        return EPERM;
    }
    if (const int error = readFully(key.file.get(), key.bytes, sizeof key.bytes, key.size)) {
        return error;
    }
    key.state.mode = key.st.st_mode & 07777;
    key.state.owner = key.st.st_uid;
    key.state.group = key.st.st_gid;
    if (key.size == kKeyBytes && key.st.st_size == static_cast<off_t>(kKeyBytes)) {
        key.state.kind = KeyFileKind::kPlain;
        return 0;
    }
    if (static_cast<off_t>(key.size) == key.st.st_size && isSealedKeyFile(key.bytes, key.size)) {
        key.state.kind = KeyFileKind::kSealed;
        key.state.pcrMask = headerPcrMask(key.bytes);
        return 0;
    }
    return EKEYREJECTED;
}

const char* tcti() {
    const char* configured = CORVANE_TCTI;
    return *configured == '\0' ? nullptr : configured;
}

// A machine key in guarded memory, released on every way out.
class GuardedKey {
public:
    GuardedKey() = default;
    GuardedKey(const GuardedKey&) = delete;
    GuardedKey& operator=(const GuardedKey&) = delete;
    ~GuardedKey() { releaseMachineKey(key_); }
    MachineKey*& get() { return key_; }
    MachineKey* operator->() { return key_; }

private:
    MachineKey* key_ = nullptr;
};

// Holds back every signal that could end the process, but those a fault
// raises, for as long as a temporary key file exists.
class SignalsHeld {
public:
    SignalsHeld() noexcept {
        sigset_t all;
        ::sigfillset(&all);
        for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
            ::sigdelset(&all, fault);
        }
        ::pthread_sigmask(SIG_BLOCK, &all, &old_);
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

// Writes the sealed key file `sealed` to a new temporary file in `folder`
// (named into `temporary`), with `mode`, and `owner` and `group` unless
// they are -1; flushes it and reads it back. On failure the temporary file
// is gone.
int writeTemporary(int folder, const char* name, const unsigned char* sealed, std::size_t size,
                   mode_t mode, uid_t owner, gid_t group, char (&temporary)[NAME_MAX + 1]) {
    if (const int error = temporaryKeyName(name, temporary)) {
        return error;
    }
    FileDescriptor file(
        ::openat(folder, temporary, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) {
        return errno;
    }
    int error = ::fchmod(file.get(), 0600) == 0 ? 0 : errno;
    if (error == 0 && ::fchown(file.get(), owner, group) != 0) {
        error = errno;
    }
    if (error == 0 && ::fchmod(file.get(), mode) != 0) {
        error = errno;
    }
    if (error == 0) {
        error = writeFully(file.get(), sealed, size);
    }
    if (error == 0 && ::fsync(file.get()) != 0) {
        error = errno;
    }
    if (error == 0) {
        // What is on disk is what was checked by unsealing.
        unsigned char back[kSealedKeyFileMaxBytes + 1];
        std::size_t got = 0;
        if (::lseek(file.get(), 0, SEEK_SET) != 0) {
            error = errno;
        } else {
            error = readFully(file.get(), back, sizeof back, got);
        }
        if (error == 0 && (got != size || std::memcmp(back, sealed, size) != 0)) {
            error = EIO;
        }
    }
    if (const int closed = file.close(); error == 0) {
        error = closed;
    }
    if (error != 0) {
        ::unlinkat(folder, temporary, 0);
    }
    return error;
}

// Seals `key` and checks that the sealed file opens to the same key.
int sealAndCheck(const unsigned char (&key)[kKeyBytes], std::uint32_t pcrMask,
                 unsigned char (&sealed)[kSealedKeyFileMaxBytes], std::size_t& size) {
    if (const int error = sealMachineKey(key, pcrMask, tcti(), sealed, sizeof sealed, size)) {
        return error;
    }
    GuardedKey opened;
    opened.get() = static_cast<MachineKey*>(sodium_malloc(sizeof(MachineKey)));
    if (opened.get() == nullptr) {
        return ENOMEM;
    }
    if (const int error = unsealMachineKey(sealed, size, tcti(), opened->key)) {
        return error;
    }
    return sodium_memcmp(opened->key, key, kKeyBytes) == 0 ? 0 : EIO;
}

// The plain key file at `name` in `folder` is still `expected` (the same
// file, the same key, one name): the one about to be replaced.
int stillThePlainKey(int folder, const char* name, const struct stat& expected,
                     const unsigned char (&key)[kKeyBytes]) {
    FileDescriptor file(
        ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        return errno == ENOENT ? EAGAIN : errno;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        return errno;
    }
    if (st.st_dev != expected.st_dev || st.st_ino != expected.st_ino || st.st_nlink != 1 ||
        st.st_size != static_cast<off_t>(kKeyBytes)) {
        return st.st_nlink != 1 ? EMLINK : EAGAIN;
    }
    unsigned char now[kKeyBytes + 1];
    std::size_t got = 0;
    int error = readFully(file.get(), now, sizeof now, got);
    if (error == 0 && (got != kKeyBytes || sodium_memcmp(now, key, kKeyBytes) != 0)) {
        error = EAGAIN;
    }
    sodium_memzero(now, sizeof now);
    return error;
}

// No key yet: a fresh one, sealed, linked into place without replacing
// anything.
int createSealed(const char* path, const KeyPath& split, std::uint32_t pcrMask,
                 KeySealingReport& report) {
    GuardedKey key;
    key.get() = static_cast<MachineKey*>(sodium_malloc(sizeof(MachineKey)));
    if (key.get() == nullptr) {
        return ENOMEM;
    }
    randombytes_buf(key->key, kKeyBytes);
    unsigned char sealed[kSealedKeyFileMaxBytes];
    std::size_t size = 0;
    // The TPM first: when it cannot seal, nothing has been touched.
    if (const int error = sealAndCheck(key->key, pcrMask, sealed, size)) {
        return error;
    }
    // The layer's checks of every folder on the way (ENOENT: no key there).
    {
        GuardedKey existing;
        const int error = loadMachineKey(path, KeyAccess::ReadOnly, existing.get());
        if (error != ENOENT) {
            return error == 0 ? EEXIST : error;
        }
    }
    FileDescriptor folder;
    if (const int error = openKeyFolder(split.folder, true, folder)) {
        return error;
    }
    char temporary[NAME_MAX + 1];
    const SignalsHeld held;
    if (const int error =
            writeTemporary(folder.get(), split.name, sealed, size, 0600, static_cast<uid_t>(-1),
                           static_cast<gid_t>(-1), temporary)) {
        return error;
    }
    // link() never replaces an existing name, unlike rename().
    int error = ::linkat(folder.get(), temporary, folder.get(), split.name, 0) == 0 ? 0 : errno;
    ::unlinkat(folder.get(), temporary, 0);
    if (error != 0) {
        return error;
    }
    report.replaced = true;
    report.outcome = KeySealing::kCreated;
    report.pcrMask = pcrMask;
    deriveKeyId(*key.get());
    std::memcpy(report.keyId, key->id, kKeyIdBytes);
    return ::fsync(folder.get()) == 0 ? 0 : errno;
}

}  // namespace

const char* keySealingTcti() noexcept {
    return CORVANE_TCTI;
}

int inspectKeyFile(const char* path, KeyFileState& state) noexcept {
    KeyPath split;
    if (const int error = splitPath(path, split)) {
        return error;
    }
    OpenedKeyFile key;
    const int error = openKeyFile(split, key);
    state = key.state;
    return error;
}

int setKeyFileAccess(const char* path, mode_t mode, gid_t group, KeyFileState& before) noexcept {
    if ((mode & ~static_cast<mode_t>(0644)) != 0) {
        return EINVAL;
    }
    KeyPath split;
    if (const int error = splitPath(path, split)) {
        return error;
    }
    OpenedKeyFile key;
    if (const int error = openKeyFile(split, key)) {
        return error;
    }
    before = key.state;
    if (key.state.kind == KeyFileKind::kMissing) {
        return ENOENT;
    }
    const int fd = key.file.get();
    if (key.state.group != group) {
        // The group's bits would apply to the new group before the mode
        // changes: they go first, and come back with the final mode.
        const mode_t narrow = key.state.mode & mode & ~static_cast<mode_t>(S_IRWXG);
        if (narrow != key.state.mode && ::fchmod(fd, narrow) != 0) {
            return errno;
        }
        if (::fchown(fd, static_cast<uid_t>(-1), group) != 0) {
            const int error = errno;
            ::fchmod(fd, key.state.mode);  // as it was: the group did not change
            return error;
        }
    }
    if (::fchmod(fd, mode) != 0) {
        return errno;
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

int sealKeyFile(const char* path, std::uint32_t pcrMask, bool replacePlain,
                KeySealingReport& report) noexcept {
    report = KeySealingReport{};
    if ((pcrMask & ~kSealablePcrs) != 0) {
        return EINVAL;
    }
    if (sodium_init() < 0) {
        return ENOSYS;
    }
    KeyPath split;
    if (const int error = splitPath(path, split)) {
        return error;
    }
    OpenedKeyFile file;
    if (const int error = openKeyFile(split, file)) {
        return error;
    }
    if (file.state.kind == KeyFileKind::kMissing) {
        return createSealed(path, split, pcrMask, report);
    }

    // The key, read by the layer with all its checks (a sealed one is
    // unsealed, with the TPM of this program's TCTI).
    GuardedKey key;
    if (const int error = loadMachineKey(path, KeyAccess::ReadOnly, key.get())) {
        if (file.state.kind == KeyFileKind::kSealed) {
            report.outcome = KeySealing::kAlreadySealed;
            report.pcrMask = file.state.pcrMask;
        }
        return error;
    }
    std::memcpy(report.keyId, key->id, kKeyIdBytes);
    if (file.state.kind == KeyFileKind::kSealed) {
        report.outcome = KeySealing::kAlreadySealed;
        report.pcrMask = file.state.pcrMask;
        return 0;
    }
    // The file this looked at holds the key the layer read.
    if (sodium_memcmp(file.bytes, key->key, kKeyBytes) != 0) {
        return EAGAIN;
    }
    unsigned char sealed[kSealedKeyFileMaxBytes];
    std::size_t size = 0;
    if (const int error = sealAndCheck(key->key, pcrMask, sealed, size)) {
        return error;
    }
    report.pcrMask = pcrMask;
    if (!replacePlain) {
        report.outcome = KeySealing::kPlainKept;
        return 0;
    }
    // Another name of the plain file would keep the plain key.
    if (file.st.st_nlink != 1) {
        return EMLINK;
    }
    const int folder = file.folder.get();
    char temporary[NAME_MAX + 1];
    const SignalsHeld held;
    if (const int error = writeTemporary(folder, split.name, sealed, size, file.state.mode & 0644,
                                         file.state.owner, file.state.group, temporary)) {
        return error;
    }
    int error = stillThePlainKey(folder, split.name, file.st, key->key);
    if (error == 0 && ::renameat(folder, temporary, folder, split.name) != 0) {
        error = errno;
    }
    if (error != 0) {
        ::unlinkat(folder, temporary, 0);
        return error;
    }
    report.replaced = true;
    report.outcome = KeySealing::kSealed;
    return ::fsync(folder) == 0 ? 0 : errno;
}

}  // namespace corvane
