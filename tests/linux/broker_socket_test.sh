#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The broker's socket against another account and a second broker, in a
# private mount namespace with key and socket folders of its own: a socket
# folder that an ordinary account owns (that account's broker is refused
# by every client, and root's broker refuses the folder), a lock file that
# another account owns or may write (refused), a broker started while
# another serves, and one started while a socket-activated one serves
# (neither starts, and neither removes the other's socket), and a broker
# whose socket was moved aside and another bound at its name (it leaves
# that one when it stops).
# usage: broker_socket_test.sh CORVANE CORVANED KEY-FILE BROKER-SOCKET
set -u
corvane=$1 corvaned=$2 key=$3 socket=$4
. "$(dirname "$0")/support/checks.sh"
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
    echo "SKIPPED: needs root and mount namespaces"
    exit 77
fi
if ! setpriv --reuid=nobody --regid=nogroup --clear-groups "$corvane" --version >/dev/null 2>&1; then
    echo "SKIPPED: the build tree is out of the account nobody's reach"
    exit 77
fi
work=$(mktemp -d)
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT
printf 'the secret' >"$work/in"
chmod 0644 "$work/in"
export corvane corvaned key socket work
keys=$(dirname "$key") sockets=$(dirname "$socket")
export keys sockets

# An account besides nobody, by number: setpriv needs no entry in passwd.
other=4242
export other

# Runs as an account by number; waits (30 s at most: sanitizer builds on a
# loaded machine start slowly) for the socket file, or for a process to end.
cat >"$work/lib.sh" <<'EOF'
# The brokers started in the background end with the namespace's shell.
trap 'kill $(jobs -p) 2>/dev/null; wait' EXIT
as() { local uid=$1; shift; setpriv --reuid="$uid" --regid="$uid" --clear-groups "$@"; }
wait_socket() { for _ in $(seq 300); do [ -S "$socket" ] && return 0; sleep 0.1; done; return 1; }
wait_gone() { for _ in $(seq 300); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done; return 1; }
# A broker that refuses to start ends before it binds the socket.
wait_gone_or_bound() {
    for _ in $(seq 300); do
        kill -0 "$1" 2>/dev/null && [ ! -S "$socket" ] || return 0
        sleep 0.1
    done
    return 1
}
# Waits for the process whose number the file $1 will hold to be stopped.
wait_stopped() {
    local pid
    for _ in $(seq 300); do
        pid=$(cat "$1" 2>/dev/null)
        [ -n "$pid" ] && grep -q "^State:[[:space:]]*[tT]" "/proc/$pid/status" 2>/dev/null &&
            return 0
        sleep 0.1
    done
    return 1
}
EOF

# A socket folder of another account: its broker is refused by the client
# before a byte is sent, and root's broker refuses the folder and names it.
# shellcheck disable=SC2016
unshare --mount bash -c '. "$work/lib.sh"
    mount -t tmpfs -o mode=0755 tmpfs "$keys" && mount -t tmpfs -o mode=0755 tmpfs "$sockets" ||
        exit 1
    # Root'"'"'s key, which the other account'"'"'s group may read (so that its
    # broker serves), and nobody may not (so that it asks a broker).
    "$corvane" setup >/dev/null && chgrp "$other" "$key" && chmod 0640 "$key" || exit 1
    chown "$other:$other" "$sockets"
    # setpriv itself in the background, so that $! is the broker it becomes.
    setpriv --reuid="$other" --regid="$other" --clear-groups "$corvaned" \
        >"$work/planted.log" 2>&1 &
    planted=$!
    wait_socket || { cat "$work/planted.log"; exit 1; }
    as 65534 "$corvane" protect -i "$work/in" >"$work/planted.out" 2>"$work/planted.err"
    echo "client $?"
    timeout 30 "$corvaned" >"$work/root.out" 2>"$work/root.err"
    echo "root $?"
    kill "$planted"; wait "$planted"
    exit 0' >"$work/planted"
check "planted: the namespace was set up" test "$(wc -l <"$work/planted")" = 2
[ "$(wc -l <"$work/planted")" = 2 ] || cat "$work/planted"
check "planted: the client fails" grep -qx "client 1" "$work/planted"
check "planted: and writes nothing" test ! -s "$work/planted.out"
check "planted: names the socket and who serves it" \
    grep -q "socket $socket is served by uid $other, pid [0-9]*, not by root" "$work/planted.err"
check "planted: nothing was sent" grep -q "nothing was sent" "$work/planted.err"
check "planted: root's broker refuses to start" grep -qx "root 1" "$work/planted"
check "planted: and names the folder" grep -q "refusing the socket folder $sockets:" "$work/root.err"
check "planted: and its owner" grep -q "owned by uid $other" "$work/root.err"
check "planted: never advises to use it" bash -c '! grep -qi "use it" "$0"' "$work/root.err"

# A lock file beside the socket that another account owns, or that root
# owns but others may write: whoever could write it could take the lock,
# so the broker refuses it, names it and binds nothing.
# shellcheck disable=SC2016
unshare --mount bash -c '. "$work/lib.sh"
    mount -t tmpfs -o mode=0755 tmpfs "$keys" && mount -t tmpfs -o mode=0755 tmpfs "$sockets" ||
        exit 1
    "$corvane" setup >/dev/null || exit 1
    for row in "$other 0600" "0 0666"; do
        read -r owner mode <<<"$row"
        : >"$socket.lock" && chown "$owner" "$socket.lock" && chmod "$mode" "$socket.lock" ||
            exit 1
        "$corvaned" >/dev/null 2>"$work/lock.$owner.err" &
        broker=$!
        wait_gone_or_bound "$broker"
        [ -S "$socket" ] && echo "lock $owner: bound"
        kill "$broker" 2>/dev/null
        wait "$broker"
        echo "lock $owner: exit $?"
        rm -f "$socket.lock" "$socket"
    done
    exit 0' >"$work/locks"
