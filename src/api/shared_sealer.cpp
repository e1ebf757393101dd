// SPDX-License-Identifier: Apache-2.0
#include "api/shared_sealer.h"

#include <atomic>
#include <mutex>

#include "sealer/dpapi_sealer.h"

namespace {

// The library's own reference. It is constant-initialised (empty); its
// destructor, registered at load as the library's only dynamic
// initialisation, drops the reference when the library unloads.
boost::shared_ptr<IPlatformSealer> holder;

// Set, with release ordering, once the holder is filled; the holder is never
// written again after that, so readers that see it set need no lock.
std::atomic<bool> holderLive{false};

// Serialises the one-time creation only.
std::mutex creationMutex;

}  // namespace

namespace corvane {

boost::shared_ptr<IPlatformSealer> platformSealer() {
    if (!holderLive.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(creationMutex);
        if (!holderLive.load(std::memory_order_relaxed)) {
            // If the allocation fails nothing was built; if wrapping fails,
            // shared_ptr deletes the new sealer. Either way the holder stays
            // empty and the exception propagates.
            boost::shared_ptr<IPlatformSealer> created(new DPAPISealer());
            holder.swap(created);
            holderLive.store(true, std::memory_order_release);
        }
    }
    return holder;
}

long sealerUseCount() noexcept {
    return holderLive.load(std::memory_order_acquire) ? holder.use_count() : 0;
}

}  // namespace corvane
