#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The corvane program: round trips, base64, failures that say why, what -o
# does to each kind of target, killed runs, the size limit, memory
# exhaustion, core dumps, the broker's messages, the help, the quoting of
# names, the advice for each account and machine, no TPM, and setup
# --access.
# usage: cli_test.sh PATH-TO-CORVANE [PATH-TO-INSTALLABLE-CORVANE]
# (the second, built for the machine's key and TPM, for the rows of a
# machine without a TPM)
set -u
corvane=$(readlink -f "$1")
installable=${2:+$(readlink -f "$2")}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/support/checks.sh"
# Every run works in a folder of its own: whatever a faulty program writes
# by a relative name (a file named - for -o -, say) goes with the folder,
# and never meets a later run.
cd "$work" || exit 1
root=false
[ "$(id -u)" -eq 0 ] && root=true
# Rows that mount in a private mount namespace need root and a system that
# allows one: not every container does, nor a chroot whose root is no
# mount point (unshare cannot make it private there).
mounts=false
$root && unshare --mount true 2>/dev/null && mounts=true
# Rows that run the program as another account need one that can reach it
# (a build tree under a private home folder is out of its reach).
nobody_reaches=false
$root && setpriv --reuid=nobody --regid=nogroup --clear-groups "$corvane" --version \
    >/dev/null 2>&1 && nobody_reaches=true
# Sanitizer run-times reserve terabytes of address space: no ulimit -v there.
sanitized=false
grep -qaE 'AddressSanitizer|ThreadSanitizer' "$corvane" && sanitized=true

printf 'secret' | "$corvane" protect >"$work/form"
check "round trip" test "$("$corvane" unprotect <"$work/form")" = secret

head -c 100000 /dev/urandom >"$work/binary"
"$corvane" protect <"$work/binary" | "$corvane" unprotect >"$work/back"
check "binary round trip" cmp -s "$work/binary" "$work/back"

text=$(printf 'a\0b' | "$corvane" protect --base64)
check "base64 is one line of text" test "$(printf '%s\n' "$text" | wc -l)" = 1
check "base64 alphabet" bash -c '[[ $0 =~ ^[A-Za-z0-9+/=]+$ ]]' "$text"
printf '  %s\n\n' "$text" | "$corvane" unprotect --base64 >"$work/b64"
check "base64 round trip" cmp -s "$work/b64" <(printf 'a\0b')

check "empty input gives empty output" test -z "$(printf '' | "$corvane" protect)"

printf 'no protected form at all, just text' >"$work/garbage"
"$corvane" unprotect <"$work/garbage" >"$work/out" 2>"$work/err"
check "garbage fails" test $? -eq 1
check "garbage writes nothing" test ! -s "$work/out"
check "garbage names the cause" grep -q "not a protected form" "$work/err"

printf 'not base64!' | "$corvane" unprotect --base64 >"$work/out" 2>"$work/err"
check "bad base64 fails" test $? -eq 1
check "bad base64 writes nothing" test ! -s "$work/out"
# A valid form's text with a byte after it that is no base64: refused
# whole, and -o not written.
printf 'trailing' | "$corvane" protect --base64 >"$work/trailing.text"
for trail in '!' ' !' '=' 'A'; do
    rm -f "$work/trailing.out"
    { tr -d '\n' <"$work/trailing.text"; printf '%s' "$trail"; } |
        "$corvane" unprotect --base64 -o "$work/trailing.out" 2>"$work/err"
    check "base64 and then '$trail': refused" test $? -eq 1
    check "base64 and then '$trail': nothing written" test ! -e "$work/trailing.out"
done
check "base64 with nothing after it: opens" \
    test "$(tr -d '\n' <"$work/trailing.text" | "$corvane" unprotect --base64)" = trailing

is_form_of_in() { cmp -s <("$corvane" unprotect -i "$1") "$work/in"; }

# Base64 text wrapped as coreutils' base64 wraps it (76 columns, and 4),
# with blank lines and CRLF line ends.
head -c 3000 /dev/urandom >"$work/wrapped.in"
"$corvane" protect <"$work/wrapped.in" >"$work/wrapped.form"
for wrap in "base64" "base64 -w 4" "base64 | sed 's/\$/\r/'" "base64 | sed 'G'"; do
    bash -c "$wrap" <"$work/wrapped.form" | "$corvane" unprotect --base64 >"$work/out" 2>"$work/err"
    check "wrapped base64 ($wrap): round trip" cmp -s "$work/out" "$work/wrapped.in"
done
check "protect --base64 reads back through base64 -d" \
    cmp -s <("$corvane" protect --base64 <"$work/wrapped.in" | base64 -d | "$corvane" unprotect) \
    "$work/wrapped.in"

# Usage errors: one line that says what is wrong, one that says where help
# is, status 2, nothing on standard output.
usage_errors=(
    # arguments                          what the first line says
    "|                                   say protect, unprotect"
    "frobnicate|                         unknown argument: frobnicate"
    "protect|extra|                      unknown argument: extra"
    "protect|--bogus|                    unknown option --bogus"
    "protect|-x|                         unknown option -x"
    "protect|-i|                         -i needs a file name"
    "protect|--base64=yes|               --base64 takes no value"
    "--tpm|                              --tpm is ambiguous: it starts --tpm2 and --tpm2-pcrs"
    "keys|-o|x|                          keys takes --json only (not -o)"
    "backup|-o|x|                        backup needs --to"
    "rotate|--if-older-than=soon|        --if-older-than takes a duration"
    "rotate|--if-older-than|             --if-older-than needs a duration"
    "setup|--access|                     --access needs root, group:NAME or all"
    "backup-keygen|-o|-|                 backup-keygen -o takes the name of two files"
    "protect|--|-i|x|                    unknown argument: -i"
    "protect|--input=|                   --input needs a file name"
    "protect|--output|                   --output needs a file name"
    "keys|--input|x|                     keys takes --json only (not -i)"
    "forget|0123|4567|                   unknown argument: 4567"
    "backup-enrol|--with=|               --with needs a secret key file"
    "help|bogus|                         help takes a command, not bogus"
    "help|protect|unprotect|             unknown argument: unprotect"
    "--help|frobnicate|                  unknown argument: frobnicate"
    "backup-keygen|-o|DIR/|              backup-keygen -o takes NAME, the start of NAME.pub and NAME.sec, not a folder: DIR/"
    "backup-keygen|-o|.|                 backup-keygen -o takes NAME, the start of NAME.pub and NAME.sec, not a folder: ."
)
for row in "${usage_errors[@]}"; do
    arguments=${row%%|  *}
    said=$(sed 's/^ *//' <<<"${row#*|  }")
    IFS='|' read -r -a args <<<"$arguments"
    "$corvane" "${args[@]}" </dev/null >"$work/out" 2>"$work/err"
    status=$?
    name="usage error [${arguments//|/ }]"
    check "$name: status 2" test "$status" -eq 2
    check "$name: says $said" bash -c '[[ $(head -n 1 "$0") == "corvane: $1"* ]]' "$work/err" "$said"
    check "$name: then where help is, and no more" \
        test "$(tail -n +2 "$work/err")" = "Try 'corvane --help'."
    check "$name: nothing on standard output" test ! -s "$work/out"
