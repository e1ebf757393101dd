#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A process that finds no key file, as in a container with the host's
# socket bound in: with a broker answering, root's calls go to it and no key
# is made beside it; with none, unprotect says so and protect creates the
# key; with another account answering, nothing is sent and no key is made.
# The "container" is a mount and pid namespace whose key folder is empty;
# the "host" a private mount namespace with a key and a broker of its own
# (needs root). Containers with user namespaces: scripts/container-check.
# A process served so sees a key file that appears (made by setup) at its
# next call.
# usage: container_client_test.sh CORVANE CORVANED KEY-FILE BROKER-SOCKET PEER
set -u
corvane=$1 corvaned=$2 key=$3 socket=$4 peer=$5
. "$(dirname "$0")/support/checks.sh"
if [ "$(id -u)" -ne 0 ] || ! unshare --mount --pid --fork true 2>/dev/null; then
    echo "SKIPPED: needs root, and mount and pid namespaces"
    exit 77
fi
if ! command -v perl >/dev/null; then
    echo "SKIPPED: the planted broker is a perl script, and there is no perl"
    exit 77
fi
work=$(mktemp -d)
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT
printf 'the secret' >"$work/in"
: >"$work/planted.log"
chmod 0666 "$work/planted.log"
keys=$(dirname "$key") sockets=$(dirname "$socket")
export corvane corvaned key socket work keys sockets peer

# One process of the library (the suite's peer program, one call a line)
# protects with no key file, then after setup has made one: the first form
# names the broker's key, the second the new one.
cat >"$work/appears.sh" <<'EOF'
mkfifo "$work/peer.in"
"$peer" <"$work/peer.in" >"$work/peer.out" &
exec 3>"$work/peer.in"
answers() {
    for _ in $(seq 300); do
        [ "$(grep -c . "$work/peer.out")" -ge "$1" ] && return
        sleep 0.1
    done
}
echo "protect 616263" >&3
answers 1
"$corvane" setup >"$work/own.setup"
echo "protect 616263" >&3
answers 2
exec 3>&-
wait
EOF

# A listener that reads what a client sends and records how many bytes
# came: a broker planted by an account that may write the socket's folder.
cat >"$work/planted.pl" <<'EOF'
use strict;
use Socket;
my ($path, $log) = @ARGV;
socket(my $server, PF_UNIX, SOCK_STREAM, 0) or die "socket: $!";
unlink $path;
bind($server, pack_sockaddr_un($path)) or die "bind $path: $!";
chmod 0666, $path;
listen($server, 16) or die "listen: $!";
open(my $out, '>>', $log) or die "$log: $!";
$out->autoflush(1);
while (accept(my $client, $server)) {
    my $got = sysread($client, my $bytes, 65536) // 0;
    print $out "got $got\n";
    close $client;
}
EOF

# Runs in the host's namespace. `container SCRIPT` runs SCRIPT as root in
# a mount and pid namespace of its own with an empty key folder.
cat >"$work/lib.sh" <<'EOF'
trap 'kill $(jobs -p) 2>/dev/null; wait' EXIT
wait_socket() { for _ in $(seq 300); do [ -S "$socket" ] && return 0; sleep 0.1; done; return 1; }
container() {
    unshare --mount --pid --fork --kill-child --mount-proc bash -c \
        'mount -t tmpfs -o mode=0755 tmpfs "$keys" || exit 1; '"$1"
}
EOF

