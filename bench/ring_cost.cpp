// SPDX-License-Identifier: Apache-2.0
// What the key ring costs per call (Google Benchmark): the coarse clock read
// that protect adds to look for a changed key file, protect and unprotect of
// 64 bytes through the layer, one look at the key file (stampKeyFile: the
// folder walk from "/" and a stat), a read of a ring of 1 to 1024 keys,
// finding a form's key in a ring of 1 and of 1024 keys, and unprotecting a
// form under a key that no ring holds.
//
//   corvane_ring_cost [GOOGLE-BENCHMARK-OPTIONS]
//   corvane_ring_cost bound ROUNDS
//
// The layer's calls use the build tree's test key; every other figure uses
// ring files that this program writes into a folder of its own,
// /tmp/corvane-ring-cost.XXXXXX/lib/corvane (four folders below "/"; the
// shipped /var/lib/corvane/machine.key is three), and removes at the end.
//
// `bound` measures how long a running process goes on protecting under the
// old key after a rotation: one thread protects 64 bytes without pause
// through a KeyCache, as the layer does, while the main thread renames a
// ring with one more key (made current) into place, ROUNDS times, each after
// a random pause of up to 1.2 s so that the renames fall at every point of
// the cache's check interval. Per round it prints the time from just before
// the rename to the first form under the new key.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "linux/dpapi/layer.h"
#include "linux/form/protected_form.h"
#include "linux/keystore/machine_key.h"

namespace {

using Clock = std::chrono::steady_clock;

const int kRingSizes[] = {1, 10, 100, 1024};
constexpr std::size_t kPlainBytes = 64;

std::string benchRoot;   // /tmp/corvane-ring-cost.XXXXXX
std::string ringFolder;  // benchRoot + "/lib/corvane"

[[noreturn]] void fail(const char* what, int error) {
    std::fprintf(stderr, "corvane_ring_cost: %s failed: %s\n", what, std::strerror(error));
    std::exit(1);
}

std::string ringPath(int keys) {
    return ringFolder + "/ring-" + std::to_string(keys) + ".key";
}

struct RingRelease {
    void operator()(corvane::KeyRing* ring) const { corvane::releaseKeyRing(ring); }
};
using Ring = std::unique_ptr<corvane::KeyRing, RingRelease>;

// Adds a fresh key to `ring` and makes it current, as a rotation does.
void addFreshKey(corvane::KeyRing& ring) {
    unsigned char key[corvane::kKeyBytes];
    randombytes_buf(key, sizeof key);
    const int error = corvane::addRingKey(ring, key, static_cast<std::int64_t>(std::time(nullptr)));
    sodium_memzero(key, sizeof key);
    if (error != 0) {
        fail("adding a key", error);
    }
    ring.current = ring.count - 1;
}

// Writes `ring` to `path` as a ring file: to a temporary file beside it,
// then renamed into place, as the ring's writer does.
void writeRing(const corvane::KeyRing& ring, const std::string& path) {
    const std::size_t size = corvane::ring_layout::fileBytes(ring.count);
    auto* bytes = static_cast<unsigned char*>(sodium_malloc(size));
    if (bytes == nullptr) {
        fail("allocating a ring file", ENOMEM);
    }
    corvane::encodeRing(ring, bytes);
    const std::string temporary = path + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail("creating a ring file", errno);
    }
    const int error = corvane::writeFully(fd, bytes, size);
    sodium_free(bytes);  // wipes
    ::close(fd);
    if (error != 0) {
        fail("writing a ring file", error);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        fail("renaming a ring file", errno);
    }
}

Ring load(const std::string& path) {
    corvane::KeyRing* ring = nullptr;
    if (const int error =
            corvane::loadKeyRing(path.c_str(), corvane::KeyAccess::ReadOnly, 0, ring)) {
        fail("reading a ring", error);
    }
    return Ring(ring);
}

// The bench folder and a ring file of each size.
void makeRings() {
    char root[] = "/tmp/corvane-ring-cost.XXXXXX";
    if (::mkdtemp(root) == nullptr) {
        fail("making the bench folder", errno);
    }
    benchRoot = root;
    ringFolder = benchRoot + "/lib/corvane";
    for (const std::string& folder : {benchRoot + "/lib", ringFolder}) {
        if (::mkdir(folder.c_str(), 0755) != 0) {
            fail("making the bench folder", errno);
        }
    }
    for (int keys : kRingSizes) {
        Ring ring(corvane::makeKeyRing(static_cast<std::size_t>(keys)));
        if (!ring) {
            fail("making a ring", ENOMEM);
        }
        for (int i = 0; i < keys; ++i) {
            addFreshKey(*ring);
        }
        writeRing(*ring, ringPath(keys));
    }
}

