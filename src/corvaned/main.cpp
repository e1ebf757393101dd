// SPDX-License-Identifier: Apache-2.0
// corvaned: the broker that protects and unprotects for every account on
// the machine with a key that only root reads. Started by systemd's socket
// activation, or by hand in the foreground.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "base/posix_io.h"
#include "corvaned/credentials.h"
#include "corvaned/nonce_batch.h"
#include "corvaned/server.h"
#include "linux/dpapi/layer.h"
#include "linux/keystore/machine_key.h"
#include "linux/tpm/open_sealed_key.h"
#include "linux/tpm/sealed_key.h"

namespace {

// Exit statuses.
constexpr int kFailed = 1;  // the broker could not start or serve
constexpr int kUsage = 2;

// The first socket that systemd passes.
constexpr int kListenFdsStart = 3;
// The name (FileDescriptorName=) of the credential socket's unit.
constexpr const char kCredentialSocketName[] = "credentials";

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: corvaned [--help | -h | --version]\n"
                 "\n"
                 "Serves protect and unprotect for every account of this machine with the\n"
                 "machine key %s, which only root needs to read,\n"
                 "on the socket %s, and systemd's LoadCredential= on %s\n"
                 "from the forms stored in %s.\n"
                 "Run it as root: by systemd (corvane.socket), or by hand in the foreground\n"
                 "where there is no systemd. It stops on SIGTERM or SIGINT.\n"
                 "\n"
                 "Exit status: 0 stopped on request, 1 could not start or serve, 2 usage "
                 "error.\n",
                 corvane::machineKeyPath(), corvane::brokerSocketPath(), CORVANE_CREDENTIAL_SOCKET,
                 CORVANE_CREDENTIAL_STORE);
}

int failWith(const char* what, int cause, const char* advice = nullptr) {
    std::fprintf(stderr, "corvaned: %s: %s\n", what, std::strerror(cause));
    if (advice != nullptr) {
        std::fprintf(stderr, "corvaned: %s\n", advice);
    }
    syslog(LOG_ERR, "%s: %s", what, std::strerror(cause));
    return kFailed;
}

// The listening sockets that systemd passed: the broker's, and the
// credential socket, which its socket unit names "credentials"; -1 for each
// one that is not there. False when systemd passed none.
bool socketsFromSystemd(int& broker, int& credentials) {
    broker = -1;
    credentials = -1;
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr || std::strtol(pid, nullptr, 10) != ::getpid()) {
        return false;
    }
    const long count = std::strtol(fds, nullptr, 10);
    if (count < 1) {
        return false;
    }
    const char* names = std::getenv("LISTEN_FDNAMES");
    std::string rest = names != nullptr ? names : "";
    for (long i = 0; i < count; ++i) {
        const std::size_t colon = rest.find(':');
        const std::string name = rest.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : rest.substr(colon + 1);
        const int fd = kListenFdsStart + static_cast<int>(i);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        if (name == kCredentialSocketName && credentials < 0) {
            credentials = fd;
        } else if (broker < 0) {
            broker = fd;
        } else {
            ::close(fd);  // not one of this broker's
        }
    }
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return true;
}

// The account and process that answer on the socket at `path`: 0, or the
// connect's errno value (ECONNREFUSED when nobody listens).
int peerOf(const char* path, ucred& peer) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        return ENAMETOOLONG;
    }
    std::strcpy(address.sun_path, path);
    corvane::FileDescriptor probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t size = sizeof peer;
    if (probe.get() < 0 ||
        ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
        return errno;
    }
    return 0;
}

// Why another broker's socket keeps this one from serving, and what to do.
int failAnswered(const std::string& socketPath, const ucred& peer) {
    char what[512];
    if (peer.uid != 0) {
        std::snprintf(what, sizeof what,
                      "%s answers as uid %d (pid %d), not as root: a broker planted by another "
                      "account? Nothing of it is used; stop that process, make the folder root's "
                      "and not writable by others, then start corvaned again",
                      socketPath.c_str(), static_cast<int>(peer.uid), static_cast<int>(peer.pid));
        return failWith("refusing to start", EADDRINUSE, what);
    }
    std::snprintf(what, sizeof what,
                  "root's broker (pid %d) serves %s already, for every account; stop it first "
                  "(systemctl stop corvane.socket corvane.service, or kill %d) to start this one",
                  static_cast<int>(peer.pid), socketPath.c_str(), static_cast<int>(peer.pid));
    return failWith("refusing to start", EADDRINUSE, what);
}

