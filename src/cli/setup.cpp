// SPDX-License-Identifier: Apache-2.0
// corvane setup: creates the machine key ring ahead of time, sets who may
// read it, seals it by the TPM, says whether key memory can be locked, and
// removes stale temporary key files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/atomic_file.h"
#include "base/posix_io.h"
#include "cli/cli.h"
#include "corvane.h"
#include "linux/keyadmin/seal_in_place.h"
#include "linux/keystore/machine_key.h"
#include "linux/layout/layouts.h"

namespace cli {

namespace {

// A temporary key file untouched for this long belongs to a creator that
// was killed: a creation in flight writes its file within moments.
constexpr std::time_t kStaleSeconds = 3600;

// What setup did and found, for --json: printed as one object at the end
// (the text is printed as it goes).
struct SetupReport {
    bool json = false;
    std::string keyId;
    const char* tpm2 = nullptr;  // what --tpm2 did: created, sealed or already-sealed
    bool fileKnown = false;
    corvane::KeyFileState file;
    bool memoryLocked = false;
    long long memoryLimit = -1;  // RLIMIT_MEMLOCK in bytes when it stopped the lock
    std::string memoryError;     // the lock's error otherwise
    std::vector<std::string> removed;
    bool cloned = false;
};

// The library locks the key in memory where it can; that is best effort.
// Whether it could is not visible from outside, so this tells whether this
// process can lock a page, which is what the library's lock needs.
void reportKeyMemory(SetupReport& report) {
    alignas(4096) static unsigned char page[4096];
    if (::mlock(page, sizeof page) == 0) {
        ::munlock(page, sizeof page);
        report.memoryLocked = true;
        if (!report.json) {
            std::printf("key memory: locked\n");
        }
        return;
    }
    const int error = errno;
    struct rlimit limit {};
    ::getrlimit(RLIMIT_MEMLOCK, &limit);
    if (limit.rlim_cur == RLIM_INFINITY) {
        report.memoryError = std::strerror(error);
        if (!report.json) {
            std::printf("key memory: not locked (%s)\n", std::strerror(error));
        }
    } else {
        report.memoryLimit = static_cast<long long>(limit.rlim_cur);
        if (!report.json) {
            std::printf("key memory: not locked (RLIMIT_MEMLOCK is %llu bytes)\n",
                        static_cast<unsigned long long>(limit.rlim_cur));
        }
    }
}

// Removes temporary key files left by killed creators: regular files of
// root or this account, older than an hour. Newer ones are left alone: a
// creation may be in flight.
void removeStaleTemporaryFiles(SetupReport& report) {
    const std::string path = kKeyPath;
    const std::string::size_type slash = path.find_last_of('/');
    const std::string folderPath = slash == 0 ? "/" : path.substr(0, slash);
    const std::string keyName = path.substr(slash + 1);
    corvane::FileDescriptor folder(
        ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        return;
    }
    DIR* listing = ::fdopendir(::dup(folder.get()));
    if (listing == nullptr) {
        return;
    }
    const std::time_t now = std::time(nullptr);
    while (const struct dirent* entry = ::readdir(listing)) {
        // Only the writers' temporary files: not the writers' lock
        // ".NAME.lock", which must stay while a writer may wait on it, nor
        // the history "NAME.history".
        if (!corvane::isTemporaryName(entry->d_name, keyName.c_str())) {
            continue;
        }
        struct stat st;
        if (::fstatat(folder.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
            now - st.st_mtime < kStaleSeconds) {
            continue;
        }
        if (::unlinkat(folder.get(), entry->d_name, 0) == 0) {
            report.removed.push_back(folderPath + "/" + entry->d_name);
            if (!report.json) {
                std::printf("removed a stale temporary key file: %s/%s\n", folderPath.c_str(),
                            quoted(entry->d_name).c_str());
            }
        } else {
            std::fprintf(stderr, "corvane: cannot remove the stale temporary key file %s/%s: %s\n",
                         folderPath.c_str(), quoted(entry->d_name).c_str(), std::strerror(errno));
        }
    }
    ::closedir(listing);
}

std::string groupName(gid_t gid) {
    const struct group* found = ::getgrgid(gid);
    return found != nullptr ? found->gr_name : std::to_string(gid);
}

std::string userName(uid_t uid) {
    const struct passwd* found = ::getpwuid(uid);
    return found != nullptr ? found->pw_name : std::to_string(uid);
}

std::string pcrList(std::uint32_t mask) {
    std::string list;
    for (int pcr = 0; pcr < 32; ++pcr) {
        if ((mask & (std::uint32_t{1} << pcr)) != 0) {
            list += (list.empty() ? "" : ",") + std::to_string(pcr);
        }
    }
    return list;
}

// What the key file holds, and whether it is sealed: "a ring of 2 keys,
// not sealed", "a ring, sealed by the TPM, no PCR policy", and the like.
std::string keyFileKind(const corvane::KeyFileState& state) {
    using corvane::KeyFileKind;
    std::string what;
    switch (state.kind) {
        case KeyFileKind::kPlain:
        case KeyFileKind::kSealed:
            what = "one key (the older form)";
            break;
        case KeyFileKind::kRing:
            what = "a ring of " + std::to_string(state.keys) + (state.keys == 1 ? " key" : " keys");
            break;
        default:
            // How many keys a sealed ring holds shows only once it is opened.
            what = "a ring";
            break;
    }
    if (state.kind == KeyFileKind::kPlain || state.kind == KeyFileKind::kRing) {
        return what + ", not sealed";
    }
    return what + (state.pcrMask == 0
                       ? ", sealed by the TPM, no PCR policy"
                       : ", sealed by the TPM, bound to SHA-256 PCRs " + pcrList(state.pcrMask));
}

// "a ring of 1 key, not sealed, readable by root only (mode 0600,
// root:root)" and the like.
void reportKeyFile(SetupReport& report) {
    corvane::KeyFileState state;
    if (corvane::inspectKeyFile(kKeyPath, state) != 0 ||
        state.kind == corvane::KeyFileKind::kMissing) {
        return;
    }
    report.fileKnown = true;
    report.file = state;
    if (report.json) {
        return;
    }
    const std::string kind = keyFileKind(state);
    const std::string owner = userName(state.owner);
    const std::string group = groupName(state.group);
    std::string readers = owner + " only";
    if ((state.mode & S_IROTH) != 0) {
        readers = "every account";
    } else if ((state.mode & S_IRGRP) != 0) {
        readers = owner + " and group " + group;
    }
    std::printf("key file: %s, readable by %s (mode %04o, %s:%s)\n", kind.c_str(), readers.c_str(),
                static_cast<unsigned>(state.mode), owner.c_str(), group.c_str());
}

// The key file, and the identifier of the ring's current key, which every
// new form carries.
void printKey(const unsigned char* id, SetupReport& report) {
    report.keyId = hexBytes(id, corvane::kKeyIdBytes);
    if (!report.json) {
        std::printf("machine key: %s\nkey identifier: %s\n", kKeyPath, report.keyId.c_str());
    }
}

// Protects a probe, which creates the key when there is none, and prints
// the key identifier that every form carries in its header.
bool probe(SetupReport& report) {
    std::string form;
    errno = 0;
    PlatformCorvane::encrypt("corvane setup", form);
    if (form.empty()) {
        reportFailure("setup", errno);
        return false;
    }
    printKey(reinterpret_cast<const unsigned char*>(form.data()) + corvane::kKeyIdOffset, report);
    return true;
}

// setup --tpm2: seals the key, or makes a sealed one; the exit status.
int sealKey(const SetupOptions& options, SetupReport& shown) {
    corvane::KeySealingReport report;
    const int error = corvane::sealKeyFile(kKeyPath, options.pcrMask, options.yes, report);
    if (error != 0 && report.historyFailed) {
        printKey(report.keyId, shown);
        std::fprintf(stderr,
                     "corvane: setup --tpm2: the key file %s holds the sealed ring now, but its "
                     "history %s.history could not be written: %s. Make room or fix the folder; "
                     "the next change of the ring adds the keys it lacks.\n",
                     kKeyPath, kKeyPath, std::strerror(error));
        return kFailed;
    }
    if (error != 0) {
        reportSealFailure(error, report.outcome == corvane::KeySealing::kAlreadySealed,
                          report.replaced);
        return kFailed;
    }
    if (report.outcome == corvane::KeySealing::kPlainKept) {
        std::fprintf(stderr,
                     "corvane: the machine key %s is not sealed. --tpm2 --yes replaces it with "
                     "the same keys sealed by this machine's TPM (forms made with them keep "
                     "opening), and leaves no plain copy.\n"
                     "corvane: if the TPM is then lost, replaced or cleared%s, every form made "
                     "with these keys is lost, unless the ring was backed up.\n"
                     "corvane: back it up first, sealed to an administrator's key that is kept "
                     "off this machine (never as a plain copy, which is what sealing removes): "
                     "corvane backup-keygen -o ADMIN (once, elsewhere), then %s\n"
                     "corvane: nothing was changed. Then: %s\n",
                     kKeyPath, options.pcrMask != 0 ? " (or the bound PCRs change)" : "",
                     asRoot("corvane backup --to ADMIN.pub -o BACKUP").c_str(),
                     asRoot("corvane setup --tpm2 --yes").c_str());
        return kFailed;
    }
    printKey(report.keyId, shown);
    const char* said = nullptr;
    switch (report.outcome) {
        case corvane::KeySealing::kCreated:
            shown.tpm2 = "created";
            said = "a new key, sealed by the TPM in a ring of its own";
            break;
        case corvane::KeySealing::kSealed:
            shown.tpm2 = "sealed";
            said =
                "the plain keys, sealed by the TPM in place: the same keys, so every form made "
                "with them still opens; no plain copy is left in its place";
            break;
        default:
            shown.tpm2 = "already-sealed";
            said = "the key was sealed by the TPM already; nothing was changed";
            break;
    }
    if (!shown.json) {
        std::printf("tpm2: %s\n", said);
    }
    return 0;
}

// A ring that records another machine than this one was copied with a
// cloned system: warns, as `keys` does. A ring this account cannot read
// (the probe went through the broker) says nothing here.
void warnOfClone(SetupReport& report) {
    corvane::OwnedRing ring;
    if (corvane::loadKeyRing(kKeyPath, corvane::KeyAccess::ReadOnly, 0, ring.slot()) == 0) {
        report.cloned = warnIfCloned(*ring);
    }
}

// After sealing: every process needs the broker now.
void remindOfBroker() {
    std::printf(
        "broker: every process, root's too, now asks the broker corvaned on %s (an unseal "
        "costs 8 to 11 ms on a software TPM, more on some hardware; a call through the "
        "broker 7 to 8 microseconds). Keep it running: %s, or "
        "%s where there is no systemd. A broker that runs already keeps the key it "
        "read, which is the same key.\n",
        kBrokerSocket, asRoot("systemctl enable --now corvane.socket").c_str(),
        asRoot("corvaned").c_str());
}

// setup --access: sets who may read the key file; false on failure.
bool setAccess(const SetupOptions& options) {
    corvane::KeyFileState before;
    const int error =
        corvane::setKeyFileAccess(kKeyPath, options.accessMode, options.accessGroup, before);
    if (error != 0) {
        std::fprintf(stderr, "corvane: cannot set who may read the machine key %s: %s\n", kKeyPath,
                     std::strerror(error));
        if (error == EPERM) {
            std::fprintf(stderr,
                         "corvane: run it as root; the key file, its folder and the folders "
                         "above must be root's and not writable by group or others.\n");
        }
        return false;
    }
    return true;
}

// setup --json: what setup did and found, as one JSON object in the shape
// that the manual page documents (JSON OUTPUT); every member is always there.
void printSetupJson(const SetupReport& report, bool sealedNow) {
    std::string out =
        "{\"key_file\":" + jsonString(kKeyPath) + ",\"key_id\":\"" + report.keyId + "\",\"tpm2\":";
    out += report.tpm2 != nullptr ? std::string("\"") + report.tpm2 + "\"" : std::string("null");
    out += ",\"file\":";
    if (report.fileKnown) {
        using corvane::KeyFileKind;
        const corvane::KeyFileState& file = report.file;
        const bool sealed =
            file.kind == KeyFileKind::kSealed || file.kind == KeyFileKind::kSealedRing;
        const char* kind = file.kind == KeyFileKind::kPlain    ? "plain-key"
                           : file.kind == KeyFileKind::kSealed ? "sealed-key"
                           : file.kind == KeyFileKind::kRing   ? "ring"
                                                               : "sealed-ring";
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(file.mode));
        std::string pcrs = pcrList(file.pcrMask);
        out += std::string("{\"kind\":\"") + kind +
               "\",\"keys\":" + (file.keys != 0 ? std::to_string(file.keys) : std::string("null")) +
               ",\"sealed\":" + (sealed ? "true" : "false") + ",\"pcrs\":[" + pcrs +
               "],\"mode\":\"" + mode + "\",\"owner\":" + jsonString(userName(file.owner)) +
               ",\"group\":" + jsonString(groupName(file.group)) + ",\"readers\":\"" +
               ((file.mode & S_IROTH) != 0   ? "all"
                : (file.mode & S_IRGRP) != 0 ? "owner-and-group"
                                             : "owner") +
               "\"}";
    } else {
        out += "null";
    }
    out += std::string(",\"key_memory\":{\"locked\":") + (report.memoryLocked ? "true" : "false") +
           ",\"limit_bytes\":" +
           (report.memoryLimit >= 0 ? std::to_string(report.memoryLimit) : std::string("null")) +
           ",\"error\":" +
           (report.memoryError.empty() ? std::string("null") : jsonString(report.memoryError)) +
           "},\"removed_temporary_files\":[";
    for (std::size_t i = 0; i < report.removed.size(); ++i) {
        out += (i == 0 ? "" : ",") + jsonString(report.removed[i]);
    }
    out += std::string("],\"cloned\":") + (report.cloned ? "true" : "false") +
           ",\"broker\":" + (sealedNow ? jsonString(kBrokerSocket) : std::string("null")) + "}\n";
    std::fputs(out.c_str(), stdout);
}

}  // namespace

int setup(const SetupOptions& options) {
    SetupReport report;
    report.json = options.json;
    if (options.tpm2) {
        if (const int status = sealKey(options, report)) {
            return status;
        }
    } else if (!probe(report)) {
        return kFailed;
    }
    warnOfClone(report);
    if (options.access && !setAccess(options)) {
        return kFailed;
    }
    reportKeyFile(report);
    reportKeyMemory(report);
    removeStaleTemporaryFiles(report);
    if (options.json) {
        using corvane::KeyFileKind;
        const bool sealed = report.fileKnown && (report.file.kind == KeyFileKind::kSealed ||
                                                 report.file.kind == KeyFileKind::kSealedRing);
        printSetupJson(report, options.tpm2 || sealed);
    } else if (options.tpm2) {
        remindOfBroker();
    }
    return 0;
}

}  // namespace cli
