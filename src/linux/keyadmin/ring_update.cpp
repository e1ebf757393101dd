// SPDX-License-Identifier: Apache-2.0
// The key ring's one writer: every change of the machine key file goes
// through here or through setup --tpm2 (seal_in_place.cpp), which share the
// writing below. Writers hold the lock beside the key from their read to
// their rename; readers (the layer) take none, and see the old file or the
// new one, since a ring is only ever renamed or linked into place.
#include "linux/keyadmin/ring_update.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/atomic_file.h"
#include "base/little_endian.h"
#include "base/posix_io.h"
#include "linux/keyadmin/ring_writer.h"
#include "linux/keyadmin/seal_in_place.h"
#include "linux/keystore/machine_key.h"
#include "linux/tpm/sealed_key.h"

namespace corvane {
namespace ring_writer {
namespace {

// Whether the ring file of `size` bytes at `file`, written as `encoding`
// writes it, holds `ring`: the same keys in the same order, with the same
// identifiers and times, the same current key and the same machine. 0,
// ENOMEM, or EIO.
int holdsRing(const unsigned char* file, std::size_t size, const KeyRing& ring,
              const RingEncoding& encoding) {
    KeyRing* decoded = nullptr;
    const int error = encoding.kek == nullptr
                          ? decodeRing(file, size, 0, decoded)
                          : decodeSealedRing(file, size, *encoding.kek, 0, decoded);
    if (error != 0) {
        return error == ENOMEM ? ENOMEM : EIO;
    }
    bool same = decoded->count == ring.count && decoded->current == ring.current &&
                decoded->machineKnown == ring.machineKnown &&
                (!ring.machineKnown ||
                 std::memcmp(decoded->machineId, ring.machineId, kMachineIdBytes) == 0);
    for (std::uint32_t i = 0; same && i < ring.count; ++i) {
        const MachineKey& a = decoded->keys()[i];
        const MachineKey& b = ring.keys()[i];
        same = std::memcmp(a.id, b.id, kKeyIdBytes) == 0 && a.created == b.created &&
               sodium_memcmp(a.key, b.key, kKeyBytes) == 0;
    }
    releaseKeyRing(decoded);
    return same ? 0 : EIO;
}

// What the file just written must hold, and what its name must still hold
// before the file takes it.
struct RingFileExpected {
    const unsigned char* bytes;
    std::size_t size;
    const KeyRing& ring;
    const RingEncoding& encoding;
    const struct stat* old;
    bool oneName;
};

// What is on disk is what was meant: the same bytes, and they decode to
// the ring. 0, ENOMEM, EIO, or codes as the system reports them.
int readBackRingFile(int file, void* context) {
    const RingFileExpected& expected = *static_cast<const RingFileExpected*>(context);
    GuardedBytes back(expected.size + 1);
    if (back.get() == nullptr) {
        return ENOMEM;
    }
    std::size_t got = 0;
    if (const int error = readFully(file, back.get(), expected.size + 1, got)) {
        return error;
    }
    if (got != expected.size || std::memcmp(back.get(), expected.bytes, expected.size) != 0) {
        return EIO;
    }
    return holdsRing(back.get(), expected.size, expected.ring, expected.encoding);
}

// The name `name` in `folder` still holds `old`, the file that was read.
// 0, EMLINK when `oneName` and the file has another name, or EAGAIN.
int nameStillHoldsFile(int folder, const char* name, const struct stat& old, bool oneName) {
    struct stat st {};
    if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? EAGAIN : errno;
    }
    if (st.st_dev != old.st_dev || st.st_ino != old.st_ino) {
        return EAGAIN;
    }
    // Before the times: a new link changes the file's status time too.
    if (oneName && st.st_nlink != 1) {
        return EMLINK;
    }
    return sameStamp(stampOf(st), stampOf(old)) ? 0 : EAGAIN;
}

}  // namespace

namespace {

// Reads a decimal time, with an optional sign, from `line` at `at` up to a
// space or `end`, moving `at` past it; false when there is none, it does not
// fit, or it is not spelt as the writer spells it (no leading zero, no
// "-0").
bool parseHistoryTime(const char* line, std::size_t& at, std::size_t end,
                      std::int64_t& time) noexcept {
    const bool negative = at < end && line[at] == '-';
    if (negative) {
        ++at;
    }
    const std::size_t first = at;
    std::uint64_t value = 0;
    for (; at < end && line[at] != ' '; ++at) {
        if (line[at] < '0' || line[at] > '9' || at - first == 19) {
            return false;
        }
        value = value * 10 + static_cast<std::uint64_t>(line[at] - '0');
    }
    constexpr std::uint64_t largest = static_cast<std::uint64_t>(INT64_MAX);
    if (at == first || value > largest + (negative ? 1 : 0)) {
        return false;
    }
    if (line[first] == '0' && (at - first > 1 || negative)) {
        return false;
    }
    time = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
    return true;
}

constexpr char kRestoredMark[] = " restored";
constexpr char kRemovedMark[] = " removed ";

}  // namespace

bool parseHistoryLine(const char* line, std::size_t length, HistoryEntry& entry) noexcept {
    constexpr std::size_t hexDigits = 2 * kKeyIdBytes;
    if (length < hexDigits + 2 || line[hexDigits] != ' ') {
        return false;
    }
    // The writer's spelling only: lower-case digits.
    for (std::size_t i = 0; i < hexDigits; ++i) {
        if (line[i] >= 'A' && line[i] <= 'F') {
            return false;
        }
    }
    if (!fromHex(line, entry.id, sizeof entry.id)) {
        return false;
    }
    std::size_t at = hexDigits + 1;
    if (!parseHistoryTime(line, at, length, entry.created)) {
        return false;
    }
    entry.event = HistoryEvent::kJoined;
    entry.when = 0;
    if (at == length) {
        return true;
    }
    const std::size_t rest = length - at;
    if (rest == sizeof kRestoredMark - 1 && std::memcmp(line + at, kRestoredMark, rest) == 0) {
        entry.event = HistoryEvent::kRestored;
        return true;
    }
    if (rest > sizeof kRemovedMark - 1 &&
        std::memcmp(line + at, kRemovedMark, sizeof kRemovedMark - 1) == 0) {
        at += sizeof kRemovedMark - 1;
        entry.event = HistoryEvent::kRemoved;
        return parseHistoryTime(line, at, length, entry.when) && at == length;
    }
    return false;
}

std::size_t formatHistoryLine(const HistoryEntry& entry,
                              char (&line)[kHistoryLineBytes + 1]) noexcept {
    sodium_bin2hex(line, 2 * kKeyIdBytes + 1, entry.id, kKeyIdBytes);
    std::size_t length = 2 * kKeyIdBytes;
    const auto add = [&](int written) { length += static_cast<std::size_t>(written); };
    add(std::snprintf(line + length, sizeof line - length, " %lld",
                      static_cast<long long>(entry.created)));
    if (entry.event == HistoryEvent::kRestored) {
        add(std::snprintf(line + length, sizeof line - length, "%s", kRestoredMark));
    } else if (entry.event == HistoryEvent::kRemoved) {
        add(std::snprintf(line + length, sizeof line - length, "%s%lld", kRemovedMark,
                          static_cast<long long>(entry.when)));
    }
    line[length++] = '\n';
    line[length] = '\0';
    return length;
}

int scanHistory(int fd, HistoryLine onLine, void* context, bool& endsWithNewline) noexcept {
    char chunk[4096];
    char line[kHistoryLineBytes];
    std::size_t length = 0;
    bool tooLong = false;
    off_t offset = 0;
    endsWithNewline = true;
    for (;;) {
        const ssize_t got = ::pread(fd, chunk, sizeof chunk, offset);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return errno;
        }
        if (got == 0) {
            return 0;
        }
        offset += got;
        for (ssize_t i = 0; i < got; ++i) {
            if (chunk[i] != '\n') {
                if (length < sizeof line) {
                    line[length++] = chunk[i];
                } else {
                    tooLong = true;
                }
                continue;
            }
            HistoryEntry entry{};
            if (!tooLong && parseHistoryLine(line, length, entry)) {
                onLine(entry, context);
            }
            length = 0;
            tooLong = false;
        }
        endsWithNewline = chunk[got - 1] == '\n';
    }
}

