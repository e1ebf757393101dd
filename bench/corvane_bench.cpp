// SPDX-License-Identifier: Apache-2.0
// The library's protect and unprotect against the floor that no correct
// implementation goes below: libsodium's XChaCha20-Poly1305 (IETF) with a
// fresh random nonce, into a freshly made string.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "corvane.h"
#include "linux/layout/layouts.h"

namespace {

// From 16 bytes, where the fixed cost of a call weighs most, up to 16 MiB, where the cost per byte
// does.
const long kSizes[] = {16, 64, 1 << 10, 64 << 10, 1 << 20, 16 << 20};

// Callers build the plaintext before their timed loop, so neither this allocation nor the random
// fill counts towards a result.
std::string plainOf(std::size_t size) {
    std::string plain(size, '\0');
    randombytes_buf(&plain[0], plain.size());
    return plain;
}

// Counts plaintext bytes only, so header, nonce and tag do not inflate the throughput: 1000
// iterations at 64 bytes report 64000. Call it after the loop, when the iteration count is
// complete.
void setBytes(benchmark::State& state, std::size_t size) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void Encrypt(benchmark::State& state) {
    const std::string plain = plainOf(static_cast<std::size_t>(state.range(0)));
    // One string serves every iteration here, while FloorSeal makes a new one each time round.
    std::string form;
    for (auto _ : state) {
        PlatformCorvane::encrypt(plain, form);
        benchmark::DoNotOptimize(form.data());
    }
    setBytes(state, plain.size());
}

void Decrypt(benchmark::State& state) {
    const std::string plain = plainOf(static_cast<std::size_t>(state.range(0)));
    std::string form;
    PlatformCorvane::encrypt(plain, form);
    std::string back;
    for (auto _ : state) {
        PlatformCorvane::decrypt(form, back);
        benchmark::DoNotOptimize(back.data());
    }
    // Compared once, outside the timed loop, so the check costs nothing in the figures; it sees
    // the result of the last iteration.
    if (back != plain) {
        state.SkipWithError("round trip failed");
    }
    setBytes(state, plain.size());
}

// Filled once in main before any benchmark starts and only read afterwards, so the threaded runs
// can share it without a lock.
unsigned char floorKey[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTag = crypto_aead_xchacha20poly1305_ietf_ABYTES;

// Nonce, then ciphertext and tag.
std::string floorSeal(const std::string& plain) {
    std::string sealed;
    // A 64-byte plaintext gives 24 + 64 + 16 = 104 bytes. The resize also zero-fills the buffer,
    // and that is part of the measured time.
    sealed.resize(kNonce + plain.size() + kTag);
    auto* out = reinterpret_cast<unsigned char*>(&sealed[0]);
    randombytes_buf(out, kNonce);
    // The nonce must already be at the front of the buffer, since the cipher reads it from there.
    // No length is asked for, because the output is always the plaintext plus the tag.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out + kNonce, nullptr,
                                               reinterpret_cast<const unsigned char*>(plain.data()),
                                               plain.size(), nullptr, 0, nullptr, out, floorKey);
    return sealed;
}

void FloorSeal(benchmark::State& state) {
    const std::string plain = plainOf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string sealed = floorSeal(plain);
        benchmark::DoNotOptimize(sealed.data());
    }
    setBytes(state, plain.size());
}

void FloorOpen(benchmark::State& state) {
    const std::string plain = plainOf(static_cast<std::size_t>(state.range(0)));
    // Sealed once before the loop, so that only opening is timed.
    const std::string sealed = floorSeal(plain);
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    for (auto _ : state) {
        std::string opened;
        opened.resize(plain.size());
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                reinterpret_cast<unsigned char*>(&opened[0]), nullptr, nullptr, in + kNonce,
                sealed.size() - kNonce, nullptr, 0, in, floorKey) != 0) {
            state.SkipWithError("open failed");
        }
        benchmark::DoNotOptimize(opened.data());
    }
    setBytes(state, plain.size());
}

