// corvane: protect or unprotect bytes, from standard input or a file to
// standard output or a file; create the machine key ahead of time.
#include <sodium.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include <fcntl.h>
#include <grp.h>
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
                 "       corvane setup [--access=root|group:NAME|all]\n"
                 "                     [--tpm2 [--tpm2-pcrs=LIST] [--yes]]\n"
                 "       corvane --help | -h | --version\n"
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
                 "--access=root|group:NAME|all\n"
                 "           setup: who may read the key file directly: root only (mode\n"
                 "           0600, the default), root and group NAME (0640), or every account\n"
                 "           (0644). Only the file's group and mode change, never its bytes.\n"
                 "           Other accounts ask the broker corvaned.\n"
                 "--tpm2     setup: seal the key by this machine's TPM, so that a copy of the\n"
                 "           key file opens nothing elsewhere. A new key is made sealed; a\n"
                 "           plain key is sealed in place, the same key, only with --yes: no\n"
                 "           plain copy is left, and a lost or cleared TPM then loses every\n"
                 "           form unless the plain key was backed up first. Then every\n"
                 "           process, root's too, goes through the broker corvaned.\n"
                 "--tpm2-pcrs=LIST\n"
                 "           with --tpm2: open the key only while these SHA-256 PCRs (0 to\n"
                 "           23, comma-separated) hold the values they hold now. Default: none.\n"
                 "--yes      with --tpm2: replace an existing plain key by its sealed form.\n"
                 "\n"
                 "Both operations are binary-safe. Empty input gives empty output.\n"
                 "Any process of any account on this machine can unprotect what was\n"
                 "protected here; no other machine can. The machine key is\n"
                 "  %s\n"
                 "readable by root only unless setup's access says otherwise; other accounts\n"
                 "go through the broker corvaned on\n"
                 "  %s\n"
                 "\n"
                 "On failure the cause is printed on standard error and nothing is written.\n"
                 "Exit status: 0 success, 1 the operation failed (setup --tpm2 on a plain key\n"
                 "without --yes included), 2 usage error, 3 the input could not be read or\n"
                 "the output not written.\n",
                 kKeyPath, kBrokerSocket);
}

int usageError(const char* what) {
    std::fprintf(stderr, "corvane: %s\n", what);
    usage(stderr);
    return kUsage;
}

// Parses --access's value into `options`; false when it is none of root,
// group:NAME and all. An unknown group is reported here (status 2).
bool parseAccess(const std::string& value, SetupOptions& options, int& status) {
    options.access = true;
    if (value == "root" || value == "all") {
        options.accessMode = value == "root" ? 0600 : 0644;
        options.accessGroup = 0;
        return true;
    }
    const std::string prefix = "group:";
    if (value.compare(0, prefix.size(), prefix) != 0 || value.size() == prefix.size()) {
        status = usageError("--access takes root, group:NAME or all");
        return false;
    }
    const std::string name = value.substr(prefix.size());
    errno = 0;
    const struct group* found = ::getgrnam(name.c_str());
    if (found == nullptr) {
        std::fprintf(stderr,
                     "corvane: --access=group:%s: there is no group %s on this machine "
                     "(getent group lists them); nothing was changed.\n",
                     name.c_str(), name.c_str());
        status = kUsage;
        return false;
    }
    options.accessMode = 0640;
    options.accessGroup = found->gr_gid;
    return true;
}

// Parses --tpm2-pcrs's comma-separated PCR numbers into a mask.
bool parsePcrs(const std::string& list, std::uint32_t& mask) {
    mask = 0;
    std::string::size_type start = 0;
    for (;;) {
        const std::string::size_type comma = list.find(',', start);
        const std::string number = list.substr(start, comma - start);
        if (number.empty() || number.size() > 2 ||
            number.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        const unsigned long pcr = std::strtoul(number.c_str(), nullptr, 10);
        if (pcr > 23) {
            return false;
        }
        mask |= std::uint32_t{1} << pcr;
        if (comma == std::string::npos) {
            return true;
        }
        start = comma + 1;
    }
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
        SetupOptions setupOptions;
        std::string access;  // --access's value
        bool pcrsGiven = false;
        bool setupOption = false;  // any of setup's options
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
            const std::string accessOption = "--access=";
            const std::string pcrsOption = "--tpm2-pcrs=";
            if (arg == "--base64") {
                base64 = true;
            } else if (arg.compare(0, accessOption.size(), accessOption) == 0) {
                access = arg.substr(accessOption.size());
                setupOption = true;
                if (access.empty()) {
                    return usageError("--access takes root, group:NAME or all");
                }
            } else if (arg == "--tpm2") {
                setupOptions.tpm2 = true;
                setupOption = true;
            } else if (arg.compare(0, pcrsOption.size(), pcrsOption) == 0) {
                if (!parsePcrs(arg.substr(pcrsOption.size()), setupOptions.pcrMask)) {
                    return usageError(
                        "--tpm2-pcrs takes SHA-256 PCR numbers from 0 to 23, separated by "
                        "commas (--tpm2-pcrs=7 or --tpm2-pcrs=0,7)");
                }
                pcrsGiven = true;
                setupOption = true;
            } else if (arg == "--yes") {
                setupOptions.yes = true;
                setupOption = true;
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
                return usageError("setup takes --access, --tpm2, --tpm2-pcrs and --yes only");
            }
            if ((pcrsGiven || setupOptions.yes) && !setupOptions.tpm2) {
                return usageError("--tpm2-pcrs and --yes go with --tpm2");
            }
            int status = 0;
            if (!access.empty() && !parseAccess(access, setupOptions, status)) {
                return status;
            }
            return setup(setupOptions);
        }
        if (setupOption) {
            return usageError("--access, --tpm2, --tpm2-pcrs and --yes are setup's options");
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
