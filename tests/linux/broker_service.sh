#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Starts or stops the suite's own broker, on the test key and socket of the
# build tree; used as a test fixture, so it also stops when a test fails.
# usage: broker_service.sh start|stop PATH-TO-CORVANED SOCKET
set -u
action=$1
broker=$2
socket=$3
pidfile=$socket.pid
log=$socket.log

stop() {
    [ -f "$pidfile" ] || return 0
    local pid
    pid=$(cat "$pidfile")
    kill -TERM "$pid" 2>/dev/null
    # Gone, or a zombie that nobody has reaped yet.
    for _ in $(seq 100); do
        state=$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$pid/status" 2>/dev/null)
        [ -z "$state" ] || [ "$state" = Z ] && break
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null
    rm -f "$pidfile"
}

case $action in
start)
    stop
    # Only root serves the test key to other accounts; as any other account
    # every test reads the key itself and no broker is needed.
    if [ "$(id -u)" -ne 0 ]; then
        echo "SKIPPED: the test broker (it runs as root only)"
        exit 77
    fi
    mkdir -p "$(dirname "$socket")"
    touch "$socket.started"
    setsid "$broker" </dev/null >"$log" 2>&1 &
    echo $! >"$pidfile"
    for _ in $(seq 100); do
        # A socket file made after the start: this broker's, not one that a
        # killed broker left.
        if [ -S "$socket" ] && [ "$socket" -nt "$socket.started" ] &&
            kill -0 "$(cat "$pidfile")" 2>/dev/null; then
            exit 0
        fi
        sleep 0.1
    done
    echo "the test broker did not start; its log:" >&2
    cat "$log" >&2
    stop
    exit 1
    ;;
stop)
    stop
    ;;
*)
    echo "usage: broker_service.sh start|stop PATH-TO-CORVANED SOCKET" >&2
    exit 2
    ;;
esac
