#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Starts or stops one of the suite's software TPMs (swtpm, TPM 2.0) on a Unix
# socket of the build tree, with a fresh state in STATE-DIR; used as a test
# fixture, so it also stops when a test fails. The TPM answers commands on
# SOCKET (tss2's TCTI "swtpm:path=SOCKET") and control messages on
# SOCKET.ctrl; nothing listens on the network.
# usage: tpm_service.sh start|stop STATE-DIR SOCKET
set -u
if [ $# -ne 3 ]; then
    echo "usage: tpm_service.sh start|stop STATE-DIR SOCKET" >&2
    exit 2
fi
action=$1
state=$2
socket=$3
pidfile=$socket.pid
log=$socket.log

# Whether process $1 runs (an exited one that nobody reaped yet does not).
running() {
    [ -r "/proc/$1/status" ] && ! grep -q '^State:[[:space:]]*Z' "/proc/$1/status" 2>/dev/null
}

stop() {
    if [ -f "$pidfile" ]; then
        local pid
        pid=$(cat "$pidfile")
        # A shutdown through the control channel ends it at once; SIGTERM
        # when that channel is gone.
        swtpm_ioctl --unix "$socket.ctrl" -s >/dev/null 2>&1 || kill -TERM "$pid" 2>/dev/null
        for _ in $(seq 100); do
            running "$pid" || break
            sleep 0.1
        done
        running "$pid" && kill -KILL "$pid" 2>/dev/null
        rm -f "$pidfile"
    fi
    rm -f "$socket" "$socket.ctrl"
}

# Whether the TPM answers on its control channel and its command socket.
answers() {
    [ -S "$socket" ] && [ -S "$socket.ctrl" ] && running "$(cat "$pidfile")" &&
        swtpm_ioctl --unix "$socket.ctrl" -g >/dev/null 2>&1
}

case $action in
start)
    for tool in swtpm swtpm_ioctl; do
        if ! command -v "$tool" >/dev/null; then
            echo "$tool is not installed; the TPM tests need it" \
                "(Debian: apt-get install swtpm swtpm-tools tpm2-tools)" >&2
            exit 1
        fi
    done
    stop
    # A fresh TPM every run: a state of a previous run is removed.
    mkdir -p "$state" "$(dirname "$socket")"
    rm -f "$state"/tpm2-*
    setsid swtpm socket --tpm2 \
        --server type=unixio,path="$socket",mode=0600 \
        --ctrl type=unixio,path="$socket.ctrl",mode=0600 \
        --tpmstate dir="$state" \
        --flags not-need-init,startup-clear </dev/null >"$log" 2>&1 &
    echo $! >"$pidfile"
    for _ in $(seq 100); do
        if answers; then
            exit 0
        fi
        sleep 0.1
    done
    echo "the software TPM did not start; its log:" >&2
    cat "$log" >&2
    stop
    exit 1
    ;;
stop)
    stop
    ;;
*)
    echo "usage: tpm_service.sh start|stop STATE-DIR SOCKET" >&2
    exit 2
    ;;
esac
