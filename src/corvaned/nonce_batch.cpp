// SPDX-License-Identifier: Apache-2.0
#include "corvaned/nonce_batch.h"

#include <pthread.h>
#include <sodium.h>

#include <cstring>

namespace corvane {
namespace broker {
namespace {

// One draw that no signal cuts short: ten nonces of 24 bytes.
constexpr std::size_t kBatchBytes = 256;

struct Batch {
    unsigned char bytes[kBatchBytes];
    std::size_t used = kBatchBytes;  // none left
};

thread_local Batch batch;

// In the child of a fork() only the forking thread lives on: its batch is
// the one to empty.
void emptyAfterFork() noexcept {
    batch.used = kBatchBytes;
}

}  // namespace

void batchedNonce(unsigned char* nonce, std::size_t size) noexcept {
    static const int registered = pthread_atfork(nullptr, nullptr, &emptyAfterFork);
    (void)registered;
    if (size > kBatchBytes) {
        randombytes_buf(nonce, size);
        return;
    }
    if (kBatchBytes - batch.used < size) {
        randombytes_buf(batch.bytes, kBatchBytes);
        batch.used = 0;
    }
    std::memcpy(nonce, batch.bytes + batch.used, size);
    batch.used += size;
}

}  // namespace broker
}  // namespace corvane