// Opens the folder of the socket at `path`, made (0755) when missing, and
// checked as the key's are: root's, and writable by nobody else, as is
// every folder above. Whoever could write it could bind a socket of their
// own that every client would talk to. `name` is set to the socket's name.
int openSocketFolder(const char* path, corvane::FileDescriptor& folder, std::string& name) {
    corvane::KeyPath split{};
    if (const int error = corvane::splitKeyPath(path, split)) {
        return failWith(("unusable socket path " + std::string(path)).c_str(), error);
    }
    name = split.name;
    if (const int error = corvane::openKeyFolder(split.folder, /*create=*/true, folder)) {
        std::string why =
            "make it (and every folder above it) root's and not writable by group "
            "or others";
        struct stat st {};
        if (error == EPERM && ::lstat(split.folder, &st) == 0) {
            char seen[160];
            std::snprintf(seen, sizeof seen, "it is owned by uid %d, mode %04o%s; ",
                          static_cast<int>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
                          S_ISLNK(st.st_mode) ? ", a symbolic link" : "");
            why = seen + why;
        }
        return failWith(("refusing the socket folder " + std::string(split.folder)).c_str(), error,
                        why.c_str());
    }
    return 0;
}

// The socket's folder (openSocketFolder), and the lock file beside the
// socket, checked as the key's are: whoever could write it could take the
// lock. The lock is held for as long as this broker serves, whether it bound
// the socket itself or systemd passed it, so that two brokers never serve
// one socket. `byHand` when it is to bind the socket itself.
int lockSocketFolder(const char* path, bool byHand, corvane::FileDescriptor& folder,
                     std::string& name, corvane::FileDescriptor& lock) {
    if (const int failed = openSocketFolder(path, folder, name)) {
        return failed;
    }
    corvane::KeyPath split{};
    corvane::splitKeyPath(path, split);
    // By hand, a socket that answers already (one that systemd holds for its
    // own broker, say) is looked at before the lock is taken, so that the
    // look, which may start that broker, leaves the lock free for it.
    ucred peer{};
    if (byHand && peerOf(path, peer) == 0) {
        return failAnswered(path, peer);
    }
    const std::string lockName = name + ".lock";
    const std::string lockPath = std::string(split.folder) + "/" + lockName;
    lock.reset(::openat(folder.get(), lockName.c_str(),
                        O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (lock.get() < 0) {
        return failWith(("cannot open " + lockPath).c_str(), errno == ELOOP ? EPERM : errno);
    }
    struct stat st {};
    if (::fstat(lock.get(), &st) != 0) {
        return failWith(("cannot open " + lockPath).c_str(), errno);
    }
    if (!S_ISREG(st.st_mode) || !corvane::trustedKeyFile(st)) {
        char why[160];
        std::snprintf(why, sizeof why,
                      "it is owned by uid %d, mode %04o; remove it: it must be root's and "
                      "writable by root alone",
                      static_cast<int>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
        return failWith(("refusing the lock file " + lockPath).c_str(), EPERM, why);
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        const int cause = errno;
        if (cause == EWOULDBLOCK && peerOf(path, peer) == 0) {
            return failAnswered(path, peer);
        }
        return failWith(("another corvaned holds " + lockPath).c_str(), cause,
                        "stop it first (systemctl stop corvane.socket corvane.service)");
    }
    return 0;
}

// Binds the socket in `folder` (checked and locked) itself. A socket file
// that nobody answers on is a stale one of a broker that is gone, and is
// replaced; one that answers (a socket that systemd holds for the service,
// say) keeps this broker from starting. `bound` is set to the file made,
// with `mode`.
int bindSocket(const char* path, int folder, const std::string& name, mode_t mode,
               corvane::FileDescriptor& socket, struct stat& bound) {
    const std::string socketPath = path;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) {
        return failWith(("socket path too long: " + socketPath).c_str(), ENAMETOOLONG);
    }
    std::strcpy(address.sun_path, path);
    struct stat old {};
    if (::fstatat(folder, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        ucred peer{};
        const int probe = S_ISSOCK(old.st_mode) ? peerOf(path, peer) : ECONNREFUSED;
        if (probe == 0) {
            return failAnswered(socketPath, peer);
        }
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
            return failWith(("cannot replace " + socketPath).c_str(), errno);
        }
    }
    socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0 ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::fstatat(folder, name.c_str(), &bound, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fchmodat(folder, name.c_str(), mode, 0) != 0 || ::listen(socket.get(), SOMAXCONN) != 0) {
        return failWith(("cannot listen on " + socketPath).c_str(), errno);
    }
    return 0;
}

// Removes the socket file this broker bound, unless another has taken its
// name since.
void unbindSocket(int folder, const std::string& name, const struct stat& bound) {
    struct stat now {};
    if (::fstatat(folder, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == bound.st_dev && now.st_ino == bound.st_ino) {
        ::unlinkat(folder, name.c_str(), 0);
    }
}

corvane::broker::Server* running = nullptr;
corvane::broker::CredentialServer* runningCredentials = nullptr;

void onStop(int) {
    if (running != nullptr) {
        running->stop();
    }
    if (runningCredentials != nullptr) {
        runningCredentials->stop();
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("corvaned %s\n", CORVANE_VERSION);
            return 0;
        }
        std::fprintf(stderr, "corvaned: unknown argument: %s\n", argv[i]);
        usage(stderr);
        return kUsage;
    }
    openlog("corvaned", LOG_PID | (::isatty(STDERR_FILENO) ? LOG_PERROR : 0), LOG_DAEMON);
    // The broker unseals a sealed key itself, and never asks a broker: it
    // is the one.
    corvane::openSealedKeysWithTpm(CORVANE_TCTI);
    corvane::serveInProcessOnly();
    corvane::setNonceSource(&corvane::broker::batchedNonce);

    // The key ring is read now, into guarded memory (a sealed one is
    // unsealed), and again whenever its file changes (a rotation, a
    // restore); a machine without one gets it with the first protect. A
    // broker that may not read the key serves nobody, but one whose key the
    // TPM refuses goes on: every call then fails with that cause, which is
    // what its callers need to hear.
    const int keyError = corvane::loadProcessKey(corvane::KeyAccess::ReadOnly);
    const std::string keyWhat =
        std::string("cannot read the machine key ") + corvane::machineKeyPath();
    if (keyError == EACCES || keyError == EPERM) {
        return failWith(keyWhat.c_str(), keyError,
                        "run corvaned as root; the key file must be root's and not writable by "
                        "others");
    }
    if (keyError != 0 && keyError != ENOENT) {
        syslog(LOG_ERR, "%s: %s; every call fails with that until it can be read", keyWhat.c_str(),
               std::strerror(keyError));
    }
    if (keyError == ELIBACC) {
        char said[256];
        corvane::tpmLibraryFailure(said, sizeof said);
        syslog(LOG_ERR,
               "the key is sealed by the TPM, whose libraries are not installed (%s): "
               "install them: apt-get install %s",
               said, corvane::tpmLibraryPackages());
    }

    corvane::broker::Limits limits;
    // Room for every connection the broker takes, and some to spare.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
        const rlim_t wanted = limits.maxConnections + 64;
        if (files.rlim_cur < wanted) {
            files.rlim_cur = files.rlim_max < wanted ? files.rlim_max : wanted;
            ::setrlimit(RLIMIT_NOFILE, &files);
        }
        if (files.rlim_cur < limits.maxConnections + 64 && files.rlim_cur > 64) {
            limits.maxConnections = files.rlim_cur - 64;
            // One account's part stays an eighth of the table.
            limits.maxConnectionsPerAccount =
                limits.maxConnections < 8 ? 1 : limits.maxConnections / 8;
        }
    }

    corvane::FileDescriptor folder;
    corvane::FileDescriptor lock;
    corvane::FileDescriptor ownSocket;
    std::string socketName;
    struct stat bound {};
    int listening = -1;
    int credentials = -1;
    const bool activated = socketsFromSystemd(listening, credentials);
    if (activated && listening < 0) {
        return failWith("systemd passed the credential socket alone", EBADF,
                        "corvane.service starts from corvane.socket and corvane-credentials.socket "
                        "together; start corvane.socket");
    }
    if (const int failed =
            lockSocketFolder(corvane::brokerSocketPath(), !activated, folder, socketName, lock)) {
        return failed;
    }
    // The credential socket, checked as the broker's: its folder root's and
    // writable by nobody else, and a socket there that answers already keeps
    // this broker from starting. The broker's lock covers it too. Only root
    // may connect: the service manager is the one client it serves.
    corvane::FileDescriptor credentialFolder;
    corvane::FileDescriptor ownCredentialSocket;
    std::string credentialName;
    struct stat credentialBound {};
    if (!activated) {
        if (const int failed = bindSocket(corvane::brokerSocketPath(), folder.get(), socketName,
                                          0666, ownSocket, bound)) {
            return failed;
        }
        listening = ownSocket.get();
        if (const int failed =
                openSocketFolder(CORVANE_CREDENTIAL_SOCKET, credentialFolder, credentialName)) {
            unbindSocket(folder.get(), socketName, bound);
            return failed;
        }
        if (const int failed =
                bindSocket(CORVANE_CREDENTIAL_SOCKET, credentialFolder.get(), credentialName, 0600,
                           ownCredentialSocket, credentialBound)) {
            unbindSocket(folder.get(), socketName, bound);
            return failed;
        }
        credentials = ownCredentialSocket.get();
    } else {
        ::fcntl(listening, F_SETFL, ::fcntl(listening, F_GETFL) | O_NONBLOCK);
        if (credentials >= 0) {
            ::fcntl(credentials, F_SETFL, ::fcntl(credentials, F_GETFL) | O_NONBLOCK);
        }
    }

    // The descriptor table grows now, while there is one thread: growing it
    // later, under running workers, makes every new connection wait.
    const int top = ::dup2(listening, static_cast<int>(limits.maxConnections + 63));
    if (top >= 0) {
        ::close(top);
    }
    corvane::broker::Server server(listening, limits);
    corvane::broker::CredentialServer credentialServer(credentials, CORVANE_CREDENTIAL_STORE,
                                                       corvane::broker::CredentialLimits{});
    running = &server;
    runningCredentials = credentials >= 0 ? &credentialServer : nullptr;
    struct sigaction stop {};
    stop.sa_handler = onStop;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    // The credential socket is served in a thread of its own, with its own
    // bounds, so that no caller of the broker's socket delays a unit's start.
    std::thread credentialThread;
    if (credentials >= 0) {
        try {
            credentialThread = std::thread([&credentialServer] {
                if (const int error = credentialServer.run()) {
                    syslog(LOG_ERR, "cannot serve %s: %s", CORVANE_CREDENTIAL_SOCKET,
                           std::strerror(error));
                }
            });
        } catch (const std::system_error& error) {
            syslog(LOG_ERR, "cannot serve %s: %s", CORVANE_CREDENTIAL_SOCKET, error.what());
        }
        syslog(LOG_INFO, "serving credentials from %s on %s%s", CORVANE_CREDENTIAL_STORE,
               CORVANE_CREDENTIAL_SOCKET, activated ? " (from systemd)" : "");
    } else {
        syslog(LOG_INFO,
               "no credential socket: systemd passed none (corvane-credentials.socket "
               "is not started)");
    }
    syslog(LOG_INFO, "serving %s%s", corvane::brokerSocketPath(),
           activated ? " (from systemd)" : "");
    const int error = server.run();
    running = nullptr;
    runningCredentials = nullptr;
    if (credentialThread.joinable()) {
        credentialServer.stop();
        credentialThread.join();
    }
    if (!activated) {
        unbindSocket(folder.get(), socketName, bound);
        unbindSocket(credentialFolder.get(), credentialName, credentialBound);
    }
    if (error != 0) {
        return failWith("cannot serve", error);
    }
    syslog(LOG_INFO, "stopped");
    return 0;
}
