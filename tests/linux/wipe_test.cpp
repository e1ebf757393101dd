// Buffers that held unprotected bytes are wiped before they are released.
// The program is linked with --wrap=free, so every block that the library
// hands back to the C allocator passes through here first.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform_dpapi.h"

extern "C" void __real_free(void* p);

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

}  // namespace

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

}  // namespace