done
check "help explains" bash -c '"$0" --help | grep -q "base64"' "$corvane"

# Help: the overview, or one command's help (its usage first, its options
# with their long names, an example, a screen or less), however asked for.
help_rows=(
    # arguments                 first line                            names
    "--help                     usage: corvane protect [--base64]     --json"
    "help                       usage: corvane protect [--base64]     --json"
    "-h|keys                    usage: corvane keys [--json]          --json"
    "protect|--help             usage: corvane protect [--base64]     --input=FILE"
    "help|protect               usage: corvane protect [--base64]     --output=FILE"
    "--help|unprotect           usage: corvane unprotect [--base64]   --input=FILE"
    "reprotect|-h               usage: corvane reprotect [--base64]   --output=FILE"
    "setup|--help|--tpm2        usage: corvane setup [--access=       --tpm2-pcrs=LIST"
    "help|rotate                usage: corvane rotate [--if-older     --if-older-than=DURATION"
    "backup-keygen|--help       usage: corvane backup-keygen -o       --output=NAME"
    "backup|--help              usage: corvane backup --to=NAME.pub   --output=FILE"
    "help|backup-enrol          usage: corvane backup-enrol --with    --with=NAME.sec"
    "restore|--help             usage: corvane restore -i FILE        --input=FILE"
    "forget|--help              usage: corvane forget ID [--yes]      --yes"
    "help|help                  usage: corvane help [COMMAND]         --help"
    "help|--help                usage: corvane help [COMMAND]         --help"
)
for row in "${help_rows[@]}"; do
    arguments=${row%% *}
    rest=$(sed 's/^[^ ]* *//' <<<"$row")
    first=$(sed 's/   .*//' <<<"$rest")
    names=${rest##* }
    IFS='|' read -r -a args <<<"$arguments"
    "$corvane" "${args[@]}" </dev/null >"$work/out" 2>"$work/err"
    status=$?
    name="help [${arguments//|/ }]"
    check "$name: status 0, nothing on standard error" test "$status" -eq 0 -a ! -s "$work/err"
    check "$name: starts with $first" bash -c '[[ $(head -n 1 "$0") == "$1"* ]]' "$work/out" "$first"
    check "$name: names $names" grep -qF -- "$names" "$work/out"
    case $arguments in
    --help | help) ;;
    *)
        check "$name: a screen or less" test "$(wc -l <"$work/out")" -le 24
        check "$name: one example" test "$(grep -c '^Example: corvane\|^Example: .*| corvane\|^Example: sudo corvane' "$work/out")" -eq 1
        ;;
    esac
done

# Names in messages: as they are when a shell reads them as themselves,
# quoted otherwise, escaped when they hold what does not print; never a
# control byte on the terminal. NAME is written with printf's escapes; the
# rows run in $work.
quote_rows=(
    # arguments (| between)               standard error (or output) holds
    'forget|\e[31mX|                      not $'"'"'\e[31mX'"'"''
    '\e]0;x\a|                            unknown argument: $'"'"'\e]0;x\x07'"'"''
    'protect|-i|a\nb|                      cannot read $'"'"'a\nb'"'"': No such file'
    'protect|-i|with space|                cannot read '"'"'with space'"'"': No such file'
    'protect|-i|it'"'"'s|                      cannot read '"'"'it'"'"'\'"'"''"'"'s'"'"': No such file'
    'protect|-i|\xe2\x80\xaetxt.exe|        cannot read $'"'"'\u202etxt.exe'"'"': No such'
    'protect|-i|\xff|                      cannot read $'"'"'\xff'"'"': No such file'
    'protect|-i|\xc3\xa9t\xc3\xa9|              cannot read \xc3\xa9t\xc3\xa9: No such file'
    'protect|-o|no/such/folder/\t|         cannot write $'"'"'no/such/folder/\t'"'"':'
    'backup-keygen|-o|n\e]0;pwned\a|       n\e]0;pwned\x07.pub'
    'restore|-i|\e[1mB|--with|x|         cannot read $'"'"'\e[1mB'"'"''
    'restore|-i|x|--with|y|--readd=\e[2J|  not $'"'"'\e[2J'"'"''
)
mkdir -p "$work/quoting"
for row in "${quote_rows[@]}"; do
    arguments=${row%%|  *}
    said=$(sed 's/^ *//' <<<"${row#*|  }")
    case $said in *\\xc3*) said=$(printf '%b' "$said") ;; esac
    IFS='|' read -r -a raw <<<"$arguments"
    args=()
    for word in "${raw[@]}"; do args+=("$(printf '%b' "$word")"); done
    (cd "$work/quoting" && "$corvane" "${args[@]}" </dev/null >"$work/out" 2>"$work/err")
    name="quoted [${arguments//|/ }]"
    check "$name: says $said" grep -qF -- "$said" "$work/err" "$work/out"
    check "$name: no control byte on the terminal" \
        bash -c '! LC_ALL=C grep -q "[[:cntrl:]]" <(tr -d "\n" <"$0"; tr -d "\n" <"$1")' \
        "$work/err" "$work/out"
done
rm -rf "$work/quoting"

