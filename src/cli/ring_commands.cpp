// SPDX-License-Identifier: Apache-2.0
// corvane keys, rotate, forget and reprotect: list the machine's key ring,
// add a fresh key and make it current, remove a key, move a protected form
// to the current key. The ring is read with the layer's own code
// (loadKeyRing, which unseals a sealed ring with the program's TPM) and
// changed only through updateKeyRing, which drops no key but the one that
// forget names.
#include <sodium.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "base/posix_io.h"
#include "cli/cli.h"
#include "corvane.h"
#include "linux/keyadmin/ring_update.h"
#include "linux/keyadmin/seal_in_place.h"
#include "linux/keystore/machine_key.h"
#include "linux/layout/layouts.h"

namespace cli {

namespace {

// "3 days", "5 hours", "12 minutes" or "40 seconds": the largest whole unit.
std::string roughDuration(std::int64_t seconds) {
    // Rows pair a length in seconds with its singular name; the plural "s" is added when the count
    // is printed.
    struct Unit {
        std::int64_t seconds;
        const char* name;
    };
    // The order matters: the loop takes the first row that fits, so longer units must come first.
    // 7200 gives "2 hours", and 5399 gives "1 hour", since the division drops the rest.
    constexpr Unit kUnits[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
    for (const Unit& unit : kUnits) {
        // The row of one second takes whatever is left, so 0 gives "0 seconds" instead of falling
        // out of the loop.
        if (seconds >= unit.seconds || unit.seconds == 1) {
            const std::int64_t count = seconds / unit.seconds;
            return std::to_string(count) + " " + unit.name + (count == 1 ? "" : "s");
        }
    }
    // Not reached, because the last row returns for every value.
    return {};
}

// What rotate's change needs and finds.
struct Rotation {
    std::int64_t now = 0;
    // When false, the age of the current key is not looked at and a key is added whatever
    // olderThan says.
    bool conditional = false;
    std::int64_t olderThan = 0;
    // Found by the change:
    bool notDue = false;
    // Kept apart from the error code: rotateChange answers ENOSPC here, and a full disk has the
    // same code but needs another message.
    bool full = false;
    // Also set when the key is due, so that rotate can print the date of a key from the future.
    std::int64_t currentCreated = 0;           // when not due: the current key's
    unsigned char id[corvane::kKeyIdBytes]{};  // the new key's, or the current one's
    bool machineRecorded = false;              // the ring records this machine now
    // Tells a ring that changed machines from one that had recorded none; rotate prints its advice
    // to move old forms for the first case alone.
    bool machineWasOther = false;              // ... and recorded another before
    bool future = false;                       // the current key was made in the future
    std::uint32_t count = 0;                   // the keys of the ring written
};

// Adds a fresh key, makes it current, and records this machine in the ring
// (a clone's ring recorded its origin). Leaves the ring as it is when the
// current key is not old enough yet.
int rotateChange(corvane::KeyRing& ring, void* context) {
    // The context is the Rotation that rotate hands to updateKeyRing; results go back through it,
    // since the return value carries just an error.
    Rotation& rotation = *static_cast<Rotation*>(context);
    // An empty ring has no current key whose age could be judged, so the condition is skipped and
    // a first key is added.
    if (rotation.conditional && ring.count > 0) {
        const corvane::MachineKey& current = ring.currentKey();
        // A key from the future (a clock set wrong when it was made) is due:
        // else no rotation would ever move off it.
        const bool future = current.created > rotation.now + kClockSkew;
        rotation.future = future;
        rotation.currentCreated = current.created;
        // With olderThan 2592000 (30 days), a key aged 864000 (10 days) is not due, and one aged
        // exactly 2592000 is. A key dated ahead by no more than kClockSkew has a negative age and
        // counts as young.
        if (!future && rotation.now - current.created < rotation.olderThan) {
            rotation.notDue = true;
            rotation.currentCreated = current.created;
            std::memcpy(rotation.id, current.id, sizeof rotation.id);
            // rotate prints "not due" after it has checked the error of updateKeyRing, so this
            // outcome must not come back as a failure.
            return corvane::kRingUnchanged;
        }
    }
    // Tested before a key is drawn, so a full ring is left untouched.
    if (ring.count >= corvane::kMaxRingKeys) {
        rotation.full = true;
        return ENOSPC;
    }
    unsigned char key[corvane::kKeyBytes];
    randombytes_buf(key, sizeof key);
    const int error = corvane::addRingKey(ring, key, rotation.now);
    // Wiped before the error is looked at, so neither way out leaves the raw key on the stack.
    // sodium_memzero is used because a plain memset of a dying buffer may be optimized away.
    sodium_memzero(key, sizeof key);
    if (error != 0) {
        return error;
    }
    // Relies on addRingKey having put the new key last: a ring of 3 keys now counts 4, and index 3
    // becomes current. The older keys keep their places.
    ring.current = ring.count - 1;
    rotation.count = ring.count;
    std::memcpy(rotation.id, ring.currentKey().id, sizeof rotation.id);
    unsigned char here[corvane::kMachineIdBytes];
    // A machine identifier that cannot be read does not stop the rotation; the ring then keeps the
    // record it had. The comparison runs only after a successful read has filled the buffer.
    if (corvane::readMachineId(here) == 0 &&
        (!ring.machineKnown || std::memcmp(here, ring.machineId, sizeof here) != 0)) {
        // Must come before machineKnown is set below; read afterwards, a first recording would
        // look like a ring taken over from another machine.
        rotation.machineWasOther = ring.machineKnown;
        std::memcpy(ring.machineId, here, sizeof here);
        ring.machineKnown = true;
        rotation.machineRecorded = true;
    }
    return 0;
}

// What forget's change needs and finds.
struct Forgetting {
    unsigned char id[corvane::kKeyIdBytes]{};
    // Lifts the refusal for keys made here, but not the ones for the current or the enrolled key.
    bool yes = false;
    bool restored = false;  // the history: it joined through a restore, new to the history
    // Set by forget before the update starts, because the ring itself does not tell which key the
    // enrolment uses.
    bool enrolled = false;  // this machine's backup identity derives from it
    // Found by the change:
    bool missing = false;
    bool current = false;
    bool refused = false;  // made here, and no --yes
    // Copied out of the ring because the key's slot is gone or reused by the time forget prints
    // the date.
    std::int64_t created = 0;
};

// Removes the key, keeping the others in their order and the current key
// current.
int forgetChange(corvane::KeyRing& ring, void* context) {
    Forgetting& forgetting = *static_cast<Forgetting*>(context);
    // An empty ring is treated like one that lacks the key, without searching it.
    const corvane::MachineKey* key = ring.count == 0 ? nullptr : ring.find(forgetting.id);
    if (key == nullptr) {
        forgetting.missing = true;
        return corvane::kRingUnchanged;
    }
    // find returns a pointer into the ring's own array, so the distance from its start is the
    // index.
    const auto index = static_cast<std::uint32_t>(key - ring.keys());
    // Read before the keys are shifted: afterwards the same pointer would show the next key or a
    // wiped slot.
    forgetting.created = key->created;
    forgetting.current = index == ring.current;
    // Either --yes or a restored history is enough to remove a key.
    forgetting.refused = !forgetting.yes && !forgetting.restored;
    // Every finding is recorded before returning, so forget can pick the message that helps most.
    // As the current key is refused even with --yes, a ring cannot be emptied this way.
    if (forgetting.current || forgetting.enrolled || forgetting.refused) {
        return corvane::kRingUnchanged;
    }
    corvane::MachineKey* keys = ring.keys();
    // Closes the gap. With 4 keys and index 1, the 4 - 1 - 1 = 2 keys in slots 2 and 3 move to 1
    // and 2; for the last key 0 bytes move. The ranges overlap, so memcpy would not do.
    std::memmove(static_cast<void*>(keys + index), keys + index + 1,
                 (ring.count - index - 1) * sizeof *keys);
    --ring.count;
    // The count is already lowered, so this is the old last slot. It still holds a second copy of
    // the key that moved down, or the removed key itself if that was last.
    sodium_memzero(&keys[ring.count], sizeof *keys);
    // Current is an index, so it must follow its key down: current 3 becomes 2 when index 1 is
    // removed, while current 0 stays.
    if (ring.current > index) {
        --ring.current;
    }
    return 0;
}

// Reads the file `path` whole into `into`, at most `limit` bytes; prints
// why on failure and returns the exit status (0 when read).
int readFile(const std::string& path, std::size_t limit, const char* command, Secret& into) {
    const int error = readInputFile(path, limit, into);
    // An oversized input has its own exit status: kFailed, where other read errors give
    // kInputOutput.
    if (error == EOVERFLOW) {
        reportTooLarge(command, limit);
        return kFailed;
    }
    if (error != 0) {
        return kInputOutput;
    }
    return 0;
}

// corvane keys --json: the ring as one JSON object, in the shape that the
// manual page documents (JSON OUTPUT); every member is always there.
void printKeysJson(const corvane::KeyRing& ring) {
    using corvane::RingFormat;
    const RingFormat format = ring.format;
    const bool sealed = format == RingFormat::kSealedKey || format == RingFormat::kSealedRing;
    const char* kind = format == RingFormat::kPlainKey    ? "plain-key"
                       : format == RingFormat::kSealedKey ? "sealed-key"
                       : format == RingFormat::kRing      ? "ring"
                                                          : "sealed-ring";
    // The PCRs are in the sealed file's header, which the ring does not keep.
    corvane::KeyFileState state;
    const std::uint32_t pcrMask =
        sealed && corvane::inspectKeyFile(kKeyPath, state) == 0 ? state.pcrMask : 0;
    unsigned char here[corvane::kMachineIdBytes];
    const bool hereKnown = corvane::readMachineId(here) == 0;
    unsigned char enrolled[corvane::kKeyIdBytes];
    const int enrolment = enrolledKeyId(enrolled);
    const bool enrolledHere = enrolment == 0 && ring.find(enrolled) != nullptr;

    std::string out = "{\"key_file\":" + jsonString(kKeyPath) + ",\"kind\":\"" + kind +
                      "\",\"sealed\":" + (sealed ? "true" : "false") + ",\"pcrs\":[";
    for (int pcr = 0, first = 1; pcr < 32; ++pcr) {
        if ((pcrMask & (std::uint32_t{1} << pcr)) != 0) {
            out += (first != 0 ? "" : ",") + std::to_string(pcr);
            first = 0;
        }
    }
    out += "],\"machine\":";
    out += ring.machineKnown ? "\"" + hexBytes(ring.machineId, sizeof ring.machineId) + "\""
                             : std::string("null");
    out += ",\"this_machine\":";
    out += !ring.machineKnown || !hereKnown                      ? "null"
           : std::memcmp(here, ring.machineId, sizeof here) == 0 ? "true"
                                                                 : "false";
    out += ",\"enrolment\":{\"state\":\"";
    out += enrolledHere          ? "enrolled"
           : enrolment == 0      ? "key-missing"
           : enrolment == ENOENT ? "none"
                                 : "damaged";
    out += "\",\"key\":";
    out += enrolment == 0 ? "\"" + hexBytes(enrolled, sizeof enrolled) + "\"" : std::string("null");
    out += "},\"keys\":[";
    for (std::uint32_t i = 0; i < ring.count; ++i) {
        const corvane::MachineKey& key = ring.keys()[i];
        out += std::string(i == 0 ? "" : ",") + "{\"id\":\"" + hexBytes(key.id, sizeof key.id) +
               "\",\"created\":\"" + utcTime(key.created) +
               "\",\"created_unix\":" + std::to_string(key.created) +
               ",\"current\":" + (i == ring.current ? "true" : "false") + ",\"enrolled\":" +
               (enrolledHere && std::memcmp(key.id, enrolled, sizeof enrolled) == 0 ? "true"
                                                                                    : "false") +
               "}";
    }
    out += "]}\n";
    std::fputs(out.c_str(), stdout);
}

}  // namespace

std::string hexBytes(const unsigned char* bytes, std::size_t size) {
    // sodium_bin2hex also writes a terminating zero, so 16 bytes need 33 characters here; the zero
    // is dropped again below, leaving 32.
    std::string hex(2 * size + 1, '\0');
    sodium_bin2hex(&hex[0], hex.size(), bytes, size);
    hex.pop_back();
    return hex;
}

std::string utcTime(std::int64_t seconds) {
    const std::time_t time = static_cast<std::time_t>(seconds);
    struct tm parts {};
    char text[64];
    // A time that gmtime_r cannot represent is printed as the bare number, so a damaged date does
    // not stop a listing. As an example of the normal case, 86400 gives 1970-01-02T00:00:00Z.
    if (::gmtime_r(&time, &parts) == nullptr ||
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
        return std::to_string(seconds) + " s since 1970";
    }
    return text;
}

const char* ringKind(corvane::RingFormat format) {
    switch (format) {
        case corvane::RingFormat::kPlainKey:
            return "plain key file (a ring of one key, created when the file was last modified)";
        case corvane::RingFormat::kSealedKey:
            return "sealed key file (a ring of one key, sealed by the TPM)";
        case corvane::RingFormat::kRing:
            return "ring file";
        case corvane::RingFormat::kSealedRing:
            return "sealed ring file (sealed by the TPM)";
    }
    // Reached by a value outside the four formats. The switch has no default, which lets the
    // compiler warn when a format is added and not handled.
    return "key file";
}

bool warnIfCloned(const corvane::KeyRing& ring) {
    unsigned char here[corvane::kMachineIdBytes];
    if (!ring.machineKnown || corvane::readMachineId(here) != 0 ||
        std::memcmp(here, ring.machineId, sizeof here) == 0) {
        return false;
    }
    std::fprintf(stderr,
                 "corvane: warning: the key ring %s was made on the machine %s, but this "
                 "machine's /etc/machine-id is %s: this system was cloned from another (a copied "
                 "image or disk), or its ring restored from another machine's backup, and shares "
                 "its keys with the original. Whoever holds the other "
                 "copy can open every form made here, and the other way round.\n"
                 "corvane: give this machine a key of its own: %s; then move "
                 "every protected form to it: corvane reprotect -i FORM -o FORM. Never delete or "
                 "replace the key file: its older keys still open the forms not yet moved.\n",
                 kKeyPath, hexBytes(ring.machineId, sizeof ring.machineId).c_str(),
                 hexBytes(here, sizeof here).c_str(), asRoot("corvane rotate").c_str());
    return true;
}

// Accepts digits with at most one unit letter: "90" is 90 seconds, "2h" is 7200, "30d" is 2592000.
// Signs, spaces and mixtures such as "1h30m" are refused, and on refusal the caller's value is not
// touched.
bool parseDuration(const std::string& text, std::int64_t& seconds) {
    const std::string::size_type digits = text.find_first_not_of("0123456789");
    // Empty text needs its own test: the search then gives npos, just as it does for text made of
    // digits alone.
    if (digits == 0 || text.empty()) {
        return false;
    }
    std::int64_t unit = 1;
    if (digits != std::string::npos) {
        // Something follows the digits, and it must be a single character that ends the text.
        if (digits + 1 != text.size()) {
            return false;
        }
        switch (text[digits]) {
            case 's':
                unit = 1;
                break;
            case 'm':
                unit = 60;
                break;
            case 'h':
                unit = 3600;
                break;
            case 'd':
                unit = 86400;
                break;
            default:
                return false;
        }
    }
    const std::string number = text.substr(0, digits);
    // The largest count that still fits after multiplying by a day, 106751991167300. The same
    // limit holds for the smaller units, so the product below cannot overflow whichever unit was
    // given.
    constexpr std::int64_t kLargest = INT64_MAX / 86400;
    std::int64_t value = 0;
    for (const char digit : number) {
        // Tested before multiplying, so the sum itself cannot overflow. At value 10675199116730 a
        // further 0 just reaches the limit, and a further 1 is refused.
        if (value > (kLargest - (digit - '0')) / 10) {
            return false;
        }
        value = value * 10 + (digit - '0');
    }
    seconds = value * unit;
    return true;
}

int listKeys(bool json) {
    corvane::OwnedRing ring;
    if (const int error =
            corvane::loadKeyRing(kKeyPath, corvane::KeyAccess::ReadOnly, 0, ring.slot())) {
        reportRingFailure("keys", error);
        return kFailed;
    }
    if (json) {
        printKeysJson(*ring);
        warnIfCloned(*ring);
        return 0;
    }
    std::printf("key file: %s\nkind: %s\n", kKeyPath, ringKind(ring->format));
    unsigned char here[corvane::kMachineIdBytes];
    const bool hereKnown = corvane::readMachineId(here) == 0;
    const std::string recorded = hexBytes(ring->machineId, sizeof ring->machineId);
    if (!ring->machineKnown) {
        std::printf("machine: not recorded\n");
    } else if (!hereKnown) {
        std::printf("machine: %s (this machine has no /etc/machine-id to compare)\n",
                    recorded.c_str());
    } else if (std::memcmp(here, ring->machineId, sizeof here) == 0) {
        std::printf("machine: %s, this one\n", recorded.c_str());
    } else {
        std::printf("machine: %s, not this one (%s)\n", recorded.c_str(),
                    hexBytes(here, sizeof here).c_str());
    }
    unsigned char enrolled[corvane::kKeyIdBytes];
    const int enrolment = enrolledKeyId(enrolled);
    const std::string enrolledHex = hexBytes(enrolled, sizeof enrolled);
    if (enrolment == 0 && ring->find(enrolled) != nullptr) {
        std::printf("enrolment: backups are signed by the identity of the key %s\n",
                    enrolledHex.c_str());
    } else if (enrolment == 0) {
        std::printf(
            "enrolment: of the key %s, which this ring lacks: backups are unattributed "
            "until the machine is enrolled again\n",
            enrolledHex.c_str());
    } else if (enrolment == ENOENT) {
        std::printf("enrolment: none: backups are unattributed (%s)\n",
                    asRoot("corvane backup-enrol --with ADMIN.sec").c_str());
    } else {
        std::printf(
            "enrolment: unreadable or damaged (%s): backups are unattributed until the "
            "machine is enrolled again\n",
            std::strerror(enrolment));
    }
    std::printf("keys: %u (identifier, created in UTC)\n", static_cast<unsigned>(ring->count));
    for (std::uint32_t i = 0; i < ring->count; ++i) {
        const corvane::MachineKey& key = ring->keys()[i];
        std::printf("%s  %s%s\n", hexBytes(key.id, sizeof key.id).c_str(),
                    utcTime(key.created).c_str(), i == ring->current ? "  current" : "");
    }
    warnIfCloned(*ring);
    return 0;
}

int rotate(bool conditional, std::int64_t olderThan, const std::string& olderThanText) {
    Rotation rotation;
    rotation.now = static_cast<std::int64_t>(std::time(nullptr));
    rotation.conditional = conditional;
    rotation.olderThan = olderThan;
    corvane::RingUpdateReport report;
    const int error = corvane::updateKeyRing(kKeyPath, 1, rotateChange, &rotation, report);
    if (rotation.full) {
        std::fprintf(stderr,
                     "corvane: rotate failed: the ring holds %zu keys, the most a ring holds; "
                     "nothing was changed.\n",
                     corvane::kMaxRingKeys);
        return kFailed;
    }
    if (error != 0) {
        reportRingFailure("rotate", error);
        return kFailed;
    }
    const std::string id = hexBytes(rotation.id, sizeof rotation.id);
    if (rotation.future) {
        std::printf("rotate: due: the current key was created %s, in the future\n",
                    utcTime(rotation.currentCreated).c_str());
    }
    if (rotation.notDue) {
        std::printf(
            "rotate: not due: the current key %s was created %s, %s ago, less than "
            "--if-older-than %s; nothing was changed\n",
            id.c_str(), utcTime(rotation.currentCreated).c_str(),
            roughDuration(rotation.now - rotation.currentCreated).c_str(), olderThanText.c_str());
        return 0;
    }
    std::printf("new key: %s, current from now on\n", id.c_str());
    std::printf("key file: %s (%s)%s\n", kKeyPath, ringKind(report.format),
                report.created ? ", created with this key" : "");
    if (rotation.machineWasOther) {
        std::printf(
            "machine: the ring records this machine now; forms made before this rotation are "
            "still under keys that the original machine shares: move each to the new key: "
            "corvane reprotect -i FORM -o FORM\n");
    }
    std::printf(
        "Forms made from now on use the new key; older forms keep opening with the older "
        "keys, which stay in the ring. Running processes change over within seconds.\n"
        "Back up the ring again: no earlier backup holds the new key. %s\n",
        asRoot("corvane backup --to ADMIN.pub -o FILE").c_str());
    if (rotation.count > corvane::kMaxRingKeys - kRotationRoom) {
        std::fprintf(stderr,
                     "corvane: warning: the ring holds %u keys, more than a restore writes (%zu, "
                     "to leave room for %zu rotations): a backup of it no longer restores onto "
                     "an empty machine. Remove keys that no form needs: %s\n",
                     static_cast<unsigned>(rotation.count), corvane::kMaxRingKeys - kRotationRoom,
                     kRotationRoom, asRoot("corvane forget ID --yes").c_str());
    }
    return 0;
}

int forget(const std::string& idText, bool yes) {
    Forgetting forgetting;
    forgetting.yes = yes;
    if (idText.size() != 2 * corvane::kKeyIdBytes ||
        !corvane::fromHex(idText.c_str(), forgetting.id, sizeof forgetting.id)) {
        std::fprintf(stderr,
                     "corvane: forget takes a key identifier, 32 hexadecimal digits as corvane "
                     "keys lists them, not %s\n",
                     quoted(idText).c_str());
        return kUsage;
    }
    corvane::KeyHistoryEntry entry;
    if (const int error = corvane::keyHistoryLookup(kKeyPath, forgetting.id, entry);
        error != 0 && error != ENOENT) {
        reportRingFailure("forget", error);
        return kFailed;
    }
    forgetting.restored = entry.restored;
    unsigned char enrolled[corvane::kKeyIdBytes];
    forgetting.enrolled =
        enrolledKeyId(enrolled) == 0 && std::memcmp(enrolled, forgetting.id, sizeof enrolled) == 0;
    corvane::RingUpdateOptions options;
    options.forgotten = forgetting.id;
    options.now = static_cast<std::int64_t>(std::time(nullptr));
    corvane::RingUpdateReport report;
    const int error =
        corvane::updateKeyRing(kKeyPath, 0, forgetChange, &forgetting, report, options);
    if (error != 0) {
        reportRingFailure("forget", error);
        return kFailed;
    }
    // As keys lists it, however it was typed.
    char id[2 * corvane::kKeyIdBytes + 1];
    sodium_bin2hex(id, sizeof id, forgetting.id, sizeof forgetting.id);
    if (forgetting.missing) {
        std::fprintf(stderr,
                     "corvane: forget failed: the ring %s holds no key %s (corvane keys lists "
                     "them); nothing was changed.\n",
                     kKeyPath, id);
        return kFailed;
    }
    if (forgetting.current) {
        std::fprintf(stderr,
                     "corvane: forget failed: %s is the current key, which new forms use: "
                     "rotate first (%s), then forget it. Nothing was "
                     "changed.\n",
                     id, asRoot("corvane rotate").c_str());
        return kFailed;
    }
    if (forgetting.enrolled) {
        std::fprintf(stderr,
                     "corvane: forget failed: this machine's backup identity derives from the "
                     "key %s (its enrolment): enrol again first, which moves the identity to "
                     "the current key (%s). Nothing was "
                     "changed.\n",
                     id, asRoot("corvane backup-enrol --with ADMIN.sec").c_str());
        return kFailed;
    }
    if (forgetting.refused) {
        std::fprintf(stderr,
                     "corvane: forget failed: the key %s (created %s) %s: forms made on this "
                     "machine may be under it, and would no longer open. Without --yes, forget "
                     "removes only keys that joined through a restore and that this ring never "
                     "had before. Give --yes to remove it anyway. Nothing was changed.\n",
                     id, utcTime(forgetting.created).c_str(),
                     entry.known ? "was in this ring before any restore brought it"
                                 : "is not in this ring's history as restored");
        return kFailed;
    }
    std::printf(
        "forget: removed the key %s (created %s) from the ring; the history %s.history records "
        "the removal\n"
        "Forms made under it no longer open on this machine; a backup that holds it restores "
        "it. Back up the ring again.\n",
        id, utcTime(forgetting.created).c_str(), kKeyPath);
    return 0;
}

int reprotect(const std::string& input, const std::string& output, bool base64) {
    Secret read;
    if (const int status =
            readFile(input, base64 ? largestBase64Text() : largestFormBytes(), "reprotect", read)) {
        return status;
    }
    Secret decoded;  // --base64: the form the text holds
    if (base64 && !fromBase64(read.bytes(), decoded)) {
        std::fprintf(stderr, "corvane: %s is not base64 text.\n", inputName(input).c_str());
        return kFailed;
    }
    const std::string& form = base64 ? decoded.bytes() : read.bytes();
    if (form.empty()) {
        std::printf("reprotect: %s is empty: no key is involved; %s was left as it is\n",
                    inputName(input).c_str(), quoted(output).c_str());
        return 0;
    }
    Secret plain;
    errno = 0;
    PlatformCorvane::decrypt(form, plain.bytes());
    if (plain.bytes().empty()) {
        const int cause = errno;
        reportFailure(
            "reprotect", cause,
            form.size() >= corvane::kMinFormBytes
                ? reinterpret_cast<const unsigned char*>(form.data()) + corvane::kKeyIdOffset
                : nullptr);
        return kFailed;
    }
    Secret fresh;
    errno = 0;
    PlatformCorvane::encrypt(plain.bytes(), fresh.bytes());
    plain.wipe();
    if (fresh.bytes().empty()) {
        reportFailure("reprotect", errno);
        return kFailed;
    }
    const auto* oldId = reinterpret_cast<const unsigned char*>(form.data()) + corvane::kKeyIdOffset;
    const auto* newId =
        reinterpret_cast<const unsigned char*>(fresh.bytes().data()) + corvane::kKeyIdOffset;
    const std::string newHex = hexBytes(newId, corvane::kKeyIdBytes);
    if (std::memcmp(oldId, newId, corvane::kKeyIdBytes) == 0) {
        std::printf("reprotect: %s is under the current key %s already; %s was left as it is\n",
                    inputName(input).c_str(), newHex.c_str(), quoted(output).c_str());
        return 0;
    }
    const std::string oldHex = hexBytes(oldId, corvane::kKeyIdBytes);
    Secret text;  // --base64: the new form as text
    if (base64) {
        toBase64(fresh.bytes(), text);
    }
    if (!writeOutputFile(output, base64 ? text.bytes() : fresh.bytes())) {
        return kInputOutput;
    }
    std::printf("reprotect: %s: moved from the key %s to the current key %s\n",
                quoted(output).c_str(), oldHex.c_str(), newHex.c_str());
    return 0;
}

}  // namespace cli
