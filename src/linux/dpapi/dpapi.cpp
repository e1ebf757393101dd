// SPDX-License-Identifier: Apache-2.0
// The Linux data-protection layer behind the Data Protection API's shapes.
#include <sodium.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "base/posix_io.h"
#include "linux/dpapi/layer.h"
#include "linux/form/protected_form.h"
#include "linux/keystore/machine_key.h"
#include "linux/rpc/protocol.h"
#include "platform_dpapi.h"

namespace {

// The machine key, read once per process and wiped when the library unloads.
corvane::KeyCache machineKey;

// Set once this process has found that it cannot open the key itself: from
// then on every call goes to the broker.
std::atomic<bool> viaBroker{false};

// Set once this process found no key file while a broker answered: calls
// then go to the broker as long as the key's path names nothing, seen with
// one access() instead of the walk of the key's folders, which costs more
// than the call itself. A file that appears there is read (and checked)
// by the walk again. A broker that stops answering later fails the call
// (ECONNREFUSED) and never makes this process create a key: the broker
// that served it holds the machine's key, and may only be restarting.
std::atomic<bool> noKeyFile{false};

// Set by the broker at its start (serveInProcessOnly): what would go to the
// broker fails instead.
std::atomic<bool> inProcessOnly{false};

// Set by the broker at its start (setNonceSource); null: one draw from the
// system for each form.
std::atomic<corvane::NonceSource> nonceSource{nullptr};

// Buffers handed to callers carry, in front, how many of their bytes
// LocalFree wipes: all of those that may hold unprotected bytes, none of a
// protected form's.
constexpr std::size_t kAllocationHeader = alignof(std::max_align_t);

using corvane::Wipe;

// The empty description, which every form made through the program and the
// sealer carries: handed out as this one read-only string, which LocalFree
// knows and leaves, instead of a buffer of its own on every call.
constexpr wchar_t kEmptyDescription[1] = {L'\0'};

LPWSTR emptyDescription() noexcept {
    return const_cast<LPWSTR>(kEmptyDescription);
}

// The one place where this layer sets the last error.
BOOL fail(int code) {
    errno = code;
    return FALSE;
}

bool validBlob(const DATA_BLOB* blob) {
    return blob != nullptr && (blob->cbData == 0 || blob->pbData != nullptr);
}

// Whether a failure to read the key sends the calls to the broker: a key
// this account may not read, or one sealed by the TPM, which the broker
// opened once instead of every process on every start. Remembered for the
// process.
bool routeToBroker(int error) {
    if (error == EACCES || error == corvane::kKeySealed) {
        viaBroker.store(true, std::memory_order_relaxed);
        return true;
    }
    return false;
}

// Where no key file is, a broker that answers holds the machine's key: the
// host's, for a process in a container with the host's socket bound in, or
// the broker of a machine whose first key it has yet to make. The call then
// goes to it, for root too, and no key of this process's own is made beside
// it. Returns 0 when the call goes to the broker, ECONNREFUSED when no
// broker answers, or the cause that stopped the look (kBrokerNotRoot,
// ENOMEM, ...). The broker itself never asks.
int routeToAnsweringBroker() {
    if (inProcessOnly.load(std::memory_order_relaxed)) {
        return ECONNREFUSED;
    }
    if (const int error = corvane::reachBroker()) {
        return error;
    }
    noKeyFile.store(true, std::memory_order_relaxed);
    return 0;
}

// Whether this call goes to the broker without reading the key file: it
// may not be read here, or there is still none.
bool routedAlready() {
    if (viaBroker.load(std::memory_order_relaxed)) {
        return true;
    }
    if (!noKeyFile.load(std::memory_order_relaxed)) {
        return false;
    }
    if (::access(corvane::machineKeyPath(), F_OK) != 0 && errno == ENOENT) {
        return true;
    }
    noKeyFile.store(false, std::memory_order_relaxed);
    return false;
}

// The current key for protect, or the sign that the call goes to the
// broker: `routed` is then set. A key is created only where there is none
// and no broker answers: the first protect on a machine without a broker.
int protectKey(const corvane::MachineKey*& key, bool& routed) {
    routed = routedAlready();
    if (routed) {
        return 0;
    }
    const char* path = corvane::machineKeyPath();
    int error = machineKey.current(path, corvane::KeyAccess::ReadOnly, key);
    if (error == ENOENT) {
        const int reach = routeToAnsweringBroker();
        if (reach == 0) {
            routed = true;
            return 0;
        }
        if (reach != ECONNREFUSED) {
            return reach;
        }
        error = machineKey.current(path, corvane::KeyAccess::CreateIfMissing, key);
    }
    routed = routeToBroker(error);
    return routed ? 0 : error;
}

// The key that `form` names for unprotect, or the sign that the call goes
// to the broker. ENOKEY when the ring has no such key; EBADMSG when a key
// of the ring made the form but its identifier was damaged.
int unprotectKey(const unsigned char* form, std::size_t formBytes, const corvane::MachineKey*& key,
                 bool& routed) {
    routed = routedAlready();
    if (routed) {
        return 0;
    }
    const corvane::KeyRing* ring = nullptr;
    const int error =
        machineKey.find(corvane::machineKeyPath(), form + corvane::kKeyIdOffset, ring, key);
    if (error == ENOENT) {
        // No key file: a broker that answers opens it; without one the key
        // is not on this machine (ENOENT).
        const int reach = routeToAnsweringBroker();
        routed = reach == 0;
        return reach == ECONNREFUSED ? ENOENT : reach;
    }
    routed = routeToBroker(error);
    if (error == ENOKEY) {
        return corvane::checkDamagedKeyId(*ring, form, formBytes);
    }
    return routed ? 0 : error;
}

// Sends the call to the broker and reports its outcome in the API's shape.
BOOL callThroughBroker(unsigned char operation, const DATA_BLOB& in, DATA_BLOB* pDataOut) {
    const int denied = EACCES;
    if (inProcessOnly.load(std::memory_order_relaxed)) {
        return fail(denied);
    }
    DATA_BLOB out{};
    if (const int error = corvane::askBroker(operation, in.pbData, in.cbData, denied, out)) {
        return fail(error);
    }
    *pDataOut = out;
    return TRUE;
}

}  // namespace

