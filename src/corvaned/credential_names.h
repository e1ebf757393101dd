// SPDX-License-Identifier: Apache-2.0
// The names of systemd's credentials as the broker serves them and the
// program stores them: the service manager's peer address NUL RANDOM
// "/unit/" UNIT "/" ID, the rules for UNIT and ID, the places of a form in
// the credential store, and systemd's limits.
#ifndef CORVANE_BROKER_CREDENTIAL_NAMES_H
#define CORVANE_BROKER_CREDENTIAL_NAMES_H

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <string>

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

}  // namespace broker
}  // namespace corvane

#endif  // CORVANE_BROKER_CREDENTIAL_NAMES_H
