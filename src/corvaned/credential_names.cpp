// SPDX-License-Identifier: Apache-2.0
#include "corvaned/credential_names.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <utility>

namespace corvane {
namespace broker {
namespace {

bool hasDoubleDot(const char* text, std::size_t size) noexcept {
    for (std::size_t i = 1; i < size; ++i) {
        if (text[i - 1] == '.' && text[i] == '.') {
            return true;
        }
    }
    return false;
}

bool endsWith(const char* text, std::size_t size, const char* suffix) noexcept {
    const std::size_t length = std::strlen(suffix);
    return size >= length && std::memcmp(text + size - length, suffix, length) == 0;
}

// The unit's template, "name@.service" for "name@x.service"; empty for a
// unit that is no instance.
std::string templateOf(const std::string& unit) {
    const std::size_t at = unit.find('@');
    const std::size_t dot = unit.rfind('.');
    if (at == std::string::npos || dot == std::string::npos || dot == at + 1) {
        return std::string();
    }
    return unit.substr(0, at + 1) + unit.substr(dot);
}

}  // namespace

bool validUnitName(const char* name, std::size_t size) noexcept {
    if (size == 0 || size > kUnitNameMaxBytes || name[0] == '.' || name[0] == '@' ||
        hasDoubleDot(name, size)) {
        return false;
    }
    std::size_t ats = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const char c = name[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == ':' || c == '-' || c == '_' || c == '.' ||
                           c == '\\';
        if (c == '@') {
            ++ats;
        } else if (!plain) {
            return false;
        }
    }
    return ats <= 1 && (endsWith(name, size, ".service") || endsWith(name, size, ".socket") ||
                        endsWith(name, size, ".mount") || endsWith(name, size, ".swap"));
}

bool validCredentialId(const char* id, std::size_t size) noexcept {
    if (size == 0 || size > kCredentialIdMaxBytes || (size == 1 && id[0] == '.') ||
        hasDoubleDot(id, size)) {
        return false;
    }
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(id[i]);
        if (c <= 0x20 || c >= 0x7f || c == '/' || c == ':') {
            return false;
        }
    }
    return true;
}

int parseCredentialAddress(const sockaddr_un& address, socklen_t length,
                           CredentialRequest& request) noexcept {
    const std::size_t offset = offsetof(sockaddr_un, sun_path);
    if (address.sun_family != AF_UNIX || length <= offset + 1 ||
        static_cast<std::size_t>(length) > sizeof address || address.sun_path[0] != '\0') {
        return EINVAL;
    }
    const char* name = address.sun_path + 1;
    const std::size_t size = static_cast<std::size_t>(length) - offset - 1;
    std::size_t digits = 0;
    while (digits < size && ((name[digits] >= '0' && name[digits] <= '9') ||
                             (name[digits] >= 'a' && name[digits] <= 'f'))) {
        ++digits;
    }
    static const char kUnit[] = "/unit/";
    const std::size_t unitAt = digits + sizeof kUnit - 1;
    if (digits == 0 || digits > kRandomMaxDigits || size < unitAt ||
        std::memcmp(name + digits, kUnit, sizeof kUnit - 1) != 0) {
        return EINVAL;
    }
    const void* slash = std::memchr(name + unitAt, '/', size - unitAt);
    if (slash == nullptr) {
        return EINVAL;
    }
    const std::size_t unitBytes =
        static_cast<std::size_t>(static_cast<const char*>(slash) - name) - unitAt;
    const char* id = static_cast<const char*>(slash) + 1;
    const std::size_t idBytes = size - unitAt - unitBytes - 1;
    if (!validUnitName(name + unitAt, unitBytes) || !validCredentialId(id, idBytes)) {
        return EINVAL;
    }
    try {
        request.unit.assign(name + unitAt, unitBytes);
        request.id.assign(id, idBytes);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

int credentialFormPlaces(const char* store, const CredentialRequest& request, std::string* places,
                         std::size_t room, std::size_t& count) noexcept {
    count = 0;
    try {
        const std::string base = std::string(store) + "/";
        std::string candidates[kMaxFormPlaces];
        std::size_t found = 0;
        candidates[found++] = base + request.unit + "/" + request.id;
        const std::string templ = templateOf(request.unit);
        if (!templ.empty() && templ != request.unit) {
            candidates[found++] = base + templ + "/" + request.id;
        }
        candidates[found++] = base + request.id;
        if (found > room) {
            return ENOBUFS;
        }
        for (std::size_t i = 0; i < found; ++i) {
            places[i] = std::move(candidates[i]);
        }
        count = found;
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    return 0;
}

}  // namespace broker
}  // namespace corvane
