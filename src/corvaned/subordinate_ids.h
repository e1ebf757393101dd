// SPDX-License-Identifier: Apache-2.0
// The accounts that own subordinate uids: the ranges that /etc/subuid
// gives an account to map into user namespaces of its own (newuidmap, as
// `unshare --map-auto` and rootless podman use it). The broker counts a
// connection from any uid of such a range against the account that owns
// it, so that an account is one account however many of its subordinate
// uids connect, also where the broker may not look at the peer's user
// namespace to find its owner.
//
// Each line of the file is NAME:FIRST:COUNT, NAME an account's name or its
// uid in decimal, as newuidmap reads it. Lines of another shape, ranges of
// no uid and ranges past the last uid are skipped. A name that the
// machine's account database does not know still makes its ranges one
// account: they count against the first uid of the lowest of them.
#ifndef CORVANE_BROKER_SUBORDINATE_IDS_H
#define CORVANE_BROKER_SUBORDINATE_IDS_H

#include <sys/types.h>

#include <cstddef>
#include <vector>

namespace corvane {
namespace broker {

struct SubordinateRange {
    uid_t first = 0;
    uid_t count = 0;  // at least 1
    uid_t owner = 0;
};

// Turns an account's name into its uid; false when there is none.
using ResolveAccount = bool (*)(const char* name, uid_t& uid);

// The ranges of the text `text` of /etc/subuid, sorted by their first uid
// and apart: where two lines give the same uid, the range that starts
// lower keeps it. 0, or ENOMEM.
int parseSubordinateIds(const char* text, std::size_t size, ResolveAccount resolve,
                        std::vector<SubordinateRange>& ranges) noexcept;

// The owner of the range of `ranges` that holds `uid`, or `uid` itself.
uid_t ownerOfSubordinate(const std::vector<SubordinateRange>& ranges, uid_t uid) noexcept;

// The account that `uid` counts as by the machine's /etc/subuid, read again
// whenever it changes (its first MiB). The file is taken only as root
// keeps it: a regular file of root's that no one else may write; else, or
// when it is missing or cannot be read, every uid is its own account. Safe
// from any thread.
uid_t accountOfUid(uid_t uid) noexcept;

}  // namespace broker
}  // namespace corvane

#endif  // CORVANE_BROKER_SUBORDINATE_IDS_H
