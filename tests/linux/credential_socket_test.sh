#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The credential socket of the suite's broker, asked as systemd's service
# manager asks (from an abstract address NUL RANDOM/unit/UNIT/ID, as root)
# and as others do: the plaintext of the unit's own form, of its template's
# or of the shared one; for a missing, damaged, foreign or unsafe form one
# byte more than systemd takes, so that the unit's start fails; for another
# address or another account, nothing. The broker keeps serving after each.
# A broker started by socket activation with both sockets, told apart by
# their names, serves each on its own.
# usage: credential_socket_test.sh CORVANE CORVANED BROKER-SOCKET CREDENTIAL-SOCKET STORE
set -u
corvane=$1 corvaned=$2 broker_socket=$3 socket=$4 store=$5
. "$(dirname "$0")/support/checks.sh"
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIPPED: the suite's broker runs as root only"
    exit 77
fi
if [ ! -S "$broker_socket" ]; then
    echo "FAILED: the suite's broker does not serve $broker_socket"
    exit 1
fi
for _ in $(seq 100); do [ -S "$socket" ] && break; sleep 0.1; done

work=$(mktemp -d)
chmod 0755 "$work"
trap 'rm -rf "$work" "$store"' EXIT
# Connects to SOCKET from the abstract address NAME (none for "-") and
# writes what comes until the broker closes; exits 3 when it cannot
# connect. Perl is essential on Debian, and its Socket binds an abstract
# address to its exact length.
cat >"$work/ask.pl" <<'EOF'
use Socket;
my ($path, $name) = @ARGV;
socket(my $s, AF_UNIX, SOCK_STREAM, 0) or die "socket: $!\n";
if ($name ne "-") { bind($s, pack_sockaddr_un("\0$name")) or die "bind: $!\n"; }
connect($s, pack_sockaddr_un($path)) or do { print STDERR "connect: $!\n"; exit 3 };
binmode STDOUT;
my $buffer;
while (sysread($s, $buffer, 65536)) { print $buffer; }
EOF
chmod 0644 "$work/ask.pl"
# What came for ADDRESS: the plaintext, "refused" for the refusal (one byte
# more than the 1 MiB that systemd takes, all zeros), or "nothing".
answer() {
    local got size
    got=$(mktemp)
    "${@:2}" perl "$work/ask.pl" "$socket" "$1" >"$got" 2>/dev/null
    size=$(stat -c %s "$got")
    if [ "$size" -eq 0 ]; then
        echo nothing
    elif [ "$size" -eq 1048577 ] && [ -z "$(tr -d '\0' <"$got" | head -c 1)" ]; then
        echo refused
    else
        cat "$got"
    fi
    rm -f "$got"
}
is() {  # is EXPECTED ADDRESS [PREFIX...]
    local got
    got=$(answer "${@:2}")
    [ "$got" = "$1" ] || { echo "  $2: expected '$1', got '${got:0:80}'"; false; }
}

rm -rf "$store"
install -d -m 0755 "$store" "$store/db.service" "$store/web@.service" "$store/web@blue.service"
stored() {  # stored PLACE TEXT: the form of TEXT at STORE/PLACE, 0600
    printf '%s' "$2" | "$corvane" protect -o "$store/$1" && chmod 0600 "$store/$1"
}
stored db.service/password "db's own"
stored password "the shared one"
stored web@.service/token "the template's"
stored web@blue.service/token "blue's own"
stored damaged "x"
# A damaged form: one byte of its ciphertext changed.
printf '\x01' | dd of="$store/damaged" bs=1 seek=50 conv=notrunc status=none
# A form of another machine: the same layout under a key identifier that
# this machine's ring does not have.
cp "$store/damaged" "$store/foreign"
printf '\xff\xff\xff\xff' | dd of="$store/foreign" bs=1 seek=5 conv=notrunc status=none
ln -s "$store/password" "$store/db.service/linked"
mkfifo -m 0600 "$store/db.service/fifo"
stored writable "others may write it" && chmod 0666 "$store/writable"
# Larger than systemd takes: made outside the store, where the program
# does not refuse it.
head -c 1048577 /dev/zero | tr '\0' a | "$corvane" protect -o "$work/large" &&
    mv "$work/large" "$store/large"

check "a unit's own form" is "db's own" "1f/unit/db.service/password"
check "the shared form, for another unit" is "the shared one" "2e/unit/mail.service/password"
check "an instance's own form" is "blue's own" "3d/unit/web@blue.service/token"
check "its template's form, for another instance" is "the template's" \
    "4c/unit/web@green.service/token"
