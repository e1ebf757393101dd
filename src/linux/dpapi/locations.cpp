// SPDX-License-Identifier: Apache-2.0
// The machine key's file and the broker's socket: fixed when each library
// or program is built, never taken from the environment.
#include "linux/dpapi/layer.h"
#include "linux/keystore/machine_key.h"

#ifndef CORVANE_KEY_PATH
#error "CORVANE_KEY_PATH must name the machine key file"
#endif
#ifndef CORVANE_BROKER_SOCKET
#error "CORVANE_BROKER_SOCKET must name the broker's socket"
#endif

const char* corvane::machineKeyPath() {
    return CORVANE_KEY_PATH;
}

const char* corvane::brokerSocketPath() {
    return CORVANE_BROKER_SOCKET;
}
