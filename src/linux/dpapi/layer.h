// SPDX-License-Identifier: Apache-2.0
// What the parts of the Linux data-protection layer share among
// themselves: buffers for LocalFree, the process's machine key, and the
// route to the broker.
#ifndef CORVANE_LAYER_H
#define CORVANE_LAYER_H

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

#include "linux/keystore/machine_key.h"
#include "platform_dpapi.h"

namespace corvane {

// Whether LocalFree wipes a buffer: yes for any that may hold unprotected
// bytes, no for a protected form.
enum class Wipe { kNo, kYes };

// A buffer of `size` bytes to hand out and release with LocalFree; null when
// there is no memory.
void* allocateLocal(std::size_t size, Wipe wipe) noexcept;

// Reads the process's machine key now, as the first call would. Returns 0 or
// a code as loadKeyRing does.
int loadProcessKey(KeyAccess access) noexcept;

// The broker's socket answered, but not as root (acceptedBroker): a broker
// planted by an account that could write the socket's folder.
constexpr int kBrokerNotRoot = ECONNABORTED;

// Whether the peer that listens on the broker's socket, with the `uid` and
// `pid` that SO_PEERCRED gives this process, is the machine's root: uid 0
// where this process's user namespace (`uidMap`, its /proc/self/uid_map)
// maps its uid 0 onto the root above (the initial namespace does), never
// a root that the namespace maps onto an account; or, in a namespace that
// leaves the root above unmapped, the overflow uid (`overflowUid`) of a
// process outside this pid namespace (pid 0). Every process inside the pid
// namespace, whatever its account, has a pid here; nothing inside can
// start one outside it. A map that maps nothing or cannot be read: false.
bool acceptedBroker(uid_t uid, pid_t pid, uid_t overflowUid, const char* uidMap) noexcept;

// Asks the broker for `operation` (broker::kProtect or kUnprotect) of the
// `size` bytes at `bytes`, for a process that cannot read the key itself.
// Returns 0 with `out` holding a buffer for LocalFree, or:
//   ECONNREFUSED  no broker answers on its socket
//   kBrokerNotRoot  another account than root answers on the socket;
//                 nothing was sent to it
//   EBUSY         the broker holds as many connections, or as much request
//                 memory, as it may (in all or for this account)
//   E2BIG         more bytes than one request may carry (maxPayload)
//   ETIMEDOUT     the broker did not answer in time
//   EPROTO        the broker's answer broke the protocol
//   ENOMEM        no memory for the answer
//   the code of the broker's own call (EBADMSG, ENOKEY, EPERM, ...)
int askBroker(unsigned char operation, const unsigned char* bytes, std::size_t size, int denied,
              DATA_BLOB& out) noexcept;

// Whether a broker answers on its socket, for a process that finds no key
// file: 0 when root answers (acceptedBroker), the connection then kept for
// this thread's next call; ECONNREFUSED when no broker answers;
// kBrokerNotRoot when another account does (nothing is sent to it);
// ENAMETOOLONG, ENOMEM, or codes as the system reports them.
int reachBroker() noexcept;

// One request and its answer over the connection `fd` to the broker, as
// askBroker makes them. Returns 0 when the exchange completed, with the
// broker's own verdict in `status` (0, with `out` set, or its errno value)
// and in `reusable` whether the connection may carry another request, or
// the cause that broke it: EPROTO, ENOMEM, ECONNRESET (the broker closed
// first), ETIMEDOUT, or codes as the system reports them.
int exchangeWithBroker(int fd, unsigned char operation, const unsigned char* bytes,
                       std::size_t size, int& status, bool& reusable, DATA_BLOB& out) noexcept;

// Makes every later call that this process cannot serve itself fail with
// the cause that stopped it (EACCES) instead of going to the broker. The
// broker calls it at start, so that it never asks itself.
void serveInProcessOnly() noexcept;

// Where the nonces of the forms that this process makes come from: by
// default one draw from the system for each. The broker sets a source of
// its own at start, before its first call.
using NonceSource = void (*)(unsigned char* nonce, std::size_t size) noexcept;
void setNonceSource(NonceSource source) noexcept;

// The broker's socket, fixed when the library is built.
const char* brokerSocketPath();

}  // namespace corvane

#endif  // CORVANE_LAYER_H
