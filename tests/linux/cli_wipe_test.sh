#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The corvane program wipes every buffer that held unprotected bytes before
# it frees it: each run below is watched by a preloaded free() that looks for
# the plaintext in every block the program gives back.
# usage: cli_wipe_test.sh PATH-TO-CORVANE PATH-TO-FREE-SCANNER
set -u
corvane=$1
scanner=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/support/checks.sh"

marker=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
# About a megabyte of plaintext, the marker all through it.
for _ in $(seq 20000); do printf '%s' "$marker"; done >"$work/plain"

# scanned NAME SCRIPT: runs the shell SCRIPT, in which "$scan" stands before
# the program's command line; passes when it succeeded and no block that the
# program freed held the marker.
# (LD_PRELOAD splits at spaces: the scanner is linked in where the build
# tree's path, which may hold one, does not matter.)
ln -s "$scanner" "$work/free_scanner.so"
scan="env LD_PRELOAD='$work/free_scanner.so' CORVANE_SCAN_MARKER=$marker CORVANE_SCAN_REPORT='$work/report'"
scanned() {
    local name=$1
    rm -f "$work/report"
    if bash -c "set -o pipefail; $2" && read -r found blocks <"$work/report" &&
        [ "$found" -eq 0 ] && [ "$blocks" -gt 0 ]; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $name (blocks freed with the plaintext, blocks scanned: $(cat "$work/report" 2>/dev/null))"
    fi
}

c=$corvane
w=$work
"$c" protect -i "$w/plain" -o "$w/form"
"$c" protect --base64 -i "$w/plain" -o "$w/text"
scanned "protect from a file" "$scan '$c' protect -i '$w/plain' -o '$w/scanned-form'"
scanned "protect from a pipe" "cat '$w/plain' | $scan '$c' protect >'$w/piped'"
scanned "unprotect to a file" "$scan '$c' unprotect -i '$w/form' -o '$w/back'"
scanned "unprotect to a pipe" "$scan '$c' unprotect <'$w/form' | cat >'$w/piped-back'"
scanned "unprotect of base64" "cat '$w/text' | $scan '$c' unprotect --base64 -o '$w/text-back'"
if ! cmp -s "$w/plain" "$w/back" || ! cmp -s "$w/plain" "$w/piped-back" ||
    ! cmp -s "$w/plain" "$w/text-back"; then
    failed=$((failed + 1))
    echo "FAILED: round trips under the scanner"
fi

summary