void removeRings() {
    if (benchRoot.empty()) {
        return;
    }
    for (int keys : kRingSizes) {
        ::unlink(ringPath(keys).c_str());
    }
    ::unlink((ringFolder + "/bound.key").c_str());
    ::unlink((ringFolder + "/bound.key.tmp").c_str());
    ::unlink((ringFolder + "/bound.key.next").c_str());
    ::unlink((ringFolder + "/bound.key.next.tmp").c_str());
    ::rmdir(ringFolder.c_str());
    ::rmdir((benchRoot + "/lib").c_str());
    ::rmdir(benchRoot.c_str());
}

// A form of kPlainBytes under `key`.
std::vector<unsigned char> formUnder(const corvane::MachineKey& key) {
    std::vector<unsigned char> form(corvane::formSize(kPlainBytes, 0));
    unsigned char plain[kPlainBytes];
    randombytes_buf(plain, sizeof plain);
    unsigned char nonce[corvane::kNonceBytes];
    randombytes_buf(nonce, sizeof nonce);
    corvane::sealForm(key, nonce, plain, sizeof plain, nullptr, 0, form.data());
    return form;
}

// A form of kPlainBytes whose identifier names no key: valid magic and
// version, random identifier and bytes.
std::vector<unsigned char> garbageForm() {
    std::vector<unsigned char> form(corvane::formSize(kPlainBytes, 0));
    randombytes_buf(form.data(), form.size());
    std::memcpy(form.data() + corvane::kMagicOffset, corvane::kFormMagic,
                sizeof corvane::kFormMagic);
    form[corvane::kVersionOffset] = corvane::kFormVersion;
    return form;
}

// ---- What protect adds: the clock read and the cache ------------------------

void CoarseClock(benchmark::State& state) {
    for (auto _ : state) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        benchmark::DoNotOptimize(now);
    }
}

// KeyCache::get on a warm cache: one atomic load, all that a call did to
// reach the key before the ring (and what unprotect's find still starts
// with).
void CacheGet(benchmark::State& state) {
    corvane::KeyCache cache;
    const std::string path = ringPath(1);
    for (auto _ : state) {
        const corvane::KeyRing* ring = nullptr;
        if (cache.get(path.c_str(), corvane::KeyAccess::ReadOnly, ring) != 0) {
            state.SkipWithError("get failed");
            break;
        }
        benchmark::DoNotOptimize(ring);
    }
}

// KeyCache::current on a warm cache: what protect does before it seals, the
// coarse clock read and its comparison included.
void CacheCurrent(benchmark::State& state) {
    corvane::KeyCache cache;
    const std::string path = ringPath(1);
    for (auto _ : state) {
        const corvane::MachineKey* key = nullptr;
        if (cache.current(path.c_str(), corvane::KeyAccess::ReadOnly, key) != 0) {
            state.SkipWithError("current failed");
            break;
        }
        benchmark::DoNotOptimize(key);
    }
}

// ---- The layer's calls, on the build tree's test key ------------------------

DATA_BLOB blobOf(std::vector<unsigned char>& bytes) {
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), bytes.data()};
}

void LayerProtect(benchmark::State& state) {
    std::vector<unsigned char> plain(kPlainBytes, 7);
    DATA_BLOB in = blobOf(plain);
    for (auto _ : state) {
        DATA_BLOB out{};
        if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE,
                              &out)) {
            state.SkipWithError("protect failed");
            break;
        }
        LocalFree(out.pbData);
    }
}

void LayerUnprotect(benchmark::State& state) {
    std::vector<unsigned char> plain(kPlainBytes, 7);
    DATA_BLOB in = blobOf(plain);
    DATA_BLOB form{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_LOCAL_MACHINE,
                          &form)) {
        state.SkipWithError("protect failed");
        return;
    }
    for (auto _ : state) {
        DATA_BLOB out{};
        if (!CryptUnprotectData(&form, nullptr, nullptr, nullptr, nullptr, 0, &out)) {
            state.SkipWithError("unprotect failed");
            break;
        }
        LocalFree(out.pbData);
    }
    LocalFree(form.pbData);
}

