// SPDX-License-Identifier: Apache-2.0
#include "corvaned/peer.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/nsfs.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/posix_io.h"
#include "corvaned/subordinate_ids.h"

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77  // Linux 6.5
#endif

namespace corvane {
namespace broker {
namespace {

// The most entries of a process's descriptor table looked through for the
// socket: a peer cannot make its connection cost the broker more than that.
constexpr int kMostDescriptorsLooked = 65536;

// User namespaces nest 32 deep at most.
constexpr int kMostNamespaceLevels = 33;

// Reads at most `size` bytes of the file `name` in `folder`; `got` says how
// many.
int readSmall(int folder, const char* name, char* buffer, std::size_t size,
              std::size_t& got) noexcept {
    got = 0;
    FileDescriptor fd(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        return errno;
    }
    return readFully(fd.get(), buffer, size, got);
}

bool sameFile(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the namespace `name` of the process in `folder` is the broker's
// own.
int sameNamespace(int folder, const char* name, bool& same) noexcept {
    char own[32];
    std::snprintf(own, sizeof own, "/proc/self/%s", name);
    struct stat mine {};
    struct stat theirs {};
    if (::stat(own, &mine) != 0 || ::fstatat(folder, name, &theirs, 0) != 0) {
        return errno;
    }
    same = sameFile(mine, theirs);
    return 0;
}

// The account of the peer in `folder`: the owner of the outermost user
// namespace below the broker's on the way up from the peer's. EPERM when
// the way up never meets the broker's namespace.
int ownerOf(int folder, PeerIdentity& peer) noexcept {
    struct stat mine {};
    if (::stat("/proc/self/ns/user", &mine) != 0) {
        return errno;
    }
    FileDescriptor level(::openat(folder, "ns/user", O_RDONLY | O_CLOEXEC));
    if (level.get() < 0) {
        return errno;
    }
    for (int depth = 0; depth < kMostNamespaceLevels; ++depth) {
        struct stat here {};
        if (::fstat(level.get(), &here) != 0) {
            return errno;
        }
        if (sameFile(here, mine)) {
            if (depth == 0) {
                peer.account = peer.uid;
            }
            return 0;
        }
        uid_t owner = 0;
        if (::ioctl(level.get(), NS_GET_OWNER_UID, &owner) != 0) {
            return errno;
        }
        peer.account = owner;
        peer.otherUserNamespace = true;
        // EPERM when the parent is not the broker's namespace or below it.
        const int parent = ::ioctl(level.get(), NS_GET_PARENT);
        if (parent < 0) {
            return errno;
        }
        level.reset(parent);
    }
    return EPERM;
}

// The inode of the socket at the other end of the connected Unix socket
// `socket`, from the kernel's socket table (sock_diag).
int peerInode(int socket, unsigned& inode) noexcept {
    struct stat own {};
    if (::fstat(socket, &own) != 0) {
        return errno;
    }
    FileDescriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (diag.get() < 0) {
        return errno;
    }
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = ~0u;
    ask.request.udiag_ino = static_cast<unsigned>(own.st_ino);
    ask.request.udiag_show = UDIAG_SHOW_PEER;
    ask.request.udiag_cookie[0] = ~0u;  // no cookie: found by its inode
    ask.request.udiag_cookie[1] = ~0u;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(diag.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof ask)) {
        return errno;
    }
    char answer[4096];
    ssize_t got = 0;
    do {
        got = ::recv(diag.get(), answer, sizeof answer, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return errno;
    }
    // Copied out field by field: the answer is bytes, aligned or not.
    const std::size_t size = static_cast<std::size_t>(got);
    const std::size_t headerBytes = NLMSG_ALIGN(sizeof(nlmsghdr));
    nlmsghdr header{};
    if (size < sizeof header) {
        return EPROTO;
    }
    std::memcpy(&header, answer, sizeof header);
    if (header.nlmsg_len < sizeof header || header.nlmsg_len > size) {
        return EPROTO;
    }
    if (header.nlmsg_type == NLMSG_ERROR) {
        nlmsgerr error{};
        if (header.nlmsg_len < headerBytes + sizeof error) {
            return EPROTO;
        }
        std::memcpy(&error, answer + headerBytes, sizeof error);
        return error.error < 0 ? -error.error : EPROTO;
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY ||
        header.nlmsg_len < headerBytes + sizeof(unix_diag_msg)) {
        return EPROTO;
    }
    const std::size_t end = header.nlmsg_len;
    const std::size_t attributeBytes = RTA_ALIGN(sizeof(rtattr));
    std::size_t at = headerBytes + NLMSG_ALIGN(sizeof(unix_diag_msg));
    while (at + sizeof(rtattr) <= end) {
        rtattr attribute{};
        std::memcpy(&attribute, answer + at, sizeof attribute);
        if (attribute.rta_len < sizeof attribute || at + attribute.rta_len > end) {
            return EPROTO;
        }
        if (attribute.rta_type == UNIX_DIAG_PEER &&
            attribute.rta_len >= attributeBytes + sizeof inode) {
            std::memcpy(&inode, answer + at + attributeBytes, sizeof inode);
            return 0;
        }
        at += RTA_ALIGN(attribute.rta_len);
    }
    return ESRCH;  // no peer: it has closed its end
}

// Whether the process in `folder` holds the socket `inode`.
int holdsSocket(int folder, unsigned inode, bool& holds) noexcept {
    holds = false;
    const int fds = ::openat(folder, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) {
        return errno;
    }
    DIR* table = ::fdopendir(fds);
    if (table == nullptr) {
        const int error = errno;
        ::close(fds);
        return error;
    }
    char wanted[32];
    const int wantedLength = std::snprintf(wanted, sizeof wanted, "socket:[%u]", inode);
    int error = 0;
    int looked = 0;
    errno = 0;
    while (const dirent* entry = ::readdir(table)) {
        if (++looked > kMostDescriptorsLooked) {
            error = E2BIG;
            break;
        }
        char target[32];
        const ssize_t length = ::readlinkat(::dirfd(table), entry->d_name, target, sizeof target);
        if (length == wantedLength && std::memcmp(target, wanted, length) == 0) {
            holds = true;
            break;
        }
        errno = 0;
    }
    if (!holds && error == 0 && errno != 0) {
        error = errno;
    }
    ::closedir(table);
    return holds ? 0 : error;
}

int openProcessFolder(pid_t pid, FileDescriptor& folder) noexcept {
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    folder.reset(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.get() < 0 ? (errno == ENOENT ? ESRCH : errno) : 0;
}

// The path of the cgroup line of version 2 ("0::PATH"), or else of the
// first line, of the process in `folder`, quoted into `out`.
int readCgroup(int folder, char (&out)[sizeof PeerIdentity::cgroup]) noexcept {
    char text[4096];
    std::size_t got = 0;
    if (const int error = readSmall(folder, "cgroup", text, sizeof text, got)) {
        return error;
    }
    if (got == 0) {
        return ENODATA;
    }
    const char* line = text;
    const char* end = text + got;
    const char* chosen = nullptr;
    std::size_t chosenLength = 0;
    while (line < end) {
        const char* stop = static_cast<const char*>(std::memchr(line, '\n', end - line));
        const std::size_t length = (stop != nullptr ? stop : end) - line;
        const char* first = static_cast<const char*>(std::memchr(line, ':', length));
        const char* second =
            first != nullptr
                ? static_cast<const char*>(std::memchr(first + 1, ':', length - (first + 1 - line)))
                : nullptr;
        if (second != nullptr) {
            const bool unified = length >= 3 && std::memcmp(line, "0::", 3) == 0;
            if (chosen == nullptr || unified) {
                chosen = second + 1;
                chosenLength = length - (second + 1 - line);
            }
            if (unified) {
                break;
            }
        }
        line += length + 1;
    }
    if (chosen == nullptr) {
        return ENODATA;
    }
    quoteForLog(chosen, chosenLength, out, sizeof out);
    return 0;
}

}  // namespace

void quoteForLog(const char* value, std::size_t size, char* out, std::size_t room) noexcept {
    static const char kHex[] = "0123456789abcdef";
    std::size_t at = 0;
    if (room < 3) {
        if (room > 0) {
            out[0] = '\0';
        }
        return;
    }
    out[at++] = '"';
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char ch = static_cast<unsigned char>(value[i]);
        char escaped[4];
        std::size_t length = 0;
        if (ch == '"' || ch == '\\') {
            escaped[length++] = '\\';
            escaped[length++] = static_cast<char>(ch);
        } else if (ch < 0x20 || ch > 0x7e) {
            escaped[length++] = '\\';
            escaped[length++] = 'x';
            escaped[length++] = kHex[ch >> 4];
            escaped[length++] = kHex[ch & 0x0f];
        } else {
            escaped[length++] = static_cast<char>(ch);
        }
        if (at + length + 2 > room) {
            break;  // cut: the closing quote and the end still fit
        }
        for (std::size_t j = 0; j < length; ++j) {
            out[at++] = escaped[j];
        }
    }
    out[at++] = '"';
    out[at] = '\0';
}

int openPeerByPidfd(int socket, pid_t pid, int& folder) noexcept {
    int pidfd = -1;
    socklen_t size = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &size) != 0) {
        return errno;  // ENOPROTOOPT before Linux 6.5; ESRCH once it ended
    }
    FileDescriptor process(pidfd);
    FileDescriptor opened;
    if (const int error = openProcessFolder(pid, opened)) {
        return error;
    }
    // Alive now, so the number was not taken again when the folder was
    // opened: the folder is the connecting process's.
    pollfd ended{process.get(), POLLIN, 0};
    const int ready = ::poll(&ended, 1, 0);
    if (ready != 0) {
        return ready < 0 ? errno : ESRCH;
    }
    folder = opened.release();
    return 0;
}

int openPeerHoldingSocket(int socket, pid_t pid, int& folder) noexcept {
    unsigned inode = 0;
    if (const int error = peerInode(socket, inode)) {
        return error;
    }
    FileDescriptor opened;
    if (const int error = openProcessFolder(pid, opened)) {
        return error;
    }
    bool holds = false;
    if (const int error = holdsSocket(opened.get(), inode, holds)) {
        return error;
    }
    if (!holds) {
        return ESRCH;
    }
    folder = opened.release();
    return 0;
}

// A broker that keeps no capability (the installed unit keeps none) may not
// look at the namespaces, nor the descriptors, of another account's process:
// the kernel's ptrace access check answers EACCES. What any account may read
// of the process still tells its namespaces apart: its uid_map reads as the
// broker's own only in the broker's user namespace (or one that root made
// with the same map), and its NSpid holds one number for each pid namespace
// from the broker's down to its own. The account is then the uid that the
// socket gives, as the broker's namespace sees it (which identifyPeer then
// takes to the owner of its subordinate range): a container's process
// counts as the host's uid it runs as. EPERM when the namespace maps no uid.
int namespacesAnyoneSees(int folder, PeerIdentity& peer) noexcept {
    char theirs[1024];
    char mine[1024];
    std::size_t theirBytes = 0;
    std::size_t myBytes = 0;
    FileDescriptor self(::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC));
    int error = 0;
    if (self.get() < 0) {
        return errno;
    }
    if ((error = readSmall(folder, "uid_map", theirs, sizeof theirs, theirBytes)) != 0 ||
        (error = readSmall(self.get(), "uid_map", mine, sizeof mine, myBytes)) != 0) {
        return error;
    }
    if (theirBytes == 0) {
        return EPERM;
    }
    peer.otherUserNamespace = theirBytes != myBytes || std::memcmp(theirs, mine, theirBytes) != 0;
    char status[4096];
    std::size_t statusBytes = 0;
    if ((error = readSmall(folder, "status", status, sizeof status - 1, statusBytes)) != 0) {
        return error;
    }
    status[statusBytes] = '\0';
    const char* line = std::strstr(status, "\nNSpid:");
    if (line == nullptr) {
        return ENODATA;
    }
    line += sizeof "\nNSpid:" - 1;
    std::size_t numbers = 0;
    for (bool inNumber = false; *line != '\0' && *line != '\n'; ++line) {
        const bool digit = *line >= '0' && *line <= '9';
        numbers += digit && !inNumber ? 1 : 0;
        inNumber = digit;
    }
    peer.otherPidNamespace = numbers > 1;
    peer.account = peer.uid;
    return 0;
}

