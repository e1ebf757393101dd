// SPDX-License-Identifier: Apache-2.0
// corvane setup: creates the machine key ring ahead of time, sets who may
// read it, seals it by the TPM, says whether key memory can be locked, and
// removes stale temporary key files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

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

// The library locks the key in memory where it can; that is best effort.
// Whether it could is not visible from outside, so this tells whether this
// process can lock a page, which is what the library's lock needs.
void reportKeyMemory() {
    alignas(4096) static unsigned char page[4096];
    if (::mlock(page, sizeof page) == 0) {
        ::munlock(page, sizeof page);
        std::printf("key memory: locked\n");
        return;
    }
    struct rlimit limit {};
    ::getrlimit(RLIMIT_MEMLOCK, &limit);
    if (limit.rlim_cur == RLIM_INFINITY) {
        std::printf("key memory: not locked (%s)\n", std::strerror(errno));
    } else {
        std::printf("key memory: not locked (RLIMIT_MEMLOCK is %llu bytes)\n",
                    static_cast<unsigned long long>(limit.rlim_cur));
    }
}

// Removes temporary key files left by killed creators: regular files of
// root or this account, older than an hour. Newer ones are left alone: a
// creation may be in flight.
void removeStaleTemporaryFiles() {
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
            std::printf("removed a stale temporary key file: %s/%s\n", folderPath.c_str(),
                        entry->d_name);
        } else {
            std::fprintf(stderr, "corvane: cannot remove the stale temporary key file %s/%s: %s\n",
                         folderPath.c_str(), entry->d_name, std::strerror(errno));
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
void reportKeyFile() {
    corvane::KeyFileState state;
    if (corvane::inspectKeyFile(kKeyPath, state) != 0 ||
        state.kind == corvane::KeyFileKind::kMissing) {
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
void printKey(const unsigned char* id) {
    char hex[2 * corvane::kKeyIdBytes + 1];
    sodium_bin2hex(hex, sizeof hex, id, corvane::kKeyIdBytes);
    std::printf("machine key: %s\nkey identifier: %s\n", kKeyPath, hex);
}

// Creates the key when there is none, and protects a probe, whose form
// carries in its header the key identifier that it prints. The key is made
// here, not by the probe: the library makes none where a broker answers
// (it asks the broker), and setup is the explicit way to make one.
bool probe() {
    corvane::OwnedRing ring;
    const int made =
        corvane::loadKeyRing(kKeyPath, corvane::KeyAccess::CreateIfMissing, 0, ring.slot());
    if (made == ENOENT || made == EROFS || made == ENOSPC) {
        reportFailure("setup", made);
        return false;
    }
    std::string form;
    errno = 0;
    PlatformCorvane::encrypt("corvane setup", form);
    if (form.empty()) {
        reportFailure("setup", errno);
        return false;
    }
    printKey(reinterpret_cast<const unsigned char*>(form.data()) + corvane::kKeyIdOffset);
    return true;
}

// setup --tpm2: seals the key, or makes a sealed one; the exit status.
int sealKey(const SetupOptions& options) {
    corvane::KeySealingReport report;
    const int error = corvane::sealKeyFile(kKeyPath, options.pcrMask, options.yes, report);
    if (error != 0 && report.historyFailed) {
        printKey(report.keyId);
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
                     "corvane backup-keygen -o ADMIN (once, elsewhere), then sudo corvane backup "
                     "--to ADMIN.pub -o BACKUP\n"
                     "corvane: nothing was changed. Then: sudo corvane setup --tpm2 --yes\n",
                     kKeyPath, options.pcrMask != 0 ? " (or the bound PCRs change)" : "");
        return kFailed;
    }
    printKey(report.keyId);
    switch (report.outcome) {
        case corvane::KeySealing::kCreated:
            std::printf("tpm2: a new key, sealed by the TPM in a ring of its own\n");
            break;
        case corvane::KeySealing::kSealed:
            std::printf(
                "tpm2: the plain keys, sealed by the TPM in place: the same keys, so every form "
                "made with them still opens; no plain copy is left in its place\n");
            break;
        default:
            std::printf("tpm2: the key was sealed by the TPM already; nothing was changed\n");
            break;
    }
    return 0;
}

// A ring that records another machine than this one was copied with a
// cloned system: warns, as `keys` does. A ring this account cannot read
// (the probe went through the broker) says nothing here.
void warnOfClone() {
    corvane::OwnedRing ring;
    if (corvane::loadKeyRing(kKeyPath, corvane::KeyAccess::ReadOnly, 0, ring.slot()) == 0) {
        warnIfCloned(*ring);
    }
}

// After sealing: every process needs the broker now.
void remindOfBroker() {
    std::printf(
        "broker: every process, root's too, now asks the broker corvaned on %s (an unseal "
        "costs about 10 ms on a software TPM, more on some hardware; a call through the "
        "broker about 15 microseconds). Keep it running: sudo systemctl enable --now "
        "corvane.socket, or "
        "sudo corvaned where there is no systemd. A broker that runs already keeps the key it "
        "read, which is the same key.\n",
        kBrokerSocket);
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

}  // namespace

int setup(const SetupOptions& options) {
    if (options.tpm2) {
        if (const int status = sealKey(options)) {
            return status;
        }
    } else if (!probe()) {
        return kFailed;
    }
    warnOfClone();
    if (options.access && !setAccess(options)) {
        return kFailed;
    }
    reportKeyFile();
    reportKeyMemory();
    removeStaleTemporaryFiles();
    if (options.tpm2) {
        remindOfBroker();
    }
    return 0;
}

}  // namespace cli
