# SPDX-License-Identifier: Apache-2.0
# Sourced by the suite's shell tests: counts checks and skips and prints the
# closing lines that ctest and scripts/run-tests read.
passed=0
failed=0
skipped=0
check() {  # check NAME COMMAND...: passes when COMMAND succeeds
    local name=$1
    shift
    if "$@"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $name"
    fi
}
skip() {  # skip NAME REASON: a row that cannot run here
    skipped=$((skipped + 1))
    echo "SKIPPED: $1 ($2)"
}
# Prints the closing lines; the caller exits with its status. With rows
# skipped and none failed, the last line makes ctest show the suite as
# skipped (SKIP_REGULAR_EXPRESSION in tests/CMakeLists.txt); a failure
# always shows as a failure.
summary() {
    echo "$passed passed, $failed failed, $skipped skipped"
    [ "$failed" -eq 0 ] && [ "$skipped" -gt 0 ] &&
        echo "corvane-skips: $skipped skipped, none failed"
    [ "$failed" -eq 0 ]
}
