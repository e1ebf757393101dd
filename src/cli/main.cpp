// corvane: protect or unprotect bytes, from standard input or a file to
// standard output or a file; create the machine key ahead of time.
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include "corvane.h"
#include "platform/linux/form_layout.h"
#include "posix/posix_io.h"

namespace {

constexpr const char* kKeyPath = CORVANE_KEY_PATH;

// Exit statuses.
constexpr int kFailed = 1;       // protect, unprotect or setup failed
constexpr int kUsage = 2;        // the command line is wrong
constexpr int kInputOutput = 3;  // the input could not be read or the output written

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: corvane protect [--base64] [-i FILE] [-o FILE]\n"
                 "       corvane unprotect [--base64] [-i FILE] [-o FILE]\n"
                 "       corvane setup\n"
                 "       corvane --help | --version\n"
                 "\n"
                 "protect    reads bytes and writes their protected form.\n"
                 "unprotect  reads a protected form and writes the bytes that were protected.\n"
                 "setup      creates the machine key ahead of time (run it as root); it does\n"
                 "           nothing to a key that exists, and prints the key's identifier,\n"
                 "           never the key.\n"
                 "--base64   protect writes the form as one line of base64 text;\n"
                 "           unprotect reads base64 text (surrounding white space allowed).\n"
                 "-i FILE    read FILE instead of standard input.\n"
                 "-o FILE    write FILE instead of standard output: through a temporary file\n"
                 "           in the same folder (mode 0600) that replaces FILE only once it\n"
                 "           is complete, so an interrupted run never leaves half of it.\n"
                 "\n"
                 "Both operations are binary-safe. Empty input gives empty output.\n"
                 "Any process of any account on this machine can unprotect what was\n"
                 "protected here; no other machine can. The machine key is\n"
                 "  %s\n"
                 "and the first protect on the machine creates it (which needs root for\n"
                 "that path).\n"
                 "\n"
                 "On failure the cause is printed on standard error and nothing is written.\n"
                 "Exit status: 0 success, 1 the operation failed, 2 usage error,\n"
                 "3 the input could not be read or the output not written.\n",
                 kKeyPath);
}

int usageError(const char* what) {
    std::fprintf(stderr, "corvane: %s\n", what);
    usage(stderr);
    return kUsage;
}

// Reads `fd` to its end. Returns 0 or an errno value.
int readAll(int fd, std::string& bytes) {
    char chunk[65536];
    for (;;) {
        std::size_t got = 0;
        if (const int error = corvane::readFully(fd, chunk, sizeof chunk, got)) {
            return error;
        }
        bytes.append(chunk, got);
        if (got < sizeof chunk) {
            return 0;
        }
    }
}

bool writeAll(int fd, const std::string& bytes) {
    const int error = corvane::writeFully(fd, bytes.data(), bytes.size());
    errno = error;
    return error == 0;
}

// Writes `bytes` to `path` through a temporary file beside it, flushed and
// renamed over `path` only when complete.
bool writeFileAtomically(const std::string& path, const std::string& bytes) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkstemp(&temporary[0]);
    if (fd < 0) {
        return false;
    }
    const bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    const int writeError = errno;
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const int cause = written ? errno : writeError;
        ::unlink(temporary.c_str());
        errno = cause;
        return false;
    }
    return true;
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

// Protects a probe, which creates the key when there is none, and prints
// the key identifier that every form carries in its header.
int setup() {
    std::string form;
    errno = 0;
    PlatformCorvane::encrypt("corvane setup", form);
    if (form.empty()) {
        reportFailure("setup", errno);
        return kFailed;
    }
    char id[2 * corvane::kKeyIdBytes + 1];
    sodium_bin2hex(id, sizeof id,
                   reinterpret_cast<const unsigned char*>(form.data()) + corvane::kKeyIdOffset,
                   corvane::kKeyIdBytes);
    std::printf("machine key: %s\nkey identifier: %s\n", kKeyPath, id);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string command;
    std::string inputPath;
    std::string outputPath;
    bool base64 = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("corvane %s\n", CORVANE_VERSION);
            return 0;
        }
        if (arg == "--base64") {
            base64 = true;
        } else if (arg == "-i" || arg == "-o") {
            if (i + 1 == argc || argv[i + 1][0] == '\0') {
                return usageError((arg + " needs a file name").c_str());
            }
            (arg == "-i" ? inputPath : outputPath) = argv[++i];
        } else if (command.empty() && (arg == "protect" || arg == "unprotect" || arg == "setup")) {
            command = arg;
        } else {
            return usageError(("unknown argument: " + arg).c_str());
        }
    }
    if (command.empty()) {
        return usageError("say protect, unprotect or setup");
    }
    if (command == "setup") {
        if (base64 || !inputPath.empty() || !outputPath.empty()) {
            return usageError("setup takes no options");
        }
        return setup();
    }

    std::string input;
    corvane::FileDescriptor file(
        inputPath.empty() ? -1 : ::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    const int in = inputPath.empty() ? STDIN_FILENO : file.get();
    if (const int error = in < 0 ? errno : readAll(in, input)) {
        std::fprintf(stderr, "corvane: cannot read %s: %s\n",
                     inputPath.empty() ? "standard input" : inputPath.c_str(),
                     std::strerror(error));
        return kInputOutput;
    }
    const bool protect = command == "protect";
    if (!protect && base64 && !fromBase64(input, input)) {
        std::fprintf(stderr, "corvane: the input is not base64 text.\n");
        return kFailed;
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
            return kFailed;
        }
    }
    if (protect && base64 && !output.empty()) {
        output = toBase64(output);
    }
    const bool written = outputPath.empty() ? writeAll(STDOUT_FILENO, output)
                                            : writeFileAtomically(outputPath, output);
    if (!written) {
        std::fprintf(stderr, "corvane: cannot write %s: %s\n",
                     outputPath.empty() ? "standard output" : outputPath.c_str(),
                     std::strerror(errno));
        return kInputOutput;
    }
    return 0;
}