# Option forms, as getopt_long reads them: each row protects or unprotects
# $work/in through the options given (IN and OUT stand for the files; - is
# a standard stream), and the result opens to $work/in's bytes.
printf 'option forms' >"$work/in"
"$corvane" protect -i "$work/in" -o "$work/in.form"
"$corvane" protect --base64 -i "$work/in" -o "$work/in.text"
option_forms=(
    # command and options                  reads from   writes to
    "protect -i IN -o OUT                  -            file"
    "protect -iIN -oOUT                    -            file"
    "protect -o OUT -i IN                  -            file"
    "-i IN protect -o OUT                  -            file"
    "protect -i - -o OUT                   stdin        file"
    "protect -i IN -o -                    -            stdout"
    "protect -i - -o -                     stdin        stdout"
    "protect -- -                          stdin        stdout-unknown"
    "unprotect --base64 -i IN.text -o -    -            stdout-plain"
    "unprotect --base64 -i - -o OUT        stdin.text   file-plain"
    "unprotect --base6 -i IN.text          -            stdout-plain"
    "unprotect -i IN.form -- -o            -            stdout-unknown"
    "protect --input=IN --output=OUT       -            file"
    "protect --input IN --output OUT       -            file"
    "--output=OUT protect --input=-        stdin        file"
    "protect --inp=IN --out -              -            stdout"
    "unprotect --base64 --input IN.text    -            stdout-plain"
)
for row in "${option_forms[@]}"; do
    read -r -a words <<<"$row"
    n=${#words[@]}
    reads=${words[n - 2]} writes=${words[n - 1]}
    words=("${words[@]:0:n-2}")
    args=()
    for word in "${words[@]}"; do
        word=${word//IN.text/$work/in.text}
        word=${word//IN.form/$work/in.form}
        word=${word//IN/$work/in}
        args+=("${word//OUT/$work/form-out}")
    done
    rm -f "$work/form-out"
    stdin=/dev/null
    [ "$reads" = stdin ] && stdin=$work/in
    [ "$reads" = stdin.text ] && stdin=$work/in.text
    "$corvane" "${args[@]}" <"$stdin" >"$work/stdout" 2>"$work/err"
    status=$?
    name="options [${words[*]}]"
    case $writes in
    file)
        check "$name: exit 0" test "$status" -eq 0
        check "$name: nothing on standard output" test ! -s "$work/stdout"
        check "$name: the file opens" is_form_of_in "$work/form-out" ;;
    stdout)
        check "$name: exit 0" test "$status" -eq 0
        check "$name: standard output opens" is_form_of_in "$work/stdout"
        check "$name: no file named -" test ! -e ./- ;;
    stdout-plain)
        check "$name: exit 0" test "$status" -eq 0
        check "$name: standard output is the bytes" cmp -s "$work/stdout" "$work/in" ;;
    file-plain)
        check "$name: exit 0" test "$status" -eq 0
        check "$name: the file is the bytes" cmp -s "$work/form-out" "$work/in" ;;
    stdout-unknown)
        check "$name: after --, an option is an argument: status 2" test "$status" -eq 2 ;;
    esac
done
# Files instead of the standard streams; -o replaces its file only when done.
printf 'via files' >"$work/in"
"$corvane" protect -i "$work/in" -o "$work/form.out"
check "protect -i -o" test -s "$work/form.out"
"$corvane" unprotect -i "$work/form.out" -o "$work/plain.out"
check "unprotect -i -o" cmp -s "$work/in" "$work/plain.out"
printf 'kept' >"$work/target"
"$corvane" unprotect -i "$work/garbage" -o "$work/target" 2>/dev/null
check "a failed run leaves -o's file alone" test "$(cat "$work/target")" = kept
check "no temporary file is left" test "$(ls "$work" | grep -c 'target\.')" = 0
"$corvane" protect -i "$work/missing" >"$work/out" 2>"$work/err"
check "unreadable input exits 3" test $? -eq 3
check "unreadable input names the file" grep -q "$work/missing" "$work/err"
printf x | "$corvane" protect -o "$work/no/such/folder/form" 2>/dev/null
check "unwritable output exits 3" test $? -eq 3

check "--version" bash -c '"$0" --version | grep -Eq "^corvane [0-9]+\.[0-9]+\.[0-9]+$"' "$corvane"
first=$("$corvane" setup)
check "setup prints the key identifier" bash -c '[[ $0 =~ key\ identifier:\ [0-9a-f]{32} ]]' "$first"
check "setup is idempotent" test "$("$corvane" setup)" = "$first"
check "setup says whether key memory can be locked" grep -q "^key memory: " <<<"$first"
# Root may always lock memory, unless the capability is gone; sanitizer
# run-times turn mlock into a no-op that succeeds.
if $root && ! $sanitized; then
    (ulimit -l 0 && exec setpriv --bounding-set=-ipc_lock "$corvane" setup) >"$work/out"
    check "setup: key memory not locked" \
        grep -q "^key memory: not locked (RLIMIT_MEMLOCK is 0 bytes)" "$work/out"
fi
# Temporary key files: removed when older than an hour, never newer ones.
keys=$(dirname "$(sed -n 's/^machine key: //p' <<<"$first")")
stale="$keys/.machine.key.0123456789abcdef.tmp" fresh="$keys/.machine.key.fedcba9876543210.tmp"
touch -d '2 hours ago' "$stale" && touch "$fresh"
"$corvane" setup >"$work/out"
check "setup removes a stale temporary key file" test ! -e "$stale"
check "setup says so" grep -q "removed a stale temporary key file: $stale" "$work/out"
check "setup keeps a fresh one" test -e "$fresh"
rm -f "$stale" "$fresh"


