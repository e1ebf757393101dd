# Sourced by the suite's shell tests: counts checks and prints the closing
# line that ctest and the test script read.
passed=0
failed=0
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
skip() {  # skip NAME REASON
    echo "SKIPPED: $1 ($2)"
}
# Prints the closing line; the caller exits with its status.
summary() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}
