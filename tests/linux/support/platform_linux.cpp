// SPDX-License-Identifier: Apache-2.0
#include <dlfcn.h>
#include <unistd.h>

#include "platform.h"

namespace corvane_test {

std::uint64_t availableMemory() {
    // Free pages times bytes per page: 1000 pages of 4096 bytes give 4096000. Widening both
    // factors first keeps the product in 64 bits.
    return static_cast<std::uint64_t>(sysconf(_SC_AVPHYS_PAGES)) *
           static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

DynamicLibrary::DynamicLibrary(const std::string& path)
    : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}

DynamicLibrary::~DynamicLibrary() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

void* DynamicLibrary::symbol(const char* name) const {
    return dlsym(handle_, name);
}

bool DynamicLibrary::isLoaded(const std::string& path) {
    // RTLD_NOLOAD yields a handle only for a library already in the process, so asking never loads
    // it.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    // Gives back the reference that the successful dlopen added.
    dlclose(handle);
    return true;
}

}  // namespace corvane_test
