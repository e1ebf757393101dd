// SPDX-License-Identifier: Apache-2.0
// The program's work on the machine key file: its access, and sealing its
// ring by the TPM in place. The key file is reached as the layer reaches
// it, the ring is read by the layer's loadKeyRing, with all its checks, and
// written by the writer that updateKeyRing uses (ring_writer.h).
#include "linux/keyadmin/seal_in_place.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "base/little_endian.h"
#include "base/posix_io.h"
#include "linux/keyadmin/ring_writer.h"
#include "linux/keystore/machine_key.h"
#include "linux/tpm/open_sealed_key.h"
#include "linux/tpm/sealed_key.h"

namespace corvane {

static_assert(kKeyFileIdBytes == kKeyIdBytes, "the identifier of every form");

namespace {

using ring_writer::WipedKey;

// The first bytes of a key file that tell its kind: a ring file's header
// up to its machine (no key), or a sealed ring's header and the header of
// its sealed key-encryption key.
constexpr std::size_t kHeadBytes = ring_layout::kSealedKekOffset + sealed_layout::kHeaderBytes;
static_assert(kHeadBytes <= ring_layout::kKeysOffset, "a ring file's keys are never read here");

// A key file open for reading, and its status.
struct OpenedKeyFile {
    FileDescriptor folder;
    FileDescriptor file;
    struct stat st {};
    KeyFileState state;
};

// Reads the kind of the key file open in `key`, how many keys it holds and
// the PCRs it is sealed to, from its size and its first bytes, which hold
// no key. 0 or EKEYREJECTED.
int readKeyFileState(OpenedKeyFile& key) {
    const off_t size = key.st.st_size;
    if (size == static_cast<off_t>(kKeyBytes)) {
        key.state.kind = KeyFileKind::kPlain;
        key.state.keys = 1;
        return 0;
    }
    unsigned char head[kHeadBytes] = {};
    const std::size_t wanted = size < static_cast<off_t>(kHeadBytes)
                                   ? static_cast<std::size_t>(size < 0 ? 0 : size)
                                   : kHeadBytes;
    std::size_t got = 0;
    if (const int error = readFully(key.file.get(), head, wanted, got)) {
        return error;
    }
    if (got != wanted || got < 8) {
        return EKEYREJECTED;
    }
    const auto bytes = static_cast<std::size_t>(size);
    RingFormat format = RingFormat::kPlainKey;
    if (!keyFileFormat(head, got, bytes, format)) {
        return EKEYREJECTED;
    }
    if (format == RingFormat::kSealedKey) {
        key.state.kind = KeyFileKind::kSealed;
        key.state.keys = 1;
        key.state.pcrMask = ring_writer::sealedKeyPcrMask(head);
        return 0;
    }
    if (format == RingFormat::kRing && head[4] == ring_layout::kVersion) {
        const std::uint32_t count = loadU16(head + ring_layout::kCountOffset);
        if (count == 0 || count > kMaxRingKeys || bytes != ring_layout::fileBytes(count)) {
            return EKEYREJECTED;
        }
        key.state.kind = KeyFileKind::kRing;
        key.state.keys = count;
        return 0;
    }
    if (format == RingFormat::kSealedRing && head[4] == ring_layout::kVersion &&
        got == kHeadBytes) {
        const std::uint32_t sealed = loadU32(head + ring_layout::kSealedSizeOffset);
        const unsigned char* kek = head + ring_layout::kSealedKekOffset;
        if (sealed == 0 || sealed > kSealedKeyFileMaxBytes ||
            bytes < sealedRingFileBytes(sealed, 1) ||
            std::memcmp(kek, sealed_layout::kMagic, sizeof sealed_layout::kMagic) != 0) {
            return EKEYREJECTED;
        }
        key.state.kind = KeyFileKind::kSealedRing;
        key.state.pcrMask = ring_writer::sealedKeyPcrMask(kek);
        return 0;
    }
    return EKEYREJECTED;
}

// Opens the key file `split` names and tells its kind; state.kind is
// kMissing when there is no file or no key folder.
int openKeyFile(const KeyPath& split, OpenedKeyFile& key) {
    if (const int error = openKeyFolder(split.folder, false, key.folder)) {
        return error == ENOENT ? 0 : error;
    }
    if (const int error =
            openBesideKey(key.folder.get(), split.name, O_RDONLY, 0, key.file, key.st)) {
        return error == ENOENT ? 0 : error;
    }
    key.state.mode = key.st.st_mode & 07777;
    key.state.owner = key.st.st_uid;
    key.state.group = key.st.st_gid;
    return readKeyFileState(key);
}

bool sealedKind(KeyFileKind kind) {
    return kind == KeyFileKind::kSealed || kind == KeyFileKind::kSealedRing;
}

// A fresh key-encryption key, sealed by the TPM and checked by unsealing.
struct SealedKek {
    WipedKey kek;
    unsigned char sealed[kSealedKeyFileMaxBytes];
    std::size_t size = 0;

