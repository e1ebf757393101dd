#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The key ring's writer flushes in the order that survives a crash, seen
# with strace on `corvane rotate`: the temporary file is flushed before it
# takes the key file's name (linked into place by the first rotation, which
# creates the ring, renamed over it by the second), and the folder is
# flushed after, so that the name lasts. Flushed any later, a crash could
# leave the name on an empty or partial ring.
#
# Runs in a mount namespace of its own, with a tmpfs over the build tree's
# test key folder, so that the suite's key is never written. Needs root and
# strace.
#
# usage: flush_order_test.sh CORVANE KEY-FILE
set -u
if [ $# -ne 2 ]; then
    echo "usage: flush_order_test.sh CORVANE KEY-FILE" >&2
    exit 2
fi
if [ "${FLUSH_ORDER_INSIDE:-}" != 1 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIPPED: the writer's flushes are watched as root (mounts, the key folder)"
        exit 77
    fi
    if ! command -v strace >/dev/null; then
        echo "SKIPPED: strace is not installed (Debian: apt-get install strace)"
        exit 77
    fi
    if ! strace -qq -e trace=none true 2>/dev/null; then
        echo "SKIPPED: strace cannot trace here (ptrace refused)"
        exit 77
    fi
    if ! unshare --mount true 2>/dev/null; then
        echo "SKIPPED: no mount namespaces here"
        exit 77
    fi
    # The mount point exists outside; what is mounted on it stays inside.
    mkdir -p "$(dirname "$2")"
    FLUSH_ORDER_INSIDE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
corvane=$1 key=$2
keys=$(dirname "$key")
name=$(basename "$key")
# The key's folder as strace -y names it, for grep: a byte that does not
# print (of a UTF-8 name, say) as \OOO, its backslash doubled.
traced() {  # traced PATH
    local LC_ALL=C i byte out=
    for ((i = 0; i < ${#1}; i++)); do
        byte=${1:i:1}
        if [[ $byte == [[:print:]] ]]; then
            out+=$byte
        else
            out+=$(printf '\\\\%03o' "'$byte")
        fi
    done
    printf '%s' "$out"
}
traced_keys=$(traced "$keys")
. "$(dirname "$0")/support/checks.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mount -t tmpfs -o mode=0755 tmpfs "$keys" || exit 1
# Nothing is written unless the program's key is the one under the tmpfs.
if ! "$corvane" keys 2>&1 | grep -qF "there is no key ring at $key yet"; then
    echo "FAILED: $corvane does not use the key file $key; nothing written" >&2
    exit 1
fi

# flushes_around LOG PLACING WHAT: in the trace LOG, the temporary file that
# the call PLACING (a pattern: linkat, renameat) put on the key's name was
# flushed before, and the key's folder is the next file flushed after
# (before the history, whose own flush could stand in for it otherwise);
# then the history, which the rotation appended the new key to, is flushed.
flushes_around() {
    local log=$1 placing=$2 what=$3
    # strace -y names every descriptor's file: fsync(3</path/.NAME.<hex>.tmp>)
    # and renameat(4</folder>, ".NAME.<hex>.tmp", 4</folder>, "NAME").
    local line temporary
    line=$(grep -n "^[0-9]* *$placing(.*\"\\.$name\\.[0-9a-f]*\\.tmp\", .*\"$name\".*) = 0" "$log" |
        head -n 1)
    temporary=$(sed -n "s/.*\"\\(\\.$name\\.[0-9a-f]*\\.tmp\\)\".*/\\1/p" <<<"$line")
    line=${line%%:*}
    check "$what: a temporary file put on the key's name" test -n "$temporary"
    [ -n "$temporary" ] || return
    check "$what: the temporary file flushed before" \
        bash -c 'head -n "$(($1 - 1))" "$2" | grep -q "f\(data\)\?sync([0-9]*<$3/$4>) = 0"' \
        _ "$line" "$log" "$traced_keys" "$temporary"
    check "$what: the folder flushed next" \
        bash -c 'tail -n "+$(($1 + 1))" "$2" | grep -m 1 "f\(data\)\?sync(" |
            grep -q "fsync([0-9]*<$3>) = 0"' _ "$line" "$log" "$traced_keys"
    check "$what: the history flushed after" \
        bash -c 'tail -n "+$(($1 + 1))" "$2" | grep -q "f\(data\)\?sync([0-9]*<$3>) = 0"' \
        _ "$line" "$log" "$traced_keys/$name.history"
}

traced_rotate() {  # traced_rotate LOG: one rotation, its calls that flush or name files
    # LeakSanitizer cannot work under ptrace; the other suites look for leaks.
    ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
        strace -f -qq -y -o "$1" -e trace=fsync,fdatasync,link,linkat,rename,renameat,renameat2 \
        "$corvane" rotate >"$work/out" 2>&1
}

traced_rotate "$work/create.log"
check "the first rotation: exit 0" test $? -eq 0
check "the first rotation: creates the ring" grep -q ", created with this key$" "$work/out"
flushes_around "$work/create.log" linkat "creating the ring"

traced_rotate "$work/rotate.log"
check "the second rotation: exit 0" test $? -eq 0
flushes_around "$work/rotate.log" 'renameat2\?' "rotating the ring"
check "the ring holds two keys" \
    test "$("$corvane" keys | grep -c '^[0-9a-f]\{32\}  ')" -eq 2

if [ "$failed" -ne 0 ]; then
    for run in create rotate; do
        echo "--- $run: the trace"
        cat "$work/$run.log"
    done
    echo "--- the second rotation's output"
    cat "$work/out"
fi
summary
