#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The key ring's commands of the corvane program: rotate twice with forms
# made before, between and after (by root in process, by nobody through the
# suite's broker) that all open; keys; reprotect; backup-keygen, backup and
# restore; the messages of a missing key; the clone warning; rotate
# --if-older-than; backup-enrol and attributed backups, keys from the
# future, forget, the room a restore leaves for rotations, and a full ring.
#
# The suite's own ring is never enrolled: its backups are of the older,
# unattributed kind, which restore takes with --accept-unattributed only.
#
# The suite's test key gets the two rotations (keys are only ever added, so
# the other tests are unharmed) and the suite's broker follows them. What
# needs a ring of its own ("another machine": restore into an empty key
# folder, a plain key file, a ring replaced, a clone) runs in a mount
# namespace where a tmpfs covers the test key's folder, so the suite's key
# is never moved or replaced, not even by a killed run. Needs root.
#
# usage: cli_ring_test.sh CORVANE KEY-FILE
set -u
corvane=$1 key=$2
keys=$(dirname "$key")
. "$(dirname "$0")/support/checks.sh"

form_id() { od -An -tx1 -v -j 5 -N 16 "$1" | tr -d ' \n'; }
current_id() { "$corvane" keys | sed -n 's/^\([0-9a-f]\{32\}\)  .*  current$/\1/p'; }
key_ids() { "$corvane" keys | sed -n 's/^\([0-9a-f]\{32\}\)  .*/\1/p' | sort | tr '\n' ' '; }
ring_sum() { sha256sum <"$key" 2>/dev/null; }
# json_facts NAME COMMAND...: runs corvane COMMAND... --json, checks its
# output against the documented shape (support/json_shape.py, a consumer
# with python3's json) and prints its facts, NAME=VALUE a line.
json_shape=$(dirname "$0")/support/json_shape.py
json_facts() {
    local name=$1
    shift
    "$corvane" "$@" --json 2>/dev/null | python3 "$json_shape" "$1" >"$work/facts" 2>&1
    check "$name: the documented shape" test $? -eq 0 || sed 's/^/  /' "$work/facts"
}
# has_fact NAME=VALUE: the last json_facts printed that line.
has_fact() { grep -qxF -- "$1" "$work/facts"; }
python=false
command -v python3 >/dev/null && python=true
flip_byte() {  # flip_byte FILE OFFSET: changes one bit of the byte at OFFSET
    local byte
    byte=$(od -An -tu1 -j "$2" -N1 "$1")
    printf "\\x$(printf %02x $((byte ^ 1)))" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null
}
opens_to() {  # opens_to FORM TEXT [PREFIX...]: FORM unprotects to TEXT, run under PREFIX
    local form=$1 text=$2
    shift 2
    test "$("$@" "$corvane" unprotect -i "$form")" = "$text"
}
# Writes a plain 32-byte key file of corvane's first version, modified two
# days ago (a plain key's creation time), into an empty key folder.
plain_key_two_days_old() {
    rm -f "$key" "$key.history" "$keys/.machine.key.lock"
    # A minute more than two days: the command's clock, time(), may lag the
    # one that touch reads by a tick, and at a second's turn the key would
    # seem one second short of two days old.
    head -c 32 /dev/urandom >"$key" && chmod 0600 "$key" &&
        touch -d "@$(($(date +%s) - 172800 - 60))" "$key"
}