# shellcheck disable=SC2016
unshare --mount bash -c '. "$work/lib.sh"
    mount -t tmpfs -o mode=0755 tmpfs "$keys" && mount -t tmpfs -o mode=0755 tmpfs "$sockets" ||
        exit 1
    "$corvane" setup >"$work/host.setup" || exit 1
    "$corvane" protect -i "$work/in" -o "$work/host.form" || exit 1

    # No broker: unprotect says that neither is here; protect creates a
    # key, as the first protect on a machine without a broker does.
    container "\"\$corvane\" unprotect -i \"\$work/host.form\" >\"\$work/none.out\" 2>\"\$work/none.err\"
        echo \"none unprotect \$?\"
        \"\$corvane\" protect -i \"\$work/in\" >/dev/null 2>&1 && [ -f \"\$key\" ] &&
            echo \"none protect creates\""

    # With no capability, as the installed unit runs it: it may not look at
    # the namespaces of another account'"'"'s process.
    setpriv --bounding-set=-all --inh-caps=-all "$corvaned" >"$work/broker.log" 2>&1 &
    wait_socket || { cat "$work/broker.log"; exit 1; }
    # A broker answers: root inside opens the host'"'"'s form, makes one the
    # host opens, and no key file appears.
    container "\"\$corvane\" unprotect -i \"\$work/host.form\" >\"\$work/served.out\" &&
            echo \"served unprotect\"
        \"\$corvane\" protect -i \"\$work/in\" -o \"\$work/inside.form\" && echo \"served protect\"
        [ -e \"\$key\" ] || echo \"served no key\"
        setpriv --reuid=65534 --regid=65534 --clear-groups \"\$corvane\" protect \
            -i \"\$work/in\" >\"\$work/nobody.form\" && echo \"served nobody\""
    "$corvane" unprotect -i "$work/inside.form" >"$work/host.out" && echo "host opens"
    container "bash \"\$work/appears.sh\""

    # A broker planted by another account in a socket folder it owns:
    # root inside sends it nothing and makes no key.
    container "mount -t tmpfs -o mode=0755 tmpfs \"\$sockets\" && chown 4242 \"\$sockets\" || exit 1
        setpriv --reuid=4242 --regid=4242 --clear-groups perl \"\$work/planted.pl\" \
            \"\$socket\" \"\$work/planted.log\" &
        for _ in \$(seq 300); do [ -S \"\$socket\" ] && break; sleep 0.1; done
        \"\$corvane\" protect -i \"\$work/in\" >\"\$work/planted.out\" 2>\"\$work/planted.err\"
        echo \"planted protect \$?\"
        \"\$corvane\" unprotect -i \"\$work/host.form\" >>\"\$work/planted.out\" 2>>\"\$work/planted.err\"
        echo \"planted unprotect \$?\"
        [ -e \"\$key\" ] || echo \"planted no key\""
    exit 0' >"$work/results" 2>"$work/errors"
[ -s "$work/errors" ] && cat "$work/errors"

check "no broker: unprotect fails" grep -qx "none unprotect 1" "$work/results"
check "no broker: and writes nothing" test ! -s "$work/none.out"
check "no broker: says there is neither a key nor a broker" \
    grep -q "no machine key $key here, and no broker answers on $socket" "$work/none.err"
check "no broker: protect creates the key" grep -qx "none protect creates" "$work/results"
check "served: root inside opens the host's form" grep -qx "served unprotect" "$work/results"
check "served: to the plaintext" test "$(cat "$work/served.out" 2>/dev/null)" = "the secret"
check "served: root inside protects" grep -qx "served protect" "$work/results"
check "served: the host opens that form" grep -qx "host opens" "$work/results"
check "served: to the plaintext" test "$(cat "$work/host.out" 2>/dev/null)" = "the secret"
check "served: no key file appears inside" grep -qx "served no key" "$work/results"
check "served: an ordinary account inside, by a broker with no capability" \
    grep -qx "served nobody" "$work/results"
key_id() { sed -n 's/^key identifier: //p' "$1" 2>/dev/null; }
form_key_id() { sed -n "${2}s/^ok .\{10\}\(.\{32\}\).*/\1/p" "$1" 2>/dev/null; }
same() { [ -n "$1" ] && [ "$1" = "$2" ]; }
check "appears: the first call goes to the broker" \
    same "$(form_key_id "$work/peer.out" 1)" "$(key_id "$work/host.setup")"
check "appears: the next reads the key file that setup made" \
    same "$(form_key_id "$work/peer.out" 2)" "$(key_id "$work/own.setup")"
check "planted: protect fails" grep -qx "planted protect 1" "$work/results"
check "planted: unprotect fails" grep -qx "planted unprotect 1" "$work/results"
check "planted: and writes nothing" test ! -s "$work/planted.out"
check "planted: names who serves the socket" \
    grep -q "socket $socket is served by uid 4242, pid [0-9]*, not by root" "$work/planted.err"
check "planted: no key file is made" grep -qx "planted no key" "$work/results"
check "planted: both calls connected" test "$(grep -c . "$work/planted.log" 2>/dev/null)" -ge 2
check "planted: and sent it nothing" test -z "$(grep -v '^got 0$' "$work/planted.log" 2>/dev/null)"
summary
