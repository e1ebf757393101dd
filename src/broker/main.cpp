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

#include "broker/server.h"
#include "layer.h"
#include "machine_key.h"
#include "posix/posix_io.h"
#include "tpm/sealed_key.h"

namespace {

// Exit statuses.
constexpr int kFailed = 1;  // the broker could not start or serve
constexpr int kUsage = 2;

// The first socket that systemd passes.
constexpr int kListenFdsStart = 3;

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: corvaned [--help | -h | --version]\n"
                 "\n"
                 "Serves protect and unprotect for every account of this machine with the\n"
                 "machine key %s, which only root needs to read,\n"
                 "on the socket %s.\n"
                 "Run it as root: by systemd (corvane.socket), or by hand in the foreground\n"
                 "where there is no systemd. It stops on SIGTERM or SIGINT.\n"
                 "\n"
                 "Exit status: 0 stopped on request, 1 could not start or serve, 2 usage "
                 "error.\n",
                 corvane::machineKeyPath(), corvane::brokerSocketPath());
}

int failWith(const char* what, int cause, const char* advice = nullptr) {
    std::fprintf(stderr, "corvaned: %s: %s\n", what, std::strerror(cause));
    if (advice != nullptr) {
        std::fprintf(stderr, "corvaned: %s\n", advice);
    }
    syslog(LOG_ERR, "%s: %s", what, std::strerror(cause));
    return kFailed;
}

// The listening socket that systemd passed, or -1 when there is none.
int socketFromSystemd() {
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    if (pid == nullptr || fds == nullptr || std::strtol(pid, nullptr, 10) != ::getpid() ||
        std::strtol(fds, nullptr, 10) < 1) {
        return -1;
    }
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    ::fcntl(kListenFdsStart, F_SETFD, FD_CLOEXEC);
    return kListenFdsStart;
}

// Binds the socket at `path` itself: the folder is made (0755) when missing,
// a stale socket file of a broker that is gone is replaced, and a live
// broker is never displaced: `lock` is held for as long as this one serves.
int bindSocket(const char* path, corvane::FileDescriptor& lock, corvane::FileDescriptor& socket) {
    const std::string socketPath = path;
    const std::string folder = socketPath.substr(0, socketPath.rfind('/'));
    if (!folder.empty() && ::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        return failWith(("cannot create " + folder).c_str(), errno);
    }
    const std::string lockPath = socketPath + ".lock";
    lock.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (lock.get() < 0) {
        return failWith(("cannot open " + lockPath).c_str(), errno);
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        return failWith(("another corvaned serves " + socketPath).c_str(), errno,
                        "stop it first, or use it: it serves every account");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof address.sun_path) {
        return failWith(("socket path too long: " + socketPath).c_str(), ENAMETOOLONG);
    }
    std::strcpy(address.sun_path, path);
    // Holding the lock, a socket file left here belongs to a broker that is
    // gone.
    if (::unlink(path) != 0 && errno != ENOENT) {
        return failWith(("cannot replace " + socketPath).c_str(), errno);
    }
    socket.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (socket.get() < 0 ||
        ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        // Any account may ask.
        ::chmod(path, 0666) != 0 || ::listen(socket.get(), SOMAXCONN) != 0) {
        return failWith(("cannot listen on " + socketPath).c_str(), errno);
    }
    return 0;
}

corvane::broker::Server* running = nullptr;

void onStop(int) {
    if (running != nullptr) {
        running->stop();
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
        }
    }

    corvane::FileDescriptor lock;
    corvane::FileDescriptor bound;
    int listening = socketFromSystemd();
    const bool activated = listening >= 0;
    if (!activated) {
        if (const int failed = bindSocket(corvane::brokerSocketPath(), lock, bound)) {
            return failed;
        }
        listening = bound.get();
    } else {
        ::fcntl(listening, F_SETFL, ::fcntl(listening, F_GETFL) | O_NONBLOCK);
    }

    // The descriptor table grows now, while there is one thread: growing it
    // later, under running workers, makes every new connection wait.
    const int top = ::dup2(listening, static_cast<int>(limits.maxConnections + 63));
    if (top >= 0) {
        ::close(top);
    }
    corvane::broker::Server server(listening, limits);
    running = &server;
    struct sigaction stop {};
    stop.sa_handler = onStop;
    sigemptyset(&stop.sa_mask);
    ::sigaction(SIGTERM, &stop, nullptr);
    ::sigaction(SIGINT, &stop, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    syslog(LOG_INFO, "serving %s%s", corvane::brokerSocketPath(),
           activated ? " (from systemd)" : "");
    const int error = server.run();
    running = nullptr;
    if (!activated) {
        ::unlink(corvane::brokerSocketPath());
    }
    if (error != 0) {
        return failWith("cannot serve", error);
    }
    syslog(LOG_INFO, "stopped");
    return 0;
}