namespace {

// Opens the history of the key file `name` in `folder`, as `flags` asks,
// and checks it as the key file is checked. `created` tells whether this
// made it (with O_CREAT in `flags`).
int openHistory(int folder, const char* name, int flags, FileDescriptor& history, bool& created) {
    char historyName[NAME_MAX + 1];
    const int length = std::snprintf(historyName, sizeof historyName, "%s.history", name);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof historyName) {
        return ENAMETOOLONG;
    }
    created = false;
    struct stat st {};
    // An existing history (EEXIST) is opened as it is.
    int error = EEXIST;
    if ((flags & O_CREAT) != 0) {
        error = openBesideKey(folder, historyName, flags | O_EXCL, 0644, history, st);
        created = error == 0;
    }
    if (error == EEXIST) {
        error = openBesideKey(folder, historyName, flags & ~O_CREAT, 0, history, st);
    }
    if (error != 0) {
        return error;
    }
    // Readable by every account whatever the umask: identifiers are no
    // secret.
    if (created && ::fchmod(history.get(), 0644) != 0) {
        return errno;
    }
    return 0;
}

// Which keys of a ring a history lists.
struct ListedKeys {
    const KeyRing* ring;
    bool listed[kMaxRingKeys];
};

// A key removed after it was listed is listed no longer: should it join
// again, it gets a line of its own.
void markListed(const HistoryEntry& entry, void* context) {
    auto& listing = *static_cast<ListedKeys*>(context);
    for (std::uint32_t i = 0; i < listing.ring->count; ++i) {
        if (std::memcmp(listing.ring->keys()[i].id, entry.id, kKeyIdBytes) == 0) {
            listing.listed[i] = entry.event != HistoryEvent::kRemoved;
        }
    }
}

