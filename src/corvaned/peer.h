// SPDX-License-Identifier: Apache-2.0
// Who is on the other end of a connection to the broker: the account that
// the connection is counted against, the process, its command name and
// cgroup, and whether it runs in another user or pid namespace than the
// broker. Every listening socket of the broker identifies its peers here,
// and quotes what a peer chooses for the log with quoteForLog.
//
// The account is the owner of the peer's user namespace: the uid, as the
// broker sees it, of whoever made the outermost user namespace below the
// broker's on the way to the peer's; for a peer in the broker's own user
// namespace, the peer's uid. Where the broker may not look at the peer's
// namespaces (it keeps no capability, and the peer is another account's),
// the peer's uid. Either way, a uid of an account's subordinate range
// (/etc/subuid) is that account. So an account that maps its subordinate
// uids into a namespace of its own is one account, however many uids it
// uses.
//
// The socket tells the uid and the pid of the process that connected
// (SO_PEERCRED); everything else is read from /proc/PID, which a process
// that ended and whose number was taken again would answer for another
// process. So /proc/PID is opened first and then proven to be the process
// that connected, before anything is read through it: by a pidfd of the
// connecting process that the socket hands out (SO_PEERPIDFD), still alive
// after the open; on kernels without it (before 6.5), by the process at PID
// holding the peer end of the socket.
#ifndef CORVANE_BROKER_PEER_H
#define CORVANE_BROKER_PEER_H

#include <sys/types.h>

#include <cstddef>

namespace corvane {
namespace broker {

// Escapes a value that a client chooses (its command name, its cgroup) for
// the log line: the result, in double quotes, has only printable ASCII, with
// `"` and `\` escaped by a backslash and any other byte as \xHH, so that no
// client can add a field to the line. `out` holds at most 4 * size + 3
// bytes; longer values are cut, never within an escape. A room under 3
// gives the empty string (when there is room for its end).
void quoteForLog(const char* value, std::size_t size, char* out, std::size_t room) noexcept;

struct PeerIdentity {
    // From the socket, as the broker's namespaces see them.
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;
    // The account counted: the owner of the peer's user namespace.
    uid_t account = static_cast<uid_t>(-1);
    bool otherUserNamespace = false;
    bool otherPidNamespace = false;
    // Quoted for the log.
    char command[4 * 16 + 3] = "\"?\"";
    // The path of the cgroup (its version-2 line), quoted; cut past about
    // 250 bytes.
    char cgroup[256] = "\"?\"";
};

// Identifies the peer of the connected Unix socket `socket`. 0, or:
// the errno value of reading the socket's credentials; ESRCH when the
// process that connected is outside the broker's pid namespace, has ended,
// or cannot be told apart from a later process of the same number; EPERM
// when its user namespace is not below the broker's or maps no uid;
// another errno value when its /proc files cannot be read.
int identifyPeer(int socket, PeerIdentity& peer) noexcept;

// Whether the peer is root of the broker's own user namespace: uid 0 there,
// not a root that a user namespace maps.
bool isHostRoot(const PeerIdentity& peer) noexcept;

// The two ways to open /proc/PID of the process that connected on `socket`
// (pid `pid`), proven to be that process; identifyPeer takes the first, and
// the second where the kernel has no SO_PEERPIDFD. The descriptor of the
// folder in `folder`, or an errno value: ENOPROTOOPT (the first, on such a
// kernel), ESRCH (not that process, or ended), or that of an open.
int openPeerByPidfd(int socket, pid_t pid, int& folder) noexcept;
int openPeerHoldingSocket(int socket, pid_t pid, int& folder) noexcept;

}  // namespace broker
}  // namespace corvane

#endif  // CORVANE_BROKER_PEER_H
