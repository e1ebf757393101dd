#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What ctest reads to show a suite as skipped: the "corvane-skips:" line,
# printed by a shell suite (support/checks.sh) and by a GoogleTest program
# (common/support/skip_report.cpp) only when something was skipped and
# nothing failed, and a "SKIPPED:" line naming each skip and why. A failure
# beside a skip must never read as a skip.
# usage: skip_report_test.sh PATH-TO-SKIP-PROBE
set -u
probe=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
. "$(dirname "$0")/support/checks.sh"
# Runs the shell suite's helpers in a fresh shell: CHECKS is how many
# passing checks, SKIPS how many skips, FAILS how many failing checks.
shell_suite() {  # shell_suite CHECKS SKIPS FAILS
    bash -c '. "$0"
        for _ in $(seq "$1"); do check pass true; done
        for _ in $(seq "$2"); do skip row "a reason"; done
        for _ in $(seq "$3"); do check fail false; done
        summary' "$(dirname "$0")/support/checks.sh" "$@"
}
gtest_suite() {  # gtest_suite FILTER
    "$probe" --gtest_filter="$1"
}
cases=(
    # runner        arguments         status  marker  skip lines
    "shell_suite    3|0|0             0       no      0"
    "shell_suite    3|2|0             0       yes     2"
    "shell_suite    3|2|1             1       no      2"
    "shell_suite    0|1|0             0       yes     1"
    "gtest_suite    Probe.Passes      0       no      0"
    "gtest_suite    Probe.Skips:Probe.Passes 0 yes    1"
    "gtest_suite    Probe.Skips:Probe.Fails 1 no      1"
)
for row in "${cases[@]}"; do
    read -r runner arguments status marker lines <<<"$row"
    IFS='|' read -r -a args <<<"$arguments"
    "$runner" "${args[@]}" >"$work/out" 2>&1
    got=$?
    name="$runner ${arguments//|/ }"
    check "$name: status $status" test "$got" -eq "$status"
    if [ "$marker" = yes ]; then
        check "$name: shows as skipped" grep -Eq '^corvane-skips: [0-9]+ skipped, none failed$' \
            "$work/out"
    else
        check "$name: does not show as skipped" bash -c '! grep -q "^corvane-skips:" "$0"' \
            "$work/out"
    fi
    check "$name: $lines skip lines" test "$(grep -c '^SKIPPED: ' "$work/out")" -eq "$lines"
done
gtest_suite Probe.Skips >"$work/out" 2>&1
check "gtest: the skip line names the test and why" \
    grep -q "^SKIPPED: Probe.Skips: the probe's reason$" "$work/out"
summary
