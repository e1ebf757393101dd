#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every measured figure (N µs, N ms, N to M µs, N microseconds) that the
# README, docs/key-store.md and the program's messages quote is one of those
# in docs/performance.md's table "The figures quoted elsewhere", which names
# the run that measured each: one set of figures.
# usage: check_figures.sh SOURCE-DIR
set -uo pipefail
source_dir=$1
figures() {  # the figures of standard input, lines and C string pieces joined, one a line
    tr '\n' ' ' | sed -E 's/" +"//g' | tr -s ' ' |
        grep -oE '[0-9][0-9.,]*( to [0-9][0-9.,]*)? (µs|ms|microseconds)\b' |
        sed 's/ microseconds$/ µs/' | sort -u
}
quoted=$(sed -n '/^## The figures quoted elsewhere/,/^## /p' "$source_dir/docs/performance.md" |
    grep '^| ' | awk -F'|' '{ print $3 }' | figures)
[ -n "$quoted" ] || { echo "docs/performance.md has no table of the figures quoted elsewhere"; exit 1; }
status=0
for file in README.md docs/key-store.md src/cli/setup.cpp; do
    while read -r figure; do
        [ -n "$figure" ] || continue
        if ! grep -qxF -- "$figure" <<<"$quoted"; then
            echo "$file quotes $figure, which docs/performance.md's figures quoted elsewhere lack"
            status=1
        fi
    done < <(figures <"$source_dir/$file")
done
exit $status
