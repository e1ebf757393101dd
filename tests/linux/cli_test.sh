#!/usr/bin/env bash
# The corvane program: round trips, base64, and failures that say why.
# usage: cli_test.sh PATH-TO-CORVANE
set -u
corvane=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
check() {  # check NAME COMMAND...
    local name=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $name"
    fi
}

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

"$corvane" frobnicate >/dev/null 2>"$work/err"
check "usage error exits 2" test $? -eq 2
check "help explains" bash -c '"$0" --help | grep -q "base64"' "$corvane"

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

echo "$passed passed, $failed failed"
test "$failed" -eq 0
