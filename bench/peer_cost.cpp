// SPDX-License-Identifier: Apache-2.0
// What the broker pays to know who connected (Google Benchmark), once per
// connection: identifyPeer on a connected Unix socket whose peer is this
// process (the pidfd's proof, /proc/PID, the owner of its user namespace,
// its pid namespace, command name and cgroup), the older kernels' proof of
// /proc/PID by the process holding the socket, and accountOfUid, the look
// at /etc/subuid and the search of its ranges, for a uid outside the ranges
// and one inside, whatever file the machine has (scripts/bench runs it also
// with a file of 2,000 accounts bound over /etc/subuid, in a mount
// namespace of its own).
//
//   corvane_peer_cost [GOOGLE-BENCHMARK-OPTIONS]
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "corvaned/peer.h"
#include "corvaned/subordinate_ids.h"

namespace {

struct Pair {
    int ends[2] = {-1, -1};
    Pair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends); }
    ~Pair() {
        ::close(ends[0]);
        ::close(ends[1]);
    }
};

void IdentifyPeer(benchmark::State& state) {
    Pair pair;
    for (auto _ : state) {
        corvane::broker::PeerIdentity peer;
        if (corvane::broker::identifyPeer(pair.ends[0], peer) != 0) {
            state.SkipWithError("identifyPeer failed");
            break;
        }
        benchmark::DoNotOptimize(peer.account);
    }
}
BENCHMARK(IdentifyPeer);

void ProveByHolder(benchmark::State& state) {
    Pair pair;
    for (auto _ : state) {
        int folder = -1;
        if (corvane::broker::openPeerHoldingSocket(pair.ends[0], ::getpid(), folder) != 0) {
            state.SkipWithError("openPeerHoldingSocket failed");
            break;
        }
        ::close(folder);
    }
}
BENCHMARK(ProveByHolder);

void AccountOfUid(benchmark::State& state) {
    const uid_t uid = static_cast<uid_t>(state.range(0));
    for (auto _ : state) {
        benchmark::DoNotOptimize(corvane::broker::accountOfUid(uid));
    }
}
// 4242: in no range; 100005: in the first range of a file of Debian's
// layout (the first account's 65,536 from 100000).
BENCHMARK(AccountOfUid)->Arg(4242)->Arg(100005);

}  // namespace

BENCHMARK_MAIN();
