// SPDX-License-Identifier: Apache-2.0
#include "linux/tpm/tss2_library.h"

#include "linux/tpm/sealed_key.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#if !defined(CORVANE_TSS2_MU) || !defined(CORVANE_TSS2_SYS) || !defined(CORVANE_TSS2_ESYS) || \
    !defined(CORVANE_TSS2_TCTILDR) || !defined(CORVANE_TSS2_PACKAGES)
#error "the build names the TPM's libraries (their sonames) and the packages that hold them"
#endif

namespace corvane {
namespace tpm {
namespace {

enum Library { kMu, kSys, kEsys, kTctiLdr, kLibraries };

// In the order of their dependencies, so that each finds the ones before it
// loaded already.
constexpr const char* kLibraryNames[kLibraries] = {CORVANE_TSS2_MU, CORVANE_TSS2_SYS,
                                                   CORVANE_TSS2_ESYS, CORVANE_TSS2_TCTILDR};

pthread_mutex_t loading = PTHREAD_MUTEX_INITIALIZER;
Tss2Functions table;                                // written under `loading`, before `loaded`
std::atomic<const Tss2Functions*> loaded{nullptr};  // set once, never cleared
char failure[256];                                  // under `loading`

void remember(const char* what) noexcept {
    std::strncpy(failure, what != nullptr ? what : "", sizeof failure - 1);
    failure[sizeof failure - 1] = '\0';
}

// Opens the libraries and fills `into`; on failure closes what it opened.
// 0 or ELIBACC. Called under `loading`.
int load(Tss2Functions& into) noexcept {
    void* handles[kLibraries] = {};
    int error = 0;
    for (int i = 0; i < kLibraries && error == 0; ++i) {
        // RTLD_NOW: a library that lacks what it needs fails here, not in
        // the middle of a TPM command.
        handles[i] = ::dlopen(kLibraryNames[i], RTLD_NOW | RTLD_LOCAL);
        if (handles[i] == nullptr) {
            remember(::dlerror());
            error = ELIBACC;
        }
    }
    if (error == 0) {
        // dlsym returns a data pointer; the table's members are of each
        // function's own type, which the library defines it with.
#define CORVANE_TSS2_RESOLVE(library, name)                  \
    if (error == 0) {                                        \
        void* symbol = ::dlsym(handles[library], #name);     \
        if (symbol == nullptr) {                             \
            remember(::dlerror());                           \
            error = ELIBACC;                                 \
        } else {                                             \
            std::memcpy(&into.name, &symbol, sizeof symbol); \
        }                                                    \
    }
        static_assert(sizeof(void*) == sizeof(void (*)()), "dlsym's pointers are functions'");
        CORVANE_TSS2_FUNCTIONS(CORVANE_TSS2_RESOLVE)
#undef CORVANE_TSS2_RESOLVE
    }
    if (error != 0) {
        into = Tss2Functions{};
        for (void* handle : handles) {
            if (handle != nullptr) {
                ::dlclose(handle);
            }
        }
    }
    // On success the handles stay open for the rest of the process: the
    // table points into them.
    return error;
}

}  // namespace

int loadTss2(const Tss2Functions*& functions) noexcept {
    functions = loaded.load(std::memory_order_acquire);
    if (functions != nullptr) {
        return 0;
    }
    ::pthread_mutex_lock(&loading);
    functions = loaded.load(std::memory_order_relaxed);
    int error = 0;
    if (functions == nullptr) {
        error = load(table);
        if (error == 0) {
            failure[0] = '\0';
            functions = &table;
            loaded.store(functions, std::memory_order_release);
        }
    }
    ::pthread_mutex_unlock(&loading);
    return error;
}

const Tss2Functions& tss2() noexcept {
    return *loaded.load(std::memory_order_acquire);
}

}  // namespace tpm

const char* tpmLibraryPackages() noexcept {
    return CORVANE_TSS2_PACKAGES;
}

void tpmLibraryFailure(char* out, std::size_t room) noexcept {
    using tpm::failure;
    using tpm::loading;
    if (room == 0) {
        return;
    }
    ::pthread_mutex_lock(&loading);
    std::strncpy(out, failure, room - 1);
    out[room - 1] = '\0';
    ::pthread_mutex_unlock(&loading);
}

}  // namespace corvane
