// corvane: protect or unprotect bytes, from standard input or a file to
// standard output or a file; create the machine key ahead of time.
#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "cli.h"
#include "corvane.h"
#include "posix/posix_io.h"

namespace {

using namespace cli;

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
                 "           never the key, and whether key memory can be locked.\n"
                 "--base64   protect writes the form as one line of base64 text;\n"
                 "           unprotect reads base64 text (surrounding white space allowed).\n"
                 "-i FILE    read FILE instead of standard input.\n"
                 "-o FILE    write FILE instead of standard output. A regular file is replaced\n"
                 "           only once the new one is complete, keeping its owner, group and\n"
                 "           mode (a new file is 0600); a device or FIFO is written to in\n"
                 "           place; a symbolic link is refused.\n"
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

// Reads the input, runs the operation and writes its result. Every buffer
// that holds unprotected bytes is a Secret, wiped on every way out.
int run(const std::string& command, const std::string& inputPath, const std::string& outputPath,
        bool base64) {
    const bool protect = command == "protect";
    Secret input;
    {
        corvane::FileDescriptor file(
            inputPath.empty() ? -1 : ::open(inputPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        const int in = inputPath.empty() ? STDIN_FILENO : file.get();
        const std::size_t largest = protect  ? largestProtectInput()
                                    : base64 ? largestBase64Text()
                                             : largestFormBytes();
        const int error = in < 0 ? errno : readInput(in, largest, input);
        if (error == EOVERFLOW) {
            reportTooLarge(command.c_str(), largest);
            return kFailed;
        }
        if (error != 0) {
            std::fprintf(stderr, "corvane: cannot read %s: %s\n",
                         inputPath.empty() ? "standard input" : inputPath.c_str(),
                         std::strerror(error));
            return kInputOutput;
        }
    }
    Secret form;  // unprotect --base64: the form its text holds
    if (!protect && base64) {
        if (!fromBase64(input.bytes(), form)) {
            std::fprintf(stderr, "corvane: the input is not base64 text.\n");
            return kFailed;
        }
        input.wipe();
        if (form.bytes().size() > largestFormBytes()) {
            reportTooLarge(command.c_str(), largestFormBytes());
            return kFailed;
        }
    }
    const std::string& in = !protect && base64 ? form.bytes() : input.bytes();

    Secret output;
    if (!in.empty()) {
        errno = 0;
        if (protect) {
            PlatformCorvane::encrypt(in, output.bytes());
        } else {
            PlatformCorvane::decrypt(in, output.bytes());
        }
        if (output.bytes().empty()) {
            reportFailure(command.c_str(), errno);
            return kFailed;
        }
    }
    input.wipe();
    form.wipe();
    Secret text;  // protect --base64: the form as text
    if (protect && base64 && !output.bytes().empty()) {
        toBase64(output.bytes(), text);
        output.wipe();
    }
    const std::string& result = protect && base64 ? text.bytes() : output.bytes();
    if (outputPath.empty()) {
        if (const int error = corvane::writeFully(STDOUT_FILENO, result.data(), result.size())) {
            std::fprintf(stderr, "corvane: cannot write standard output: %s\n",
                         std::strerror(error));
            return kInputOutput;
        }
        return 0;
    }
    return writeOutputFile(outputPath, result) ? 0 : kInputOutput;
}

}  // namespace

int main(int argc, char** argv) {
    protectProcess();
    try {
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
            } else if (command.empty() &&
                       (arg == "protect" || arg == "unprotect" || arg == "setup")) {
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
        return run(command, inputPath, outputPath, base64);
    } catch (const std::bad_alloc&) {
        // Every buffer has been wiped on the way here.
        std::fprintf(stderr,
                     "corvane: out of memory; nothing was written. Free memory or raise the "
                     "limit (ulimit -v), or give a smaller input.\n");
        return kFailed;
    }
}
