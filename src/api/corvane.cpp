// SPDX-License-Identifier: Apache-2.0
#include "corvane.h"

#include <vector>

#include "api/shared_sealer.h"
#include "base/wipe.h"

namespace {

using SealerOperation = void (IPlatformSealer::*)(const std::vector<char>&, std::vector<char>&);

// Which of a call's byte vectors holds unprotected bytes.
enum class Plain { kInput, kOutput };

// Wipes a vector's bytes when the scope ends, on every path out and
// whatever the vector holds by then.
class WipeOnExit {
public:
    explicit WipeOnExit(std::vector<char>& bytes) noexcept : bytes_(bytes) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { corvane::wipe(bytes_.data(), bytes_.size()); }

private:
    std::vector<char>& bytes_;
};

// The steps shared by both operations; only the sealer operation differs.
void run(SealerOperation operation, Plain plain, const std::string& input, std::string& output) {
    if (input.empty()) {
        return;
    }
    // A full copy of the input before the output is touched, so that input
    // and output may be the same object.
    std::vector<char> in(input.begin(), input.end());
    std::vector<char> out;
    // The vector that holds unprotected bytes is wiped before it is
    // released: the input's copy for encrypt, the sealer's result for
    // decrypt. Both are exactly their size, so every such byte is in view.
    WipeOnExit wipePlain(plain == Plain::kInput ? in : out);
    {
        const boost::shared_ptr<IPlatformSealer> sealer = corvane::platformSealer();
        ((*sealer).*operation)(in, out);
    }
    // Built whole before it replaces the output, so that an allocation
    // failure leaves the output untouched. Nothing on this path sets the
    // platform's last error, so a sealer failure stays visible to the caller.
    std::string result(out.data(), out.size());
    output.swap(result);
    // What the output held before may have been unprotected bytes too (the
    // same object as the input, or an earlier result).
    corvane::wipe(&result[0], result.size());
}

}  // namespace

void PlatformCorvane::encrypt(const std::string& input, std::string& output) {
    run(&IPlatformSealer::encrypt, Plain::kInput, input, output);
}

void PlatformCorvane::decrypt(const std::string& input, std::string& output) {
    run(&IPlatformSealer::decrypt, Plain::kOutput, input, output);
}