for row in "$other 0600" "0 0666"; do
    read -r owner mode <<<"$row"
    name="a lock file of uid $owner, mode $mode"
    check "$name: refused, exit 1" grep -qx "lock $owner: exit 1" "$work/locks"
    check "$name: nothing bound" bash -c '! grep -qx "lock $1: bound" "$0"' "$work/locks" "$owner"
    check "$name: named" grep -q "refusing the lock file $socket.lock: " "$work/lock.$owner.err"
    check "$name: its owner and mode, and to remove it" \
        grep -q "it is owned by uid $owner, mode $mode; remove it" "$work/lock.$owner.err"
done

# A second broker while one serves, started by hand or by socket
# activation: it refuses to start, and the socket stays the first one's.
# shellcheck disable=SC2016
unshare --mount bash -c '. "$work/lib.sh"
    mount -t tmpfs -o mode=0755 tmpfs "$keys" && mount -t tmpfs -o mode=0755 tmpfs "$sockets" ||
        exit 1
    "$corvane" setup >/dev/null || exit 1
    "$corvaned" >"$work/first.log" 2>&1 &
    first=$!
    wait_socket || { cat "$work/first.log"; exit 1; }
    timeout 30 "$corvaned" >/dev/null 2>"$work/second.err"
    echo "second $?"
    as 65534 "$corvane" protect -i "$work/in" >/dev/null && echo "served after the second"
    kill "$first" && wait_gone "$first"
    [ -e "$socket" ] || echo "the first removed its own socket"
    # Socket activation: systemd-socket-activate binds the socket and starts
    # the broker on the first connection, passing the socket on.
    if command -v systemd-socket-activate >/dev/null; then
        # A broker whose socket was moved aside, and another listener bound
        # at its name since: the broker removes only its own socket file.
        "$corvaned" >"$work/moved.log" 2>&1 &
        moved=$!
        wait_socket || { cat "$work/moved.log"; exit 1; }
        mv "$socket" "$socket.aside"
        systemd-socket-activate -l "$socket" true >/dev/null 2>&1 &
        listener=$!
        wait_socket || exit 1
        inode=$(stat -c %i "$socket")
        kill "$moved" && wait_gone "$moved"
        [ "$(stat -c %i "$socket" 2>/dev/null)" = "$inode" ] &&
            echo "another listener survives the broker"
        kill "$listener"; wait "$listener"
        rm -f "$socket" "$socket.aside"

        systemd-socket-activate -l "$socket" "$corvaned" >"$work/activated.log" 2>&1 &
        activator=$!
        wait_socket || { cat "$work/activated.log"; exit 1; }
        chmod 0666 "$socket"  # as SocketMode= does
        # Before the first call (no broker runs yet, but the socket answers),
        # then beside the broker that the call started. The one by hand is
        # held (stopped by strace) right after its first connect, which
        # starts the activated broker, until that broker has served a call:
        # had it taken the lock before that look, the activated broker could
        # never take it.
        if strace -qq -e trace=none true 2>/dev/null; then
            ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" strace -qq -o /dev/null \
                -e trace=connect -e inject=connect:signal=SIGSTOP:when=1 \
                bash -c '"'"'echo $$ >"$work/held.pid" && exec "$corvaned"'"'"' \
                >/dev/null 2>"$work/before.err" &
            tracer=$!
            wait_stopped "$work/held.pid" && echo "held after its look"
            as 65534 "$corvane" protect -i "$work/in" >/dev/null && echo "activated serves"
            kill -CONT "$(cat "$work/held.pid")"
            wait "$tracer"
            echo "before activated $?"
        else
            timeout 30 "$corvaned" >/dev/null 2>"$work/before.err"
            echo "before activated $?"
            as 65534 "$corvane" protect -i "$work/in" >/dev/null && echo "activated serves"
        fi
        # (Only while the activated broker runs: with none, the one by hand
        # would serve in its place until its timeout.)
        if kill -0 "$activator" 2>/dev/null; then
            timeout 30 "$corvaned" >/dev/null 2>"$work/beside.err"
            echo "beside activated $?"
            as 65534 "$corvane" protect -i "$work/in" >/dev/null && echo "activated still serves"
        fi
        kill "$activator"; wait "$activator"
    fi
    exit 0' >"$work/second"
grep -qx "second [0-9]*" "$work/second" || cat "$work/second"
check "second: refuses to start" grep -qx "second 1" "$work/second"
check "second: says the first serves" grep -q "serves $socket already" "$work/second.err"
check "second: the first still serves" grep -qx "served after the second" "$work/second"
check "second: the first removes its own socket" grep -qx "the first removed its own socket" \
    "$work/second"
if command -v systemd-socket-activate >/dev/null; then
    check "moved aside: another listener at the name survives the broker's exit" \
        grep -qx "another listener survives the broker" "$work/second"
    check "activated: serves" grep -qx "activated serves" "$work/second"
    if strace -qq -e trace=none true 2>/dev/null; then
        check "activated: the broker by hand was held after its look" \
            grep -qx "held after its look" "$work/second"
    else
        skip "activated: a broker by hand held after its look" "strace cannot trace here"
    fi
    check "activated: a broker by hand before its first call refuses" \
        grep -qx "before activated 1" "$work/second"
    check "activated: and says the socket answers" grep -q "serves $socket already" "$work/before.err"
    check "activated: a broker by hand beside it refuses" grep -qx "beside activated 1" "$work/second"
    check "activated: and leaves its socket alone" grep -qx "activated still serves" "$work/second"
else
    skip "socket activation" "systemd-socket-activate is not installed"
fi
summary
