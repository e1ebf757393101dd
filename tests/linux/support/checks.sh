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
# NAME as the program's messages show a name: as it is where every byte is
# plain (letters, digits, %+,-./:=@_, or of a UTF-8 character), else in
# single quotes, as a shell reads it back (a build tree's path may hold a
# space).
shown() {  # shown NAME
    local rest
    rest=$(printf '%s' "$1" | LC_ALL=C tr -d 'A-Za-z0-9%+,./:=@_\200-\377-')
    if [ -n "$1" ] && [ -z "$rest" ]; then
        printf '%s' "$1"
    else
        printf "'%s'" "${1//\'/\'\\\'\'}"
    fi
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
# Lets a program that strace stopped (an injected SIGSTOP) go on, and waits
# for the tracer to end. The program shows as stopped at every stop of the
# tracer, also before the injected signal is delivered; a SIGCONT sent then
# is spent before the SIGSTOP arrives, so it is sent again until the tracer
# ends (30 s at most). The tracer's status is the function's.
resume_traced() {  # resume_traced PID TRACER-PID
    for _ in $(seq 300); do
        kill -CONT "$1" 2>/dev/null
        kill -0 "$2" 2>/dev/null || break
        sleep 0.1
    done
    wait "$2"
}
