#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# An account's rootless namespace, as `unshare --map-auto` and rootless
# podman make it with the subordinate uids of /etc/subuid (newuidmap):
# every uid of it that connects is counted as that one account by a broker
# that keeps no capability, as the installed unit runs it, and so may not
# look at the namespace. The account, its ranges and the broker live in a
# private mount namespace (copies of /etc/passwd, /etc/subuid and
# /etc/subgid bound over them, tmpfs over the key's and the socket's
# folders), so the machine is not touched. Needs root, newuidmap, and user
# namespaces that an ordinary account may make.
# usage: rootless_account_test.sh CORVANE CORVANED KEY-FILE BROKER-SOCKET
set -u
corvane=$1 corvaned=$2 key=$3 socket=$4
. "$(dirname "$0")/support/checks.sh"
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
    echo "SKIPPED: needs root and a mount namespace"
    exit 77
fi
for tool in newuidmap newgidmap script perl; do
    command -v "$tool" >/dev/null ||
        { echo "SKIPPED: no $tool here (packages uidmap, bsdutils, perl)"; exit 77; }
done
if [ ! -f /etc/subuid ] || [ ! -f /etc/subgid ]; then
    echo "SKIPPED: no /etc/subuid or /etc/subgid to bind a copy over"
    exit 77
fi
if ! setpriv --reuid=65534 --regid=65534 --clear-groups unshare --user true 2>/dev/null; then
    echo "SKIPPED: an ordinary account may not make a user namespace here" \
        "(a chroot, or user.max_user_namespaces)"
    exit 77
fi
work=$(mktemp -d)
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT
account=4343 first=300000
cp /etc/passwd "$work/passwd"
echo "corvane-rootless:x:$account:$account::/nonexistent:/usr/sbin/nologin" >>"$work/passwd"
echo "corvane-rootless:$first:65536" >"$work/subuid"
cp "$work/subuid" "$work/subgid"
chmod 0644 "$work/passwd" "$work/subuid" "$work/subgid"
keys=$(dirname "$key") sockets=$(dirname "$socket")
export corvane corvaned socket work keys sockets account

# As the account: its own uid (root of its namespace) and two of its
# subordinate uids each connect to the broker and send it bytes that are no
# request, which it closes the connection for once it has identified who
# sent them; it logs each connection with the account it counted it as.
cat >"$work/connect.pl" <<'EOF'
use Socket;
socket(my $s, PF_UNIX, SOCK_STREAM, 0) or die "socket: $!";
connect($s, pack_sockaddr_un($ARGV[0])) or die "connect: $!";
syswrite($s, "no request here") or die "write: $!";
1 while sysread($s, my $ignored, 4096);
print "connected\n";
EOF
cat >"$work/rootless.sh" <<'EOF'
setpriv --reuid="$account" --regid="$account" --clear-groups \
    unshare --user --map-auto --map-root-user bash -c '
        perl "$work/connect.pl" "$socket" | sed "s/^/own /"
        for uid in 1 2; do
            setpriv --reuid=$uid --regid=$uid --clear-groups perl "$work/connect.pl" "$socket" |
                sed "s/^/subordinate $uid /"
        done'
EOF

# shellcheck disable=SC2016
unshare --mount bash -c '
    for file in passwd subuid subgid; do mount --bind "$work/$file" "/etc/$file" || exit 1; done
    mount -t tmpfs -o mode=0755 tmpfs "$keys" && mount -t tmpfs -o mode=0755 tmpfs "$sockets" ||
        exit 1
    "$corvane" setup >/dev/null || exit 1
    # With no capability, as the installed unit runs it; on a terminal of
    # its own, so that it logs to it (the typescript) too.
    # (script runs a command line: the path is quoted for it.)
    setpriv --bounding-set=-all --inh-caps=-all \
        script -qfec "$(printf %q "$corvaned")" "$work/broker.log" </dev/null >/dev/null 2>&1 &
    broker=$!
    for _ in $(seq 300); do [ -S "$socket" ] && break; sleep 0.1; done
    [ -S "$socket" ] || { echo "the broker did not start:"; cat "$work/broker.log"; exit 1; }
    # Waits for the broker to log N closed connections in all.
    logged() {
        for _ in $(seq 100); do
            [ "$(grep -c "connection closed:" "$work/broker.log")" -ge "$1" ] && return
            sleep 0.1
        done
    }
    bash "$work/rootless.sh" >"$work/trusted.out"
    logged 3
    cp "$work/broker.log" "$work/trusted.log"
    # The same ranges in a file that another account may write are not
    # taken: each uid counts as itself.
    chmod 0666 "$work/subuid"
    bash "$work/rootless.sh" >"$work/untrusted.out"
    logged 6
    grep -v -F -x -f "$work/trusted.log" "$work/broker.log" >"$work/untrusted.log"
    kill "$broker"
    wait' >"$work/errors" 2>&1
[ -s "$work/errors" ] && cat "$work/errors"

closed() {  # closed LOG UID: the accounts that UID's connections were counted as
    sed -n "s/^.*connection closed: account=\([0-9]*\) uid=$2 .*$/\1/p" "$work/$1.log" |
        tr -d '\r' | sort -u | tr '\n' ' '
}
for uid in 1 2; do
    check "subordinate uid $uid of the account's namespace connects" \
        grep -qx "subordinate $uid connected" "$work/trusted.out"
done
check "so does the account itself, as its namespace's root" grep -qx "own connected" "$work/trusted.out"
check "the account's own uid counts as the account" test "$(closed trusted "$account")" = "$account "
check "its subordinate uids count as the account" \
    test "$(closed trusted $first)/$(closed trusted $((first + 1)))" = "$account /$account "
check "with a /etc/subuid that others may write, all three connect" \
    test "$(grep -c connected "$work/untrusted.out")" -eq 3
check "but each subordinate uid counts as itself" \
    test "$(closed untrusted $first)/$(closed untrusted $((first + 1)))" = "$first /$((first + 1)) "
summary
