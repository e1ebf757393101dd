// SPDX-License-Identifier: Apache-2.0
// DPAPISealer on the system's Data Protection API: what only Windows can
// produce.
#include <gtest/gtest.h>

#include <vector>

#include "platform_dpapi.h"
#include "sealer/dpapi_sealer.h"

namespace {

// The system protects empty data, and its form unprotects to no bytes; the
// sealer reports that as a failure, since an empty result must mean one.
TEST(DPAPISealerWindows, FormOfNoBytesIsInvalidData) {
    BYTE none = 0;
    DATA_BLOB in{0, &none};
    DATA_BLOB form{};
    ASSERT_TRUE(CryptProtectData(&in, L"", nullptr, nullptr, nullptr,
                                 CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &form));
    const std::vector<char> bytes(form.pbData, form.pbData + form.cbData);
    LocalFree(form.pbData);

    DPAPISealer sealer;
    std::vector<char> output{'k', 'e', 'p', 't'};
    SetLastError(0);
    sealer.decrypt(bytes, output);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(output, (std::vector<char>{'k', 'e', 'p', 't'}));
}

}  // namespace
