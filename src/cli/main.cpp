// corvane: protect or unprotect standard input to standard output.
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "corvane.h"

namespace {

constexpr const char* kKeyPath = CORVANE_KEY_PATH;

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: corvane protect [--base64]\n"
                 "       corvane unprotect [--base64]\n"
                 "       corvane --help\n"
                 "\n"
                 "protect    reads bytes from standard input and writes their protected\n"
                 "           form to standard output.\n"
                 "unprotect  reads a protected form from standard input and writes the\n"
                 "           bytes that were protected to standard output.\n"
                 "--base64   protect writes the form as one line of base64 text;\n"
                 "           unprotect reads base64 text (surrounding white space allowed).\n"
                 "\n"
                 "Both are binary-safe. Empty input gives empty output.\n"
                 "Any process of any account on this machine can unprotect what was\n"
                 "protected here; no other machine can. The machine key is\n"
                 "  %s\n"
                 "and the first protect on the machine creates it (which needs root for\n"
                 "that path).\n"
                 "\n"
                 "On failure the cause is printed on standard error, nothing is written\n"
                 "to standard output, and the exit status is 1 (2 for a usage error).\n",
                 kKeyPath);
}

int usageError(const char* what) {
    std::fprintf(stderr, "corvane: %s\n", what);
    usage(stderr);
    return 2;
}

std::string readAll(std::FILE* in) {
    std::string bytes;
    char chunk[65536];
    std::size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) {
        bytes.append(chunk, got);
    }
    return bytes;
}

bool writeAll(const std::string& bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), stdout) == bytes.size() &&
           std::fflush(stdout) == 0;
}

std::string toBase64(const std::string& bytes) {
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    std::string text(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(&text[0], text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), variant);
    text.resize(std::strlen(text.c_str()));
    text.push_back('\n');
    return text;
}

bool fromBase64(const std::string& text, std::string& bytes) {
    std::string::size_type first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        bytes.clear();
        return true;
    }
    std::string::size_type last = text.find_last_not_of(" \t\r\n");
    const std::string body = text.substr(first, last - first + 1);
    std::string decoded(body.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(&decoded[0]), decoded.size(),
                          body.data(), body.size(), /*ignore=*/nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != body.data() + body.size()) {
        return false;
    }
    decoded.resize(length);
    bytes.swap(decoded);
    return true;
}

// Explains a failed call; the key file's causes say what to do about them.
void reportFailure(const char* operation, int cause) {
    std::fprintf(stderr, "corvane: %s failed: %s\n", operation, std::strerror(cause));
    switch (cause) {
        case ENOENT:
        case EACCES:
        case EROFS:
            std::fprintf(stderr,
                         "corvane: the machine key %s is missing or cannot be %s by this "
                         "account.\n"
                         "corvane: create it once, as root: echo | sudo corvane protect "
                         ">/dev/null\n",
                         kKeyPath, std::strcmp(operation, "protect") == 0 ? "created" : "read");
            break;
        case EPERM:
            std::fprintf(stderr,
                         "corvane: the machine key %s or its folder is unsafe: a symbolic link, "
                         "writable by group or others, or owned by another account.\n",
                         kKeyPath);
            break;
        case EKEYREJECTED:
            std::fprintf(stderr, "corvane: the machine key file %s is damaged.\n", kKeyPath);
            break;
        case ENOKEY:
            std::fprintf(stderr,
                         "corvane: the input was protected on another machine, or under "
                         "another machine key than %s.\n",
                         kKeyPath);
            break;
        case EBADMSG:
            std::fprintf(stderr,
                         "corvane: the input is not a protected form, or it was altered.\n");
            break;
        default:
            break;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string command;
    bool base64 = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--base64") {
            base64 = true;
        } else if (command.empty() && (arg == "protect" || arg == "unprotect")) {
            command = arg;
        } else {
            return usageError(("unknown argument: " + arg).c_str());
        }
    }
    if (command.empty()) {
        return usageError("say protect or unprotect");
    }

    std::string input = readAll(stdin);
    if (std::ferror(stdin)) {
        std::fprintf(stderr, "corvane: cannot read standard input: %s\n", std::strerror(errno));
        return 1;
    }
    const bool protect = command == "protect";
    if (!protect && base64 && !fromBase64(input, input)) {
        std::fprintf(stderr, "corvane: the input is not base64 text.\n");
        return 1;
    }

    std::string output;
    if (!input.empty()) {
        errno = 0;
        if (protect) {
            PlatformCorvane::encrypt(input, output);
        } else {
            PlatformCorvane::decrypt(input, output);
        }
        if (output.empty()) {
            const int cause = errno;
            reportFailure(command.c_str(), cause);
            return 1;
        }
    }
    if (protect && base64 && !output.empty()) {
        output = toBase64(output);
    }
    if (!writeAll(output)) {
        std::fprintf(stderr, "corvane: cannot write standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}
