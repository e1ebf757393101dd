#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The machine key ring sealed by the TPM, end to end through the corvane
# program and the broker: setup --tpm2 on a fresh machine and on an unsealed
# key (a ring, and a 32-byte plain key of the older form), the key folder on
# another machine's TPM, a cleared TPM, a PCR policy, no TPM at all, and
# conversions killed at random moments. setup --tpm2 writes a sealed ring
# ("crve"); beside the key it leaves the writers' lock and the history of
# the ring's identifiers, nothing else.
#
# Everything runs in a mount namespace of its own, so that the suite's test
# key, broker and software TPMs stay as they are: tmpfs folders cover the
# build tree's test key folder, broker folder and TPM folder, two software
# TPMs of this test's own ("a", this machine's, and "b", another machine's)
# take turns behind the compiled-in TCTI socket (bind-mounted over it), and
# a broker of its own serves in the namespace. Needs root.
#
# usage: sealed_key_flow_test.sh CORVANE CORVANED KEY-FILE BROKER-SOCKET TCTI-SOCKET LIBRARY...
set -u
if [ $# -lt 6 ]; then
    echo "usage: sealed_key_flow_test.sh CORVANE CORVANED KEY-FILE BROKER-SOCKET TCTI-SOCKET" \
        "LIBRARY..." >&2
    exit 2
fi
if [ "${1:-}" != --inside ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIPPED: the sealed key's flow needs root (mounts, a root-only key, setpriv)"
        exit 77
    fi
    for tool in swtpm swtpm_ioctl tpm2_clear tpm2_pcrextend tpm2_flushcontext setpriv unshare \
        strace; do
        if ! command -v "$tool" >/dev/null; then
            echo "SKIPPED: $tool is not installed (Debian: apt-get install swtpm swtpm-tools" \
                "tpm2-tools util-linux strace)"
            # CI installs them all: there a missing one is a failure.
            [ "${CI:-}" = true ] && exit 1
            exit 77
        fi
    done
    if ! setpriv --reuid=65534 --regid=65534 --clear-groups "$1" --version >/dev/null 2>&1; then
        echo "SKIPPED: the account nobody cannot reach $1 (a build tree under a private folder)"
        exit 77
    fi
    if ! unshare --mount true 2>/dev/null; then
        echo "SKIPPED: no mount namespaces here"
        exit 77
    fi
    # The mount points exist outside; what is mounted on them stays inside.
    mkdir -p "$(dirname "$3")" "$(dirname "$4")" "$(dirname "$5")"
    exec unshare --mount --propagation private bash "$0" --inside "$@"
fi
shift
corvane=$1 corvaned=$2 key=$3 socket=$4 tcti_socket=$5
shift 5
libraries=("$@")
keys=$(dirname "$key")

work=$(mktemp -d)
broker_pid=
declare -A tpm_pid
. "$(dirname "$0")/support/checks.sh"

stop_broker() {
    [ -n "$broker_pid" ] || return 0
    kill -TERM "$broker_pid" 2>/dev/null
    wait "$broker_pid" 2>/dev/null
    broker_pid=
}
stop_tpm() {  # stop_tpm NAME
    [ -n "${tpm_pid[$1]:-}" ] || return 0
    swtpm_ioctl --unix "$work/$1.sock.ctrl" -s >/dev/null 2>&1 || kill -TERM "${tpm_pid[$1]}"
    wait "${tpm_pid[$1]}" 2>/dev/null
    tpm_pid[$1]=
}
finish() {
    stop_broker
    stop_tpm a
    stop_tpm b
    rm -rf "$work"
    # The status of an EXIT trap is the script's only through exit.
    summary || exit 1
}
trap 'exit 1' INT TERM HUP
trap finish EXIT

start_tpm() {  # start_tpm NAME: a fresh software TPM on $work/NAME.sock
    mkdir -p "$work/$1-state"
    swtpm socket --tpm2 \
        --server type=unixio,path="$work/$1.sock",mode=0600 \
        --ctrl type=unixio,path="$work/$1.sock.ctrl",mode=0600 \
        --tpmstate dir="$work/$1-state" \
        --flags not-need-init,startup-clear </dev/null >"$work/$1.log" 2>&1 &
    tpm_pid[$1]=$!
    for _ in $(seq 100); do
        swtpm_ioctl --unix "$work/$1.sock.ctrl" -g >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "the software TPM $1 did not start:" >&2
    cat "$work/$1.log" >&2
    exit 1
}
use_tpm() {  # use_tpm NAME|none: which TPM answers on the compiled-in TCTI sockets
    local end
    for end in "" .ctrl; do
        umount "$tcti_socket$end" 2>/dev/null
        [ "$1" = none ] || mount --bind "$work/$1.sock$end" "$tcti_socket$end"
    done
}
start_broker() {
    stop_broker
    "$corvaned" </dev/null >>"$work/broker.log" 2>&1 &
    broker_pid=$!
    for _ in $(seq 100); do
        [ -S "$socket" ] && return 0
        kill -0 "$broker_pid" 2>/dev/null || break
        sleep 0.05
    done
    echo "the broker did not start:" >&2
    cat "$work/broker.log" >&2
    exit 1
}
# An empty key folder and no broker.
reset_keys() {
    stop_broker
    find "$keys" -mindepth 1 -delete
}
as_nobody() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
fingerprint() { sha256sum "$key" | cut -d' ' -f1; }
sealed() { [ "$(head -c 4 "$1")" = crve ]; }
names() { LC_ALL=C ls -A "$keys" | tr '\n' ' '; }
# What a written key leaves: the key, the writers' lock and the history.
written_names=".machine.key.lock machine.key machine.key.history "
key_id() { sed -n 's/^key identifier: //p' "$1"; }
# Whether the history beside the key lists the identifier $1.
in_history() { grep -q "^$1 [0-9]*\$" "$key.history"; }
round_trip() {  # round_trip PROTECTOR UNPROTECTOR: each "root" or "nobody"
    local protect=() unprotect=()
    [ "$1" = nobody ] && protect=(as_nobody)
    [ "$2" = nobody ] && unprotect=(as_nobody)
    [ "$(printf s | "${protect[@]}" "$corvane" protect | "${unprotect[@]}" "$corvane" unprotect)" = s ]
}
no_create_advice() { ! grep -qi create "$1"; }

mount -t tmpfs -o mode=0755 tmpfs "$keys"
mount -t tmpfs -o mode=0755 tmpfs "$(dirname "$socket")"
mount -t tmpfs -o mode=0755 tmpfs "$(dirname "$tcti_socket")"
touch "$tcti_socket" "$tcti_socket.ctrl"
start_tpm a
start_tpm b

echo "--- the library never links the TPM's software"
for library in "${libraries[@]}"; do
    check "ldd $(basename "$library") shows no tss2" bash -c '! ldd "$0" | grep -q tss2' "$library"
done
# The programs load tss2 (and so libcrypto) only when they meet a sealed key.
for program in "$corvane" "$corvaned"; do
    check "ldd $(basename "$program") shows no tss2 nor libcrypto" \
        bash -c '! ldd "$0" | grep -qE "tss2|libcrypto"' "$program"
done

echo "--- a fresh machine"
use_tpm a
"$corvane" setup --tpm2 >"$work/out" 2>"$work/err"
check "fresh: exit 0" test $? -eq 0
check "fresh: the key file is sealed" sealed "$key"
check "fresh: root's, mode 0600" test "$(stat -c '%U %G %a' "$key")" = "root root 600"
check "fresh: says so" grep -q "^tpm2: a new key, sealed by the TPM" "$work/out"
check "fresh: reminds of the broker" grep -q "^broker: every process, root's too" "$work/out"
check "fresh: nothing beside the key but its lock and history" test "$(names)" = "$written_names"
id=$(key_id "$work/out")
check "fresh: the history lists the key" in_history "$id"
check "fresh: the history is every account's to read" \
    test "$(stat -c '%U %a' "$key.history")" = "root 644"
before=$(fingerprint)
start_broker
check "fresh: root protects, nobody unprotects" round_trip root nobody
check "fresh: nobody protects, root unprotects" round_trip nobody root
check "fresh: root both ways" round_trip root root
"$corvane" setup --tpm2 >"$work/out" 2>"$work/err"
check "sealed already: exit 0" test $? -eq 0
check "sealed already: says so" grep -q "sealed by the TPM already; nothing was changed" "$work/out"
check "sealed already: the same key identifier" test "$(key_id "$work/out")" = "$id"
check "sealed already: the file untouched" test "$(fingerprint)" = "$before"
"$corvane" setup >"$work/out" 2>"$work/err"
check "setup: the same key identifier, through the broker" test "$(key_id "$work/out")" = "$id"
check "setup: names the sealed key file" \
    grep -q "^key file: a ring, sealed by the TPM, no PCR policy, readable by root only" "$work/out"
# A sealed ring rotates under the running broker: the program unseals it,
# adds a key, and the broker follows; forms of the old key still open.
printf old | "$corvane" protect >"$work/old.form"
"$corvane" rotate >"$work/out" 2>&1
check "sealed rotate: exit 0" test $? -eq 0
check "sealed rotate: still a sealed ring" sealed "$key"
new=$("$corvane" keys | sed -n 's/^\([0-9a-f]\{32\}\)  .*  current$/\1/p')
check "sealed rotate: a new current key" test -n "$new" -a "$new" != "$id"
check "sealed rotate: the old form opens through the broker" \
    test "$(as_nobody "$corvane" unprotect <"$work/old.form")" = old
form_id() { od -An -tx1 -v -j 5 -N 16 "$1" | tr -d ' \n'; }
moved=false
for _ in $(seq 50); do  # the bound is a second; five at the most
    printf new | as_nobody "$corvane" protect >"$work/new.form"
    [ "$(form_id "$work/new.form")" = "$new" ] && moved=true && break
    sleep 0.1
done
check "sealed rotate: the broker protects under the new key" $moved
check "sealed rotate: its form opens" \
    test "$(as_nobody "$corvane" unprotect <"$work/new.form")" = new
# Root's own calls go through the broker too: without it they fail.
stop_broker
printf s | "$corvane" protect >"$work/out" 2>"$work/err"
check "no broker: root's protect fails" test $? -eq 1
check "no broker: nothing written" test ! -s "$work/out"
check "no broker: says so" grep -q "no broker answers on $socket" "$work/err"
check "no broker: how to start it" \
    grep -q "start it: corvaned; where corvane's systemd units are installed, systemctl enable" \
    "$work/err"

echo "--- an unsealed key without --yes"
reset_keys
"$corvane" setup >"$work/out" && id=$(key_id "$work/out")
before=$(fingerprint)
"$corvane" setup --tpm2 >"$work/out" 2>"$work/err"
check "no --yes: exit 1" test $? -eq 1
check "no --yes: the plain copy will be gone" grep -q "leaves no plain copy" "$work/err"
check "no --yes: a lost TPM loses every form" \
    grep -q "lost, replaced or cleared, every form made with these keys is lost" "$work/err"
check "no --yes: how to back it up" grep -q "then corvane backup --to ADMIN.pub -o BACKUP" "$work/err"
check "no --yes: never a plain copy" bash -c '! grep -q "cp -p" "$0"' "$work/err"
check "no --yes: nothing changed" test "$(fingerprint)" = "$before" -a "$(names)" = "machine.key "

# Both unsealed kinds: the ring that setup made (one key), and a 32-byte
# plain key of the older form. Forms made before open after.
sealed_in_place() {  # sealed_in_place KIND
    local kind=$1
    if [ "$kind" = "plain key" ]; then
        reset_keys
        head -c 32 /dev/urandom >"$key" && chmod 0600 "$key"
        "$corvane" setup >"$work/out" && id=$(key_id "$work/out")
    fi
    check "$kind: unsealed, $(stat -c %s "$key") bytes" \
        test "$(stat -c %s "$key")" = "$([ "$kind" = "plain key" ] && echo 32 || echo 120)"
    "$corvane" setup --access=group:nogroup >/dev/null
    printf old | "$corvane" protect >"$work/old.form"
    "$corvane" setup --tpm2 --yes >"$work/out" 2>"$work/err"
    check "$kind in place: exit 0" test $? -eq 0
    check "$kind in place: sealed" sealed "$key"
    check "$kind in place: owner, group and mode kept" \
        test "$(stat -c '%U %G %a' "$key")" = "root nogroup 640"
    check "$kind in place: the same key" test "$(key_id "$work/out")" = "$id"
    check "$kind in place: says so" \
        grep -q "^tpm2: the plain keys, sealed by the TPM in place" "$work/out"
    check "$kind in place: nothing beside the key but its lock and history" \
        test "$(names)" = "$written_names"
    check "$kind in place: the history lists the key" in_history "$id"
    start_broker
    check "$kind in place: an old form opens for root" \
        test "$("$corvane" unprotect <"$work/old.form")" = old
    check "$kind in place: and for nobody" \
        test "$(as_nobody "$corvane" unprotect <"$work/old.form")" = old
    check "$kind in place: new forms both ways" round_trip root nobody
}
echo "--- a plain key sealed in place"
sealed_in_place "plain key"
echo "--- a ring sealed in place"
reset_keys
"$corvane" setup >"$work/out" && id=$(key_id "$work/out")
sealed_in_place ring
# A backup of the sealed ring from the machine enrolled, for the cleared TPM.
"$corvane" backup-keygen -o "$work/admin" >/dev/null
"$corvane" backup-enrol --with "$work/admin.sec" >/dev/null
"$corvane" backup --to "$work/admin.pub" -o "$work/sealed.backup" >/dev/null

refused() {  # refused CASE: every call fails with the TPM's refusal, the file untouched
    local before before_names
    before=$(fingerprint)
    before_names=$(names)
    start_broker
    printf s | "$corvane" protect >"$work/out" 2>"$work/err"
    check "$1: protect fails" test $? -eq 1
    check "$1: protect writes nothing" test ! -s "$work/out"
    check "$1: names the cause" grep -q "TPM cannot open the sealed machine key" "$work/err"
    check "$1: restore, never create" no_create_advice "$work/err"
    as_nobody "$corvane" unprotect <"$work/old.form" >"$work/out" 2>"$work/err"
    check "$1: nobody's unprotect fails" test $? -eq 1 -a ! -s "$work/out"
    check "$1: with the same cause" grep -q "TPM cannot open the sealed machine key" "$work/err"
    "$corvane" setup --tpm2 --yes >"$work/out" 2>"$work/err"
    check "$1: setup --tpm2 fails" test $? -eq 1
    check "$1: setup names the cause" grep -q "TPM cannot open the sealed machine key" "$work/err"
    check "$1: setup, never create" no_create_advice "$work/err"
    # The TPM's libraries log nothing of their own, in the program or the broker.
    check "$1: no line of the TPM's libraries from setup" bash -c \
        '! grep -qE "^(ERROR|WARNING):" "$0"' "$work/err"
    check "$1: none from the broker" bash -c '! grep -qE "^(ERROR|WARNING):" "$0"' "$work/broker.log"
    check "$1: the file untouched" test "$(fingerprint)" = "$before" -a "$(names)" = "$before_names"
}
echo "--- the key folder on another machine's TPM"
use_tpm b
refused "other TPM"
echo "--- this machine's TPM cleared"
use_tpm a
tpm2_clear -T "swtpm:path=$work/a.sock" -c p
refused "cleared TPM"
# Restore after the TPM was cleared: the dead file is moved aside first, as
# a damaged one is; the ring restored is plain, and restore says so.
before=$(fingerprint)
"$corvane" restore -i "$work/sealed.backup" --with "$work/admin.sec" >/dev/null 2>"$work/err"
check "cleared TPM: restore fails" test $? -eq 1
check "cleared TPM: restore says to move the key file aside" \
    grep -q "to recover, move it aside (keep it.*then restore the ring from a backup" "$work/err"
check "cleared TPM: restore leaves the file" test "$(fingerprint)" = "$before"
stop_broker
mv "$key" "$work/cleared.key"
"$corvane" restore -i "$work/sealed.backup" --with "$work/admin.sec" >"$work/out" 2>"$work/err"
check "cleared TPM, file moved aside: restore exit 0" test $? -eq 0
check "cleared TPM, restored: a ring file, not sealed" test "$(head -c 4 "$key")" = crvk
check "cleared TPM, restored: says the ring is not sealed" \
    grep -q "created from the backup (ring file, not sealed by the TPM)" "$work/out"
check "cleared TPM, restored: says the original was sealed" \
    grep -q "The ring was sealed by the TPM where it was backed up" "$work/out"
check "cleared TPM, restored: says how to seal it again" \
    grep -q "again: corvane setup --tpm2 --yes (back it up first)" "$work/out"
check "cleared TPM, restored: the old form opens" \
    test "$("$corvane" unprotect <"$work/old.form")" = old

echo "--- no TPM"
use_tpm none
reset_keys
"$corvane" setup --tpm2 >"$work/out" 2>"$work/err"
check "no TPM, no key: exit 1" test $? -eq 1
check "no TPM, no key: says so" grep -q "no TPM answers" "$work/err"
check "no TPM, no key: nothing made" test "$(names)" = ""
"$corvane" setup >/dev/null
before=$(fingerprint)
"$corvane" setup --tpm2 --yes >"$work/out" 2>"$work/err"
check "no TPM, plain key: exit 1" test $? -eq 1
check "no TPM, plain key: says so" grep -q "no TPM answers.*Nothing was changed" "$work/err"
check "no TPM, plain key: nothing changed" \
    test "$(fingerprint)" = "$before" -a "$(names)" = "machine.key "

echo "--- without the TPM's libraries"
# The four libraries the programs open when they first meet a sealed key,
# hidden from the dynamic loader one at a time and all together: an empty
# file is bound over each one's file, as if its package were not installed.
use_tpm a
reset_keys
mapfile -t tss2_files < <(ldconfig -p |
    awk '$1 ~ /^libtss2-(esys|sys|mu|tctildr)\.so\.[0-9]+$/ { print $NF }' | sort -u |
    xargs -r realpath | sort -u)
: >"$work/empty"
hide() { local file; for file; do mount --bind "$work/empty" "$file"; done; }
unhide() { local file; for file in "${tss2_files[@]}"; do umount "$file" 2>/dev/null; done; }
check "the four TPM libraries found" test ${#tss2_files[@]} -eq 4
"$corvane" setup >/dev/null
hide "${tss2_files[@]}"
check "hidden: --version runs" "$corvane" --version
check "hidden: a plain key works without them, for root" round_trip root root
start_broker
check "hidden: and through a broker that has a plain key" round_trip nobody root
stop_broker
before=$(fingerprint)
"$corvane" setup --tpm2 --yes >"$work/out" 2>"$work/err"
check "hidden, plain key: setup --tpm2 fails" test $? -eq 1
check "hidden, plain key: says what is missing" \
    grep -q "sealing by the TPM needs the TPM's libraries, which are not installed" "$work/err"
check "hidden, plain key: names the packages" grep -q "install them: apt-get install libtss2-" "$work/err"
check "hidden, plain key: nothing changed" \
    test "$(fingerprint)" = "$before" -a "$(names)" = "machine.key "
unhide
"$corvane" setup --tpm2 --yes >/dev/null
start_broker
printf kept | "$corvane" protect >"$work/kept.form"
stop_broker
check "present: the sealed ring works" sealed "$key" -a -s "$work/kept.form"
before=$(fingerprint)
before_names=$(names)
for file in "${tss2_files[@]}" all; do
    case=$(basename "$file")
    if [ "$file" = all ]; then hide "${tss2_files[@]}"; else hide "$file"; fi
    "$corvane" keys >"$work/out" 2>"$work/err"
    check "$case hidden: keys fails" test $? -eq 1 -a ! -s "$work/out"
    check "$case hidden: names the packages" \
        grep -q "sealed by the TPM, and opening it needs the TPM's libraries" "$work/err"
    [ "$file" = all ] || check "$case hidden: and the library" grep -q "${case%%.so*}" "$work/err"
    "$corvane" rotate >/dev/null 2>"$work/err"
    check "$case hidden: rotate fails, naming the packages" grep -q "apt-get install" "$work/err"
    [ "$file" = all ] || unhide
done
"$corvane" setup --tpm2 >"$work/out" 2>"$work/err"
check "hidden, sealed ring: setup --tpm2 fails" test $? -eq 1
check "hidden, sealed ring: names the packages" \
    grep -q "opening the sealed key file needs the TPM's libraries" "$work/err"
start_broker
as_nobody "$corvane" unprotect <"$work/kept.form" >"$work/out" 2>"$work/err"
check "hidden: nobody's unprotect through the broker fails" test $? -eq 1 -a ! -s "$work/out"
check "hidden: with the packages named" grep -q "apt-get install libtss2-" "$work/err"
check "hidden: the key file untouched" \
    test "$(fingerprint)" = "$before" -a "$(names)" = "$before_names"
unhide
# The broker that failed to load them loads them once they are there.
for _ in $(seq 40); do
    [ "$(as_nobody "$corvane" unprotect <"$work/kept.form" 2>/dev/null)" = kept ] && break
    sleep 0.25
done
check "installed again: the running broker opens the key" \
    test "$(as_nobody "$corvane" unprotect <"$work/kept.form")" = kept
stop_broker

echo "--- a PCR policy"
use_tpm a
reset_keys
for bad in 24 1,,2 x ""; do
    "$corvane" setup --tpm2 --tpm2-pcrs="$bad" >/dev/null 2>&1
    check "--tpm2-pcrs=$bad: usage error" test $? -eq 2
done
"$corvane" setup --yes >/dev/null 2>&1
check "--yes alone: usage error" test $? -eq 2
check "usage errors: nothing made" test "$(names)" = ""
"$corvane" setup --tpm2 --tpm2-pcrs=16 >"$work/out" 2>"$work/err"
check "PCRs: exit 0" test $? -eq 0
# The sealed key-encryption key's header starts at byte 12 of the ring.
check "PCRs: recorded in the header" \
    test "$(od -An -tx1 -j 18 -N 6 "$key" | tr -d ' ')" = 010000000100
start_broker
check "PCRs: round trip" round_trip root nobody
printf old | "$corvane" protect >"$work/old.form"
"$corvane" setup >"$work/out"
check "PCRs: setup names them" grep -q "bound to SHA-256 PCRs 16," "$work/out"
# The same in the JSON shapes, read by a consumer with python3's json.
if command -v python3 >/dev/null; then
    json_shape=$(dirname "$0")/support/json_shape.py
    "$corvane" keys --json | python3 "$json_shape" keys >"$work/facts"
    check "PCRs: keys --json in its shape" test $? -eq 0
    check "PCRs: keys --json says a sealed ring bound to PCR 16" bash -c \
        'grep -qx "kind=\"sealed-ring\"" "$0" && grep -qx sealed=true "$0" && grep -qx pcrs=16 "$0"' \
        "$work/facts"
    "$corvane" setup --json | python3 "$json_shape" setup >"$work/facts"
    check "PCRs: setup --json in its shape" test $? -eq 0
    check "PCRs: setup --json says sealed, PCR 16, the broker" bash -c \
        'grep -qx sealed=true "$0" && grep -qx pcrs=16 "$0" && grep -qx broker=yes "$0" &&
            grep -qx tpm2=null "$0"' "$work/facts"
else
    skip "PCRs: the JSON shapes" "no python3 to read them"
fi
tpm2_pcrextend -T "swtpm:path=$work/a.sock" "16:sha256=$(printf 'ab%.0s' $(seq 32))"
refused "PCR extended"

echo "--- conversions killed"
reset_keys
"$corvane" setup >"$work/out"
id=$(key_id "$work/out")
cp -p "$key" "$work/plain.key"
plain_again() {
    reset_keys
    cp -p "$work/plain.key" "$key"
}
# Killed just before the rename: the plain key stays, a sealed temporary
# file beside it (and the writers' lock), which setup removes once it is an
# hour old.
plain_again
{ (exec strace -f -o /dev/null -e trace=rename,renameat,renameat2 \
    -e inject=rename,renameat,renameat2:signal=SIGKILL \
    "$corvane" setup --tpm2 --yes >/dev/null 2>&1); } 2>/dev/null
check "killed before the rename: by SIGKILL" test $? -eq 137
check "killed before the rename: the plain key stays" cmp -s "$key" "$work/plain.key"
stale=$(find "$keys" -name '.machine.key.*.tmp')
check "killed before the rename: one temporary file beside it" test -n "$stale" -a \
    "$(names)" = "$(basename "$stale") .machine.key.lock machine.key "
check "killed before the rename: it holds the sealed key only" sealed "$stale"
"$corvane" setup >/dev/null
check "killed before the rename: a fresh one stays" test -e "$stale"
touch -d '2 hours ago' "$stale"
"$corvane" setup >"$work/out"
check "killed before the rename: setup removes it after an hour" \
    test ! -e "$stale" -a "$(names)" = ".machine.key.lock machine.key "
# SIGTERM while the temporary file is flushed (the first fsync) waits until
# the rename is done.
plain_again
{ (exec strace -f -o /dev/null -e trace=fsync -e inject=fsync:signal=SIGTERM:when=1 \
    "$corvane" setup --tpm2 --yes >/dev/null 2>&1); } 2>/dev/null
check "SIGTERM with a temporary file: ends the run" test $? -eq 143
check "SIGTERM with a temporary file: after the rename" sealed "$key"
check "SIGTERM with a temporary file: nothing beside the key but its lock and history" \
    test "$(names)" = "$written_names"
# SIGKILL at random moments of a conversion.
plain_again
start=$(date +%s%N)
"$corvane" setup --tpm2 --yes >/dev/null
took=$((($(date +%s%N) - start) / 1000))  # microseconds
rounds=60
outcomes_plain=0 outcomes_sealed=0 outcomes_stale=0 broken=0
for round in $(seq "$rounds"); do
    plain_again
    delay=$((RANDOM * took * 12 / 10 / 32768))
    "$corvane" setup --tpm2 --yes >/dev/null 2>&1 &
    pid=$!
    sleep "$(printf '0.%06d' "$delay")"
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    # What a killed run had loaded stays in a TPM that no resource manager
    # fronts (as /dev/tpmrm0 does): flushed here, so that the TPM has room.
    tpm2_flushcontext -T "swtpm:path=$work/a.sock" -t 2>/dev/null
    tpm2_flushcontext -T "swtpm:path=$work/a.sock" -l 2>/dev/null
    if [ ! -f "$key" ]; then
        echo "round $round (after ${delay} us): no key file"
        broken=$((broken + 1))
    elif cmp -s "$key" "$work/plain.key"; then
        outcomes_plain=$((outcomes_plain + 1))
    elif sealed "$key" && "$corvane" setup --tpm2 >"$work/out" 2>&1 &&
        [ "$(key_id "$work/out")" = "$id" ]; then
        outcomes_sealed=$((outcomes_sealed + 1))
    else
        echo "round $round (after ${delay} us): neither the plain key nor its sealed form"
        broken=$((broken + 1))
    fi
    for other in "$keys"/.machine.key.*.tmp; do
        [ -e "$other" ] || continue
        outcomes_stale=$((outcomes_stale + 1))
        # Killed between its creation and the one write of the sealed ring,
        # it is empty; otherwise it holds the sealed ring.
        if [ -s "$other" ] && ! sealed "$other"; then
            echo "round $round: a temporary file that is not a sealed key: $other"
            broken=$((broken + 1))
        fi
    done
done
echo "killed conversions (one takes ${took} us): $outcomes_plain left the plain key," \
    "$outcomes_sealed the sealed one, $outcomes_stale a sealed temporary file beside it"
check "killed conversions: always the plain key or its sealed form" test "$broken" -eq 0
