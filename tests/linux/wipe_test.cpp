// SPDX-License-Identifier: Apache-2.0
// Buffers that held unprotected bytes are wiped before they are released,
// seen through the allocator: the program replaces operator new and delete,
// and is linked with --wrap=free, so every block that the library hands back
// passes through here first; with --wrap=malloc it counts the library's
// allocations too.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "base/posix_io.h"
#include "corvane.h"
#include "linux/dpapi/layer.h"
#include "linux/layout/layouts.h"
#include "linux/rpc/protocol.h"
#include "platform_dpapi.h"

extern "C" void __real_free(void* p);
extern "C" void* __real_malloc(std::size_t size);

namespace {

// One region to look at when the block that holds it is freed.
struct Watch {
    const unsigned char* begin = nullptr;
    std::size_t size = 0;
    bool seen = false;
    bool wiped = false;
} watches[2];

bool allZero(const unsigned char* p, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        if (p[i] != 0) {
            return false;
        }
    }
    return true;
}

// While armed, every C++ block freed is searched for `marker`.
struct Scan {
    std::atomic<bool> armed{false};
    std::string marker;
    int blocksWithMarker = 0;
    int blocksFreed = 0;
} scan;

// While armed, every allocation is counted, the C++ ones included (operator
// new below takes its blocks from malloc).
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};

// C++ blocks carry their size in front, so that a free sees all of them.
constexpr std::size_t kHeader = alignof(std::max_align_t);

