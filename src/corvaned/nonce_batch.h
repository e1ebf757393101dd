// SPDX-License-Identifier: Apache-2.0
// The nonces of the broker's forms, drawn from the system a batch at a time
// for each thread: one system call for every ten forms instead of one for
// each. A nonce is no secret, so a batch needs no wiping; it must only never
// be handed out twice. Each thread has its own batch, and the child of a
// fork() starts with none, so that the nonces left in its parent's batch
// stay its parent's.
#ifndef CORVANE_BROKER_NONCE_BATCH_H
#define CORVANE_BROKER_NONCE_BATCH_H

#include <cstddef>

namespace corvane {
namespace broker {

// Fills `nonce` with `size` random bytes; a source for setNonceSource.
void batchedNonce(unsigned char* nonce, std::size_t size) noexcept;

}  // namespace broker
}  // namespace corvane

#endif  // CORVANE_BROKER_NONCE_BATCH_H