    int make(std::uint32_t pcrMask) {
        randombytes_buf(kek.bytes, sizeof kek.bytes);
        return ring_writer::sealAndCheck(kek.bytes, pcrMask, sealed, size);
    }
    ring_writer::RingEncoding encoding() const { return {sealed, size, &kek.bytes}; }
};

// Writes `ring` sealed under `kek` as the key file `split` names in
// `folder`, replacing `old` (null: there was none), then appends its keys
// to the history; sets what it did in `report`.
int writeSealedRing(int folder, const KeyPath& split, const KeyRing& ring, const SealedKek& kek,
                    const struct stat* old, KeySealing outcome, KeySealingReport& report) {
    ring_writer::WriterLock lock;
    if (const int error = lock.acquire(folder, split.name)) {
        return error;
    }
    // Held from the temporary file to the history: a SIGTERM waits until the
    // history lists what the key file holds.
    // Only SIGKILL (or a crash of the machine) can leave a temporary key
    // file behind.
    const SignalsHeld held(signalsButFaults());
    bool written = false;
    const int error = ring_writer::writeRingFile(folder, split.name, ring, kek.encoding(), old,
                                                 /*oneName=*/old != nullptr, written);
    report.replaced = written;
    if (written) {
        report.outcome = outcome;
        std::memcpy(report.keyId, ring.currentKey().id, kKeyIdBytes);
    }
    if (error != 0) {
        return error;
    }
    if (const int failed = ring_writer::appendKeyHistory(folder, split.name, ring)) {
        report.historyFailed = true;
        return failed;
    }
    return 0;
}

// No key yet: a sealed ring of one fresh key that records this machine,
// linked into place without replacing anything.
int createSealed(const char* path, const KeyPath& split, std::uint32_t pcrMask,
                 KeySealingReport& report) {
    OwnedRing ring;
    ring.reset(makeKeyRing(1));
    if (ring.get() == nullptr) {
        return ENOMEM;
    }
    {
        WipedKey key;
        randombytes_buf(key.bytes, sizeof key.bytes);
        addRingKey(*ring.get(), key.bytes, static_cast<std::int64_t>(std::time(nullptr)));
    }
    ring->machineKnown = readMachineId(ring->machineId) == 0;
    // The TPM first: when it cannot seal, nothing has been touched.
    SealedKek kek;
    if (const int error = kek.make(pcrMask)) {
        return error;
    }
    // The layer's checks of every folder on the way (ENOENT: no key there).
    {
        OwnedRing existing;
        KeyRing* loaded = nullptr;
        const int error = loadKeyRing(path, KeyAccess::ReadOnly, 0, loaded);
        existing.reset(loaded);
        if (error != ENOENT) {
            return error == 0 ? EEXIST : error;
        }
    }
    FileDescriptor folder;
    if (const int error = openKeyFolder(split.folder, true, folder)) {
        return error;
    }
    report.pcrMask = pcrMask;
    return writeSealedRing(folder.get(), split, *ring.get(), kek, nullptr, KeySealing::kCreated,
                           report);
}

}  // namespace

const char* keySealingTcti() noexcept {
    return sealedKeyTcti();
}

int inspectKeyFile(const char* path, KeyFileState& state) noexcept {
    KeyPath split;
    if (const int error = splitKeyPath(path, split)) {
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
    if (const int error = splitKeyPath(path, split)) {
        return error;
    }
    // A first look, so that no lock is made where there is no key; then the
    // file that holds the name under the lock.
    OpenedKeyFile look;
    if (const int error = openKeyFile(split, look)) {
        return error;
    }
    before = look.state;
    if (look.state.kind == KeyFileKind::kMissing) {
        return ENOENT;
    }
    ring_writer::WriterLock lock;
    if (const int error = lock.acquire(look.folder.get(), split.name)) {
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
    if (const int error = splitKeyPath(path, split)) {
        return error;
    }
    OpenedKeyFile file;
    if (const int error = openKeyFile(split, file)) {
        return error;
    }
    if (file.state.kind == KeyFileKind::kMissing) {
        return createSealed(path, split, pcrMask, report);
    }
    const bool sealedAlready = sealedKind(file.state.kind);
    if (sealedAlready) {
        report.outcome = KeySealing::kAlreadySealed;
        report.pcrMask = file.state.pcrMask;
    }

    // The ring, read by the layer with all its checks (a sealed one is
    // opened with the TPM of this program's TCTI).
    OwnedRing ring;
    FileStamp stamp;
    {
        KeyRing* loaded = nullptr;
        const int error = loadKeyRing(path, KeyAccess::ReadOnly, 0, loaded, &stamp);
        ring.reset(loaded);
        if (error != 0) {
            return error;
        }
    }
    std::memcpy(report.keyId, ring->currentKey().id, kKeyIdBytes);
    if (sealedAlready) {
        return 0;
    }
    // The file this looked at is the one the layer read.
    if (!sameStamp(stamp, stampOf(file.st)) ||
        (ring->format != RingFormat::kPlainKey && ring->format != RingFormat::kRing)) {
        return EAGAIN;
    }
    SealedKek kek;
    if (const int error = kek.make(pcrMask)) {
        return error;
    }
    report.pcrMask = pcrMask;
    if (!replacePlain) {
        report.outcome = KeySealing::kPlainKept;
        return 0;
    }
    // Another name of the unsealed file would keep its keys.
    if (file.st.st_nlink != 1) {
        return EMLINK;
    }
    return writeSealedRing(file.folder.get(), split, *ring.get(), kek, &file.st,
                           KeySealing::kSealed, report);
}

}  // namespace corvane
