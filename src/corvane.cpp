#include "corvane.h"

#include <vector>

#include "shared_sealer.h"

namespace {

using SealerOperation = void (IPlatformSealer::*)(const std::vector<char>&, std::vector<char>&);

// The steps shared by both operations; only the sealer operation differs.
void run(SealerOperation operation, const std::string& input, std::string& output) {
    if (input.empty()) {
        return;
    }
    // A full copy of the input before the output is touched, so that input
    // and output may be the same object.
    const std::vector<char> in(input.begin(), input.end());
    std::vector<char> out;
    {
        const boost::shared_ptr<IPlatformSealer> sealer = corvane::platformSealer();
        ((*sealer).*operation)(in, out);
    }
    // Built whole before it replaces the output, so that an allocation
    // failure leaves the output untouched. Nothing on this path sets the
    // platform's last error, so a sealer failure stays visible to the caller.
    std::string result(out.data(), out.size());
    output.swap(result);
}

}  // namespace

void PlatformCorvane::encrypt(const std::string& input, std::string& output) {
    run(&IPlatformSealer::encrypt, input, output);
}

void PlatformCorvane::decrypt(const std::string& input, std::string& output) {
    run(&IPlatformSealer::decrypt, input, output);
}
