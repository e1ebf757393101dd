// SPDX-License-Identifier: Apache-2.0
// The process-wide sealer instance, private to the library.
#ifndef CORVANE_SHARED_SEALER_H
#define CORVANE_SHARED_SEALER_H

#include <boost/shared_ptr.hpp>

#include "sealer/platform_sealer.h"

namespace corvane {

// Returns a counted reference to the process's sealer, never empty. The first
// call creates the sealer; simultaneous first calls create exactly one. Once
// the sealer exists, a call takes no lock: it only copies the holder. Throws
// std::bad_alloc when the sealer cannot be created; the holder then stays
// empty and the next call tries again.
boost::shared_ptr<IPlatformSealer> platformSealer();

// Use count of the library's own reference: 0 while no sealer exists, 1 when
// no call holds one. For inspection only.
long sealerUseCount() noexcept;

}  // namespace corvane

#endif  // CORVANE_SHARED_SEALER_H
