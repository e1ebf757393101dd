/*
 * Gives key loading the path chosen at build time.
 */
#include "machine_key.h"

#ifndef CORVANE_KEY_PATH
#error "CORVANE_KEY_PATH must name the machine key file"
#endif

const char* corvane::machineKeyPath() {
    // Must be absolute, or loadMachineKey refuses it with EINVAL.
    return CORVANE_KEY_PATH;
}
