// SPDX-License-Identifier: Apache-2.0
// The broker's service: protect and unprotect for every account that asks
// over the listening Unix socket, with the key that only this process
// reads. Every client is taken to be hostile: each connection is bounded in
// size, memory and time, and one that breaks the rules ends alone.
#ifndef CORVANE_BROKER_SERVER_H
#define CORVANE_BROKER_SERVER_H

#include <cstddef>

#include "base/wakeup.h"
#include "corvaned/admission.h"

namespace corvane {
namespace broker {

// Sets the C library's allocator of the broker's process so that its
// resident size follows what it holds: blocks of the largest requests' size
// (RequestReader::kMappedPayload) are mappings of their own, given back to
// the system when freed, and the workers give back the free memory of the
// heaps after requests end (at most once a second). For the broker's
// program alone, at its start; never for a library.
void holdAllocatorNearUse() noexcept;

class Server {
public:
    Server(int listening, const Limits& limits) noexcept;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until stop(); returns 0, or an errno value when the service
    // could not start.
    int run() noexcept;

    // Makes run() return once the connections are closed, also when called
    // before run(). Safe to call from a signal handler.
    void stop() noexcept;

    // The table of connections and the request memory they hold.
    AccountTable& table() noexcept { return table_; }

    const Limits& limits() const noexcept { return limits_; }
    int listening() const noexcept { return listening_; }
    int stopEvent() const noexcept { return stopEvent_.fd(); }

private:
    int listening_;
    Limits limits_;
    Wakeup stopEvent_;
    AccountTable table_;
};

}  // namespace broker
}  // namespace corvane

#endif  // CORVANE_BROKER_SERVER_H
