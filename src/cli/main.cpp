// SPDX-License-Identifier: Apache-2.0
// corvane: protect or unprotect bytes, from standard input or a file to
// standard output or a file; create the machine key ahead of time; list,
// rotate, back up and restore the machine's key ring, and move a form to
// the current key.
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

#include "base/posix_io.h"
#include "cli/cli.h"
#include "corvane.h"
#include "linux/tpm/open_sealed_key.h"

namespace {

using namespace cli;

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
        status = usageError("--access takes root, group:NAME or all, not " + value);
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

// The folder of the machine key.
std::string keyFolder() {
    const std::string path = kKeyPath;
    const std::string::size_type slash = path.find_last_of('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether this process may change the key ring: root, or the account that
// may write the key's folder (a key of its own); otherwise a command that
// changes the ring says first that it needs root, before any other failure.
bool mayChangeRing() {
    return ::geteuid() == 0 || ::access(keyFolder().c_str(), W_OK) == 0;
}

// Reads the input, runs the operation and writes its result. Every buffer
// that holds unprotected bytes is a Secret, wiped on every way out.
int run(const std::string& command, const std::string& inputPath, const std::string& outputPath,
        bool base64) {
    const bool protect = command == "protect";
    Secret input;
    const std::size_t largest = protect  ? largestProtectInput()
                                : base64 ? largestBase64Text()
                                         : largestFormBytes();
    const int error = readInputFile(inputPath, largest, input);
    if (error == EOVERFLOW) {
        reportTooLarge(command.c_str(), largest);
        return kFailed;
    }
    if (error != 0) {
        return kInputOutput;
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
    if (protect) {
        if (const int refused = checkCredentialPlace(outputPath, in.size(), base64)) {
            return refused;
        }
    }

    Secret output;
    if (!in.empty()) {
        errno = 0;
        if (protect) {
            PlatformCorvane::encrypt(in, output.bytes());
        } else {
            PlatformCorvane::decrypt(in, output.bytes());
        }
        if (output.bytes().empty()) {
            // A form's key identifier, for a key this machine lacks.
            const bool named = !protect && in.size() >= corvane::kMinFormBytes;
            reportFailure(
                command.c_str(), errno,
                named ? reinterpret_cast<const unsigned char*>(in.data()) + corvane::kKeyIdOffset
                      : nullptr);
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
    return writeOutputFile(outputPath, result) ? 0 : kInputOutput;
}

}  // namespace

int main(int argc, char** argv) {
    protectProcess();
    // The program's own work on the key file unseals a sealed key with the
    // TPM; its calls of the two operations go through the library, which
    // leaves sealed keys to the broker.
    corvane::openSealedKeysWithTpm(CORVANE_TCTI);
    // Guarded memory for keys (sodium_malloc) needs libsodium started.
    if (sodium_init() < 0) {
        std::fprintf(stderr, "corvane: libsodium cannot start (no randomness source?).\n");
        return kFailed;
    }
    try {
        CommandLine line;
        if (const std::optional<int> status = parseCommandLine(argc, argv, line)) {
            return *status;
        }
        const std::string& command = line.command;
        if (line.changesRing && !mayChangeRing()) {
            // The same command line, the command first (getopt_long has
            // moved the options ahead of it).
            std::string again = "corvane " + command;
            bool named = false;
            for (int i = 1; i < argc; ++i) {
                if (!named && command == argv[i]) {
                    named = true;
                    continue;
                }
                again += " " + quoted(argv[i]);
            }
            std::fprintf(stderr,
                         "corvane: %s needs root: run it as root: %s\n"
                         "corvane: this account may not change the key ring's folder %s; nothing "
                         "was changed.\n",
                         command.c_str(), asRoot(again).c_str(), keyFolder().c_str());
            return kFailed;
        }
        const bool base64 = line.has(opt::kBase64);
        if (command == "setup") {
            SetupOptions options;
            options.tpm2 = line.has(opt::kTpm2);
            options.yes = line.has(opt::kYes);
            options.json = line.has(opt::kJson);
            if (line.has(opt::kPcrs) && !parsePcrs(line.value(opt::kPcrs), options.pcrMask)) {
                return usageError(
                    "--tpm2-pcrs takes SHA-256 PCR numbers from 0 to 23, separated by commas "
                    "(--tpm2-pcrs=7 or --tpm2-pcrs=0,7)");
            }
            if ((line.has(opt::kPcrs) || line.has(opt::kYes)) && !options.tpm2) {
                return usageError("--tpm2-pcrs and --yes go with --tpm2");
            }
            int status = 0;
            if (line.has(opt::kAccess) && !parseAccess(line.value(opt::kAccess), options, status)) {
                return status;
            }
            return setup(options);
        }
        if (command == "keys") {
            return listKeys(line.has(opt::kJson));
        }
        if (command == "rotate") {
            const std::string& olderThan = line.value(opt::kIfOlderThan);
            std::int64_t seconds = 0;
            const bool conditional = line.has(opt::kIfOlderThan);
            if (conditional && !parseDuration(olderThan, seconds)) {
                return usageError(
                    "--if-older-than takes a duration: seconds, or a number with s, m, h or d "
                    "(3600, 30m, 12h, 90d), not " +
                    olderThan);
            }
            return rotate(conditional, seconds, olderThan);
        }
        if (command == "reprotect") {
            return reprotect(line.value(opt::kInput), line.value(opt::kOutput), base64);
        }
        if (command == "backup-keygen") {
            if (line.value(opt::kOutput) == kStandardStream) {
                return usageError("backup-keygen -o takes the name of two files to make, not -");
            }
            // NAME starts two file names: a folder (DIR/, ., ..) would get
            // hidden files.
            const std::string& name = line.value(opt::kOutput);
            const std::string leaf = name.substr(name.find_last_of('/') + 1);
            if (leaf.empty() || leaf == "." || leaf == "..") {
                return usageError(
                    "backup-keygen -o takes NAME, the start of NAME.pub and NAME.sec, not a "
                    "folder: " +
                    quoted(name));
            }
            return backupKeygen(name);
        }
        if (command == "backup") {
            return backup(line.value(opt::kTo), line.value(opt::kOutput));
        }
        if (command == "backup-enrol") {
            return backupEnrol(line.value(opt::kWith));
        }
        if (command == "restore") {
            RestoreOptions options;
            options.makeCurrent = line.has(opt::kMakeCurrent);
            options.acceptUnattributed = line.has(opt::kAcceptUnattributed);
            options.fromOtherMachine = line.has(opt::kFromOtherMachine);
            options.yes = line.has(opt::kYes);
            options.readd = line.value(opt::kReadd);
            return restore(line.value(opt::kInput), line.value(opt::kWith), options);
        }
        if (command == "forget") {
            return forget(line.operand, line.has(opt::kYes));
        }
        return run(command, line.has(opt::kInput) ? line.value(opt::kInput) : kStandardStream,
                   line.has(opt::kOutput) ? line.value(opt::kOutput) : kStandardStream, base64);
    } catch (const std::bad_alloc&) {
        // Every buffer has been wiped on the way here.
        std::fprintf(stderr,
                     "corvane: out of memory; nothing was written. Free memory or raise the "
                     "limit (ulimit -v), or give a smaller input.\n");
        return kFailed;
    }
}
