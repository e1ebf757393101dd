// SPDX-License-Identifier: Apache-2.0
// protect -o into the credential store that the broker serves to systemd's
// units (LoadCredential=ID:/run/corvane/credentials.sock): the form's place
// must name a credential and a unit that systemd can ask for, and its
// plaintext must fit in a credential.
#include <limits.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdio>
#include <string>

#include "cli/cli.h"
#include "corvaned/credential_names.h"

namespace cli {
namespace {

// The real path of the folder `path` names, or empty when it cannot be
// resolved (the output's writer then says why).
std::string realFolder(const std::string& path) {
    char resolved[PATH_MAX];
    return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

std::string folderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

int refuse(const std::string& what) {
    std::fprintf(stderr, "corvane: %s; nothing was written.\n", what.c_str());
    return kFailed;
}

}  // namespace

int checkCredentialPlace(const std::string& outputPath, std::size_t plaintextBytes, bool base64) {
    using namespace corvane::broker;
    if (outputPath == kStandardStream) {
        return 0;
    }
    const std::string store = realFolder(kCredentialStore);
    const std::string folder = realFolder(folderOf(outputPath));
    if (store.empty() || folder.empty()) {
        return 0;
    }
    std::string unit;
    if (folder != store) {
        if (realFolder(folderOf(folder)) != store) {
            return 0;  // not a credential's place
        }
        unit = nameOf(folder);
    }
    const std::string id = nameOf(outputPath);
    const std::string place = unit.empty() ? store + "/" + id : store + "/" + unit + "/" + id;
    if (!validCredentialId(id.data(), id.size())) {
        return refuse("the credential ID " + quoted(id) +
                      " is not one that systemd can ask for: 1 to 255 printable ASCII "
                      "characters other than space, / and :, with no ..");
    }
    if (!unit.empty() && !validUnitName(unit.data(), unit.size())) {
        return refuse("the folder " + quoted(unit) + " in " + quoted(store) +
                      " is not a unit that can load a credential: name it after a service, "
                      "socket, mount or swap unit (db.service, name@.service for a template)");
    }
    if (base64) {
        return refuse("the broker serves a form in " + quoted(store) +
                      " as it is, so it must be the form itself: leave out --base64");
    }
    if (plaintextBytes > kCredentialMaxBytes) {
        char what[200];
        std::snprintf(what, sizeof what,
                      "the input is %zu bytes, and systemd takes a credential of at most %zu "
                      "bytes (1 MiB): the unit would not start",
                      plaintextBytes, kCredentialMaxBytes);
        return refuse(what);
    }
    // The service manager binds NUL RANDOM/unit/UNIT/ID, at most 107 bytes
    // with a RANDOM of up to 16 digits; beyond it the unit does not start.
    // A template's instances have longer names than the template, which
    // the warning says.
    const bool isTemplate = unit.find("@.") != std::string::npos;
    if (!unit.empty() && unit.size() + id.size() > kUnitAndIdMaxBytes) {
        std::fprintf(stderr,
                     "corvane: warning: %s: the unit's name and the ID together are %zu bytes, "
                     "more than the %zu that fit in the address from which systemd asks for "
                     "the credential%s; the unit's start would fail (\"Protocol error\"). Use a "
                     "shorter ID.\n",
                     quoted(place).c_str(), unit.size() + id.size(), kUnitAndIdMaxBytes,
                     isTemplate ? ", and each instance adds its own name" : "");
    } else if (unit.empty() && id.size() + sizeof "a.service" - 1 > kUnitAndIdMaxBytes) {
        // A shared form whose ID leaves no room for even a short service.
        std::fprintf(stderr,
                     "corvane: warning: %s: only units whose names are at most %zu bytes can "
                     "load this credential: the unit's name and the ID together must fit in %zu "
                     "bytes of the address from which systemd asks for it.\n",
                     quoted(place).c_str(),
                     id.size() < kUnitAndIdMaxBytes ? kUnitAndIdMaxBytes - id.size() : 0,
                     kUnitAndIdMaxBytes);
    }
    return 0;
}

}  // namespace cli
