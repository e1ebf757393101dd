// SPDX-License-Identifier: Apache-2.0
#include <windows.h>

#include "platform.h"

namespace corvane_test {

std::uint64_t availableMemory() {
    MEMORYSTATUSEX status{};
    // GlobalMemoryStatusEx fails unless the structure's size is filled in first; a failure is
    // reported as 0 bytes.
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? status.ullAvailPhys : 0;
}

// A failed load doesn't throw: handle_ stays null and the destructor skips it.
DynamicLibrary::DynamicLibrary(const std::string& path)
    : handle_(reinterpret_cast<void*>(LoadLibraryA(path.c_str()))) {}

DynamicLibrary::~DynamicLibrary() {
    if (handle_ != nullptr) {
        FreeLibrary(static_cast<HMODULE>(handle_));
    }
}

void* DynamicLibrary::symbol(const char* name) const {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

bool DynamicLibrary::isLoaded(const std::string& path) {
    // GetModuleHandleA takes no reference, so asking doesn't keep the library loaded.
    return GetModuleHandleA(path.c_str()) != nullptr;
}

}  // namespace corvane_test