# -o FILE, one row per kind of target: what the target is afterwards. Each
# row protects $work/in into the target in a folder of its own ($dir) and
# checks the status, the target and that nothing else appeared.
printf 'row input' >"$work/in"
names() { ls -A "$1" | tr '\n' ' '; }
target_new() {  # a missing file: created, 0600
    "$corvane" protect -i "$work/in" -o "$dir/out"
    check "new: exit 0" test $? -eq 0
    check "new: mode 0600" test "$(stat -c %a "$dir/out")" = 600
    check "new: holds the form" is_form_of_in "$dir/out"
    check "new: nothing else" test "$(names "$dir")" = "out "
}
target_other_owner() {  # another account's file: replaced, still theirs
    printf old >"$dir/out"
    chown nobody:nogroup "$dir/out" && chmod 0644 "$dir/out"
    "$corvane" protect -i "$work/in" -o "$dir/out"
    check "other owner: exit 0" test $? -eq 0
    check "other owner: owner, group and mode kept" \
        test "$(stat -c '%U %G %a' "$dir/out")" = "nobody nogroup 644"
    check "other owner: holds the form" is_form_of_in "$dir/out"
    check "other owner: nothing else" test "$(names "$dir")" = "out "
}
target_hard_link() {  # a file with a second name: replaced, with a warning
    printf old >"$dir/out" && ln "$dir/out" "$dir/other"
    "$corvane" protect -i "$work/in" -o "$dir/out" 2>"$work/err"
    check "hard link: exit 0" test $? -eq 0
    check "hard link: warns" grep -q "1 other hard link" "$work/err"
    check "hard link: the other name keeps the old content" test "$(cat "$dir/other")" = old
    check "hard link: holds the form" is_form_of_in "$dir/out"
}
target_symlink() {  # a symbolic link: refused, link and its target intact
    printf old >"$dir/real" && ln -s "$dir/real" "$dir/out"
    "$corvane" protect -i "$work/in" -o "$dir/out" 2>"$work/err"
    check "symlink: exit 3" test $? -eq 3
    check "symlink: names where it points" grep -q "symbolic link (to $dir/real)" "$work/err"
    check "symlink: still a link to it" test "$(readlink "$dir/out")" = "$dir/real"
    check "symlink: its target untouched" test "$(cat "$dir/real")" = old
    check "symlink: nothing else" test "$(names "$dir")" = "out real "
}
target_fifo() {  # a FIFO: written in place, the reader gets the form
    mkfifo "$dir/out"
    cat "$dir/out" >"$work/fifo.read" &
    local reader=$!
    "$corvane" protect -i "$work/in" -o "$dir/out"
    check "fifo: exit 0" test $? -eq 0
    # The reader ends once a writer has come and gone; this is one more, in
    # case the program never opened the FIFO (or replaced it).
    if [ -p "$dir/out" ]; then : 3<>"$dir/out"; else kill "$reader"; fi
    wait "$reader"
    check "fifo: still a FIFO" test -p "$dir/out"
    check "fifo: the reader got the form" is_form_of_in "$work/fifo.read"
    check "fifo: nothing else" test "$(names "$dir")" = "out "
}
target_dev_null() {  # /dev/null, in a private mount namespace: stays a device
    # shellcheck disable=SC2016
    unshare --mount sh -c 'mount -t tmpfs tmpfs /dev && mknod -m 666 /dev/null c 1 3 &&
        "$0" protect -i "$1" -o /dev/null && stat -c %F /dev/null && ls -A /dev' \
        "$corvane" "$work/in" >"$work/dev" 2>"$work/err"
    check "/dev/null: stays a character device, nothing beside it" \
        test "$(tr '\n' ' ' <"$work/dev")" = "character special file null "
}
target_missing_folder() {  # a folder that does not exist: error, nothing made
    "$corvane" protect -i "$work/in" -o "$dir/no/out" 2>"$work/err"
    check "missing folder: exit 3" test $? -eq 3
    check "missing folder: says why" grep -q "No such file or directory" "$work/err"
    check "missing folder: nothing made" test "$(names "$dir")" = ""
}
target_read_only_folder() {  # root writes any folder: a read-only mount then
    printf old >"$dir/out"
    if $root; then
        unshare --mount sh -c 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" &&
            exec "$0" protect -i "$2" -o "$1/out"' "$corvane" "$dir" "$work/in" 2>"$work/err"
    else
        chmod 0555 "$dir"
        "$corvane" protect -i "$work/in" -o "$dir/out" 2>"$work/err"
    fi
    check "read-only folder: exit 3" test $? -eq 3
    chmod 0755 "$dir"
    check "read-only folder: the file untouched" test "$(cat "$dir/out")" = old
    check "read-only folder: nothing else" test "$(names "$dir")" = "out "
}
targets=(
    # row               needs
    "new                -"
    "other_owner        root"
    "hard_link          -"
    "symlink            -"
    "fifo               -"
    "dev_null           mounts"
    "missing_folder     -"
    "read_only_folder   mounts-as-root"
)
for row in "${targets[@]}"; do
    read -r name needs <<<"$row"
    if [ "$needs" = root ] && ! $root; then
        skip "-o target $name" "needs root"
        continue
    fi
    if [ "$needs" = mounts ] || { [ "$needs" = mounts-as-root ] && $root; }; then
        if ! $mounts; then
            skip "-o target $name" "needs root and mount namespaces"
            continue
        fi
    fi
    dir="$work/target-$name"
    mkdir "$dir"
    "target_$name"
done

# -o in a folder that others may write, sticky (like /tmp) or not, with a
# group of its own or not, or owned by another account: another account's
# file or FIFO there is refused, whatever the kernel's protected_regular and
# protected_fifos say; root's own file is replaced. The other account is a
# number, which needs no entry in /etc/passwd.
if $root; then
    chmod 0711 "$work"
    shared_rows=(
        # MODE  OWNER
        "1777   0:0"
        "1770   0:4242"
        "0777   0:0"
        "0770   0:4242"
        "0755   4242:4242"
    )
    for row in "${shared_rows[@]}"; do
        read -r mode owner <<<"$row"
        shared="$work/shared-$mode-${owner%:*}"
        mkdir "$shared" && chown "$owner" "$shared" && chmod "$mode" "$shared"
        setpriv --reuid=4242 --regid=4242 --clear-groups sh -c \
            'umask 0 && printf planted >"$0/out.txt" && mkfifo "$0/fifo"' "$shared"
        printf mine >"$shared/root.txt"
        "$corvane" unprotect -i "$work/form" -o "$shared/out.txt" 2>"$work/err"
        check "$mode $owner folder: another account's file: exit 3" test $? -eq 3
        check "$mode $owner folder: names its owner" \
            grep -q "belongs to another account (uid 4242)" "$work/err"
        check "$mode $owner folder: the file untouched" test "$(cat "$shared/out.txt")" = planted
        check "$mode $owner folder: still that account's" \
            test "$(stat -c '%u %a' "$shared/out.txt")" = "4242 666"
        # A FIFO that nobody reads: a program that opened it would wait there.
        timeout 10 "$corvane" unprotect -i "$work/form" -o "$shared/fifo" 2>"$work/err"
        check "$mode $owner folder: another account's FIFO: exit 3, never opened" test $? -eq 3
        check "$mode $owner folder: names the FIFO's owner" \
            grep -q "belongs to another account (uid 4242)" "$work/err"
        "$corvane" unprotect -i "$work/form" -o "$shared/root.txt"
        check "$mode $owner folder: root's own file is replaced" \
            test "$(cat "$shared/root.txt")" = secret
        check "$mode $owner folder: nothing else" test "$(names "$shared")" = "fifo out.txt root.txt "
    done
else
    skip "-o in folders that others may write" "needs root"
fi

