// SPDX-License-Identifier: Apache-2.0
// The broker's credential socket: systemd's service manager connects to it
// when a unit says LoadCredential=ID:SOCKET, from an abstract address of the
// shape NUL RANDOM "/unit/" UNIT "/" ID, and reads the credential until the
// connection ends. The broker serves such a connection only when its peer
// is root and its address has exactly that shape: it opens the form stored
// for UNIT and ID in the credential store, writes its plaintext, wipes it
// and closes. Any account can bind an address of that shape, so the address
// alone proves nothing.
//
// What the unit sees when its form cannot be served: systemd (252 and 257
// alike) turns a connection closed without data into an empty credential
// and starts the unit anyway, but fails the unit's start when what it reads
// is larger than a credential may be. So a refused credential is answered
// with kRefusalBytes zero bytes, which systemd never hands on: the unit does
// not start, and systemd's journal says "Failed to set up credentials:
// Argument list too long", beside the broker's own line that names the unit,
// the ID, the form and why.
#ifndef CORVANE_BROKER_CREDENTIALS_H
#define CORVANE_BROKER_CREDENTIALS_H

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <string>

#include "base/posix_io.h"

namespace corvane {
namespace broker {

// The largest credential that systemd takes (CREDENTIAL_SIZE_MAX in 252 and
// in 257: 1 MiB); a larger one fails the unit's start.
constexpr std::size_t kCredentialMaxBytes = std::size_t{1} << 20;
// The answer to a credential that is refused: one byte more than systemd
// takes.
constexpr std::size_t kRefusalBytes = kCredentialMaxBytes + 1;
// The longest credential ID that systemd allows (CREDENTIAL_NAME_MAX).
constexpr std::size_t kCredentialIdMaxBytes = 255;
// The longest unit name that systemd allows (UNIT_NAME_MAX, without its NUL).
constexpr std::size_t kUnitNameMaxBytes = 255;
// The abstract address after its first NUL: at most 107 bytes. systemd's
// RANDOM is a 64-bit number in hexadecimal, up to 16 digits; with "/unit/"
// and "/" that leaves kUnitAndIdMaxBytes for UNIT and ID together. Beyond
// it the service manager cannot bind its address and fails the unit's start
// itself ("Protocol error"), before the broker hears of it.
constexpr std::size_t kAbstractNameMaxBytes = sizeof(sockaddr_un::sun_path) - 1;
constexpr std::size_t kRandomMaxDigits = 16;
constexpr std::size_t kUnitAndIdMaxBytes = kAbstractNameMaxBytes - kRandomMaxDigits - 7;
// The largest form file read from the store: a credential's largest
// plaintext with room for the form's header, tag and a description.
constexpr std::size_t kStoredFormMaxBytes = kCredentialMaxBytes + 65536;

// Whether `name` (of `size` bytes) is a unit name that may ask for a
// credential: a service, socket, mount or swap unit's, of letters, digits
// and ":-_.\@" (one "@" at most, after a name), no "..", within systemd's
// length.
bool validUnitName(const char* name, std::size_t size) noexcept;
// Whether `id` is a credential ID: 1 to kCredentialIdMaxBytes printable
// ASCII bytes other than space, "/" and ":", neither "." nor anything with
// "..".
bool validCredentialId(const char* id, std::size_t size) noexcept;

// The unit and the credential that a connection asks for.
struct CredentialRequest {
    std::string unit;
    std::string id;
};

// Reads the request from the peer's address, as getpeername returned it
// (`length` bytes of `address`). 0, or EINVAL when the address does not
// have exactly the shape NUL RANDOM "/unit/" UNIT "/" ID, with RANDOM 1 to
// 16 lower-case hexadecimal digits and UNIT and ID valid as above.
int parseCredentialAddress(const sockaddr_un& address, socklen_t length,
                           CredentialRequest& request) noexcept;

// The places of the form for `request` in the store folder `store`, in the
// order they are tried: STORE/UNIT/ID (that unit's own), for an instance
// name@x.service also STORE/name@.service/ID (its template's), then
// STORE/ID (any unit's).
int credentialFormPlaces(const char* store, const CredentialRequest& request, std::string* places,
                         std::size_t room, std::size_t& count) noexcept;
constexpr std::size_t kMaxFormPlaces = 3;

// Opens the form of `request`: the first of its places that exists, every
// folder from "/" root's and writable by nobody else, and the form a
// regular file of root's that nobody else may write (the trusted walk of
// the key's folders). A place that exists but is refused ends the search:
// a unit's own form that is unsafe never falls back to the shared one.
// 0 with `form` open, `st` its status and `path` its place, or:
//   ENOENT   no form in any place (`path`: the last place tried)
//   EPERM    a folder or the form is a symbolic link, a FIFO, a device or
//            another account's, or writable by others (`path`: that place)
//   EINVAL, ENOTDIR, EACCES, ...  as the walk or the system reports them
int openCredentialForm(const char* store, const CredentialRequest& request, FileDescriptor& form,
                       struct stat& st, std::string& path) noexcept;

struct CredentialLimits {
    // Connections served at once; more wait in the socket's backlog.
    std::size_t maxConnections = 32;
    // From a connection's arrival to the end of its answer: a reader that is
    // slow or gone is closed after it, and its plaintext wiped.
    int timeoutMs = 10000;
};

// Serves the credential socket `listening` from the store folder `store`
// in a thread of its own.
class CredentialServer {
public:
    CredentialServer(int listening, std::string store, const CredentialLimits& limits) noexcept;
    CredentialServer(const CredentialServer&) = delete;
    CredentialServer& operator=(const CredentialServer&) = delete;
    ~CredentialServer();

    // Serves until stop(); 0, or an errno value when it could not start or
    // wait for connections.
    int run() noexcept;
    // Makes run() return, also when called before it. Safe in a signal
    // handler.
    void stop() noexcept;

private:
    int listening_;
    std::string store_;
    CredentialLimits limits_;
    int stopEvent_ = -1;
};

}  // namespace broker
}  // namespace corvane

#endif  // CORVANE_BROKER_CREDENTIALS_H