// A form under a key that no ring holds: the cache looks at the file (it
// did not change), then every key of the ring is tried for a damaged
// identifier. Fails with ENOKEY, as it must.
void LayerUnknownKey(benchmark::State& state) {
    std::vector<unsigned char> garbage = garbageForm();
    DATA_BLOB in = blobOf(garbage);
    for (auto _ : state) {
        DATA_BLOB out{};
        if (CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out) ||
            errno != ENOKEY) {
            state.SkipWithError("a form under an unknown key did not fail with ENOKEY");
            break;
        }
    }
}

// ---- The key file ------------------------------------------------------------

// One look whether the key file changed: the walk from "/" and a stat.
void StampKeyFile(benchmark::State& state) {
    const std::string path = ringPath(1);
    for (auto _ : state) {
        corvane::FileStamp stamp;
        if (corvane::stampKeyFile(path.c_str(), stamp) != 0) {
            state.SkipWithError("stamp failed");
            break;
        }
        benchmark::DoNotOptimize(stamp);
    }
}

// A read of a ring of range(0) keys, as after a rotation: the walk, the
// read, the digest and every identifier derived again.
void ReadRing(benchmark::State& state) {
    const std::string path = ringPath(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        corvane::KeyRing* ring = nullptr;
        if (corvane::loadKeyRing(path.c_str(), corvane::KeyAccess::ReadOnly, 0, ring) != 0) {
            state.SkipWithError("read failed");
            break;
        }
        corvane::releaseKeyRing(ring);
    }
}

// One guarded allocation of a page and its release (sodium_malloc and
// sodium_free: guard pages, mprotect, mlock, and munmap that wipes): a read
// of a ring makes two, the file's buffer and the ring.
void GuardedAllocation(benchmark::State& state) {
    for (auto _ : state) {
        void* memory = sodium_malloc(4096);
        benchmark::DoNotOptimize(memory);
        sodium_free(memory);
    }
}

// ---- A ring of many keys -----------------------------------------------------

// KeyRing::find of the newest key (the last, which a fresh form names), the
// oldest (the first) and a missing one, in a ring of range(0) keys.
void findIn(benchmark::State& state, int which) {
    Ring ring = load(ringPath(static_cast<int>(state.range(0))));
    unsigned char missing[corvane::kKeyIdBytes];
    randombytes_buf(missing, sizeof missing);
    const unsigned char* id = which == 0   ? ring->keys()[ring->count - 1].id
                              : which == 1 ? ring->keys()[0].id
                                           : missing;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ring->find(id));
    }
}
void FindNewest(benchmark::State& state) {
    findIn(state, 0);
}
void FindOldest(benchmark::State& state) {
    findIn(state, 1);
}
void FindMissing(benchmark::State& state) {
    findIn(state, 2);
}

// What unprotect does with the ring, without the layer's buffers: the
// cache's find of the newest key and the opening of a 64-byte form under it.
void OpenNewest(benchmark::State& state) {
    const std::string path = ringPath(static_cast<int>(state.range(0)));
    corvane::KeyCache cache;
    const corvane::KeyRing* ring = nullptr;
    if (cache.get(path.c_str(), corvane::KeyAccess::ReadOnly, ring) != 0) {
        state.SkipWithError("read failed");
        return;
    }
    const std::vector<unsigned char> form = formUnder(ring->currentKey());
    std::vector<unsigned char> payload(corvane::payloadSize(form.size()));
    for (auto _ : state) {
        const corvane::MachineKey* key = nullptr;
        corvane::OpenedForm opened;
        if (cache.find(path.c_str(), form.data() + corvane::kKeyIdOffset, ring, key) != 0 ||
            corvane::openForm(*key, form.data(), form.size(), payload.data(), opened) != 0) {
            state.SkipWithError("open failed");
            break;
        }
    }
}

// What unprotect does with a form under a key that no ring holds: the
// cache's find (a look at the unchanged file) and the check of every key of
// the ring for a damaged identifier.
void OpenUnknown(benchmark::State& state) {
    const std::string path = ringPath(static_cast<int>(state.range(0)));
    corvane::KeyCache cache;
    const std::vector<unsigned char> form = garbageForm();
    for (auto _ : state) {
        const corvane::KeyRing* ring = nullptr;
        const corvane::MachineKey* key = nullptr;
        if (cache.find(path.c_str(), form.data() + corvane::kKeyIdOffset, ring, key) != ENOKEY ||
            corvane::checkDamagedKeyId(*ring, form.data(), form.size()) != ENOKEY) {
            state.SkipWithError("a form under an unknown key was found");
            break;
        }
    }
}

