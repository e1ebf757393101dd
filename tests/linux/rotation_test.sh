#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Rotation under load: four processes as root (in process) and two as nobody
# (through the broker) protect and unprotect without pause, each also
# unprotecting the forms that the others wrote, while `corvane rotate` runs
# 100 times, and a reader of the key file reads the ring without pause.
# Then: no call failed, the reader met a whole ring every time, every form
# opens in a fresh process and through the broker, the ring holds every key
# it held before and 100 more, and every worker's last forms are under the
# newest key within the bound (kRingCheckNanoseconds, 1 s) and a margin.
# Then rotations killed at random moments: the key file holds the old ring
# or the new one each time, a rotation that was not killed succeeded, and
# every form still opens.
#
# Everything runs in a mount namespace of its own, with tmpfs folders over
# the build tree's test key folder and broker folder and a broker of its own
# there: the 150 keys that a run adds would otherwise stay in the suite's
# shared test key for good (no key is ever dropped), and a ring holds at
# most 1024. Needs root.
#
# usage: rotation_test.sh CORVANE CORVANED WORKER KEY-FILE BROKER-SOCKET
set -u
if [ $# -ne 5 ]; then
    echo "usage: rotation_test.sh CORVANE CORVANED WORKER KEY-FILE BROKER-SOCKET" >&2
    exit 2
fi
if [ "${ROTATION_INSIDE:-}" != 1 ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIPPED: rotation under load needs root (mounts, a root-only key, setpriv)"
        exit 77
    fi
    for tool in setpriv unshare; do
        if ! command -v "$tool" >/dev/null; then
            echo "SKIPPED: $tool is not installed (Debian: apt-get install util-linux)"
            exit 77
        fi
    done
    if ! setpriv --reuid=65534 --regid=65534 --clear-groups "$3" latest /dev/null \
        >/dev/null 2>&1; then
        echo "SKIPPED: the account nobody cannot reach $3 (a build tree under a private folder)"
        exit 77
    fi
    if ! unshare --mount true 2>/dev/null; then
        echo "SKIPPED: no mount namespaces here"
        exit 77
    fi
    # The mount points exist outside; what is mounted on them stays inside.
    mkdir -p "$(dirname "$4")" "$(dirname "$5")"
    ROTATION_INSIDE=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
corvane=$1 corvaned=$2 worker=$3 key=$4 socket=$5
keys=$(dirname "$key")
rotations=100
killed_rounds=50
bound_ms=1000   # kRingCheckNanoseconds
margin_ms=1000  # for the poll, the writes and a busy machine

work=$(mktemp -d)
chmod 0755 "$work"
broker_pid=
worker_pids=()
watch_pid=
rotate_pid=
. "$(dirname "$0")/support/checks.sh"

stop_workers() {
    local pid
    for pid in "${worker_pids[@]}" $watch_pid; do
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    worker_pids=()
}
finish() {
    stop_workers
    if [ -n "$rotate_pid" ]; then
        kill -KILL "$rotate_pid" 2>/dev/null
        wait "$rotate_pid" 2>/dev/null
    fi
    if [ -n "$broker_pid" ]; then
        kill -TERM "$broker_pid" 2>/dev/null
        wait "$broker_pid" 2>/dev/null
    fi
    rm -rf "$work"
    # The status of an EXIT trap is the script's only through exit.
    summary || exit 1
}
trap 'exit 1' INT TERM HUP
trap finish EXIT

# A command, not a function: started in the background, its pid is the
# worker's own.
as_nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# Sleeps without starting a process (which takes about a millisecond): a
# read with a timeout from a pipe that this shell holds both ends of.
exec {pause_fd}<> <(:)
pause() { read -r -t "$1" -u "$pause_fd" || true; }
# The ring's fields: ring_count FILE, ring_current FILE, ring_keys FILE.
ring_count() { sed -n 's/^ring count=\([0-9]*\) .*/\1/p' "$1"; }
ring_current() { sed -n 's/^ring .*current=\([0-9a-f]*\)$/\1/p' "$1"; }
ring_keys() { sed -n 's/^key //p' "$1"; }
# Whether every key of ring file $1 is in ring file $2.
keeps_keys() { [ -z "$(comm -23 <(ring_keys "$1" | sort) <(ring_keys "$2" | sort))" ]; }
read_ring() {  # read_ring OUT: the ring in the key file, or the test ends
    if ! "$worker" ring "$key" >"$1" 2>"$work/ring.err"; then
        echo "the key file cannot be read:" >&2
        cat "$work/ring.err" >&2
        exit 1
    fi
}
check_forms() {  # check_forms WHAT [PREFIX...]: every form opens
    local what=$1
    shift
    "$@" "$worker" check "${files[@]}" >"$work/check.out" 2>&1
    local status=$?
    echo "$what: $(tail -n 1 "$work/check.out")"
    check "$what" test "$status" -eq 0
    [ "$status" -eq 0 ] || head -n 20 "$work/check.out"
}

mount -t tmpfs -o mode=0755 tmpfs "$keys"
mount -t tmpfs -o mode=0755 tmpfs "$(dirname "$socket")"
"$corvane" setup >/dev/null || exit 1
"$corvaned" </dev/null >>"$work/broker.log" 2>&1 &
broker_pid=$!
for _ in $(seq 100); do
    [ -S "$socket" ] && break
    kill -0 "$broker_pid" 2>/dev/null || break
    sleep 0.05
done
if [ ! -S "$socket" ]; then
    echo "the broker did not start:" >&2
    cat "$work/broker.log" >&2
    exit 1
fi
check "nobody cannot read the key, so it goes through the broker" \
    bash -c '! "$@" test -r "$0"' "$key" "${as_nobody[@]}"
read_ring "$work/before"

echo "--- $rotations rotations under load"
names=(root1 root2 root3 root4 nobody1 nobody2)
files=()
for name in "${names[@]}"; do
    files+=("$work/$name.forms")
    : >"$work/$name.forms"
    [[ $name == nobody* ]] && chown 65534:65534 "$work/$name.forms"
done
for name in "${names[@]}"; do
    peers=()
    for other in "${names[@]}"; do
        [ "$other" = "$name" ] || peers+=("$work/$other.forms")
    done
    prefix=()
    [[ $name == nobody* ]] && prefix=("${as_nobody[@]}")
    "${prefix[@]}" "$worker" work "$name" "$work/$name.forms" "$work/stop" 120 "${peers[@]}" \
        >"$work/$name.out" 2>"$work/$name.err" &
    worker_pids+=($!)
done
# And a reader of the key file without pause, as root.
"$worker" watch "$key" "$work/stop" 120 >"$work/watch.out" 2>"$work/watch.err" &
watch_pid=$!
# Every worker runs before the first rotation.
for _ in $(seq 200); do
    "$worker" latest "${files[@]}" | grep -q ' none$' || break
    sleep 0.05
done
check "every worker wrote a form before the rotations" \
    bash -c '! "$0" latest "$@" | grep -q " none$"' "$worker" "${files[@]}"

failed_rotations=0
start=$(now_ms)
for round in $(seq "$rotations"); do
    if ! "$corvane" rotate >/dev/null 2>"$work/rotate.err"; then
        failed_rotations=$((failed_rotations + 1))
        echo "rotation $round failed:"
        cat "$work/rotate.err"
    fi
    rotated=$(now_ms)
    # Pauses of up to 30 ms spread the rotations over some of the cache's
    # check intervals, so that processes meet rings of every age.
    sleep "$(printf '0.%03d' $((RANDOM % 30)))"
done
echo "$rotations rotations in $((rotated - start)) ms"
check "every rotation succeeded" test "$failed_rotations" -eq 0
read_ring "$work/after"
newest=$(ring_current "$work/after")

# Protect moves on to the newest key within the bound: polled, each
# worker's last form, until all are under it or the bound and margin pass.
moved=false
while [ $(($(now_ms) - rotated)) -le $((bound_ms + margin_ms)) ]; do
    "$worker" latest "${files[@]}" >"$work/latest"
    if ! grep -qv " $newest\$" "$work/latest"; then
        moved=true
        break
    fi
    sleep 0.02
done
echo "last forms under the newest key $(($(now_ms) - rotated)) ms after the last rotation"
check "every worker protects under the newest key within ${bound_ms} ms and a margin" $moved
$moved || cat "$work/latest"

touch "$work/stop"
for i in "${!worker_pids[@]}"; do
    wait "${worker_pids[$i]}"
    status=$?
    name=${names[$i]}
    cat "$work/$name.out"
    check "$name: no call failed" test "$status" -eq 0
    [ "$status" -eq 0 ] || head -n 20 "$work/$name.err"
done
wait "$watch_pid"
status=$?
watch_pid=
cat "$work/watch.out"
check "a reader without pause always met a whole ring, never a smaller one" test "$status" -eq 0
[ "$status" -eq 0 ] || head -n 20 "$work/watch.err"
worker_pids=()
check "every worker unprotected the others' forms" \
    bash -c '! grep -q " peers=0 " "$@"' _ "$work"/*.out

check "the ring holds every key it held before" keeps_keys "$work/before" "$work/after"
check "the ring holds $rotations keys more" \
    test "$(ring_count "$work/after")" -eq $(($(ring_count "$work/before") + rotations))
check_forms "every form opens in a fresh process"
# The workers moved on to new keys during the run, so that the forms that
# they opened of one another were under keys their rings lacked at times.
check "the forms were made under more than one key" \
    test "$(sed -n 's/^check .* keys=\([0-9]*\)$/\1/p' "$work/check.out")" -ge 2
check_forms "every form opens through the broker" "${as_nobody[@]}"

echo "--- $killed_rounds rotations killed at random moments"
start=$(date +%s%N)
"$corvane" rotate >/dev/null 2>"$work/rotate.err" || cat "$work/rotate.err"
took=$((($(date +%s%N) - start) / 1000))  # microseconds
read_ring "$work/before"
outcomes_old=0 outcomes_new=0 finished=0 broken=0
# The longest delay that left the old ring and the shortest that left the
# new one: after ten rounds over the whole run, the delays gather around
# the moment between them, when the new ring takes the key's name and a
# write that is not atomic would show.
last_old=0 first_new=$((took * 12 / 10))
for round in $(seq "$killed_rounds"); do
    if [ "$round" -le 10 ]; then
        delay=$((RANDOM * took * 12 / 10 / 32768))
    else
        spread=$((took / 5))
        delay=$(((last_old + first_new) / 2 - spread + RANDOM * 2 * spread / 32768))
        [ "$delay" -ge 0 ] || delay=0
    fi
    "$corvane" rotate >/dev/null 2>"$work/rotate.err" &
    rotate_pid=$!
    pause "$(printf '%d.%06d' $((delay / 1000000)) $((delay % 1000000)))"
    kill -KILL "$rotate_pid" 2>/dev/null
    wait "$rotate_pid" 2>/dev/null
    status=$?
    rotate_pid=
    # Killed (128 + 9), or done before the kill: then it must have worked.
    if [ "$status" -eq 0 ]; then
        finished=$((finished + 1))
    elif [ "$status" -ne 137 ]; then
        echo "round $round (after ${delay} us): the rotation failed: $(cat "$work/rotate.err")"
        broken=$((broken + 1))
    fi
    if ! "$worker" ring "$key" >"$work/now" 2>"$work/ring.err"; then
        echo "round $round (after ${delay} us): the key file cannot be read:" \
            "$(cat "$work/ring.err")"
        broken=$((broken + 1))
        continue
    fi
    if ! keeps_keys "$work/before" "$work/now"; then
        echo "round $round (after ${delay} us): a key is missing"
        broken=$((broken + 1))
    elif [ "$(ring_count "$work/now")" -eq "$(ring_count "$work/before")" ] &&
        [ "$(ring_current "$work/now")" = "$(ring_current "$work/before")" ]; then
        outcomes_old=$((outcomes_old + 1))
        [ "$delay" -le "$last_old" ] || last_old=$delay
    elif [ "$(ring_count "$work/now")" -eq $(($(ring_count "$work/before") + 1)) ] &&
        ! grep -qx "key $(ring_current "$work/now")" "$work/before"; then
        outcomes_new=$((outcomes_new + 1))
        [ "$delay" -ge "$first_new" ] || first_new=$delay
    else
        echo "round $round (after ${delay} us): neither the old ring nor the new one"
        broken=$((broken + 1))
    fi
    mv "$work/now" "$work/before"
done
echo "killed rotations (one takes ${took} us; old ring up to ${last_old} us, new one from" \
    "${first_new} us): $outcomes_old left the old ring, $outcomes_new the new one," \
    "$finished finished before the kill"
check "killed rotations: always the old ring or the new one" test "$broken" -eq 0
check "a rotation after the killed ones succeeds" "$corvane" rotate
check_forms "after the killed rotations every form opens in a fresh process"
check_forms "after the killed rotations every form opens through the broker" "${as_nobody[@]}"