if [ "${1:-}" = --other-machine ]; then
    # Inside the mount namespace: this machine's key folder is empty.
    corvane=$2 key=$3 work=$4
    keys=$(dirname "$key")
    mount -t tmpfs -o mode=0755 tmpfs "$keys" || exit 1

    "$corvane" keys >/dev/null 2>"$work/err"
    check "keys with no ring: exit 1" test $? -eq 1
    check "keys with no ring: says so" grep -q "there is no key ring at $key yet" "$work/err"

    # --if-older-than against a plain key file made two days ago (172860 s).
    plain_key_two_days_old
    "$corvane" keys >"$work/out"
    check "keys: a plain key file" grep -q "^kind: plain key file" "$work/out"
    check "keys: a plain key records no machine" grep -q "^machine: not recorded" "$work/out"
    if $python; then
        json_facts "keys --json of a plain key" keys
        check "keys --json of a plain key: its kind" has_fact 'kind="plain-key"'
        check "keys --json of a plain key: no machine" has_fact 'machine=null'
        check "keys --json of a plain key: this_machine unknown" has_fact 'this_machine=null'
    else
        skip "keys --json of a plain key" "no python3 to read it"
    fi
    rows=(
        # DURATION  OUTCOME
        "90d        not-due"
        "3d         not-due"
        "49h        not-due"
        "3000m      not-due"
        "180000s    not-due"
        "180000     not-due"
        "47h        rotates"
        "1d         rotates"
        "172000     rotates"
        "0          rotates"
        "5x         usage"
        "90D        usage"
        "-5         usage"
        "1.5h       usage"
        "h          usage"
        "99999999999999999999d usage"
    )
    for row in "${rows[@]}"; do
        read -r duration outcome <<<"$row"
        plain_key_two_days_old
        printf 'plain' | "$corvane" protect >"$work/plain.form"
        before=$(ring_sum)
        "$corvane" rotate --if-older-than "$duration" >"$work/out" 2>"$work/err"
        status=$?
        case $outcome in
        not-due)
            check "--if-older-than $duration: exit 0" test $status -eq 0
            check "--if-older-than $duration: not due" grep -q "^rotate: not due: .*2 days ago" \
                "$work/out"
            check "--if-older-than $duration: the file unchanged" test "$(ring_sum)" = "$before"
            ;;
        rotates)
            check "--if-older-than $duration: exit 0" test $status -eq 0
            check "--if-older-than $duration: a new key" grep -q "^new key: $(current_id)" \
                "$work/out"
            check "--if-older-than $duration: two keys" test "$(key_ids | wc -w)" = 2
            check "--if-older-than $duration: a ring file now" \
                bash -c '"$0" keys | grep -q "^kind: ring file$"' "$corvane"
            check "--if-older-than $duration: the plain key's form opens" \
                opens_to "$work/plain.form" plain
            ;;
        usage)
            check "--if-older-than $duration: usage error" test $status -eq 2
            check "--if-older-than $duration: the file unchanged" test "$(ring_sum)" = "$before"
            ;;
        esac
    done

    rm -f "$key" "$key.history" "$keys/.machine.key.lock"
    "$corvane" rotate >"$work/out"
    check "rotate with no key file: creates the ring" grep -q ", created with this key$" "$work/out"
    check "rotate with no key file: one key" test "$(key_ids | wc -w)" = 1

    # Restore onto a machine without a key: the ring comes from the backup,
    # and every form made before the backup opens.
    rm -f "$key" "$key.history" "$keys/.machine.key.lock"
    "$corvane" restore -i "$work/b1" --with "$work/admin.sec" >"$work/out" 2>"$work/err"
    check "an unattributed backup without --accept-unattributed: exit 1" test $? -eq 1
    check "an unattributed backup without --accept-unattributed: says why" \
        grep -q "cannot be attributed to a machine of yours: it is of the older kind" "$work/err"
    check "an unattributed backup without --accept-unattributed: no ring made" test ! -e "$key"
    "$corvane" restore -i "$work/b1" --with "$work/admin.sec" --accept-unattributed \
        >"$work/out" 2>"$work/err"
    check "restore onto an empty machine: exit 0" test $? -eq 0
    check "restore onto an empty machine, unattributed: warns" \
        grep -q "warning: .* is unattributed: .*restored on your word" "$work/err"
    count=$(wc -w <"$work/ids")
    check "restore onto an empty machine: every key added" \
        grep -q "^restore: added $count of the backup's $count keys" "$work/out"
    check "restore onto an empty machine: the ring created" grep -q "created from the backup" \
        "$work/out"
    check "restore onto an empty machine: the backup's keys" test "$(key_ids)" = "$(cat "$work/ids")"
    check "restore onto an empty machine: the backup's current key" \
        test "$(current_id)" = "$(cat "$work/current")"
    check "restore onto an empty machine: the ring records the backup's machine (this one)" \
        bash -c '"$0" keys | grep -q "^machine: $(cat /etc/machine-id), this one$"' "$corvane"
    for form in "$work"/root.* "$work"/nobody.*; do
        [ -e "$form" ] || continue
        name=$(basename "$form")
        check "restored: $name opens" opens_to "$form" "${name/./ }"
    done
    cp -p "$key" "$work/ring.b1"

    # A key made after the backup is not in it.
    "$corvane" rotate >/dev/null && late=$(current_id)
    printf 'late' | "$corvane" protect >"$work/late.form"
    "$corvane" backup --to "$work/admin.pub" -o "$work/b2" >/dev/null 2>&1
    rm -f "$key" "$key.history" "$keys/.machine.key.lock"
    "$corvane" restore -i "$work/b1" --with "$work/admin.sec" --accept-unattributed >/dev/null 2>&1
    "$corvane" unprotect -i "$work/late.form" >/dev/null 2>"$work/err"
    check "a key made after the backup: not restored" test $? -eq 1
    check "a key made after the backup: the ring never had it" \
        grep -q "this machine's ring never had the key of this form ($late)" "$work/err"

    # Restore's failures change nothing, and say which failure it is.
    head -c 100 "$work/b2" >"$work/b2.cut"
    cp "$work/b2" "$work/b2.box" && flip_byte "$work/b2.box" 150
    cp "$work/b2" "$work/b2.header" && flip_byte "$work/b2.header" 9
    cp "$work/admin.sec" "$work/damaged.sec" && flip_byte "$work/damaged.sec" 50
    other=$(sed -n 's/^fingerprint: //p' "$work/other.keygen")
    admin=$(sed -n 's/^fingerprint: //p' "$work/admin.keygen")
    failures=(
        # BACKUP    SECRET        MESSAGE
        "b2.cut     admin.sec     is damaged: its size does not match its header"
        "b2.box     admin.sec     is damaged: it does not open with the administrator key"
        "b2.header  admin.sec     is damaged: its header was altered"
        "b2         other.sec     was made for another administrator key (fingerprint $admin) than $work/other.sec (fingerprint $other)"
        "b2         damaged.sec   is not an intact administrator secret key file"
        "b2         admin.pub     is an administrator public key file: --with takes the secret one"
        "b2         b2            is a backup of the key ring, not an administrator secret key file"
        "late.form  admin.sec     is a protected form, not a backup"
        "admin.pub  admin.sec     is an administrator public key file (NAME.pub), not a backup"
        "ring.b1    admin.sec     is a machine key file, not a backup"
    )
    before=$(ring_sum)
    for row in "${failures[@]}"; do
        read -r backup secret message <<<"$row"
        "$corvane" restore -i "$work/$backup" --with "$work/$secret" --accept-unattributed >/dev/null \
            2>"$work/err"
        check "restore $backup with $secret: exit 1" test $? -eq 1
        check "restore $backup with $secret: says why" grep -qF "$message" "$work/err"
        check "restore $backup with $secret: the ring unchanged" test "$(ring_sum)" = "$before"
    done
    # Every byte of a backup altered, and every truncation: refused, and the
    # ring as it was.
    size=$(stat -c %s "$work/b2")
    opened=0
    for ((i = 0; i < size; i++)); do
        cp "$work/b2" "$work/b2.bad"
        flip_byte "$work/b2.bad" "$i"
        "$corvane" restore -i "$work/b2.bad" --with "$work/admin.sec" --accept-unattributed >/dev/null 2>&1 &&
            opened=$((opened + 1))
        head -c "$i" "$work/b2" >"$work/b2.bad"
        "$corvane" restore -i "$work/b2.bad" --with "$work/admin.sec" --accept-unattributed >/dev/null 2>&1 &&
            opened=$((opened + 1))
    done
    check "every altered byte and every truncation of a backup: refused ($size bytes)" \
        test "$opened" -eq 0
    check "every altered byte and every truncation of a backup: the ring unchanged" \
        test "$(ring_sum)" = "$before"
    rm -f "$key" "$key.history" "$keys/.machine.key.lock"
    "$corvane" restore -i "$work/b2.box" --with "$work/admin.sec" --accept-unattributed 2>/dev/null
    check "a damaged backup on an empty machine: no ring made" test ! -e "$key"
    "$corvane" restore -i "$work/b1" --with "$work/admin.sec" --accept-unattributed >/dev/null 2>&1

    # Merging the later backup adds its one new key and keeps the current
    # one unless asked.
    start=$(current_id)
    "$corvane" restore -i "$work/b2" --with "$work/admin.sec" --accept-unattributed >"$work/out" 2>/dev/null
    check "merge: shows the key it adds, never in this ring's history" \
        grep -q "^  $late  created .*  never in this ring's history$" "$work/out"
    check "merge: one key added" grep -q "^restore: added 1 of the backup's $((count + 1)) keys" \
        "$work/out"
    check "merge: the current key unchanged" test "$(current_id)" = "$start"
    check "merge: the late form opens" opens_to "$work/late.form" late
    before=$(ring_sum)
    "$corvane" restore -i "$work/b2" --with "$work/admin.sec" --accept-unattributed >"$work/out" 2>/dev/null
    check "merge again: nothing added" grep -q "^restore: added 0 of" "$work/out"
    check "merge again: the file unchanged" test "$(ring_sum)" = "$before"
    "$corvane" restore -i "$work/b2" --with "$work/admin.sec" --make-current --accept-unattributed \
        >/dev/null 2>&1
    check "--make-current: the backup's current key" test "$(current_id)" = "$late"

    # A ring replaced by an older one: the history knows the key it lost.
    cp -p "$work/ring.b1" "$key"
    "$corvane" unprotect -i "$work/late.form" >/dev/null 2>"$work/err"
    check "a lost key: exit 1" test $? -eq 1
    check "a lost key: the ring once had it" \
        grep -q "this machine's ring once had the key of this form ($late, created " "$work/err"
    check "a lost key: restore it" grep -q ": corvane restore -i BACKUP --with" "$work/err"
    "$corvane" restore -i "$work/b2" --with "$work/admin.sec" --accept-unattributed >"$work/out" 2>/dev/null
    check "a lost key: the preview says the history had it" \
        grep -q "^  $late  created .*  in this ring's history$" "$work/out"
    check "a lost key, restored: the form opens" opens_to "$work/late.form" late

    # A clone: another /etc/machine-id than the ring records.
    real=$(cat /etc/machine-id)
    echo 0123456789abcdef0123456789abcdef >"$work/machine-id"
    "$corvane" keys >/dev/null 2>"$work/err"
    check "keys on the machine itself: no warning" test ! -s "$work/err"
    mount --bind "$work/machine-id" /etc/machine-id
    "$corvane" keys >"$work/out" 2>"$work/err"
    check "clone: keys still exits 0" test $? -eq 0
    check "clone: warns" grep -q "made on the machine $real, but this machine's /etc/machine-id is \
0123456789abcdef0123456789abcdef: this system was cloned" "$work/err"
    check "clone: says to rotate, then reprotect" \
        grep -q "own: corvane rotate; then move every protected form to it: corvane reprotect" \
        "$work/err"
    check "clone: never to delete a key" grep -q "Never delete or replace the key file" "$work/err"
    if $python; then
        json_facts "keys --json on a clone" keys
        check "keys --json on a clone: not this machine" has_fact 'this_machine=false'
        check "keys --json on a clone: the machine recorded" has_fact "machine=\"$real\""
    else
        skip "keys --json on a clone" "no python3 to read it"
    fi
    "$corvane" rotate >"$work/out"
    check "clone: rotate records this machine" grep -q "^machine: the ring records this machine" \
        "$work/out"
    "$corvane" keys >/dev/null 2>"$work/err"
    check "clone, rotated: no warning" test ! -s "$work/err"
    umount /etc/machine-id
    check "the original, after the clone's ring came back: warns" \
        bash -c '"$0" keys 2>&1 >/dev/null | grep -q "was cloned"' "$corvane"

    # Attributed backups: a machine enrolled, its backup restored on an
    # empty machine with another /etc/machine-id.
    empty_keys() { rm -f "$key" "$key.history" "$key.enrolment" "$keys/.machine.key.lock"; }
    echo aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa >"$work/id-a"
    echo bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb >"$work/id-b"
    mount --bind "$work/id-a" /etc/machine-id
    empty_keys
    "$corvane" backup-enrol --with "$work/admin.sec" >/dev/null 2>"$work/err"
    check "backup-enrol with no ring: exit 1" test $? -eq 1
    check "backup-enrol with no ring: says to set up" grep -q "Create it first: corvane setup$" "$work/err"
    "$corvane" setup >/dev/null
    if $python; then
        json_facts "setup --json" setup
        check "setup --json: the current key" has_fact "key_id=$(current_id)"
        check "setup --json: the file's mode and readers" \
            bash -c 'grep -qx mode=0600 "$0" && grep -qx readers=owner "$0"' "$work/facts"
        check "setup --json: not a clone" has_fact 'cloned=false'
    else
        skip "setup --json" "no python3 to read it"
    fi
    check "keys on a machine not enrolled: says so" \
        bash -c '"$0" keys | grep -q "^enrolment: none: backups are unattributed"' "$corvane"
    "$corvane" backup-enrol --with "$work/admin.pub" >/dev/null 2>"$work/err"
    check "backup-enrol with a public key: refused" grep -q "is an administrator public key file" \
        "$work/err"
    "$corvane" backup-enrol --with "$work/admin.sec" >"$work/out"
    check "backup-enrol: exit 0" test $? -eq 0
    check "backup-enrol: names the machine" grep -q "^enrolled: this machine a\{32\}, backup identity" \
        "$work/out"
    identity=$(sed -n 's/.*backup identity \([0-9a-f]\{32\}\).*/\1/p' "$work/out")
    check "keys on an enrolled machine: names the enrolled key" \
        bash -c '"$0" keys | grep -q "^enrolment: backups are signed by the identity of the key $1$"' \
        "$corvane" "$(current_id)"
    check "the enrolment: readable by every account, nothing secret in it" \
        test "$(stat -c '%a %s' "$key.enrolment")" = "644 176"
    printf 'enrolled before' | "$corvane" protect >"$work/enrolled.before"
    "$corvane" rotate >/dev/null
    printf 'enrolled after' | "$corvane" protect >"$work/enrolled.after"
    enrolled_ids=$(key_ids)
    if $python; then
        json_facts "keys --json of an enrolled ring" keys
        check "keys --json: the keys that keys lists" has_fact "ids=${enrolled_ids% }"
        check "keys --json: the current key" has_fact "current=$(current_id)"
        check "keys --json: the enrolled key, not the current one" \
            bash -c 'grep -qx "enrolled=$1" "$0" && grep -qx enrolment=enrolled "$0"' \
            "$work/facts" "$("$corvane" keys | sed -n 's/^enrolment: .* of the key \(.*\)$/\1/p')"
        check "keys --json: a ring of this machine" \
            bash -c 'grep -qx kind=\"ring\" "$0" && grep -qx this_machine=true "$0" &&
                grep -qx "machine=\"$1\"" "$0"' "$work/facts" "$(cat "$work/id-a")"
    else
        skip "keys --json of an enrolled ring" "no python3 to read it"
    fi
    "$corvane" backup --to "$work/admin.pub" -o "$work/bE" >"$work/out" 2>"$work/err"
    check "an enrolled machine's backup: signed" \
        grep -q "^origin: signed by this machine's backup identity $identity" "$work/out"
    check "an enrolled machine's backup: no warning" test ! -s "$work/err"
    check "an enrolled machine's backup: 472 + 56 bytes per key" \
        test "$(stat -c %s "$work/bE")" = $((472 + 56 * 2))
    # An enrolment that another account owns or may write is not used, as
    # the history would not be.
    for change in "chown 4242" "chmod 0666"; do
        $change "$key.enrolment"
        "$corvane" backup --to "$work/admin.pub" -o "$work/bX" >/dev/null 2>"$work/err"
        check "an enrolment after $change: not used" \
            grep -q "unattributed: its enrolment $key.enrolment is not to be trusted" "$work/err"
        check "an enrolment after $change: the backup is unattributed" \
            test "$(stat -c %s "$work/bX")" = $((208 + 56 * 2))
        chown 0 "$key.enrolment" && chmod 0644 "$key.enrolment"
    done
    # The same machine enrolled by another administrator, backed up to this one.
    "$corvane" backup-enrol --with "$work/other.sec" >/dev/null
    "$corvane" backup --to "$work/admin.pub" -o "$work/bO" >/dev/null 2>"$work/err"
    check "enrolled by another administrator: backup warns" \
        grep -q "enrolled by another administrator key than $work/admin.pub's" "$work/err"
    "$corvane" backup-enrol --with "$work/admin.sec" >/dev/null
    umount /etc/machine-id

    mount --bind "$work/id-b" /etc/machine-id
    empty_keys
    "$corvane" restore -i "$work/bO" --with "$work/admin.sec" >/dev/null 2>"$work/err"
    check "enrolled by another administrator: restore refuses" \
        grep -q "cannot be attributed to a machine of yours: its machine was enrolled by another" \
        "$work/err"
    check "enrolled by another administrator: no ring made" test ! -e "$key"
    "$corvane" restore -i "$work/bE" --with "$work/admin.sec" >"$work/out" 2>"$work/err"
    check "an enrolled machine's backup on an empty machine: exit 0" test $? -eq 0
    check "an enrolled machine's backup: no warning" test ! -s "$work/err"
    check "restore shows the origin before it adds" \
        bash -c 'grep -n "" "$0" | grep -q "^1:restore: .*bE, made " &&
            grep -q "^origin: the machine a\{32\} (as it was when it made the backup), backup identity $1, enrolled .* as the machine a\{32\}" "$0"' \
        "$work/out" "$identity"
    for id in $enrolled_ids; do
        check "restore shows the key $id it adds" \
            grep -q "^  $id  created .*  never in this ring's history$" "$work/out"
    done
    check "restore onto an empty machine: the origin kept" \
        bash -c '"$0" keys | grep -q "^machine: a\{32\}, not this one (b\{32\})$"' "$corvane"
    check "restored: the enrolled forms open" \
        bash -c 'test "$("$0" unprotect -i "$1")$("$0" unprotect -i "$2")" = \
            "enrolled beforeenrolled after"' "$corvane" "$work/enrolled.before" "$work/enrolled.after"
    "$corvane" backup --to "$work/admin.pub" -o "$work/bE2" >"$work/out" 2>"$work/err"
    check "restored: the enrolment kept, backups still signed by the same identity" \
        grep -q "^origin: signed by this machine's backup identity $identity" "$work/out"
    "$corvane" rotate >"$work/out"
    check "restored, then rotated: the ring records this machine" \
        bash -c '"$0" keys | grep -q "^machine: b\{32\}, this one$"' "$corvane"

    # forget: a restored key without --yes, a key made here only with it.
    made_here=$(current_id)
    "$corvane" rotate >/dev/null
    enrolled_key=$(od -An -tx1 -v -j 32 -N 16 "$key.enrolment" | tr -d ' \n')
    other_restored=$(printf '%s\n' $enrolled_ids | grep -v "$enrolled_key")
    forget_rows=(
        # ID                OPTIONS  STATUS  MESSAGE
        "$(current_id)      -        1       is the current key"
        "$enrolled_key      --yes    1       backup identity derives from the key"
        "0123456789abcdef0123456789abcdef  --yes  1  holds no key 0123456789abcdef0123456789abcdef"
        "0123456789ABCDEF0123456789abcdef  --yes  1  holds no key 0123456789abcdef0123456789abcdef"
        "0123456789abcdef0123456789abcdeg  --yes  2  32 hexadecimal digits"
        "0123456789abcdef0123456789abcde   --yes  2  32 hexadecimal digits"
        "$made_here         -        1       forms made on this machine may be under it"
    )
    for row in "${forget_rows[@]}"; do
        read -r id options status message <<<"$row"
        [ "$options" = - ] && options=
        before=$(ring_sum)
        "$corvane" forget "$id" $options >/dev/null 2>"$work/err"
        check "forget $id $options: exit $status" test $? -eq "$status"
        check "forget $id $options: says why" grep -qF "$message" "$work/err"
        check "forget $id $options: the ring unchanged" test "$(ring_sum)" = "$before"
    done
    "$corvane" forget >/dev/null 2>&1
    check "forget without an identifier: usage error" test $? -eq 2
    count_before=$(key_ids | wc -w)
    "$corvane" forget "$other_restored" >"$work/out"
    check "forget a restored key without --yes: exit 0" test $? -eq 0
    check "forget a restored key: one key fewer" test "$(key_ids | wc -w)" = $((count_before - 1))
    check "forget: the history records the removal" \
        grep -q "^$other_restored [0-9]* removed [0-9]*$" "$key.history"
    "$corvane" forget "$made_here" --yes >"$work/out"
    check "forget a key made here with --yes: exit 0" test $? -eq 0
    check "forget: the key is gone" bash -c '! "$0" keys | grep -q "^$1 "' "$corvane" "$made_here"
    "$corvane" unprotect -i "$work/enrolled.after" >/dev/null 2>"$work/err"
    check "a form under a forgotten key: exit 1 (ENOKEY)" test $? -eq 1
    check "a form under a forgotten key: says it was removed" \
        grep -q "($other_restored, created .*) was removed from this machine's ring .* by corvane forget" \
        "$work/err"

    # Restore brings back nothing that forget removed and merges no other
    # machine's ring unless a flag names it. The other machine, c, is
    # enrolled by the same administrator; its backups (attributed, and of
    # the older kind) are made in the key folder, then this ring put back.
    b_current=$(current_id)
    mkdir "$work/ring-b" && cp -p "$key" "$key.history" "$key.enrolment" "$work/ring-b/"
    echo cccccccccccccccccccccccccccccccc >"$work/id-c"
    umount /etc/machine-id && mount --bind "$work/id-c" /etc/machine-id
    empty_keys
    "$corvane" setup >/dev/null && "$corvane" backup-enrol --with "$work/admin.sec" >/dev/null
    machine_c=$(current_id)
    "$corvane" backup --to "$work/admin.pub" -o "$work/bC" >/dev/null 2>&1
    rm -f "$key.enrolment"
    "$corvane" backup --to "$work/admin.pub" -o "$work/bCu" >/dev/null 2>&1
    umount /etc/machine-id && mount --bind "$work/id-b" /etc/machine-id
    empty_keys && cp -p "$work/ring-b"/* "$keys/"
    refusals=(
        # BACKUP OPTIONS (joined by +)         MESSAGE
        "bE   -                                holds the key $other_restored, which corvane forget removed from this ring at"
        "bE   -                                restore with --readd=$other_restored."
        "bE   --readd=$made_here               --readd names the key $made_here, which $work/bE does not hold"
        "bE   --readd=$other_restored,$made_here  --readd names the key $made_here,"
        "bE   --readd=$other_restored,zz       usage: --readd takes key identifiers"
        "bE   --readd=$other_restored+--make-current  --make-current would make the backup's current key $other_restored current, which is"
        "bE   --readd=$other_restored+--make-current  one that corvane forget removed at"
        "bC   -                                is another machine's ring, not this one's: its backup identity derives from the key $machine_c, which this ring never held"
        "bCu  --accept-unattributed            is another machine's ring, not this one's: it holds no key that this ring holds or held"
        "bC   --from-other-machine+--make-current  which is another machine's key; every form made from then on"
    )
    for row in "${refusals[@]}"; do
        read -r backup options message <<<"$row"
        status=1
        [ "${message#usage: }" != "$message" ] && status=2 message=${message#usage: }
        [ "$options" = - ] && options=
        options=${options//+/ }
        before=$(ring_sum)
        # shellcheck disable=SC2086
        "$corvane" restore -i "$work/$backup" --with "$work/admin.sec" $options \
            >/dev/null 2>"$work/err"
        check "restore $backup $options: exit $status" test $? -eq "$status"
        check "restore $backup $options: says why" grep -qF -- "$message" "$work/err"
        check "restore $backup $options: the ring unchanged" test "$(ring_sum)" = "$before"
    done
    chown 4242 "$key.history"
    "$corvane" restore -i "$work/bE" --with "$work/admin.sec" --readd="$other_restored" \
        >/dev/null 2>"$work/err"
    check "a history of another account: restore refused" \
        grep -q "cannot read the history of the ring, $key.history, which tells" "$work/err"
    chown 0 "$key.history"
    "$corvane" restore -i "$work/bE" --with "$work/admin.sec" --readd="$other_restored" \
        >"$work/out" 2>&1
    check "a forgotten key restored with --readd: exit 0" test $? -eq 0
    check "a forgotten key restored: the preview says it is this ring's backup" \
        grep -q "^ring: the backup is this ring's: its identity derives from the key $enrolled_key, which this ring holds$" \
        "$work/out"
    check "a forgotten key restored: the preview says when it was removed" \
        grep -q "^  $other_restored  created .*  in this ring's history, removed .*, added again as --readd asks$" \
        "$work/out"
    check "a forgotten key restored: the form opens again" \
        opens_to "$work/enrolled.after" "enrolled after"
    "$corvane" restore -i "$work/bC" --with "$work/admin.sec" --from-other-machine >"$work/out" \
        2>"$work/err"
    check "another machine's backup, --from-other-machine: exit 0" test $? -eq 0
    check "another machine's backup: the preview says so" \
        grep -q "^ring: the backup is another machine's ring: its backup identity derives from the key $machine_c" \
        "$work/out"
    check "another machine's backup: the preview names where it was made" \
        grep -q "^machine: the backup was made on the machine c\{32\}, not on this one (b\{32\})$" \
        "$work/out"
    check "another machine's backup: warns" grep -q "warning: .*bC is another machine's ring" \
        "$work/err"
    check "another machine's backup: its key joined" bash -c '"$0" keys | grep -q "^$1 "' \
        "$corvane" "$machine_c"
    check "another machine's backup: the current key kept" test "$(current_id)" = "$b_current"
    "$corvane" backup-enrol --with "$work/admin.sec" >/dev/null
    "$corvane" restore -i "$work/bE" --with "$work/admin.sec" >"$work/out" 2>&1
    check "enrolled again, on a newer key: the older backup is still this ring's" \
        grep -q "^ring: the backup is this ring's: its identity derives from the key $enrolled_key," \
        "$work/out"
    umount /etc/machine-id

    # Keys from the future: refused beyond a day's skew, with their
    # identifier; rotate --if-older-than takes one as due.
    for ahead in '3 days' '12 hours'; do
        empty_keys
        head -c 32 /dev/urandom >"$key" && chmod 0600 "$key" && touch -d "$ahead" "$key"
        ahead_id=$(current_id)
        "$corvane" backup --to "$work/admin.pub" -o "$work/bF" >/dev/null 2>&1
        empty_keys
        "$corvane" restore -i "$work/bF" --with "$work/admin.sec" --accept-unattributed \
            >/dev/null 2>"$work/err"
        status=$?
        if [ "$ahead" = '3 days' ]; then
            check "a key made 3 days ahead: refused" test $status -eq 1
            check "a key made 3 days ahead: named" grep -q "the key $ahead_id of .* in the future" \
                "$work/err"
            check "a key made 3 days ahead: no ring made" test ! -e "$key"
            head -c 32 /dev/urandom >"$key" && chmod 0600 "$key" && touch -d "$ahead" "$key"
            "$corvane" rotate --if-older-than 90d >"$work/out"
            check "rotate --if-older-than, a current key from the future: due" \
                grep -q "^rotate: due: the current key was created .*, in the future" "$work/out"
            check "rotate --if-older-than, a current key from the future: rotated" \
                test "$(key_ids | wc -w)" = 2
        else
            check "a key made 12 hours ahead: within the clock's skew" test $status -eq 0
        fi
    done

    # --make-current of a key older than the ring's current one: said, and
    # done only with --yes. The older key is a plain key of two days ago.
    empty_keys
    plain_key_two_days_old
    old_key=$(current_id)
    "$corvane" backup --to "$work/admin.pub" -o "$work/bOld" >/dev/null 2>&1
    "$corvane" rotate >/dev/null
    new_key=$(current_id)
    before=$(ring_sum)
    "$corvane" restore -i "$work/bOld" --with "$work/admin.sec" --accept-unattributed \
        --make-current >/dev/null 2>"$work/err"
    check "--make-current of an older key: refused" test $? -eq 1
    check "--make-current of an older key: says so" \
        grep -q "key $old_key current, which is older than this ring's current key $new_key (created " \
        "$work/err"
    check "--make-current of an older key: the ring unchanged" test "$(ring_sum)" = "$before"
    "$corvane" restore -i "$work/bOld" --with "$work/admin.sec" --accept-unattributed \
        --make-current --yes >"$work/out" 2>/dev/null
    check "--make-current --yes of an older key: made current" test "$(current_id)" = "$old_key"
    check "--make-current --yes of an older key: says so" \
        grep -q "^current key: $old_key, the backup's current key, in place of $new_key: it is older" \
        "$work/out"

    # The known answers of the codec's tests: an attributed backup of a ring
    # of two keys, and one of the older kind, both for the pair admin.sec.
    data=$(dirname "$0")/data
    empty_keys
    "$corvane" restore -i "$data/backup-v2" --with "$data/admin.sec" >"$work/out" 2>"$work/err"
    check "the known attributed backup: restored without a warning" test $? -eq 0 -a ! -s "$work/err"
    check "the known attributed backup: its two keys, 00 01 ... among them" \
        bash -c 'test "$(wc -w <<<"$0")" = 2 && grep -q 2d1d61f8e9b2dcaa2eb84f2b112fee9d <<<"$0"' \
        "$(key_ids)"
    check "the known attributed backup: its machine" \
        bash -c '"$0" keys 2>/dev/null | grep -q "^machine: a0a1a2a3a4a5a6a7a8a9aaabacadaeaf, not"' \
        "$corvane"
    empty_keys
    "$corvane" restore -i "$data/backup-v1" --with "$data/admin.sec" >/dev/null 2>&1
    check "the known older backup: refused without --accept-unattributed" test ! -e "$key"
    "$corvane" restore -i "$data/backup-v1" --with "$data/admin.sec" --accept-unattributed \
        >/dev/null 2>&1
    check "the known older backup: restored with it" test "$(key_ids | wc -w)" = 2

    # A ring that a restore fills still rotates: a restore leaves room for
    # 64 rotations (960 keys at most).
    empty_keys
    "$corvane" setup >/dev/null
    for ((i = 1; i < 960; i++)); do "$corvane" rotate >/dev/null || break; done
    "$corvane" backup --to "$work/admin.pub" -o "$work/b960" >/dev/null 2>&1
    "$corvane" rotate >/dev/null 2>"$work/err"
    check "rotate beyond what a restore writes: warns" \
        grep -q "the ring holds 961 keys, more than a restore writes (960" "$work/err"
    "$corvane" backup --to "$work/admin.pub" -o "$work/b961" >/dev/null 2>&1
    empty_keys
    "$corvane" restore -i "$work/b961" --with "$work/admin.sec" --accept-unattributed \
        >/dev/null 2>"$work/err"
    check "a restore of 961 keys: refused" grep -q "would hold 961 keys; a restore leaves room for 64 rotations" \
        "$work/err"
    check "a restore of 961 keys: no ring made" test ! -e "$key"
    "$corvane" restore -i "$work/b960" --with "$work/admin.sec" --accept-unattributed >/dev/null 2>&1
    check "a restore of 960 keys: restored" test "$(key_ids | wc -w)" = 960
    "$corvane" rotate >/dev/null
    check "a ring filled by a restore: still rotates" test "$(key_ids | wc -w)" = 961

    # A full ring (1024 keys), enrolled after its rotations: the enrolment
    # names the current key, rotate refuses, and its backup, the largest
    # file a backup can be, is read whole and refused for its count alone.
    for ((i = 961; i < 1024; i++)); do "$corvane" rotate >/dev/null 2>&1 || break; done
    "$corvane" backup-enrol --with "$work/admin.sec" >/dev/null
    check "a full ring, enrolled: the enrolment names the current key" \
        bash -c '"$0" keys | grep -q "^enrolment: backups are signed by the identity of the key $1$"' \
        "$corvane" "$(current_id)"
    before=$(ring_sum)
    "$corvane" rotate >/dev/null 2>"$work/err"
    check "rotate a full ring: exit 1" test $? -eq 1
    check "rotate a full ring: says it is full" \
        grep -q "the ring holds 1024 keys, the most a ring holds; nothing was changed" "$work/err"
    check "rotate a full ring: the file unchanged" test "$(ring_sum)" = "$before"
    "$corvane" backup --to "$work/admin.pub" -o "$work/b1024" >/dev/null 2>&1
    check "a full ring's backup: 472 + 56 * 1024 bytes" \
        test "$(stat -c %s "$work/b1024")" = $((472 + 56 * 1024))
    empty_keys
    "$corvane" restore -i "$work/b1024" --with "$work/admin.sec" >/dev/null 2>"$work/err"
    check "a full ring's backup on an empty machine: refused for its size" \
        grep -q "would hold 1024 keys; a restore leaves room for 64 rotations" "$work/err"
    check "a full ring's backup on an empty machine: no ring made" test ! -e "$key"
    summary
    exit
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: the ring's commands need root (the test key, mounts, setpriv)"
    exit 77
fi
work=$(mktemp -d)
chmod 0755 "$work"
trap 'rm -rf "$work"' EXIT
nobody=false
setpriv --reuid=nobody --regid=nogroup --clear-groups "$corvane" --version >/dev/null 2>&1 &&
    nobody=true
as_nobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups)

# Two rotations of the suite's key, forms before, between and after.
printf 'x' | "$corvane" protect >/dev/null  # the suite's ring exists
count=$("$corvane" keys | grep -c '^[0-9a-f]\{32\}  ')
# Each run of the suite starts from an empty test key folder (the fixture
# test_key), so that no run depends on the runs before it.
check "the suite's test key is fresh: one key" test "$count" -eq 1
first=$(current_id)
check "keys names a current key" test ${#first} -eq 32
rotated=()
for stage in before between after; do
    printf 'root %s' "$stage" | "$corvane" protect >"$work/root.$stage"
    if $nobody; then
        printf 'nobody %s' "$stage" | "${as_nobody[@]}" "$corvane" protect >"$work/nobody.$stage"
    fi
    if [ "$stage" != after ]; then
        "$corvane" rotate >"$work/out"
        check "rotate ($stage): exit 0" test $? -eq 0
        rotated+=("$(sed -n 's/^new key: \([0-9a-f]\{32\}\), current from now on$/\1/p' "$work/out")")
        check "rotate ($stage): prints the new current key" test "${rotated[-1]}" = "$(current_id)"
        check "rotate ($stage): says to back up again" grep -q "Back up the ring again" "$work/out"
    fi
done
check "rotate: each time a key of its own" \
    test "$(printf '%s\n' "$first" "${rotated[@]}" | sort -u | wc -l)" = 3
check "rotate: the forms name the key current when they were made" \
    test "$(form_id "$work/root.before") $(form_id "$work/root.between") \
$(form_id "$work/root.after")" = "$first ${rotated[0]} ${rotated[1]}"
for maker in root nobody; do
    if [ "$maker" = nobody ] && ! $nobody; then
        skip "forms of nobody" "the account nobody cannot reach $corvane"
        continue
    fi
    for stage in before between after; do
        check "$maker's form $stage: opens as root" opens_to "$work/$maker.$stage" "$maker $stage"
        if $nobody; then
            check "$maker's form $stage: opens as nobody (broker)" \
                opens_to "$work/$maker.$stage" "$maker $stage" "${as_nobody[@]}"
        fi
    done
done

"$corvane" keys >"$work/keys.out"
check "keys: two keys more" test "$(grep -c '^[0-9a-f]\{32\}  ' "$work/keys.out")" = $((count + 2))
check "keys: a ring file" grep -q "^kind: ring file$" "$work/keys.out"
check "keys: identifier, UTC creation time" \
    grep -Eq "^${rotated[1]}  [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z  current$" \
    "$work/keys.out"
# The ring file ("crvk"): 32 bytes of header, then 56 per key, its 32 bytes
# from the 24th.
for ((i = 0; i < count + 2; i++)); do
    od -An -tx1 -v -j $((32 + 56 * i + 24)) -N 32 "$key" | tr -d ' \n'
    echo
done >"$work/key.bytes"
check "keys: never a key's bytes" bash -c '! grep -qiFf "$0" "$1"' "$work/key.bytes" "$work/keys.out"

# reprotect: an old form moves to the current key; a current one stays.
cp "$work/root.before" "$work/moved"
"$corvane" reprotect -i "$work/moved" -o "$work/moved" >"$work/out"
check "reprotect: exit 0" test $? -eq 0
check "reprotect: says from which key to which" \
    grep -q "moved from the key $first to the current key ${rotated[1]}" "$work/out"
check "reprotect: the form is under the current key" test "$(form_id "$work/moved")" = "${rotated[1]}"
check "reprotect: the same bytes" opens_to "$work/moved" "root before"
sum=$(sha256sum <"$work/moved")
"$corvane" reprotect -i "$work/moved" -o "$work/moved" >"$work/out"
check "reprotect a current form: exit 0" test $? -eq 0
check "reprotect a current form: already" grep -q "is under the current key ${rotated[1]} already" \
    "$work/out"
check "reprotect a current form: untouched" test "$(sha256sum <"$work/moved")" = "$sum"
"$corvane" reprotect -i "$work/root.after" -o "$work/not-written" >/dev/null
check "reprotect a current form: -o not written" test ! -e "$work/not-written"
base64 -w0 "$work/root.between" >"$work/between.b64"
"$corvane" reprotect --base64 -i "$work/between.b64" -o "$work/moved.b64" >/dev/null
check "reprotect --base64: one line of base64" test "$(wc -l <"$work/moved.b64")" = 1
base64 -d "$work/moved.b64" >"$work/moved.form"
check "reprotect --base64: under the current key" \
    test "$(form_id "$work/moved.form")" = "${rotated[1]}"
check "reprotect --base64: the same bytes" opens_to "$work/moved.form" "root between"
if $nobody; then
    mkdir "$work/nobody" && chown nobody:nogroup "$work/nobody"
    "${as_nobody[@]}" "$corvane" reprotect -i "$work/nobody.before" -o "$work/nobody/moved" \
        >"$work/out"
    check "reprotect as nobody (broker): moved" grep -q "moved from the key $first" "$work/out"
    check "reprotect as nobody (broker): the same bytes" \
        opens_to "$work/nobody/moved" "nobody before"
fi
printf 'no form' >"$work/garbage"
"$corvane" reprotect -i "$work/garbage" -o "$work/garbage.out" 2>"$work/err"
check "reprotect garbage: exit 1" test $? -eq 1
check "reprotect garbage: says why" grep -q "not a protected form" "$work/err"
check "reprotect garbage: nothing written" test ! -e "$work/garbage.out"
"$corvane" reprotect -i "$work/moved" >/dev/null 2>&1
check "reprotect without -o: usage error" test $? -eq 2

# The administrator key pairs and a backup of the suite's ring.
"$corvane" backup-keygen -o "$work/admin" >"$work/admin.keygen"
check "backup-keygen: exit 0" test $? -eq 0
check "backup-keygen: the public key, 88 bytes, 0644" \
    test "$(stat -c '%s %a' "$work/admin.pub")" = "88 644"
check "backup-keygen: the secret key, 152 bytes, 0600" \
    test "$(stat -c '%s %a' "$work/admin.sec")" = "152 600"
check "backup-keygen: keep it off this machine" grep -q "Move $work/admin.sec off this machine" \
    "$work/admin.keygen"
sums=$(cat "$work/admin.pub" "$work/admin.sec" | sha256sum)
"$corvane" backup-keygen -o "$work/admin" >/dev/null 2>"$work/err"
check "backup-keygen again: exit 1" test $? -eq 1
check "backup-keygen again: replaces nothing" grep -q "exists already" "$work/err"
check "backup-keygen again: the pair unchanged" \
    test "$(cat "$work/admin.pub" "$work/admin.sec" | sha256sum)" = "$sums"
"$corvane" backup-keygen -o "$work/other" >"$work/other.keygen"
"$corvane" backup --to "$work/admin.pub" -o "$work/b1" >"$work/out" 2>"$work/err"
check "backup: exit 0" test $? -eq 0
check "backup of a machine not enrolled: warns it is unattributed" \
    grep -q "warning: the backup is unattributed: this machine is not enrolled" "$work/err"
check "backup: holds the keys as of now" grep -q "It holds the keys as of now" "$work/out"
check "backup: 208 + 56 bytes per key" test "$(stat -c %s "$work/b1")" = $((208 + 56 * (count + 2)))
"$corvane" backup --to "$work/admin.sec" -o "$work/b.sec" 2>"$work/err"
check "backup --to a secret key: exit 1" test $? -eq 1
check "backup --to a secret key: says so" grep -q "is an administrator secret key file: --to" \
    "$work/err"
check "backup --to a secret key: nothing written" test ! -e "$work/b.sec"
before=$(ring_sum)
"$corvane" restore -i "$work/b1" --with "$work/admin.sec" >/dev/null 2>"$work/err"
check "restore of this unenrolled machine's backup: refused" test $? -eq 1
check "restore of this unenrolled machine's backup: the file unchanged" test "$(ring_sum)" = "$before"
"$corvane" restore -i "$work/b1" --with "$work/admin.sec" --accept-unattributed >"$work/out" 2>/dev/null
check "restore here: nothing to add" grep -q "^restore: added 0 of the backup's $((count + 2))" \
    "$work/out"
check "restore here: the file unchanged" test "$(ring_sum)" = "$before"
key_ids >"$work/ids"
current_id >"$work/current"

# Another machine, in a mount namespace of its own.
if unshare --mount true 2>/dev/null; then
    unshare --mount --propagation private bash "$0" --other-machine "$corvane" "$key" "$work" \
        >"$work/other.out" 2>&1
    status=$?
    inner='^[0-9]* passed, [0-9]* failed, [0-9]* skipped$'
    grep -v -e "$inner" -e '^corvane-skips: ' "$work/other.out"
    read -r inner_passed _ inner_failed _ inner_skipped _ < <(grep "$inner" "$work/other.out")
    passed=$((passed + ${inner_passed:-0}))
    failed=$((failed + ${inner_failed:-0}))
    skipped=$((skipped + ${inner_skipped:-0}))
    check "another machine: the checks ran to the end" test $status -eq 0 -o "${inner_failed:-0}" -gt 0
    # A form of that machine's key, which this ring never had.
    late=$(form_id "$work/late.form")
    "$corvane" unprotect -i "$work/late.form" >/dev/null 2>"$work/err"
    check "another machine's form: exit 1" test $? -eq 1
    check "another machine's form: the ring never had its key" \
        grep -q "this machine's ring never had the key of this form ($late)" "$work/err"
    if $nobody; then
        "${as_nobody[@]}" "$corvane" unprotect -i "$work/late.form" >/dev/null 2>"$work/err"
        check "another machine's form, as nobody: the ring never had its key" \
            grep -q "ring never had the key of this form ($late)" "$work/err"
    fi
else
    skip "another machine" "no mount namespaces here"
fi
summary