// What keyHistoryLookup looks for, and what it found.
struct IdLookup {
    const unsigned char* id;
    KeyHistoryEntry found;
};

void matchId(const HistoryEntry& entry, void* context) {
    auto& search = *static_cast<IdLookup*>(context);
    if (std::memcmp(search.id, entry.id, kKeyIdBytes) != 0) {
        return;
    }
    if (!search.found.known) {
        search.found.known = true;
        search.found.created = entry.created;
        search.found.restored = entry.event == HistoryEvent::kRestored;
    }
    search.found.removed = entry.event == HistoryEvent::kRemoved;
    search.found.removedAt = entry.event == HistoryEvent::kRemoved ? entry.when : 0;
}

}  // namespace

WipedKey::~WipedKey() {
    sodium_memzero(bytes, sizeof bytes);
}

std::uint32_t sealedKeyPcrMask(const unsigned char* file) noexcept {
    return loadU32(file + sealed_layout::kPcrMaskOffset);
}

int WriterLock::acquire(int folder, const char* name) noexcept {
    char lockName[NAME_MAX + 1];
    const int length = std::snprintf(lockName, sizeof lockName, ".%s.lock", name);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof lockName) {
        return ENAMETOOLONG;
    }
    // flock needs no write access: the lock opens for reading, so a umask
    // that narrows its mode never locks its owner out.
    FileDescriptor file;
    struct stat st {};
    if (const int error = openBesideKey(folder, lockName, O_RDONLY | O_CREAT, 0600, file, st)) {
        return error;
    }
    while (::flock(file.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    file_.reset(file.release());
    return 0;
}

int sealAndCheck(const unsigned char (&key)[kKeyBytes], std::uint32_t pcrMask,
                 unsigned char (&sealed)[kSealedKeyFileMaxBytes], std::size_t& size) noexcept {
    const char* configured = keySealingTcti();
    const char* tcti = *configured == '\0' ? nullptr : configured;
    if (const int error = sealMachineKey(key, pcrMask, tcti, sealed, sizeof sealed, size)) {
        return error;
    }
    WipedKey opened;
    if (const int error = unsealMachineKey(sealed, size, tcti, opened.bytes)) {
        return error;
    }
    return sodium_memcmp(opened.bytes, key, kKeyBytes) == 0 ? 0 : EIO;
}

int writeRingFile(int folder, const char* name, const KeyRing& ring, const RingEncoding& encoding,
                  const struct stat* old, bool oneName, bool& written) noexcept {
    written = false;
    const std::size_t size = encoding.kek == nullptr
                                 ? ring_layout::fileBytes(ring.count)
                                 : sealedRingFileBytes(encoding.sealedKekBytes, ring.count);
    GuardedBytes bytes(size);
    if (bytes.get() == nullptr) {
        return ENOMEM;
    }
    if (encoding.kek == nullptr) {
        encodeRing(ring, bytes.get());
    } else {
        encodeSealedRing(ring, encoding.sealedKek, encoding.sealedKekBytes, *encoding.kek,
                         bytes.get());
    }
    RingFileExpected expected{bytes.get(), size, ring, encoding, old, oneName};
    AtomicWrite how;
    how.placement = old != nullptr ? Placement::kReplace : Placement::kCreate;
    how.mode = old != nullptr ? old->st_mode & 0644 : 0600;
    if (old != nullptr) {
        how.owner = old->st_uid;
        how.group = old->st_gid;
    }
    // Named (".NAME.<hex>.tmp", which setup removes when SIGKILL left one),
    // so that a trace of the writer names the file it flushes and places.
    how.unnamed = false;
    how.verify = readBackRingFile;
    if (old != nullptr) {
        how.check = [](int dir, const char* target, void* context) {
            const RingFileExpected& file = *static_cast<const RingFileExpected*>(context);
            return nameStillHoldsFile(dir, target, *file.old, file.oneName);
        };
    }
    how.context = &expected;
    return writeAtomically(folder, name, bytes.get(), size, how, &written);
}

int appendKeyHistory(int folder, const char* name, const KeyRing& ring, bool restored,
                     const MachineKey* removed, std::int64_t removedAt) noexcept {
    FileDescriptor history;
    bool created = false;
    if (const int error =
            openHistory(folder, name, O_RDWR | O_APPEND | O_CREAT, history, created)) {
        return error;
    }
    ListedKeys listing{&ring, {}};
    bool endsWithNewline = true;
    if (const int error = scanHistory(history.get(), markListed, &listing, endsWithNewline)) {
        return error;
    }
    // A line torn by a crash is ended with a mark that no line has: ended
    // by a newline alone, a line cut among the digits of its time would
    // read as a key with another time.
    constexpr char kTornEnd[] = " torn\n";
    // Identifiers and times only: no secret, so plain memory does. Room
    // for the end of a torn line, the removed key's line and every line.
    const std::size_t room = sizeof kTornEnd - 1 + (ring.count + 1) * kHistoryLineBytes;
    auto* text = static_cast<char*>(std::malloc(room));
    if (text == nullptr) {
        return ENOMEM;
    }
    std::size_t length = 0;
    const auto addLine = [&](const MachineKey& key, HistoryEvent event, std::int64_t when) {
        if (length == 0 && !endsWithNewline) {
            std::memcpy(text, kTornEnd, sizeof kTornEnd - 1);
            length = sizeof kTornEnd - 1;
        }
        HistoryEntry entry{};
        std::memcpy(entry.id, key.id, kKeyIdBytes);
        entry.created = key.created;
        entry.event = event;
        entry.when = when;
        char line[kHistoryLineBytes + 1];
        const std::size_t lineBytes = formatHistoryLine(entry, line);
        std::memcpy(text + length, line, lineBytes);
        length += lineBytes;
    };
    if (removed != nullptr) {
        addLine(*removed, HistoryEvent::kRemoved, removedAt);
    }
    for (std::uint32_t i = 0; i < ring.count; ++i) {
        if (!listing.listed[i]) {
            addLine(ring.keys()[i], restored ? HistoryEvent::kRestored : HistoryEvent::kJoined, 0);
        }
    }
    int error = length == 0 ? 0 : writeFully(history.get(), text, length);
    std::free(text);
    if (error == 0 && length != 0 && ::fsync(history.get()) != 0) {
        error = errno;
    }
    // A new history's name must last too.
    if (error == 0 && created && ::fsync(folder) != 0) {
        error = errno;
    }
    return error;
}

}  // namespace ring_writer