bool holds(const unsigned char* bytes, std::size_t size, const std::string& marker) {
    if (marker.empty() || size < marker.size()) {
        return false;
    }
    for (std::size_t i = 0; i + marker.size() <= size; ++i) {
        if (std::memcmp(bytes + i, marker.data(), marker.size()) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

namespace {

void* allocateWithHeader(std::size_t size) noexcept {
    auto* base = static_cast<unsigned char*>(std::malloc(kHeader + size));
    if (base == nullptr) {
        return nullptr;
    }
    std::memcpy(base, &size, sizeof size);
    return base + kHeader;
}

void* allocateOrThrow(std::size_t size) {
    void* p = allocateWithHeader(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) {
        return;
    }
    unsigned char* base = static_cast<unsigned char*>(p) - kHeader;
    if (scan.armed.load()) {
        std::size_t size = 0;
        std::memcpy(&size, base, sizeof size);
        ++scan.blocksFreed;
        if (holds(static_cast<unsigned char*>(p), size, scan.marker)) {
            ++scan.blocksWithMarker;
        }
    }
    std::free(base);
}

}  // namespace

// Every form of new and delete, the array and nothrow ones too
// (std::stable_sort takes its buffer from nothrow new): a block that one
// of these deletes releases always carries the header.
void* operator new(std::size_t size) {
    return allocateOrThrow(size);
}
void* operator new[](std::size_t size) {
    return allocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocateWithHeader(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocateWithHeader(size);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    release(p);
}

extern "C" void* __wrap_malloc(std::size_t size) {
    if (counting.load()) {
        allocations.fetch_add(1);
    }
    return __real_malloc(size);
}

extern "C" void __wrap_free(void* p) {
    if (p != nullptr) {
        const auto* block = static_cast<const unsigned char*>(p);
        const std::size_t usable = malloc_usable_size(p);
        for (Watch& watch : watches) {
            if (watch.begin != nullptr && watch.begin >= block &&
                watch.begin + watch.size <= block + usable) {
                watch.seen = true;
                watch.wiped = allZero(watch.begin, watch.size);
            }
        }
    }
    __real_free(p);
}

namespace {

TEST(Wiping, LocalFreeWipesUnprotectedBytesAndDescriptions) {
    std::string plain = "the unprotected bytes";
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(&plain[0])};
    DATA_BLOB form{};
    ASSERT_TRUE(CryptProtectData(&in, L"a description", nullptr, nullptr, nullptr,
                                 CRYPTPROTECT_LOCAL_MACHINE, &form));
    LPWSTR description = nullptr;
    DATA_BLOB out{};
    ASSERT_TRUE(CryptUnprotectData(&form, &description, nullptr, nullptr, nullptr, 0, &out));
    LocalFree(form.pbData);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(out.pbData), out.cbData), plain);
    watches[0] = Watch{out.pbData, out.cbData};
    watches[1] = Watch{reinterpret_cast<const unsigned char*>(description),
                       std::wcslen(description) * sizeof(wchar_t)};
    LocalFree(out.pbData);
    LocalFree(description);
    for (const Watch& watch : watches) {
        EXPECT_TRUE(watch.seen);
        EXPECT_TRUE(watch.wiped);
    }
    watches[0] = watches[1] = Watch{};
}

TEST(Wiping, OperationsWipeTheirCopiesOfUnprotectedBytes) {
    // Long enough to live on the heap; each operation frees blocks that held
    // it (the input's copy for encrypt, the result for decrypt).
    const std::string secret = "the secret that must not outlive its call, " + std::string(64, 's');
    scan.marker = secret.substr(0, 32);
    std::string form;
    form.reserve(512);
    std::string back;
    back.reserve(512);
    // The same object as input and output: its old bytes are freed by the
    // library too.
    std::string same = secret;
    same.reserve(1024);
    // The caller's strings stay alive across the calls, so every block freed
    // in between is the library's.
    scan.armed = true;
    PlatformCorvane::encrypt(secret, form);
    PlatformCorvane::decrypt(form, back);
    PlatformCorvane::encrypt(same, same);
    scan.armed = false;
    ASSERT_EQ(back, secret);
    ASSERT_NE(same, secret);
    EXPECT_GE(scan.blocksFreed, 5) << "the scan saw the operations' blocks";
    EXPECT_EQ(scan.blocksWithMarker, 0) << "freed blocks still held the unprotected bytes";
}

// The broker's answer to an unprotect holds the caller's plaintext: the
// buffer it is read into is wiped by LocalFree like one made in process.
TEST(Wiping, LocalFreeWipesTheBrokersUnprotectAnswer) {
    namespace broker = corvane::broker;
    const std::string secret = "plaintext that came through the broker";
    const std::string form(secret.size() + corvane::kMinFormBytes, 'f');
    unsigned char header[broker::kResponseHeaderBytes];
    broker::encodeResponseHeader(broker::kUnprotect, 0, static_cast<std::uint32_t>(secret.size()),
                                 header);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    corvane::FileDescriptor client(pair[0]);
    corvane::FileDescriptor server(pair[1]);
    ASSERT_EQ(corvane::writeFully(server.get(), header, sizeof header), 0);
    ASSERT_EQ(corvane::writeFully(server.get(), secret.data(), secret.size()), 0);
    int status = -1;
    bool reusable = false;
    DATA_BLOB out{};
    ASSERT_EQ(corvane::exchangeWithBroker(client.get(), broker::kUnprotect,
                                          reinterpret_cast<const unsigned char*>(form.data()),
                                          form.size(), status, reusable, out),
              0);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(out.pbData), out.cbData), secret);
    watches[0] = Watch{out.pbData, out.cbData};
    LocalFree(out.pbData);
    EXPECT_TRUE(watches[0].seen);
    EXPECT_TRUE(watches[0].wiped);
    watches[0] = Watch{};
}

// What a warm call allocates: the input's copy, the platform's buffer, the
// result's vector and the string that replaces the output, for either
// operation.
TEST(Allocations, FourPerCallForEitherOperation) {
    const std::string plain(200, 'p');
    std::string form;
    std::string back;
    PlatformCorvane::encrypt(plain, form);
    PlatformCorvane::decrypt(form, back);
    ASSERT_EQ(back, plain);
    struct Case {
        const char* name;
        void (*operation)(const std::string&, std::string&);
        const std::string& input;
        std::string& output;
    };
    const Case cases[] = {{"encrypt", &PlatformCorvane::encrypt, plain, form},
                          {"decrypt", &PlatformCorvane::decrypt, form, back}};
    for (const Case& c : cases) {
        allocations = 0;
        counting = true;
        c.operation(c.input, c.output);
        counting = false;
        EXPECT_FALSE(c.output.empty()) << c.name;
        EXPECT_EQ(allocations.load(), 4) << c.name;
    }
    EXPECT_EQ(back, plain);
}

}  // namespace