void corvane::serveInProcessOnly() noexcept {
    inProcessOnly.store(true, std::memory_order_relaxed);
}

void corvane::setNonceSource(NonceSource source) noexcept {
    nonceSource.store(source, std::memory_order_relaxed);
}

void* corvane::allocateLocal(std::size_t size, Wipe wipe) noexcept {
    auto* base = static_cast<unsigned char*>(std::malloc(kAllocationHeader + size));
    if (base == nullptr) {
        return nullptr;
    }
    const std::size_t wiped = wipe == Wipe::kYes ? size : 0;
    std::memcpy(base, &wiped, sizeof wiped);
    return base + kAllocationHeader;
}

int corvane::loadProcessKey(KeyAccess access) noexcept {
    const KeyRing* ring = nullptr;
    return machineKey.get(machineKeyPath(), access, ring);
}

HLOCAL LocalFree(HLOCAL hMem) {
    if (hMem != nullptr && hMem != kEmptyDescription) {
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
    bool routed = false;
    if (const int error = protectKey(key, routed)) {
        return fail(error);
    }
    if (routed) {
        // The broker stores no description: only the empty one goes there.
        if (units != 0) {
            return fail(EINVAL);
        }
        return callThroughBroker(corvane::broker::kProtect, *pDataIn, pDataOut);
    }
    auto* form = static_cast<unsigned char*>(corvane::allocateLocal(size, Wipe::kNo));
    if (form == nullptr) {
        return fail(ENOMEM);
    }
    unsigned char nonce[corvane::kNonceBytes];
    if (const corvane::NonceSource source = nonceSource.load(std::memory_order_relaxed)) {
        source(nonce, sizeof nonce);
    } else {
        randombytes_buf(nonce, sizeof nonce);
    }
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
    bool routed = false;
    if (const int error = unprotectKey(form, formBytes, key, routed)) {
        return fail(error);
    }
    if (routed) {
        // The broker hands back the data only; the description is empty.
        if (!callThroughBroker(corvane::broker::kUnprotect, *pDataIn, pDataOut)) {
            return FALSE;
        }
        if (ppszDataDescr != nullptr) {
            *ppszDataDescr = emptyDescription();
        }
        return TRUE;
    }
    auto* payload = static_cast<unsigned char*>(
        corvane::allocateLocal(corvane::payloadSize(formBytes), Wipe::kYes));
    if (payload == nullptr) {
        return fail(ENOMEM);
    }
    corvane::OpenedForm opened;
    if (const int bad = corvane::openForm(*key, form, formBytes, payload, opened)) {
        LocalFree(payload);
        return fail(bad);
    }
    if (ppszDataDescr != nullptr && opened.descriptionUnits == 0) {
        *ppszDataDescr = emptyDescription();
    } else if (ppszDataDescr != nullptr) {
        auto* description = static_cast<wchar_t*>(
            corvane::allocateLocal((opened.descriptionUnits + 1) * sizeof(wchar_t), Wipe::kYes));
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