namespace {

// The key file as a writer read it, under the lock.
struct ReadKeyFile {
    OwnedRing ring;  // null: there is no key file
    struct stat st {};
    // A sealed kind's first bytes: the sealed key's header, or a sealed
    // ring's header and sealed key-encryption key.
    unsigned char head[ring_layout::kSealedKekOffset + kSealedKeyFileMaxBytes];
    std::size_t headBytes = 0;
};

// Reads the key file `name` in `folder` (at `path`) with the layer's code,
// and the status and, for a sealed kind, the first bytes of the same file.
// The layer creates a missing key without the lock: a file that appears
// between the two looks is read again.
int loadKeyFileAndHead(const char* path, int folder, const char* name, std::size_t spare,
                       ReadKeyFile& read) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        KeyRing* loaded = nullptr;
        FileStamp stamp;
        const int error = loadKeyRing(path, KeyAccess::ReadOnly, spare, loaded, &stamp);
        if (error == ENOENT) {
            struct stat st {};
            if (::fstatat(folder, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
                continue;
            }
            return errno == ENOENT ? 0 : errno;
        }
        if (error != 0) {
            return error;
        }
        read.ring.reset(loaded);
        FileDescriptor file;
        if (const int reopened = openBesideKey(folder, name, O_RDONLY, 0, file, read.st)) {
            return reopened;
        }
        if (!sameStamp(stampOf(read.st), stamp)) {
            read.ring.reset();
            continue;
        }
        const RingFormat format = loaded->format;
        if (format == RingFormat::kSealedKey || format == RingFormat::kSealedRing) {
            return readFully(file.get(), read.head, sizeof read.head, read.headBytes);
        }
        return 0;
    }
    return EAGAIN;
}

