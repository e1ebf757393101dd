// SPDX-License-Identifier: Apache-2.0
// What a failure means and what to do about it.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "cli/cli.h"
#include "linux/keyadmin/ring_update.h"
#include "linux/keystore/machine_key.h"
#include "linux/tpm/open_sealed_key.h"
#include "linux/tpm/sealed_key.h"

namespace cli {

namespace {

// The library refuses a key path whose file, folder or any folder above
// is unsafe, but cannot say which: the key store's walk, asked again,
// names the first unsafe step, or returns false.
bool findUnsafeStep(const std::string& keyPath, std::string& step, std::string& why) {
    // findUnsafeKeyStep fills this in only as a report: the step is a byte count into keyPath, so
    // the text is cut from the same string that was passed to the call.
    corvane::UnsafeStep unsafe;
    if (!corvane::findUnsafeKeyStep(keyPath.c_str(), unsafe)) {
        return false;
    }
    // stepBytes is the length of the prefix that ends at the faulty step. For a path /a/b/key, 4
    // gives /a/b and 8 gives the whole path; 0 stands for the root folder, whose prefix would
    // otherwise print as nothing.
    step = unsafe.stepBytes == 0 ? "/" : keyPath.substr(0, unsafe.stepBytes);
    switch (unsafe.fault) {
        case corvane::UnsafeStep::Fault::kLink:
            why = "is a symbolic link";
            break;
        // The braces give the text buffer its own scope, so that the later case labels do not jump
        // over a declaration. The longest text is 57 characters, so 96 bytes hold it.
        case corvane::UnsafeStep::Fault::kWritable: {
            char text[96];
            std::snprintf(text, sizeof text, "is writable by group or others (mode %04o)%s",
                          static_cast<unsigned>(unsafe.mode & 07777),
                          unsafe.nearKey ? "" : " and not sticky");
            // The suffix about the sticky bit is left out when nearKey is set: there, being
            // writable is reported as the fault by itself. Further up, the message also names the
            // missing sticky bit. A mode of 0777 away from the key reads "(mode 0777) and not
            // sticky".
            why = text;
            break;
        }
        case corvane::UnsafeStep::Fault::kOwner:
        case corvane::UnsafeStep::Fault::kNone:
            // The step's owner is printed as a number only, with no account lookup, so the text is
            // the same whether or not the uid has a name.
            why = "is owned by another account (uid " + std::to_string(unsafe.owner) +
                  ") than root or this one";
            break;
    }
    return true;
}

// Shared by reportFailure and reportRingFailure for EPERM. The path is walked afresh after the
// failure, so the walk may find nothing, for instance when the fault was mended in between; the
// second text then lists the possible faults without naming a step.
void reportUnsafeKeyPath() {
    std::string step;
    std::string why;
    if (findUnsafeStep(kKeyPath, step, why)) {
        std::fprintf(stderr,
                     "corvane: the machine key %s is unsafe to use: %s %s.\n"
                     "corvane: whoever could change that could swap the key. Make it a real "
                     "folder or file, owned by root, not writable by group or others.\n",
                     kKeyPath, step.c_str(), why.c_str());
    } else {
        std::fprintf(stderr,
                     "corvane: the machine key %s, its folder or a folder above is unsafe: a "
                     "symbolic link, writable by group or others, or owned by another account "
                     "than root or this one.\n",
                     kKeyPath);
    }
}

// Where systemd finds the units of the packages and of the administrator.
constexpr const char* kSocketUnits[] = {"/etc/systemd/system/corvane.socket",
                                        "/usr/lib/systemd/system/corvane.socket",
                                        "/lib/systemd/system/corvane.socket"};

// How to start the broker, for the calls that need it: by its socket unit
// where that is installed (never by hand then: a broker started by hand
// would serve outside systemd's watch), else by hand, as root.
void adviseBrokerStart() {
    bool unit = false;
    for (const char* path : kSocketUnits) {
        unit = unit || ::access(path, F_OK) == 0;
    }
    if (unit) {
        std::fprintf(stderr,
                     "corvane: the broker's socket unit is installed but not listening: %s\n",
                     asRoot("systemctl enable --now corvane.socket").c_str());
        return;
    }
    std::fprintf(stderr,
                 "corvane: start it: %s; where corvane's systemd units are installed, "
                 "systemctl enable --now corvane.socket starts it on demand\n",
                 asRoot("corvaned").c_str());
}

// The failure of unprotect or reprotect to find the key of a form, whose
// identifier is `id`: the history of the ring's keys tells a key that this
// machine once had (since removed, or the ring replaced) from one it never
// had. Without a history, neither can be told.
void reportMissingKey(const unsigned char* id) {
    unsigned char wanted[corvane::kKeyIdBytes];
    std::memcpy(wanted, id, sizeof wanted);
    const std::string hex = hexBytes(wanted, sizeof wanted);
    corvane::KeyHistoryEntry entry;
    const int error = corvane::keyHistoryLookup(kKeyPath, wanted, entry);
    const bool known = entry.known;
    const std::int64_t created = entry.created;
    if (error == 0 && entry.removed) {
        std::fprintf(stderr,
                     "corvane: the key of this form (%s, created %s) was removed from this "
                     "machine's ring %s by corvane forget, %s (its history records it).\n"
                     "corvane: restore it from a backup that holds it: %s\n",
                     hex.c_str(), utcTime(created).c_str(), kKeyPath,
                     utcTime(entry.removedAt).c_str(),
                     asRoot("corvane restore -i BACKUP --with ADMIN.sec").c_str());
        return;
    }
    if (error == 0 && known) {
        std::fprintf(stderr,
                     "corvane: this machine's ring once had the key of this form (%s, created "
                     "%s) but no longer holds it: it was removed or the ring %s was replaced.\n"
                     "corvane: restore it from a backup: %s\n",
                     hex.c_str(), utcTime(created).c_str(), kKeyPath,
                     asRoot("corvane restore -i BACKUP --with ADMIN.sec").c_str());
        return;
    }
    if (error == 0) {
        std::fprintf(stderr,
                     "corvane: this machine's ring never had the key of this form (%s): the "
                     "form was made on another machine, or under a key never restored here "
                     "(corvane restore adds the keys of a backup).\n",
                     hex.c_str());
    } else {
        std::fprintf(stderr,
                     "corvane: the input was protected under a key (%s) that the ring %s does "
                     "not hold: on another machine, or under a key since removed here "
                     "(restoring it from a backup opens it: corvane restore).\n",
                     hex.c_str(), kKeyPath);
    }
    std::fprintf(stderr,
                 "corvane: a form whose key identifier was damaged together with other bytes "
                 "looks the same; its bytes cannot tell those apart.\n");
}

// Who answers on the broker's socket, as SO_PEERCRED shows it here: false
// when nobody does. Sends nothing.
bool whoAnswers(ucred& peer) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static_assert(sizeof CORVANE_BROKER_SOCKET <= sizeof address.sun_path,
                  "configure keeps the broker's socket path within a socket address");
    std::memcpy(address.sun_path, CORVANE_BROKER_SOCKET, sizeof CORVANE_BROKER_SOCKET);
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    socklen_t size = sizeof peer;
    const bool answered =
        probe >= 0 &&
        ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockopt(probe, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
    if (probe >= 0) {
        ::close(probe);
    }
    return answered;
}

// Who answers on the broker's socket in place of root: the library hung up
// on it before sending anything.
void reportPlantedBroker() {
    std::string who = "another account";
    ucred peer{};
    if (whoAnswers(peer)) {
        const struct passwd* account = ::getpwuid(peer.uid);
        who = "uid " + std::to_string(peer.uid) +
              (account != nullptr ? std::string(" (") + account->pw_name + ")" : std::string()) +
              ", pid " + std::to_string(peer.pid);
    }
    std::fprintf(stderr,
                 "corvane: the broker's socket %s is served by %s, not by root: nothing was sent "
                 "to it. Whoever could write its folder may have planted it.\n"
                 "corvane: make the folder root's and not writable by others, stop that process, "
                 "and start the broker: %s\n",
                 kBrokerSocket, who.c_str(), asRoot("systemctl restart corvane.socket").c_str());
}

// Why no TPM answered (ENODEV), in one sentence, into `text`: the TCTI the
// program was built with, or, with tss2's default search, what of the
// kernel's TPM devices is missing: none at all, or the resource manager
// (/dev/tpmrm0) only, or a device there that cannot be opened.
void tpmAbsence(char* text, std::size_t room) {
    const char* tcti = corvane::sealedKeyTcti();
    struct stat st;
    const bool tpm = ::stat("/dev/tpm0", &st) == 0;
    const bool manager = ::stat("/dev/tpmrm0", &st) == 0;
    if (*tcti != '\0') {
        std::snprintf(text, room,
                      "no TPM answers at %s, the TPM this corvane was built to use. Nothing was "
                      "changed.",
                      tcti);
    } else if (!tpm && !manager) {
        std::snprintf(text, room,
                      "this machine has no TPM device (no /dev/tpm0, no /dev/tpmrm0): it has no "
                      "TPM 2.0, it is disabled in the firmware, or the kernel lacks its driver. "
                      "Nothing was changed.");
    } else if (!manager) {
        std::snprintf(text, room,
                      "the TPM /dev/tpm0 has no resource manager: there is no /dev/tpmrm0 (a "
                      "kernel before 4.12) and no tpm2-abrmd answers. Nothing was changed.");
    } else {
        const int opened = ::open("/dev/tpmrm0", O_RDWR | O_CLOEXEC);
        const int error = opened < 0 ? errno : 0;
        if (opened >= 0) {
            ::close(opened);
        }
        std::snprintf(text, room,
                      "the TPM's resource manager /dev/tpmrm0 %s%s. Nothing was changed.",
                      error != 0 ? "cannot be opened: " : "does not answer",
                      error != 0 ? std::strerror(error) : "");
    }
}

// Neither a key file nor a broker: the library asks a broker that answers
// wherever the key file is missing, so both are absent. In a container,
// the host's socket was not bound in.
void reportNoKeyHere(bool unprotect) {
    std::string folder = kBrokerSocket;
    folder.erase(folder.rfind('/'));
    std::fprintf(stderr, "corvane: there is no machine key %s here, and no broker answers on %s.\n",
                 kKeyPath, kBrokerSocket);
    char sign[160];
    if (corvane::containerSign(sign, sizeof sign)) {
        std::fprintf(stderr,
                     "corvane: this looks like a container (%s): the machine's key stays on the "
                     "host, whose broker serves every container that has its socket. Bind the "
                     "host's %s in (podman, Docker: -v %s:%s; systemd-nspawn: --bind=%s; "
                     "Kubernetes: a hostPath volume of %s), as containers.md in corvane's "
                     "documentation shows.\n",
                     sign, folder.c_str(), folder.c_str(), folder.c_str(), folder.c_str(),
                     folder.c_str());
    }
    if (unprotect) {
        std::fprintf(stderr,
                     "corvane: on the machine itself, the key that made this form is gone: "
                     "restore it from a backup (owned by root, mode 0600). A new key cannot "
                     "unprotect what the old one protected.\n");
    } else {
        std::fprintf(stderr,
                     "corvane: on the machine itself, a folder above the machine key is missing. "
                     "Create it (owned by root, mode 0755), then create the key as root: sudo "
                     "corvane setup\n");
    }
}

// The TPM's libraries could not be loaded, here or in the broker. What the
// loader said is known only when it was this process that tried.
void reportMissingTpmLibraries(const char* need) {
    char said[256];
    corvane::tpmLibraryFailure(said, sizeof said);
    std::fprintf(stderr,
                 "corvane: %s the TPM's libraries, which are not installed here%s%s.\n"
                 "corvane: install them: %s\n",
                 need, said[0] != '\0' ? ": " : "", said,
                 asRoot(std::string("apt-get install ") + corvane::tpmLibraryPackages()).c_str());
}

}  // namespace

void noteContainerRing() {
    char sign[160];
    ucred peer{};
    // A broker with a pid here runs in this container, on this ring.
    if (!corvane::containerSign(sign, sizeof sign) || (whoAnswers(peer) && peer.pid != 0)) {
        return;
    }
    std::string folder = kBrokerSocket;
    folder.erase(folder.rfind('/'));
    std::fprintf(stderr,
                 "corvane: this looks like a container (%s): this ring is the container's own, "
                 "not the host's. What it protects opens only where this key file is, not on "
                 "the host or in other containers.\n"
                 "corvane: to use the host's key, bind the host's %s in and move this key file "
                 "aside; keep it while forms made under it remain.\n",
                 sign, folder.c_str());
}

// The limit comes from the caller because it depends on the direction: a protected form and the
// plain input for one have separate maximums.
void reportTooLarge(const char* operation, std::size_t largest) {
    std::fprintf(stderr, "corvane: %s failed: too large: the largest input is %zu bytes.\n",
                 operation, largest);
}

void reportFailure(const char* operation, int cause, const unsigned char* formKeyId) {
    const bool unprotect =
        std::strcmp(operation, "unprotect") == 0 || std::strcmp(operation, "reprotect") == 0;
    const bool setup = std::strcmp(operation, "setup") == 0;
    if (cause == EOVERFLOW) {
        reportTooLarge(operation, unprotect ? largestFormBytes() : largestProtectInput());
        return;
    }
    if (cause == 0) {
        std::fprintf(stderr, "corvane: %s failed, and the library gave no cause.\n", operation);
        return;
    }
    if (setup && (cause == ENOENT || cause == EACCES || cause == EROFS)) {
        std::fprintf(stderr, "corvane: cannot create the machine key %s: %s\n", kKeyPath,
                     std::strerror(cause));
    } else {
        std::fprintf(stderr, "corvane: %s failed: %s\n", operation, std::strerror(cause));
    }
    switch (cause) {
        case ENOENT:
            reportNoKeyHere(unprotect);
            break;
        case EACCES:
        case EROFS:
            if (unprotect) {
                std::fprintf(stderr,
                             "corvane: this account cannot read the machine key %s, and the "
                             "broker refused too.\n",
                             kKeyPath);
            } else {
                std::fprintf(stderr,
                             "corvane: the machine key %s cannot be read, or is missing and "
                             "cannot be created by this account%s.\n"
                             "corvane: create it once, as root: %s\n",
                             kKeyPath, cause == EROFS ? " (a read-only file system)" : "",
                             asRoot("corvane setup").c_str());
            }
            break;
        case ENOMEM:
            std::fprintf(stderr,
                         "corvane: out of memory; nothing was written. Free memory or raise the "
                         "limit (ulimit -v), or give a smaller input.\n");
            break;
        case EPERM:
            reportUnsafeKeyPath();
            break;
        case EKEYREJECTED:
            std::fprintf(stderr,
                         "corvane: the machine key file %s is damaged: it holds neither one key "
                         "nor a key sealed by the TPM. Restore it from a backup.\n",
                         kKeyPath);
            break;
        case ENOKEY:
            if (formKeyId != nullptr) {
                reportMissingKey(formKeyId);
                break;
            }
            std::fprintf(stderr,
                         "corvane: the input was protected under another machine key than %s: "
                         "on another machine, or under a key since replaced here (restoring "
                         "that key from a backup opens it).\n"
                         "corvane: a form whose key identifier was damaged together with other "
                         "bytes looks the same; its bytes cannot tell those apart.\n",
                         kKeyPath);
            break;
        case EBADMSG:
            std::fprintf(stderr,
                         "corvane: the input is not a protected form, or it was altered (a "
                         "damaged key identifier included).\n");
            break;
        case ECONNREFUSED:
            std::fprintf(stderr,
                         "corvane: no broker answers on %s. This account cannot read the "
                         "machine key itself (or the key is sealed by the TPM), so it asks the "
                         "broker corvaned.\n",
                         kBrokerSocket);
            adviseBrokerStart();
            break;
        case E2BIG:
            std::fprintf(stderr,
                         "corvane: the broker takes at most 64 MiB (67108864 bytes) to protect "
                         "in one request, and opens every form it makes (up to 67108929 bytes). "
                         "Give a smaller input, or run this as an account that reads a plain "
                         "key itself (root, or see corvane setup --access).\n");
            break;
        case EBUSY:
            std::fprintf(stderr,
                         "corvane: the broker is busy: it holds as many connections or as much "
                         "request memory as it may, for this account or in all (other clients "
                         "are under way), or the TPM that opens the key is busy. It runs; try "
                         "again in a moment.\n");
            break;
        case ECONNABORTED:
            reportPlantedBroker();
            break;
        case ETIMEDOUT:
            std::fprintf(stderr,
                         "corvane: the broker did not answer in time (60 s). Check that it runs "
                         "(systemctl status corvane.service), then try again.\n");
            break;
        case EPROTO:
            std::fprintf(stderr,
                         "corvane: the broker's answer broke the protocol: the broker and this "
                         "library are probably of different versions. Restart the broker after "
                         "an upgrade: %s\n",
                         asRoot("systemctl restart corvane.service").c_str());
            break;
        case EKEYREVOKED:
            std::fprintf(stderr,
                         "corvane: this machine's TPM cannot open the sealed machine key %s: it "
                         "was sealed by another machine's TPM, this TPM was cleared since, or a "
                         "PCR it is bound to changed.\n"
                         "corvane: restore the key file from a backup of this machine's key; "
                         "the file was left as it is.\n",
                         kKeyPath);
            break;
        case ENODEV:
            std::fprintf(stderr,
                         "corvane: the machine key %s is sealed by the TPM, and no TPM answers: "
                         "check that the TPM is there and enabled (ls /dev/tpmrm0); the broker "
                         "tries again within seconds.\n",
                         kKeyPath);
            break;
        case ELIBACC: {
            char need[sizeof CORVANE_KEY_PATH + 64];
            std::snprintf(need, sizeof need,
                          "the machine key %s is sealed by the TPM, and opening it needs",
                          kKeyPath);
            reportMissingTpmLibraries(need);
            std::fprintf(stderr,
                         "corvane: the key file was left as it is; the broker tries again within "
                         "seconds.\n");
            break;
        }
        case EMEDIUMTYPE:
            std::fprintf(stderr,
                         "corvane: the machine key %s is sealed by the TPM, which only the "
                         "broker opens, and the call did not reach it.\n",
                         kKeyPath);
            adviseBrokerStart();
            break;
        default:
            break;
    }
}

void reportRingFailure(const char* command, int cause) {
    if (cause == EKEYREVOKED && std::strcmp(command, "restore") == 0) {
        // The TPM that sealed the key file is gone or was cleared: the file
        // is dead, and a restore is the way out once it is out of the way.
        std::fprintf(stderr,
                     "corvane: restore failed: %s\n"
                     "corvane: this machine's TPM cannot open the sealed key file %s: it was "
                     "sealed by another machine's TPM, this TPM was cleared since, or a PCR it "
                     "is bound to changed; restore does not replace a key file it cannot read.\n"
                     "corvane: to recover, move it aside (keep it: a TPM that comes back opens "
                     "it again), then restore the ring from a backup: %s\n",
                     std::strerror(cause), kKeyPath,
                     asRoot("corvane restore -i BACKUP --with ADMIN.sec").c_str());
        return;
    }
    if (cause == ENOMEM || cause == EKEYREVOKED || cause == ENODEV || cause == ELIBACC) {
        reportFailure(command, cause);  // as for the other commands
        return;
    }
    const bool changes =
        std::strcmp(command, "rotate") == 0 || std::strcmp(command, "restore") == 0 ||
        std::strcmp(command, "forget") == 0 || std::strcmp(command, "backup-enrol") == 0;
    if (cause == EACCES) {
        // What fails for want of root says so first.
        std::fprintf(stderr,
                     "corvane: %s needs root: this account may not %s the key ring %s. Run it as "
                     "root: %s\n",
                     command, changes ? "change" : "read", kKeyPath,
                     asRoot(std::string("corvane ") + command).c_str());
        return;
    }
    std::fprintf(stderr, "corvane: %s failed: %s\n", command, std::strerror(cause));
    switch (cause) {
        case ENOENT:
            if (changes) {
                std::fprintf(stderr,
                             "corvane: a folder above the key file %s is missing. Create it "
                             "(owned by root, mode 0755), then run this again.\n",
                             kKeyPath);
            } else {
                const char* what = std::strcmp(command, "keys") == 0 ? "list" : "back up";
                ucred peer{};
                if (whoAnswers(peer)) {
                    // The calls of this process go to the broker, which
                    // holds the ring.
                    std::fprintf(
                        stderr,
                        "corvane: there is no key ring at %s yet, so there is nothing to "
                        "%s here: the broker on %s answers, and serves this process with the "
                        "machine's key: run corvane %s where its key file is (on the "
                        "host, where this is a container).\n",
                        kKeyPath, what, kBrokerSocket, command);
                } else {
                    std::fprintf(stderr,
                                 "corvane: there is no key ring at %s yet, so there is nothing to "
                                 "%s. %s creates it (as does the first protect).\n",
                                 kKeyPath, what, asRoot("corvane setup").c_str());
                }
            }
            break;
        case EROFS:
            std::fprintf(stderr,
                         "corvane: the key ring %s is on a read-only file system: nothing can "
                         "change it here.\n",
                         kKeyPath);
            break;
        case EPERM:
            reportUnsafeKeyPath();
            break;
        case EKEYREJECTED:
            std::fprintf(stderr,
                         "corvane: the key file %s is damaged, or of a kind this corvane does not "
                         "know: it holds no key, ring, sealed key or sealed ring that opens.\n"
                         "corvane: to recover, move it aside (keep it), then restore the ring "
                         "from a backup: %s\n",
                         kKeyPath, asRoot("corvane restore -i BACKUP --with ADMIN.sec").c_str());
            break;
        case EINVAL:
            std::fprintf(stderr,
                         "corvane: the change would have dropped a key of the ring, which is "
                         "never done; nothing was written. This is a fault of corvane: report "
                         "it.\n");
            break;
        case EEXIST:
            std::fprintf(stderr,
                         "corvane: another process created the key file %s meanwhile, and "
                         "nothing replaces it: run this again.\n",
                         kKeyPath);
            break;
        case EBUSY:
        case EAGAIN:
            std::fprintf(stderr,
                         "corvane: another change of the ring is under way, or the TPM is busy: "
                         "try again in a moment.\n");
            break;
        case ENOSPC:
            std::fprintf(stderr, "corvane: the file system of %s is full.\n", kKeyPath);
            break;
        default:
            break;
    }
    if (changes) {
        std::fprintf(stderr,
                     "corvane: the ring keeps every key it had; corvane keys lists them.\n");
    }
}

void reportSealFailure(int cause, bool sealedAlready, bool replaced) {
    const char* advice = nullptr;
    char noTpm[320];
    if (cause == ELIBACC && !replaced) {
        std::fprintf(stderr, "corvane: setup --tpm2 failed: %s\n", std::strerror(cause));
        reportMissingTpmLibraries(sealedAlready ? "opening the sealed key file needs"
                                                : "sealing by the TPM needs");
        std::fprintf(stderr, "corvane: nothing was changed.\n");
        return;
    }
    switch (cause) {
        case ENODEV:
            tpmAbsence(noTpm, sizeof noTpm);
            advice = noTpm;
            break;
        case EACCES:
            advice =
                "run it as root. Or the TPM's owner hierarchy has a password or is disabled, so "
                "nothing can be sealed under it. Nothing was changed.";
            break;
        case EOPNOTSUPP:
            advice =
                "the TPM lacks what sealing needs (ECC P-256, AES-128, or the SHA-256 PCR "
                "bank). Nothing was changed.";
            break;
        case EBUSY:
        case EAGAIN:
            advice =
                "the TPM is busy or locked out, or the key file changed meanwhile: try again "
                "later. Nothing was changed.";
            break;
        case EMLINK:
            advice =
                "the key file has other hard links, which would keep the plain key; remove "
                "them first. Nothing was changed.";
            break;
        case EEXIST:
            advice =
                "another process made a key meanwhile; run setup --tpm2 again to seal it. "
                "Nothing was changed.";
            break;
        case EIO:
            advice =
                "the TPM or the file system failed, or the sealed key did not open to the same "
                "key. Nothing was changed.";
            break;
        default:
            break;
    }
    if (replaced) {
        std::fprintf(stderr,
                     "corvane: setup --tpm2: the key file %s holds the sealed key now, but "
                     "flushing its folder failed: %s. Run corvane setup --tpm2 again to see it.\n",
                     kKeyPath, std::strerror(cause));
        return;
    }
    if (advice == nullptr) {
        if (sealedAlready && cause != EKEYREVOKED) {
            std::fprintf(stderr, "corvane: the key file %s is sealed by the TPM already.\n",
                         kKeyPath);
        }
        reportFailure("setup", cause);
        return;
    }
    std::fprintf(stderr, "corvane: setup --tpm2 failed: %s\ncorvane: %s\n", std::strerror(cause),
                 advice);
}

}  // namespace cli
