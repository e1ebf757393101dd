// The Linux data-protection layer behind the Data Protection API's shapes.
#include <sodium.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "machine_key.h"
#include "platform_dpapi.h"
#include "posix/posix_io.h"
#include "protected_form.h"

namespace {

// The machine key, read once per process and wiped when the library unloads.
corvane::KeyCache machineKey;

// Buffers handed to callers carry, in front, how many of their bytes
// LocalFree wipes: all of those that may hold unprotected bytes, none of a
// protected form's.
constexpr std::size_t kAllocationHeader = alignof(std::max_align_t);
enum class Wipe { kNo, kYes };

// Null when there is no memory.
void* allocate(std::size_t size, Wipe wipe) noexcept {
    auto* base = static_cast<unsigned char*>(std::malloc(kAllocationHeader + size));
    if (base == nullptr) {
        return nullptr;
    }
    const std::size_t wiped = wipe == Wipe::kYes ? size : 0;
    std::memcpy(base, &wiped, sizeof wiped);
    return base + kAllocationHeader;
}

// The one place where this layer sets the last error.
BOOL fail(int code) {
    errno = code;
    return FALSE;
}

bool validBlob(const DATA_BLOB* blob) {
    return blob != nullptr && (blob->cbData == 0 || blob->pbData != nullptr);
}

}  // namespace

HLOCAL LocalFree(HLOCAL hMem) {
    if (hMem != nullptr) {
        const corvane::ErrnoKeeper keep;
        unsigned char* base = static_cast<unsigned char*>(hMem) - kAllocationHeader;
        std::size_t wiped = 0;
        std::memcpy(&wiped, base, sizeof wiped);
        sodium_memzero(hMem, wiped);
        std::free(base);
    }
    return nullptr;
}

BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                      void* pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                      DATA_BLOB* pDataOut) {
    constexpr DWORD known = CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE;
    // Only machine scope exists here: a call that asks for a user's scope
    // would get a protection it did not ask for, so it is refused.
    // Nor is empty data protected: its form would open to an empty result,
    // which callers take for a failure.
    if (!validBlob(pDataIn) || pDataIn->cbData == 0 || pDataOut == nullptr ||
        pOptionalEntropy != nullptr || pvReserved != nullptr || pPromptStruct != nullptr ||
        (dwFlags & ~known) != 0 || (dwFlags & CRYPTPROTECT_LOCAL_MACHINE) == 0) {
        return fail(EINVAL);
    }
    const wchar_t* description = szDataDescr != nullptr ? szDataDescr : L"";
    const std::size_t units = std::wcslen(description);
    const std::size_t size = corvane::formSize(pDataIn->cbData, units);
    if (size == 0) {
        return fail(EOVERFLOW);
    }
    const corvane::MachineKey* key = nullptr;
    if (const int error =
            machineKey.get(corvane::machineKeyPath(), corvane::KeyAccess::CreateIfMissing, key)) {
        return fail(error);
    }
    auto* form = static_cast<unsigned char*>(allocate(size, Wipe::kNo));
    if (form == nullptr) {
        return fail(ENOMEM);
    }
    unsigned char nonce[corvane::kNonceBytes];
    randombytes_buf(nonce, sizeof nonce);
    corvane::sealForm(*key, nonce, pDataIn->pbData, pDataIn->cbData, description, units, form);
    pDataOut->cbData = static_cast<DWORD>(size);
    pDataOut->pbData = form;
    return TRUE;
}

BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy,
                        void* pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                        DATA_BLOB* pDataOut) {
    if (!validBlob(pDataIn) || pDataOut == nullptr || pOptionalEntropy != nullptr ||
        pvReserved != nullptr || pPromptStruct != nullptr ||
        (dwFlags & ~CRYPTPROTECT_UI_FORBIDDEN) != 0) {
        return fail(EINVAL);
    }
    const unsigned char* form = pDataIn->pbData;
    const std::size_t formBytes = pDataIn->cbData;
    if (const int bad = corvane::checkForm(form, formBytes)) {
        return fail(bad);
    }
    const corvane::MachineKey* key = nullptr;
    if (const int error =
            machineKey.get(corvane::machineKeyPath(), corvane::KeyAccess::ReadOnly, key)) {
        return fail(error);
    }
    if (const int other = corvane::checkKeyId(*key, form, formBytes)) {
        return fail(other);
    }
    auto* payload =
        static_cast<unsigned char*>(allocate(corvane::payloadSize(formBytes), Wipe::kYes));
    if (payload == nullptr) {
        return fail(ENOMEM);
    }
    corvane::OpenedForm opened;
    if (const int bad = corvane::openForm(*key, form, formBytes, payload, opened)) {
        LocalFree(payload);
        return fail(bad);
    }
    if (ppszDataDescr != nullptr) {
        auto* description = static_cast<wchar_t*>(
            allocate((opened.descriptionUnits + 1) * sizeof(wchar_t), Wipe::kYes));
        if (description == nullptr) {
            LocalFree(payload);
            return fail(ENOMEM);
        }
        corvane::copyDescription(opened, description);
        *ppszDataDescr = description;
    }
    // The data leads the payload; the description's units after it stay in
    // the same buffer and are wiped with it.
    pDataOut->cbData = static_cast<DWORD>(opened.dataBytes);
    pDataOut->pbData = payload;
    return TRUE;
}