// A copy of `ring`'s keys, or null when there is no memory.
KeyRing* copyRing(const KeyRing& ring) {
    KeyRing* copy = makeKeyRing(ring.count);
    if (copy != nullptr) {
        std::memcpy(static_cast<void*>(copy->keys()), ring.keys(), ring.count * sizeof(MachineKey));
        copy->count = ring.count;
        copy->current = ring.current;
    }
    return copy;
}

// Whether `after`, the ring a change made of `before` (null when there was
// no key file), may be written: 0, or EINVAL when it lacks a key of
// `before` but `forgotten` (when given), has no key, or is no ring a file
// can hold (a current key out of range, an identifier that does not name
// its key or that repeats).
int checkChange(const KeyRing* before, const KeyRing& after, const unsigned char* forgotten) {
    if (after.count == 0 || after.count > after.capacity || after.current >= after.count) {
        return EINVAL;
    }
    for (std::uint32_t i = 0; i < after.count; ++i) {
        const MachineKey& key = after.keys()[i];
        MachineKey derived = key;
        deriveKeyId(derived);
        const bool named = std::memcmp(derived.id, key.id, kKeyIdBytes) == 0;
        sodium_memzero(&derived, sizeof derived);
        if (!named || after.find(key.id) != &key) {
            return EINVAL;
        }
    }
    if (before != nullptr) {
        for (std::uint32_t i = 0; i < before->count; ++i) {
            const unsigned char* id = before->keys()[i].id;
            const bool mayGo = forgotten != nullptr && std::memcmp(id, forgotten, kKeyIdBytes) == 0;
            if (!mayGo && after.find(id) == nullptr) {
                return EINVAL;
            }
        }
    }
    return 0;
}

}  // namespace

int updateKeyRing(const char* path, std::size_t spare, RingChange change, void* context,
                  RingUpdateReport& report) noexcept {
    return updateKeyRing(path, spare, change, context, report, RingUpdateOptions{});
}

