// SPDX-License-Identifier: Apache-2.0
#include "sealer/dpapi_sealer.h"

#include <cstddef>
#include <limits>

// The platform's Data Protection API, or the Linux data-protection layer
// with the same shapes; the build picks which one this include finds.
#include "platform_dpapi.h"

namespace {

// Releases a buffer that the platform handed out, when the scope ends,
// keeping the last error that the operation left.
class LocalBuffer {
public:
    explicit LocalBuffer(void* buffer) : buffer_(buffer) {}
    LocalBuffer(const LocalBuffer&) = delete;
    LocalBuffer& operator=(const LocalBuffer&) = delete;
    ~LocalBuffer() {
        const DWORD kept = GetLastError();
        LocalFree(static_cast<HLOCAL>(buffer_));
        SetLastError(kept);
    }

private:
    void* buffer_;
};

// Describes the whole of `bytes` to the platform without copying it. Returns
// false, with the last error set, when its size does not fit the blob's
// 32-bit count: a truncated count would protect only part of the input.
bool describe(const std::vector<char>& bytes, DATA_BLOB& blob) {
    if (bytes.size() > std::numeric_limits<DWORD>::max()) {
        SetLastError(corvane::kErrorInputTooLarge);
        return false;
    }
    blob.cbData = static_cast<DWORD>(bytes.size());
    blob.pbData = const_cast<BYTE*>(reinterpret_cast<const BYTE*>(bytes.data()));
    return true;
}

void copyOut(const DATA_BLOB& blob, std::vector<char>& output) {
    const char* first = reinterpret_cast<const char*>(blob.pbData);
    output.assign(first, first + blob.cbData);
}

}  // namespace

void DPAPISealer::encrypt(const std::vector<char>& input, std::vector<char>& output) {
    DATA_BLOB in{};
    if (!describe(input, in)) {
        return;
    }
    DATA_BLOB out{};
    if (!CryptProtectData(&in, /*szDataDescr=*/L"", /*pOptionalEntropy=*/nullptr,
                          /*pvReserved=*/nullptr, /*pPromptStruct=*/nullptr,
                          /*dwFlags=*/CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE,
                          &out)) {
        return;
    }
    LocalBuffer outBytes(out.pbData);
    copyOut(out, output);
}

void DPAPISealer::decrypt(const std::vector<char>& input, std::vector<char>& output) {
    DATA_BLOB in{};
    if (!describe(input, in)) {
        return;
    }
    LPWSTR description = nullptr;
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, &description, /*pOptionalEntropy=*/nullptr,
                            /*pvReserved=*/nullptr, /*pPromptStruct=*/nullptr,
                            /*dwFlags=*/CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        return;
    }
    // Declared in this order so that the description is released first, then
    // the bytes.
    LocalBuffer outBytes(out.pbData);
    LocalBuffer descriptionBuffer(description);
    // Protect never makes a form of no bytes, and an empty result must mean
    // failure to the caller: such a form is reported as invalid data.
    if (out.cbData == 0) {
        SetLastError(corvane::kErrorNoProtectedBytes);
        return;
    }
    copyOut(out, output);
}