check "a missing form: refused" is refused "5b/unit/db.service/missing"
check "a damaged form: refused" is refused "6a/unit/db.service/damaged"
check "another machine's form: refused" is refused "79/unit/db.service/foreign"
check "a form that is a link: refused" is refused "88/unit/db.service/linked"
check "a form that is a FIFO: refused" is refused "97/unit/db.service/fifo"
check "a form that others may write: refused" is refused "a6/unit/db.service/writable"
check "a plaintext larger than systemd takes: refused" is refused "b5/unit/db.service/large"
check "an unnamed peer: nothing" is nothing -
check "another shape of address: nothing" is nothing "1f/user/db.service/password"
check "an ID with ..: nothing" is nothing "1f/unit/db.service/..password"
check "a unit that is no service: nothing" is nothing "1f/unit/db.target/password"
# Only root may connect; and when the socket is opened to all, another
# account that binds the service manager's shape gets nothing from the
# broker either.
nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
"${nobody[@]}" perl "$work/ask.pl" "$socket" 1f/unit/db.service/password >/dev/null 2>&1
check "another account cannot connect" test $? -eq 3
chmod 0666 "$socket"
check "another account with the service manager's shape: nothing" \
    is nothing "1f/unit/db.service/password" "${nobody[@]}"
chmod 0600 "$socket"
# What the program refuses to store, or warns about.
refused() {  # refused PLACE MESSAGE [PROTECT-OPTION...]: nothing written, MESSAGE said
    local message
    message=$(printf 'x' | "$corvane" protect "${@:3}" -o "$store/$1" 2>&1)
    [ $? -eq 1 ] && [ ! -e "$store/$1" ] && grep -qF "$2" <<<"$message" ||
        { echo "  $1: $message"; false; }
}
check "protect -o refuses an ID that systemd cannot ask for" \
    refused "a b" "is not one that systemd can ask for"
escaped=$(printf 'x' | "$corvane" protect -o "$store/"$'a\e[31mb' 2>&1)
check "protect -o names an ID that does not print escaped" \
    bash -c '[[ $1 == *"is not one that systemd can ask for"* && $1 != *$'"'"'\e'"'"'* ]]' - "$escaped"
install -d -m 0755 "$store/not-a-unit"
check "protect -o refuses a folder that is no unit" \
    refused not-a-unit/password "is not a unit that can load a credential"
check "protect -o refuses base64 text" refused db.service/text "leave out --base64" --base64
big=$(head -c 1048577 /dev/zero | tr '\0' a | "$corvane" protect -o "$store/db.service/big" 2>&1)
check "protect -o refuses a plaintext larger than systemd takes" \
    bash -c '[ ! -e "$1" ] && grep -qF "systemd takes a credential of at most 1048576 bytes" <<<"$2"' \
    - "$store/db.service/big" "$big"
long_unit=$(printf 'u%.0s' $(seq 70)).service
install -d -m 0755 "$store/$long_unit"
warned=$(printf 'x' | "$corvane" protect -o "$store/$long_unit/password" 2>&1)
check "protect -o stores, and warns, when the unit's name and the ID are too long for systemd" \
    bash -c '[ -s "$1" ] && grep -qF "more than the 84 that fit" <<<"$2"' - "$store/$long_unit/password" "$warned"
# Socket activation, in a mount namespace with a socket folder of its own:
# the credential socket comes second, named "credentials".
if command -v systemd-socket-activate >/dev/null && unshare --mount true 2>/dev/null; then
    export corvane corvaned broker_socket socket work
    # shellcheck disable=SC2016
    activated=$(unshare --mount bash -c '
        mount -t tmpfs -o mode=0755 tmpfs "$(dirname "$socket")" || exit 1
        systemd-socket-activate -l "$broker_socket" -l "$socket" \
            --fdname=corvane.socket:credentials "$corvaned" >"$work/activated.log" 2>&1 &
        for _ in $(seq 300); do [ -S "$socket" ] && break; sleep 0.1; done
        # The modes that the socket units give them.
        chmod 0666 "$broker_socket" && chmod 0600 "$socket"
        perl "$work/ask.pl" "$socket" 1f/unit/db.service/password
        printf " / "
        printf "through the broker" | setpriv --reuid=65534 --regid=65534 --clear-groups \
            "$corvane" protect | "$corvane" unprotect
        kill %1 2>/dev/null; wait')
    check "socket-activated, the broker tells its sockets apart by name" \
        test "$activated" = "db's own / through the broker"
    [ "$activated" = "db's own / through the broker" ] || cat "$work/activated.log"
else
    skip "socket activation" "systemd-socket-activate or mount namespaces are missing"
fi
check "the broker still serves" is "db's own" "ff/unit/db.service/password"
summary