// The same cipher over the shape of a protected form: the whole header as
// associated data and the description count after the bytes. Tells the
// format's share of the gap to the floor from the library's.
constexpr std::size_t kFormHeader = corvane::kHeaderBytes;
// The count is encrypted along with the plaintext, unlike the header, which is only authenticated.
constexpr std::size_t kFormCount = corvane::kCountBytes;

std::string formShapeSeal(const std::string& plain) {
    std::string sealed;
    sealed.resize(kFormHeader + plain.size() + kFormCount + kTag);
    auto* out = reinterpret_cast<unsigned char*>(&sealed[0]);
    // The nonce sits inside the header, so it has to be written before the header is passed as
    // associated data. The other header bytes stay zero from the resize.
    randombytes_buf(out + corvane::kNonceOffset, kNonce);
    std::memcpy(out + kFormHeader, plain.data(), plain.size());
    std::memset(out + kFormHeader + plain.size(), 0, kFormCount);
    // Encrypts in place: plaintext and count already lie where the ciphertext goes, and the tag
    // lands in the last kTag bytes.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out + kFormHeader, nullptr, out + kFormHeader,
                                               plain.size() + kFormCount, out, kFormHeader, nullptr,
                                               out + corvane::kNonceOffset, floorKey);
    return sealed;
}

void FormShapeSeal(benchmark::State& state) {
    const std::string plain = plainOf(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string sealed = formShapeSeal(plain);
        benchmark::DoNotOptimize(sealed.data());
    }
    setBytes(state, plain.size());
}

void FormShapeOpen(benchmark::State& state) {
    const std::string plain = plainOf(static_cast<std::size_t>(state.range(0)));
    const std::string sealed = formShapeSeal(plain);
    const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
    for (auto _ : state) {
        std::string opened;
        // Room for the count as well, since it is decrypted together with the plaintext.
        opened.resize(plain.size() + kFormCount);
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(&opened[0]),
                                                       nullptr, nullptr, in + kFormHeader,
                                                       sealed.size() - kFormHeader, in, kFormHeader,
                                                       in + corvane::kNonceOffset, floorKey) != 0) {
            state.SkipWithError("open failed");
        }
        benchmark::DoNotOptimize(opened.data());
    }
    setBytes(state, plain.size());
}

void sizes(benchmark::internal::Benchmark* b) {
    for (long size : kSizes) {
        b->Arg(size);
    }
    b->UseRealTime();
}

// Doubles the thread count below the number of cores, then adds that number itself: 8 cores give
// 1, 2, 4, 8 and 6 cores give 1, 2, 4, 6. The strict comparison keeps a power of two from being
// registered twice.
void threads(benchmark::internal::Benchmark* b) {
    const int cores = static_cast<int>(std::thread::hardware_concurrency());
    for (int n = 1; n < cores; n *= 2) {
        b->Threads(n);
    }
    b->Threads(cores);
    // Wall time makes the reported rate the combined throughput of all threads.
    b->Arg(64)->UseRealTime();
}

BENCHMARK(Encrypt)->Apply(sizes);
BENCHMARK(FloorSeal)->Apply(sizes);
BENCHMARK(Decrypt)->Apply(sizes);
BENCHMARK(FloorOpen)->Apply(sizes);
BENCHMARK(FormShapeSeal)->Apply(sizes);
BENCHMARK(FormShapeOpen)->Apply(sizes);
// The same functions registered again under other names, which keeps the thread runs apart from
// the size runs in the output and in filters.
BENCHMARK(Encrypt)->Name("EncryptThreads")->Apply(threads);
BENCHMARK(Decrypt)->Name("DecryptThreads")->Apply(threads);
BENCHMARK(FloorSeal)->Name("FloorSealThreads")->Apply(threads);
BENCHMARK(FloorOpen)->Name("FloorOpenThreads")->Apply(threads);

}  // namespace

int main(int argc, char** argv) {
    // Must come before any other libsodium call. Only a negative result is a failure; 1 means the
    // library was already initialised.
    if (sodium_init() < 0) {
        std::fprintf(stderr, "corvane_bench: libsodium failed to start\n");
        return 1;
    }
    randombytes_buf(floorKey, sizeof floorKey);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