int updateKeyRing(const char* path, std::size_t spare, RingChange change, void* context,
                  RingUpdateReport& report, const RingUpdateOptions& options) noexcept {
    report = RingUpdateReport{};
    if (sodium_init() < 0) {
        return ENOSYS;
    }
    KeyPath split;
    if (const int error = splitKeyPath(path, split)) {
        return error;
    }
    FileDescriptor folder;
    if (const int error = openKeyFolder(split.folder, /*create=*/true, folder)) {
        return error;
    }
    ring_writer::WriterLock lock;
    if (const int error = lock.acquire(folder.get(), split.name)) {
        return error;
    }
    ReadKeyFile read;
    if (const int error = loadKeyFileAndHead(path, folder.get(), split.name, spare, read)) {
        return error;
    }
    const bool existed = read.ring.get() != nullptr;
    OwnedRing before;
    if (existed) {
        before.reset(copyRing(*read.ring.get()));
        if (before.get() == nullptr) {
            return ENOMEM;
        }
    } else {
        // A new ring, which records this machine.
        read.ring.reset(makeKeyRing(spare == 0 ? 1 : spare > kMaxRingKeys ? kMaxRingKeys : spare));
        if (read.ring.get() == nullptr) {
            return ENOMEM;
        }
        read.ring->machineKnown = readMachineId(read.ring->machineId) == 0;
    }
    KeyRing& ring = *read.ring.get();
    const RingFormat readFormat = ring.format;
    report.format = readFormat;
    const int changed = change(ring, context);
    if (changed == kRingUnchanged) {
        return 0;
    }
    if (changed != 0) {
        return changed;
    }
    if (const int error = checkChange(before.get(), ring, options.forgotten)) {
        return error;
    }
    // The key removed, for the history's line.
    const MachineKey* removed = nullptr;
    if (options.forgotten != nullptr && before.get() != nullptr &&
        ring.find(options.forgotten) == nullptr) {
        removed = before->find(options.forgotten);
    }

    // The same kind: a sealed ring under its own sealed key-encryption key;
    // a sealed key as a sealed ring under a new one, with the same PCRs.
    ring_writer::WipedKey kek;
    unsigned char sealedKek[kSealedKeyFileMaxBytes];
    ring_writer::RingEncoding encoding;
    if (readFormat == RingFormat::kSealedRing) {
        std::size_t kekOffset = 0;
        std::size_t kekBytes = 0;
        if (sealedRingKek(read.head, static_cast<std::size_t>(read.st.st_size), kekOffset,
                          kekBytes) != 0 ||
            read.headBytes < kekOffset + kekBytes) {
            return EKEYREJECTED;
        }
        if (const int error = openSealedKey(read.head + kekOffset, kekBytes, kek.bytes)) {
            return error;
        }
        encoding = {read.head + kekOffset, kekBytes, &kek.bytes};
    } else if (readFormat == RingFormat::kSealedKey) {
        if (read.headBytes < sealed_layout::kHeaderBytes) {
            return EKEYREJECTED;
        }
        randombytes_buf(kek.bytes, sizeof kek.bytes);
        std::size_t sealedBytes = 0;
        if (const int error = ring_writer::sealAndCheck(
                kek.bytes, ring_writer::sealedKeyPcrMask(read.head), sealedKek, sealedBytes)) {
            return error;
        }
        encoding = {sealedKek, sealedBytes, &kek.bytes};
    }
    // Held from the temporary file to the history: a SIGTERM waits until the
    // history lists what the key file holds.
    // Only SIGKILL (or a crash of the machine) can leave a temporary key
    // file behind.
    const SignalsHeld held(signalsButFaults());
    bool written = false;
    const int error = ring_writer::writeRingFile(folder.get(), split.name, ring, encoding,
                                                 existed ? &read.st : nullptr,
                                                 /*oneName=*/false, written);
    report.written = written;
    if (written) {
        report.created = !existed;
        report.format = encoding.kek != nullptr ? RingFormat::kSealedRing : RingFormat::kRing;
    }
    if (error != 0) {
        return error;
    }
    return ring_writer::appendKeyHistory(folder.get(), split.name, ring, options.restored, removed,
                                         options.now);
}

int keyHistoryPath(const char* path, char* out, std::size_t room) noexcept {
    const int length = std::snprintf(out, room, "%s.history", path);
    return length < 0 || static_cast<std::size_t>(length) >= room ? ENAMETOOLONG : 0;
}

int keyHistoryLookup(const char* path, const unsigned char (&id)[kKeyIdBytes],
                     KeyHistoryEntry& entry) noexcept {
    entry = KeyHistoryEntry{};
    KeyPath split;
    if (const int error = splitKeyPath(path, split)) {
        return error;
    }
    FileDescriptor folder;
    if (const int error = openKeyFolder(split.folder, /*create=*/false, folder)) {
        return error;
    }
    FileDescriptor history;
    bool made = false;
    if (const int error =
            ring_writer::openHistory(folder.get(), split.name, O_RDONLY, history, made)) {
        return error;
    }
    ring_writer::IdLookup search{id, {}};
    bool endsWithNewline = true;
    if (const int error = ring_writer::scanHistory(history.get(), ring_writer::matchId, &search,
                                                   endsWithNewline)) {
        return error;
    }
    entry = search.found;
    return 0;
}

int keyHistoryHas(const char* path, const unsigned char (&id)[kKeyIdBytes], bool& known,
                  std::int64_t& created) noexcept {
    KeyHistoryEntry entry;
    const int error = keyHistoryLookup(path, id, entry);
    known = entry.known;
    created = entry.created;
    return error;
}

}  // namespace corvane
