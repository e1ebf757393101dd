// SPDX-License-Identifier: Apache-2.0
// Base64 text of protected forms, in buffers that are wiped on release.
#include <cstring>

#include "cli/cli.h"

namespace cli {

namespace {

constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
constexpr const char* kWhiteSpace = " \t\r\n";

}  // namespace

void toBase64(const std::string& bytes, Secret& text) {
    std::string& out = text.bytes();
    // The encoded length counts the terminating NUL, which the newline
    // replaces, so the buffer never grows.
    out.resize(sodium_base64_encoded_len(bytes.size(), kVariant));
    sodium_bin2base64(&out[0], out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), kVariant);
    out.resize(std::strlen(out.c_str()));
    out.push_back('\n');
}

bool fromBase64(const std::string& text, Secret& bytes) {
    std::string& out = bytes.bytes();
    out.resize(text.size() / 4 * 3 + 3);
    std::size_t decoded = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(&out[0]), out.size(), text.data(),
                          text.size(), kWhiteSpace, &decoded, &end, kVariant) != 0 ||
        end != text.data() + text.size()) {
        bytes.wipe();
        return false;
    }
    out.resize(decoded);
    return true;
}

}  // namespace cli