int identifyPeer(int socket, PeerIdentity& peer) noexcept {
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
        return errno;
    }
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    peer.pid = credentials.pid;
    if (peer.pid <= 0) {
        return ESRCH;  // outside the broker's pid namespace
    }
    int opened = -1;
    int error = openPeerByPidfd(socket, peer.pid, opened);
    if (error == ENOPROTOOPT) {
        error = openPeerHoldingSocket(socket, peer.pid, opened);
        if (error == EACCES) {
            // Before 6.5, without a pidfd, a broker with no capability may
            // not read another account's descriptors to prove its process:
            // the socket's own word, the uid, is all it goes by, and
            // nothing is read of /proc (command and cgroup stay unknown).
            peer.account = accountOfUid(peer.uid);
            return 0;
        }
    }
    if (error != 0) {
        return error;
    }
    FileDescriptor folder(opened);
    bool samePid = true;
    error = ownerOf(folder.get(), peer);
    if (error == EACCES) {
        error = namespacesAnyoneSees(folder.get(), peer);
    } else if (error == 0 && (error = sameNamespace(folder.get(), "ns/pid", samePid)) == 0) {
        peer.otherPidNamespace = !samePid;
    }
    if (error != 0) {
        return error;
    }
    // An account's subordinate uids are that account's, wherever they run:
    // as the owner of a namespace, or as a process's uid where the broker
    // may not look at its namespace.
    peer.account = accountOfUid(peer.account);
    if (peer.otherUserNamespace) {
        // A namespace that maps no uid shows every uid as the overflow uid.
        char map[1];
        std::size_t got = 0;
        if ((error = readSmall(folder.get(), "uid_map", map, sizeof map, got)) != 0) {
            return error;
        }
        if (got == 0) {
            return EPERM;
        }
    }
    char name[16];
    std::size_t length = 0;
    if ((error = readSmall(folder.get(), "comm", name, sizeof name, length)) != 0) {
        return error;
    }
    if (length > 0 && name[length - 1] == '\n') {
        --length;  // the kernel's, not the name's
    }
    quoteForLog(name, length, peer.command, sizeof peer.command);
    return readCgroup(folder.get(), peer.cgroup);
}

bool isHostRoot(const PeerIdentity& peer) noexcept {
    return peer.uid == 0 && !peer.otherUserNamespace;
}

}  // namespace broker
}  // namespace corvane
