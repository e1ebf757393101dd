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
#include <string>
#include <vector>

namespace corvane {
namespace broker {

// The ranges of a text of /etc/subuid, sorted by their first uid and
// apart (where two lines give the same uid, the range that starts lower
// keeps it), and their owners, each name once.
struct SubordinateIds {
    struct Owner {
        std::string name;
        uid_t lowest = 0;  // the first uid of its lowest range
        bool known = false;
        uid_t uid = 0;  // once known: the name's uid, or else `lowest`
    };
    struct Range {
        uid_t first = 0;
        uid_t count = 0;  // at least 1
        std::size_t owner = 0;
    };
    std::vector<Owner> owners;
    std::vector<Range> ranges;
};

// Turns an account's name into its uid; false when there is none.
using ResolveAccount = bool (*)(const char* name, uid_t& uid);

// Reads the text `text` into `ids`. 0, or ENOMEM.
int parseSubordinateIds(const char* text, std::size_t size, SubordinateIds& ids) noexcept;

// The account `uid` counts as: the owner of the range of `ids` that holds
// it, or `uid` itself; root always itself. An owner's name is turned into its uid by `resolve`
// the first time one of its uids is asked for, and kept.
uid_t ownerOfSubordinate(SubordinateIds& ids, uid_t uid, ResolveAccount resolve) noexcept;

// The account that `uid` counts as by the machine's /etc/subuid, read again
// whenever it changes (its first MiB); an owner's name is looked up in the
// machine's account database (getpwnam) when one of its uids first
// connects, not for every line of the file. The file is taken only as root
// keeps it: a regular file of root's that no one else may write; else, or
// when it is missing or cannot be read, every uid is its own account. Safe
// from any thread.
uid_t accountOfUid(uid_t uid) noexcept;

}  // namespace broker
}  // namespace corvane

#endif  // CORVANE_BROKER_SUBORDINATE_IDS_H