BENCHMARK(CoarseClock);
BENCHMARK(CacheGet);
BENCHMARK(CacheCurrent);
BENCHMARK(LayerProtect);
BENCHMARK(LayerUnprotect);
BENCHMARK(LayerUnknownKey);
BENCHMARK(StampKeyFile);
BENCHMARK(ReadRing)->Arg(1)->Arg(10)->Arg(100)->Arg(1024);
BENCHMARK(GuardedAllocation);
BENCHMARK(FindNewest)->Arg(1)->Arg(1024);
BENCHMARK(FindOldest)->Arg(1)->Arg(1024);
BENCHMARK(FindMissing)->Arg(1)->Arg(1024);
BENCHMARK(OpenNewest)->Arg(1)->Arg(1024);
BENCHMARK(OpenUnknown)->Arg(1)->Arg(1024);

// ---- The bound -----------------------------------------------------------------

std::int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

int bound(long rounds) {
    const std::string path = ringFolder + "/bound.key";
    Ring ring(corvane::makeKeyRing(static_cast<std::size_t>(rounds) + 1));
    if (!ring) {
        fail("making a ring", ENOMEM);
    }
    addFreshKey(*ring);
    writeRing(*ring, path);

    // The main thread writes `wanted` only while `round` equals `seen`, when
    // the protecting thread does not read it; `round` then publishes it.
    unsigned char wanted[corvane::kKeyIdBytes] = {};
    std::atomic<long> round{0};  // the round whose key the thread waits for
    std::atomic<long> seen{0};   // the last round whose key it saw
    std::atomic<std::int64_t> seenAt{0};
    std::atomic<bool> stop{false};
    std::atomic<long> failures{0};
    corvane::KeyCache cache;
    std::thread protector([&] {
        unsigned char plain[kPlainBytes] = {};
        std::vector<unsigned char> form(corvane::formSize(kPlainBytes, 0));
        unsigned char nonce[corvane::kNonceBytes];
        while (!stop.load(std::memory_order_relaxed)) {
            const corvane::MachineKey* key = nullptr;
            if (cache.current(path.c_str(), corvane::KeyAccess::ReadOnly, key) != 0) {
                failures.fetch_add(1);
                continue;
            }
            randombytes_buf(nonce, sizeof nonce);
            corvane::sealForm(*key, nonce, plain, sizeof plain, nullptr, 0, form.data());
            const long waiting = round.load(std::memory_order_acquire);
            if (waiting != seen.load(std::memory_order_relaxed) &&
                std::memcmp(form.data() + corvane::kKeyIdOffset, wanted, sizeof wanted) == 0) {
                seenAt.store(nowNanoseconds(), std::memory_order_relaxed);
                seen.store(waiting, std::memory_order_release);
            }
        }
    });

    std::vector<double> lags;
    for (long r = 1; r <= rounds; ++r) {
        const std::uint32_t pause = randombytes_uniform(1200);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        addFreshKey(*ring);
        std::memcpy(wanted, ring->currentKey().id, sizeof wanted);
        // The write goes to a temporary file first; the clock starts at the
        // rename, which makes the new ring the key file.
        const std::string temporary = path + ".next";
        writeRing(*ring, temporary);
        round.store(r, std::memory_order_release);
        const std::int64_t renamedAt = nowNanoseconds();
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            fail("renaming the ring", errno);
        }
        while (seen.load(std::memory_order_acquire) != r) {
            if (nowNanoseconds() - renamedAt > 5 * corvane::kRingCheckNanoseconds) {
                std::fprintf(stderr,
                             "corvane_ring_cost: no form under the new key 5 s after round %ld\n",
                             r);
                stop = true;
                protector.join();
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        const double lag = static_cast<double>(seenAt.load() - renamedAt) / 1e6;
        lags.push_back(lag);
        std::printf("bound round=%ld pause_ms=%u lag_ms=%.3f\n", r, pause, lag);
    }
    stop = true;
    protector.join();
    std::sort(lags.begin(), lags.end());
    std::printf("bound rounds=%ld min_ms=%.3f median_ms=%.3f max_ms=%.3f failures=%ld\n", rounds,
                lags.front(), lags[lags.size() / 2], lags.back(), failures.load());
    return failures.load() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) {
        std::fprintf(stderr, "corvane_ring_cost: libsodium failed to start\n");
        return 1;
    }
    makeRings();
    std::atexit(removeRings);
    if (argc >= 2 && std::strcmp(argv[1], "bound") == 0) {
        const long rounds = argc >= 3 ? std::atol(argv[2]) : 20;
        if (rounds < 1 || rounds > 1000) {
            std::fprintf(stderr, "usage: corvane_ring_cost bound ROUNDS (1 to 1000)\n");
            return 2;
        }
        return bound(rounds);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
