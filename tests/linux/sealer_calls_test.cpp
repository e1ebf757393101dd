// SPDX-License-Identifier: Apache-2.0
// The exact calls that DPAPISealer makes: linked against a recording fake of
// the four platform functions instead of the data-protection layer, so that
// every argument, flag and release is pinned, in order.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform_dpapi.h"
#include "sealer/dpapi_sealer.h"

namespace {

// What the fake returns and what it saw.
struct Recorder {
    // Set afresh for each case, together with empty; finish() reads both to choose the outcome.
    bool succeed = true;
    bool empty = false;  // succeed with no bytes
    int failureCode = EBADMSG;
    const void* input = nullptr;  // the input vector's storage, to name it in the log
    // One line per platform call, in the order made, so comparing the whole vector pins the
    // arguments, the sequence and the absence of extra calls.
    std::vector<std::string> calls;
    // Static storage handed out as the output buffer. The fake LocalFree only logs, so the same
    // three bytes serve every case.
    BYTE outBytes[3] = {'o', 'u', 't'};
    wchar_t description[1] = {L'\0'};
} recorder;

// Turns an address into a stable name, since real addresses differ from run to run and could not
// appear in expected strings. Null is tested first, so a caller that passes a null input never
// gets "input" back.
std::string pointer(const void* p, const void* input) {
    if (p == nullptr) {
        return "null";
    }
    if (p == input) {
        return "input";
    }
    if (p == recorder.outBytes) {
        return "out";
    }
    if (p == recorder.description) {
        return "description";
    }
    return "other";
}

// Gives name/size, so the five-byte input logs as "input/5". A missing blob logs as "null", while
// a blob with a null data pointer keeps its size, as in "null/0".
std::string blob(const DATA_BLOB* b) {
    if (b == nullptr) {
        return "null";
    }
    return pointer(b->pbData, recorder.input) + "/" + std::to_string(b->cbData);
}

// Fills the output as the platform does on success.
BOOL finish(DATA_BLOB* pDataOut) {
    // A failure leaves pDataOut untouched and sets only the last error, so there is nothing for
    // the caller to release.
    if (!recorder.succeed) {
        SetLastError(static_cast<DWORD>(recorder.failureCode));
        return FALSE;
    }
    // With empty set, the size is 0 but the pointer is still outBytes, which is why the case
    // without bytes also expects "free out".
    pDataOut->cbData = recorder.empty ? 0 : sizeof recorder.outBytes;
    pDataOut->pbData = recorder.outBytes;
    return TRUE;
}

}  // namespace

BOOL CryptProtectData(DATA_BLOB* pDataIn, LPCWSTR szDataDescr, DATA_BLOB* pOptionalEntropy,
                      void* pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                      DATA_BLOB* pDataOut) {
    const std::string description = szDataDescr == nullptr  ? "null"
                                    : *szDataDescr == L'\0' ? "empty"
                                                            : "text";
    recorder.calls.push_back(
        "protect in=" + blob(pDataIn) + " description=" + description +
        " entropy=" + blob(pOptionalEntropy) + " reserved=" + pointer(pvReserved, nullptr) +
        " prompt=" + pointer(pPromptStruct, nullptr) + " flags=" + std::to_string(dwFlags));
    return finish(pDataOut);
}

BOOL CryptUnprotectData(DATA_BLOB* pDataIn, LPWSTR* ppszDataDescr, DATA_BLOB* pOptionalEntropy,
                        void* pvReserved, CRYPTPROTECT_PROMPTSTRUCT* pPromptStruct, DWORD dwFlags,
                        DATA_BLOB* pDataOut) {
    // The caller's pointer is read before it is filled: "to-fill" shows that it was null on entry,
    // "not-cleared" that it held something else.
    const std::string description = ppszDataDescr == nullptr    ? "null"
                                    : *ppszDataDescr == nullptr ? "to-fill"
                                                                : "not-cleared";
    recorder.calls.push_back(
        "unprotect in=" + blob(pDataIn) + " description=" + description +
        " entropy=" + blob(pOptionalEntropy) + " reserved=" + pointer(pvReserved, nullptr) +
        " prompt=" + pointer(pPromptStruct, nullptr) + " flags=" + std::to_string(dwFlags));
    // Handed out on success only, so the failed decrypt expects no "free description".
    if (recorder.succeed && ppszDataDescr != nullptr) {
        *ppszDataDescr = recorder.description;
    }
    return finish(pDataOut);
}

HLOCAL LocalFree(HLOCAL hMem) {
    recorder.calls.push_back("free " + pointer(hMem, recorder.input));
    // An error set before the releases would be lost here, so the case that decrypts to no bytes
    // passes only if its error is still in place after both frees.
    SetLastError(0);  // as a successful platform call may
    return nullptr;
}

namespace {

using Operation = void (DPAPISealer::*)(const std::vector<char>&, std::vector<char>&);

TEST(SealerCalls, ArgumentsFlagsAndReleaseOrder) {
    struct Case {
        const char* name;
        Operation operation;
        bool succeed;
        bool empty;
        std::vector<std::string> calls;
        DWORD error;  // the last error after a failure
    };
    const std::string protect =
        "protect in=input/5 description=empty entropy=null reserved=null prompt=null flags=5";
    const std::string unprotect =
        "unprotect in=input/5 description=to-fill entropy=null reserved=null prompt=null flags=1";
    const Case cases[] = {
        {"encrypt", &DPAPISealer::encrypt, true, false, {protect, "free out"}, 0},
        {"failed encrypt", &DPAPISealer::encrypt, false, false, {protect}, EBADMSG},
        {"decrypt",
         &DPAPISealer::decrypt,
         true,
         false,
         {unprotect, "free description", "free out"},
         0},
        {"failed decrypt", &DPAPISealer::decrypt, false, false, {unprotect}, EBADMSG},
        {"decrypt to no bytes",
         &DPAPISealer::decrypt,
         true,
         true,
         {unprotect, "free description", "free out"},
         corvane::kErrorNoProtectedBytes},
    };
    for (const Case& c : cases) {
        DPAPISealer sealer;
        const std::vector<char> input{'i', 'n', 'p', 'u', 't'};
        // Nine old bytes, unlike the three of the fake in both size and content, show whether the
        // output was replaced or left alone.
        std::vector<char> output{'o', 'l', 'd', ' ', 'b', 'y', 't', 'e', 's'};
        recorder.calls.clear();
        recorder.succeed = c.succeed;
        recorder.empty = c.empty;
        // The vector is built anew in each round, so its address must be recorded before the call
        // for the log to say "input".
        recorder.input = input.data();
        // Keeps the error of an earlier case from satisfying this one.
        SetLastError(0);
        (sealer.*c.operation)(input, output);
        EXPECT_EQ(recorder.calls, c.calls) << c.name;
        // Zero marks a case that must deliver the fake's bytes; the last error is not checked
        // then.
        if (c.error == 0) {
            EXPECT_EQ(output, (std::vector<char>{'o', 'u', 't'})) << c.name;
        } else {
            EXPECT_EQ(output.size(), 9u) << c.name << ": output left as it was";
            EXPECT_EQ(GetLastError(), c.error) << c.name;
        }
    }
}

}  // namespace