# -o and -i refuse the key ring's files: the key file (under another name
# too), its history, its writers' lock and its enrolment; -o refuses their
# names beside the key before they exist too, however the folder is
# spelt. In a private mount namespace with a key folder of its own, whose
# files stay as they were.
if $root && unshare --mount true 2>/dev/null; then
    export corvane work
    ring_files="machine.key machine.key.history .machine.key.lock machine.key.enrolment"
    # shellcheck disable=SC2016
    unshare --mount bash -c 'mount -t tmpfs -o mode=0755 tmpfs "$0" && "$corvane" setup >/dev/null || exit 1
        for name in ${1#machine.key }; do
            "$corvane" protect -i "$work/in" -o "$0/./$name" 2>>"$work/ring-files.err"
            echo "-o missing $name $?"
        done
        echo "made $(ls -A "$0" | tr "\n" " ")"
        "$corvane" rotate >/dev/null && ln "$0/machine.key" "$0/alias" || exit 1
        "$corvane" backup-keygen -o "$work/ring-admin" >/dev/null &&
            "$corvane" backup-enrol --with "$work/ring-admin.sec" >/dev/null || exit 1
        before=$(cat "$0"/* "$0"/.machine.key.lock | sha256sum)
        for name in alias $1; do
            "$corvane" protect -i "$work/in" -o "$0/$name" 2>>"$work/ring-files.err"
            echo "-o $name $?"
            "$corvane" protect -i "$0/$name" 2>>"$work/ring-files.err" | wc -c
            echo "-i $name ${PIPESTATUS[0]}"
        done
        "$corvane" protect <"$0/machine.key" 2>>"$work/ring-files.err" | wc -c
        echo "stdin ${PIPESTATUS[0]}"
        [ "$(cat "$0"/* "$0"/.machine.key.lock | sha256sum)" = "$before" ] && echo unchanged
        ' "$keys" "$ring_files" >"$work/ring-files"
    # setup made the key; the others are missing.
    for name in ${ring_files#machine.key }; do
        check "-o refuses the ring's $name before it exists" \
            grep -qx -- "-o missing $name 3" "$work/ring-files"
    done
    check "-o made none of the ring's files" grep -qx "made machine.key " "$work/ring-files"
    for name in alias $ring_files; do
        check "-o refuses the ring's $name" grep -qx -- "-o $name 3" "$work/ring-files"
        check "-i refuses the ring's $name" grep -qx -- "-i $name 3" "$work/ring-files"
    done
    check "standard input refuses the key file" grep -qx "stdin 3" "$work/ring-files"
    check "nothing was written from the key" test "$(grep -cx 0 "$work/ring-files")" = 6
    check "the ring's files are unchanged" grep -qx unchanged "$work/ring-files"
    # (The ring's own paths are the build's, named as they are.)
    check "-o says which file of the ring" grep -qF \
        "cannot write $(shown "$keys/alias"): it is $keys/machine.key" "$work/ring-files.err"
    check "-o names a missing one" grep -qF \
        "cannot write $(shown "$keys/./machine.key.history"): it is $keys/machine.key.history" \
        "$work/ring-files.err"
    check "-i says why" grep -qF "refusing to read $(shown "$keys/machine.key.history")" \
        "$work/ring-files.err"
else
    skip "the ring's files" "needs root and mount namespaces"
fi

# Killed while writing -o: the old file stays and no other name appears,
# with a file that has no name until complete (O_TMPFILE) and with the
# named temporary file used where the file system refuses O_TMPFILE (made
# to refuse it here by strace, which also sends SIGTERM just before the
# rename, when the new file has a temporary name).
head -c 1048576 /dev/urandom >"$work/plain"
"$corvane" protect -i "$work/plain" -o "$work/plain.form"
# strace -P reads the program's /proc/PID/fd, which a program that is not
# dumpable (this one) keeps from every account but root.
have_strace=false
$root && command -v strace >/dev/null && strace -o /dev/null true 2>/dev/null && have_strace=true
killed() {  # killed NAME SIGNAL-STATUS COMMAND-PREFIX...: runs unprotect -o under the prefix
    local name=$1 status=$2
    shift 2
    local dir="$work/killed-$name"
    mkdir "$dir" && printf old >"$dir/out"
    { (ulimit -f "$limit" && exec "$@" "$corvane" unprotect -i "$work/plain.form" -o "$dir/out"); } \
        2>/dev/null
    check "killed $name: killed by the signal" test $? -eq "$status"
    check "killed $name: old file intact" test "$(cat "$dir/out")" = old
    check "killed $name: no other name" test "$(names "$dir")" = "out "
}
# ulimit -f 64: SIGXFSZ (status 153) in the middle of the 1 MiB write.
limit=64
killed "SIGXFSZ, no name" 153 env
refuse_tmpfile=(-e trace=openat,newfstatat -e inject=openat:error=EOPNOTSUPP:when=2)
if $have_strace; then
    # The folder's 2nd openat is the O_TMPFILE one; the log shows it refused.
    killed "SIGXFSZ, named" 153 strace -o "$work/strace.log" -P "$work/killed-SIGXFSZ, named" \
        "${refuse_tmpfile[@]}"
    check "killed SIGXFSZ, named: O_TMPFILE was refused" grep -q 'O_TMPFILE.*INJECTED' \
        "$work/strace.log"
    # The target's 2nd lookup is the check just before the rename.
    limit=unlimited
    for kind in "no name" named; do
        extra=()
        [ "$kind" = named ] && extra=("${refuse_tmpfile[@]}")
        killed "SIGTERM, $kind" 143 strace -o /dev/null -P "$work/killed-SIGTERM, $kind" \
            "${extra[@]}" -e trace=openat,newfstatat -e inject=newfstatat:signal=SIGTERM:when=2
    done
else
    skip "killed runs under strace" "needs root and strace"
fi

# A FIFO replaced, on the same file system, between the look at -o's target
# and its opening (strace stops the program right after the look): refused
# as replaced, and the new FIFO's reader gets nothing.
if $have_strace; then
    dir="$work/swapped"
    mkdir "$dir" && mkfifo "$dir/out"
    # LeakSanitizer cannot run under a tracer: the sanitizer builds leave it out here.
    ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" \
        strace -o "$work/swapped.strace" -P "$dir" -e trace=newfstatat \
        -e inject=newfstatat:signal=SIGSTOP:when=1 \
        "$corvane" protect -i "$work/in" -o "$dir/out" 2>"$work/err" &
    tracer=$!
    traced='' stopped=false
    # Stopped by the injected signal, as strace's log says: the program shows
    # as stopped at every stop of the tracer, its start among them.
    for ((i = 0; i < 300; i++)); do
        traced=$(pgrep -P "$tracer") && grep -q -- '--- stopped by SIGSTOP ---' "$work/swapped.strace" &&
            stopped=true && break
        sleep 0.1
    done
    check "FIFO replaced after the look: strace stopped the program there" $stopped
    mkfifo "$dir/new" && mv "$dir/new" "$dir/out"  # a new inode, never the old one's number
    cat "$dir/out" >"$work/swapped.read" &
    reader=$!
    # shellcheck disable=SC2086
    if $stopped; then resume_traced "$traced" "$tracer"; else kill -KILL $traced "$tracer"; wait "$tracer"; fi
    check "FIFO replaced after the look: exit 3" test $? -eq 3
    check "FIFO replaced after the look: says so" grep -q "another process replaced or created it" \
        "$work/err"
    : 3<>"$dir/out"  # ends the reader, should the program never have opened the FIFO
    wait "$reader"
    check "FIFO replaced after the look: its reader got nothing" test ! -s "$work/swapped.read"
else
    skip "a FIFO replaced after the look" "needs root and strace"
fi

# Killed while writing backup-keygen's pair (ulimit -f 0: SIGXFSZ at the
# first byte of NAME.sec): no key file appears cut short under its name,
# and no temporary file stays, with and without O_TMPFILE.
keygen_killed() {  # keygen_killed NAME COMMAND-PREFIX...
    local name=$1
    shift
    local dir="$work/keygen-$name"
    mkdir "$dir"
    { (ulimit -f 0 && exec "$@" "$corvane" backup-keygen -o "$dir/admin"); } >/dev/null 2>&1
    check "keygen killed $name: killed by the signal" test $? -eq 153
    check "keygen killed $name: nothing left" test -z "$(names "$dir")"
}
keygen_killed "no name" env
if $have_strace; then
    keygen_killed named strace -o /dev/null -P "$work/keygen-named" "${refuse_tmpfile[@]}"
else
    skip "keygen killed under strace" "needs root and strace"
fi

# The size limit: refused before reading on. A sparse file one byte over is
# refused at once; a stream is read up to the limit only (4 GiB of memory).
truncate -s 4294967231 "$work/too-big"
"$corvane" protect -i "$work/too-big" >"$work/out" 2>"$work/err"
check "too large: exit 1" test $? -eq 1
check "too large: names the limit" grep -q "too large: the largest input is 4294967230 bytes" \
    "$work/err"
rm -f "$work/too-big"
if [ "$(awk '/MemAvailable/ { print $2 }' /proc/meminfo)" -gt 8000000 ]; then
    "$corvane" protect -i /dev/zero >"$work/out" 2>"$work/err"
    check "endless stream: exit 1" test $? -eq 1
    check "endless stream: names the limit" grep -q "the largest input is 4294967230" "$work/err"
else
    skip "endless stream" "less than 8 GB of memory available"
fi

# Memory exhaustion, in the program's reading (100 MB) and in the library
# (300 MB): a message and status 1, never an abort with a core.
if ! $sanitized; then
    head -c 150000000 /dev/zero | "$corvane" protect >"$work/big.form"
    for kib in 100000 300000; do
        (ulimit -v $kib && exec "$corvane" unprotect -i "$work/big.form") >"$work/out" 2>"$work/err"
        check "out of memory at $kib KiB: exit 1" test $? -eq 1
        check "out of memory at $kib KiB: says so" grep -q "out of memory" "$work/err"
        check "out of memory at $kib KiB: writes nothing" test ! -s "$work/out"
    done
    rm -f "$work/big.form"
else
    skip "out of memory" "sanitizer build"
fi

# Core dumps are off while the program runs: it waits on a FIFO here. Not
# dumpable makes the files in /proc/PID root's, which shows for another
# account than root only.
chmod 0711 "$work" && mkfifo -m 0666 "$work/fifo"
if $nobody_reaches; then
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$corvane" protect -i "$work/fifo" \
        >/dev/null &
    pid=$!
    # Should the program end without opening the FIFO, this opens it instead.
    (while kill -0 "$pid" 2>/dev/null; do sleep 0.2; done; exec 4<>"$work/fifo") &
    exec 3>"$work/fifo"  # returns once the program has opened it
    check "no core file size" grep -Eq '^Max core file size +0 +0 ' "/proc/$pid/limits"
    check "not dumpable: another account's process" test "$(stat -c %u "/proc/$pid")" != 0
    check "not dumpable: its /proc files are root's" test "$(stat -c %u "/proc/$pid/status")" = 0
    exec 3>&-
    wait
else
    skip "core dumps" "needs root and a build tree that the account nobody can reach"
fi

# Messages, in a private mount namespace where the test key's folder is
# replaced: a missing key on unprotect, where no broker answers either,
# asks for a restore, never a new key; an unsafe folder is named.
socket=$("$corvane" --help | sed -n '/go through the broker corvaned on/{n;s/^ *//p}')
if $mounts; then
    unshare --mount sh -c 'mount -t tmpfs -o mode=0755 tmpfs "$1" &&
        mount -t tmpfs -o mode=0755 tmpfs "$3" &&
        "$0" unprotect -i "$2"' "$corvane" "$keys" "$work/form" "$(dirname "$socket")" 2>"$work/err"
    check "missing key: exit 1" test $? -eq 1
    check "missing key: restore it" grep -q "restore it from a backup" "$work/err"
    check "missing key: never create it" bash -c '! grep -qi "create" "$0"' "$work/err"
    unshare --mount sh -c 'mount -t tmpfs -o mode=0775 tmpfs "$1" &&
        "$0" protect -i "$2"' "$corvane" "$keys" "$work/in" 2>"$work/err"
    check "unsafe folder: exit 1" test $? -eq 1
    check "unsafe folder: named" grep -q "$keys is writable by group or others" "$work/err"
else
    skip "key messages" "needs root and mount namespaces"
fi

# The broker's messages: none answers (its folder covered in a private
# mount namespace), and a request over its 64 MiB.
if $nobody_reaches && $mounts; then
    unshare --mount sh -c 'mount -t tmpfs -o mode=0755 tmpfs "$1" &&
        exec setpriv --reuid=nobody --regid=nogroup --clear-groups "$0" protect -i "$2"' \
        "$corvane" "$(dirname "$socket")" "$work/in" >"$work/out" 2>"$work/err"
    check "no broker: exit 1" test $? -eq 1
    check "no broker: says so" grep -q "no broker answers on $socket" "$work/err"
    check "no broker: how to start it" grep -q "corvane.socket" "$work/err"
    head -c 67108865 /dev/zero |
        setpriv --reuid=nobody --regid=nogroup --clear-groups "$corvane" protect \
            >"$work/out" 2>"$work/err"
    check "over the broker's request size: exit 1" test $? -eq 1
    check "over the broker's request size: says so" grep -q "at most 64 MiB" "$work/err"
    # Every form the broker makes, it opens: the largest protect's too.
    head -c 67108864 /dev/zero |
        setpriv --reuid=nobody --regid=nogroup --clear-groups "$corvane" protect |
        setpriv --reuid=nobody --regid=nogroup --clear-groups "$corvane" unprotect |
        cmp -s - <(head -c 67108864 /dev/zero)
    check "the broker opens the form of its largest request" test $? -eq 0
else
    skip "broker messages" "needs root, mount namespaces and a build tree nobody can reach"
fi

# setup --tpm2 where no TPM answers: corvane's two lines and nothing of the
# TPM library's own logging, unless the user asked for it with TSS2_LOG; in
# a private mount namespace where the key folder is empty and, for the test
# build's software TPM, its socket is gone. The installable program uses
# tss2's default search: the devices first.
# LeakSanitizer stays out of these rows: Debian 13's tss2 leaks what its
# failed TCTI set up, and its report would be lines of neither corvane's
# nor tss2's logging.
no_tpm() {  # no_tpm CORVANE KEY-FOLDER [TPM-FOLDER]: runs setup --tpm2 there
    ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" unshare --mount sh -c 'mount -t tmpfs -o mode=0755 tmpfs "$1" || exit 99
        [ -z "$2" ] || mount -t tmpfs tmpfs "$2" || exit 99
        exec "$0" setup --tpm2' "$@" >"$work/out" 2>"$work/err"
}
tcti=$(grep -aoE 'swtpm:path=[[:print:]]+\.sock' "$corvane" | head -n 1)
if $mounts && [ -n "$tcti" ] && [ -d "$(dirname "${tcti#swtpm:path=}")" ]; then
    tpm_rows=(
        # TSS2_LOG        lines of tss2's own
        "-                none"
        "all+error        some"
    )
    for row in "${tpm_rows[@]}"; do
        read -r log tss2 <<<"$row"
        if [ "$log" = - ]; then unset TSS2_LOG; else export TSS2_LOG=$log; fi
        no_tpm "$corvane" "$keys" "$(dirname "${tcti#swtpm:path=}")"
        status=$?
        unset TSS2_LOG
        name="no TPM (TSS2_LOG $log)"
        check "$name: fails" test "$status" -eq 1
        check "$name: says no TPM answers at $tcti" grep -qx "corvane: no TPM answers at $tcti, .*" \
            "$work/err"
        lines=$(grep -vc '^corvane: ' "$work/err")
        if [ "$tss2" = none ]; then
            check "$name: only corvane's two lines" \
                test "$lines" -eq 0 -a "$(wc -l <"$work/err")" -eq 2 || sed 's/^/  /' "$work/err"
        else
            check "$name: the user's log kept" test "$lines" -gt 0
        fi
    done
else
    skip "no TPM, the test build" "needs root, mount namespaces and the test build's TPM"
fi
if $mounts && [ -n "$installable" ] && [ ! -e /dev/tpm0 ] && [ ! -e /dev/tpmrm0 ]; then
    installed_keys=$(dirname "$("$installable" --help | sed -n '/The machine key ring is/{n;s/^ *//p}')")
    if [ -d "$installed_keys" ]; then
        no_tpm "$installable" "$installed_keys"
    else
        # No key folder yet: one in the namespace, over its parent.
        ASAN_OPTIONS="${ASAN_OPTIONS:-}:detect_leaks=0" unshare --mount sh -c 'mount -t tmpfs -o mode=0755 tmpfs "$1" && mkdir -m 0755 "$2" &&
            exec "$0" setup --tpm2' "$installable" "$(dirname "$installed_keys")" \
            "$installed_keys" >"$work/out" 2>"$work/err"
    fi
    check "no TPM device: fails" test $? -eq 1
    check "no TPM device: says so, in corvane's two lines only" bash -c '
        grep -q "^corvane: this machine has no TPM device (no /dev/tpm0, no /dev/tpmrm0)" "$0" &&
            [ "$(grep -vc "^corvane: " "$0")" -eq 0 ] && [ "$(wc -l <"$0")" -eq 2 ]' "$work/err" ||
        sed 's/^/  /' "$work/err"
else
    skip "no TPM device" "needs root, mount namespaces, the installable program and a machine without a TPM"
fi

# Advice that fits the account and the machine, each row in a private mount
# namespace where the broker's folder and the key's are empty: sudo only
# where it is installed (a sudo on PATH, or none), the socket unit where it
# is installed (a corvane.socket in /etc/systemd/system), never a broker to
# start by hand then; a command that changes the ring says first, on its
# first line, that it needs root. EXPECTED is a text of standard error
# (^: its first line starts so), UNSAID a text it must not hold.
advice_rows=(
    # account sudo unit ; command ; EXPECTED ; UNSAID
    "nobody no no    ; protect ; start it: corvaned (as root); ; sudo"
    "nobody yes no   ; protect ; start it: sudo corvaned; ; (as root)"
    "nobody yes yes  ; protect ; not listening: sudo systemctl enable --now corvane.socket ; sudo corvaned"
    "nobody no yes   ; protect ; not listening: systemctl enable --now corvane.socket (as root) ; sudo"
    "nobody yes no   ; keys ; nothing to list. sudo corvane setup creates it ; (as root)"
    "root yes no     ; keys ; nothing to list. corvane setup creates it ; sudo"
    "nobody no no    ; rotate --if-older-than=1d ; ^corvane: rotate needs root: run it as root: corvane rotate --if-older-than=1d (as root) ; sudo"
    "nobody yes no   ; setup ; ^corvane: setup needs root: run it as root: sudo corvane setup ; broker"
    "nobody yes no   ; forget 0123456789abcdef0123456789abcdef ; ^corvane: forget needs root: run it as root: sudo corvane forget 0123 ; broker"
    "nobody no no    ; restore -i x --with y ; ^corvane: restore needs root ; broker"
    "nobody no no    ; backup-enrol --with=y ; ^corvane: backup-enrol needs root ; broker"
)
mkdir -p "$work/sudo-bin" && printf '#!/bin/sh\nexit 1\n' >"$work/sudo-bin/sudo" &&
    chmod 0755 "$work/sudo-bin" "$work/sudo-bin/sudo"
if $nobody_reaches && $mounts; then
    for row in "${advice_rows[@]}"; do
        IFS=';' read -r who command expected said <<<"$row"
        read -r account sudo unit <<<"$who"
        read -r -a args <<<"$command"
        expected=$(sed 's/^ *//; s/ *$//' <<<"$expected")
        said=$(sed 's/^ *//; s/ *$//' <<<"$said")
        name="advice [$account, sudo $sudo, unit $unit: ${args[*]}]"
        path=$PATH
        [ "$sudo" = yes ] && path=$work/sudo-bin:$PATH
        as=()
        [ "$account" = nobody ] && as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
        printf 'x' | unshare --mount bash -c 'mount -t tmpfs -o mode=0755 tmpfs "$1" &&
            mount -t tmpfs -o mode=0755 tmpfs "$2" || exit 99
            if [ "$3" = yes ]; then
                mount -t tmpfs -o mode=0755 tmpfs /etc/systemd/system && touch /etc/systemd/system/corvane.socket
            fi
            shift 3
            PATH=$0 exec "$@"' "$path" "$(dirname "$socket")" "$keys" "$unit" "${as[@]}" "$corvane" \
            "${args[@]}" >/dev/null 2>"$work/err"
        check "$name: fails" test $? -eq 1
        if [[ $expected == ^* ]]; then
            check "$name: first says ${expected#^}" \
                bash -c '[[ $(head -n 1 "$0") == "$1"* ]]' "$work/err" "${expected#^}"
        else
            check "$name: says $expected" grep -qF -- "$expected" "$work/err"
        fi
        check "$name: never says $said" bash -c '! grep -qF -- "$1" "$0"' "$work/err" "$said" ||
            sed 's/^/  /' "$work/err"
    done
    # A ring that the account may not read: keys says first that it needs root.
    setpriv --reuid=nobody --regid=nogroup --clear-groups "$corvane" keys >/dev/null 2>"$work/err"
    check "advice [nobody, keys of root's ring]: first says it needs root" \
        bash -c '[[ $(head -n 1 "$0") == "corvane: keys needs root: this account may not read"* ]]' \
        "$work/err"
else
    skip "advice" "needs root, mount namespaces and a build tree nobody can reach"
fi

# setup --access, in a private mount namespace with a key folder of its own:
# only the group and the mode change, never the bytes, and never through a
# wider state than the start or the end (strace shows the steps).
access_case() {  # access_case ARGUMENT...: runs setup in the key folder $1 (a tmpfs)
    local folder=$1
    shift
    "$corvane" setup "$@" >"$work/access.out" 2>"$work/access.err"
    echo "status $? $(stat -c '%a %U %G' "$folder/machine.key") $(sha256sum <"$folder/machine.key")"
}
if $mounts && getent group nogroup >/dev/null; then
    nogroup=$(getent group nogroup | cut -d: -f3)
    export -f access_case
    export corvane work
    unshare --mount bash -c 'mount -t tmpfs -o mode=0755 tmpfs "$0" || exit 1
        access_case "$0"
        access_case "$0" --access=group:nogroup
        cp "$work/access.out" "$work/access.group.out"
        access_case "$0"
        access_case "$0" --access=all
        strace -o "$work/access.strace" -e trace=chmod,fchmod,fchmodat,chown,fchown,fchownat \
            "$corvane" setup --access=group:nogroup >/dev/null
        access_case "$0" --access=root
        access_case "$0" --access=group:no-such-group
        cp "$work/access.err" "$work/access.unknown.err"
        rm "$0/machine.key"
        access_case "$0" --access=all
        touch -d "2 hours ago" "$0/.machine.key.lock" "$0/machine.key.history" \
            "$0/.machine.key.0123456789abcdef.tmp"
        "$corvane" setup >/dev/null 2>"$work/access.setup.err"
        LC_ALL=C ls -A "$0" >"$work/access.names"
        if [ -s /etc/machine-id ]; then
            echo 0123456789abcdef0123456789abcdef >"$work/machine-id"
            mount --bind "$work/machine-id" /etc/machine-id &&
                "$corvane" setup >/dev/null 2>"$work/access.clone.err"
        fi' "$keys" >"$work/access"
    mapfile -t rows <"$work/access"
    sum=${rows[0]##* 600 root root }
    check "access: a new key is root's, 0600" test "${rows[0]}" = "status 0 600 root root $sum"
    check "access: group:NAME gives 0640, that group" \
        test "${rows[1]}" = "status 0 640 root nogroup $sum"
    said="^key file: a ring of 1 key, not sealed, readable by root and group nogroup"
    check "access: setup says who reads it" grep -q "$said (mode 0640, root:nogroup)" \
        "$work/access.group.out"
    check "access: setup alone keeps it" test "${rows[2]}" = "status 0 640 root nogroup $sum"
    check "access: all gives 0644" test "${rows[3]}" = "status 0 644 root root $sum"
    check "access: root gives 0600 again" test "${rows[4]}" = "status 0 600 root root $sum"
    check "access: the steps narrow first, then change the group, then widen" test \
        "$(grep -Eo '^f?ch(mod|own)(at)?\([^)]*\)' "$work/access.strace" |
            sed -E 's/\([0-9]+, /(FD, /' | tr '\n' ' ')" = \
        "fchmod(FD, 0600) fchown(FD, -1, $nogroup) fchmod(FD, 0640) "
    check "access: an unknown group is a usage error" \
        test "${rows[5]}" = "status 2 600 root root $sum"
    check "access: names the group" grep -q "no group no-such-group on this machine" \
        "$work/access.unknown.err"
    check "access: setup creates the key first" bash -c '[[ $0 =~ ^status\ 0\ 644\ root\ root ]]' \
        "${rows[6]}"
    if [ -s /etc/machine-id ]; then
        check "setup on the machine that made the ring: no warning" \
            test ! -s "$work/access.setup.err"
        check "setup on a clone: warns" grep -q "this system was cloned" "$work/access.clone.err"
    else
        skip "setup on a clone" "no /etc/machine-id"
    fi
    check "stale files: setup keeps the writers' lock and the history, however old" \
        test "$(tr '\n' ' ' <"$work/access.names")" = \
        ".machine.key.lock machine.key machine.key.history "
else
    skip "setup --access" "needs root, mount namespaces and the group nogroup"
fi
"$corvane" protect --access=all </dev/null >/dev/null 2>&1
check "access: setup's option only" test $? -eq 2
"$corvane" setup --access=nobody-knows >/dev/null 2>&1
check "access: an unknown value is a usage error" test $? -eq 2

summary
