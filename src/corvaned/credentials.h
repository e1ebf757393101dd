// SPDX-License-Identifier: Apache-2.0
// The broker's credential socket: systemd's service manager connects to it
// when a unit says LoadCredential=ID:SOCKET, from an abstract address of the
// shape NUL RANDOM "/unit/" UNIT "/" ID, and reads the credential until the
// connection ends. The broker serves such a connection only when its peer
// is root and its address has exactly that shape: it opens the form stored
// for UNIT and ID in the credential store (refused when group or others may
// read it, since every account may open a form through the broker), writes
// its plaintext, wipes it and closes. Any account can bind an address of that shape, so the address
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
#include "base/wakeup.h"
#include "corvaned/credential_names.h"

namespace corvane {
namespace broker {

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
    Wakeup stopEvent_;
};

}  // namespace broker
}  // namespace corvane

#endif  // CORVANE_BROKER_CREDENTIALS_H
