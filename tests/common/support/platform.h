// SPDX-License-Identifier: Apache-2.0
// What the tests need of the operating system itself.
#ifndef CORVANE_TEST_PLATFORM_H
#define CORVANE_TEST_PLATFORM_H

#include <cstdint>
#include <string>

namespace corvane_test {

// Physical memory that is free now, in bytes.
std::uint64_t availableMemory();

// Loads and unloads a shared library at run time.

class DynamicLibrary {
public:
    explicit DynamicLibrary(const std::string& path);
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;
    ~DynamicLibrary();

    bool loaded() const { return handle_ != nullptr; }
    void* symbol(const char* name) const;
    // Whether the library at `path` is still mapped into the process.
    static bool isLoaded(const std::string& path);

private:
    void* handle_;
};

}  // namespace corvane_test

#endif  // CORVANE_TEST_PLATFORM_H
