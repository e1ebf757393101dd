// The shared library does not open a key sealed by the TPM: it does not
// link the TPM's software, and an unseal costs milliseconds. Calls that
// meet one go to the broker, which opened it once at its start.
#include "linux/keystore/machine_key.h"

namespace corvane {

int openSealedKey(const unsigned char*, std::size_t, unsigned char (&)[kKeyBytes]) noexcept {
    return kKeySealed;
}

}  // namespace corvane
