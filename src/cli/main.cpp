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

#include "cli.h"
#include "corvane.h"
#include "posix/posix_io.h"

namespace {

using namespace cli;

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: corvane protect [--base64] [-i FILE] [-o FILE]\n"
                 "       corvane unprotect [--base64] [-i FILE] [-o FILE]\n"
                 "       corvane reprotect [--base64] -i FILE -o FILE\n"
                 "       corvane setup [--access=root|group:NAME|all]\n"
                 "                     [--tpm2 [--tpm2-pcrs=LIST] [--yes]]\n"
                 "       corvane keys\n"
                 "       corvane rotate [--if-older-than DURATION]\n"
                 "       corvane backup-keygen -o NAME\n"
                 "       corvane backup-enrol --with NAME.sec\n"
                 "       corvane backup --to NAME.pub -o FILE\n"
                 "       corvane restore -i FILE --with NAME.sec [--make-current]\n"
                 "                       [--accept-unattributed]\n"
                 "       corvane forget ID [--yes]\n"
                 "       corvane --help | -h | --version\n"
                 "\n"
                 "protect    reads bytes and writes their protected form.\n"
                 "unprotect  reads a protected form and writes the bytes that were protected.\n"
                 "reprotect  opens the protected form FILE and writes it again under the\n"
                 "           current key; a form under the current key already is left as it\n"
                 "           is, and -o is not written.\n"
                 "setup      creates the machine key ahead of time (run it as root); it does\n"
                 "           nothing to a key that exists, and prints the key's identifier,\n"
                 "           never the key, and whether key memory can be locked.\n"
                 "keys       lists the keys of the machine's key ring: identifier, creation\n"
                 "           time (UTC) and which one is current, never a key; and the key\n"
                 "           file's kind. Warns when the ring was made on another machine (a\n"
                 "           cloned system shares its keys with the original).\n"
                 "rotate     adds a fresh key to the ring and makes it current (run it as\n"
                 "           root); the older keys stay, so every form keeps opening. With no\n"
                 "           key yet, it creates the ring.\n"
                 "backup-keygen\n"
                 "           writes an administrator key pair for backups, NAME.pub and\n"
                 "           NAME.sec (mode 0600), never replacing a file. Keep NAME.sec off\n"
                 "           this machine.\n"
                 "backup-enrol\n"
                 "           signs this machine's backup identity with the administrator\n"
                 "           secret key, once per machine (run it as root), so that restore\n"
                 "           can tell its backups from ones anyone with NAME.pub could make.\n"
                 "backup     writes the whole key ring, sealed to the administrator public\n"
                 "           key and signed by this machine's identity, to FILE: the keys as of\n"
                 "           now, not those of a later rotate.\n"
                 "restore    opens the backup FILE with the administrator secret key, checks\n"
                 "           that an enrolled machine made it, shows its origin and the keys\n"
                 "           the ring lacks, and adds them (run it as root). With no key yet,\n"
                 "           it creates the ring from the backup.\n"
                 "forget     removes the key ID (as keys lists it) from the ring, unless it\n"
                 "           is current; without --yes only a key that a restore brought in.\n"
                 "--base64   protect and reprotect write the form as one line of base64 text;\n"
                 "           unprotect and reprotect read base64 text (surrounding white space\n"
                 "           allowed).\n"
                 "-i FILE    read FILE instead of standard input.\n"
                 "-o FILE    write FILE instead of standard output. A regular file is replaced\n"
                 "           only once the new one is complete, keeping its owner, group and\n"
                 "           mode (a new file is 0600); a device or FIFO is written to in\n"
                 "           place; a symbolic link is refused, and so is another account's\n"
                 "           file of any kind in a sticky folder that others may write (like\n"
                 "           /tmp). -i and -o refuse the key ring's files.\n"
                 "--if-older-than DURATION\n"
                 "           rotate: only when the current key is at least DURATION old:\n"
                 "           seconds, or a number with s, m, h or d (3600, 30m, 12h, 90d).\n"
                 "           Otherwise it says the key is not due and changes nothing.\n"
                 "--to NAME.pub\n"
                 "           backup: the administrator public key to seal the backup to.\n"
                 "--with NAME.sec\n"
                 "           restore: the administrator secret key that opens the backup.\n"
                 "--make-current\n"
                 "           restore: make the backup's current key current again.\n"
                 "--accept-unattributed\n"
                 "           restore: take a backup that no enrolled machine signed (one of\n"
                 "           the older kind, or of a machine never enrolled), with a warning.\n"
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
                 "           forget: remove a key that was not brought in by a restore.\n"
                 "\n"
                 "Both operations are binary-safe. Empty input gives empty output.\n"
                 "Any process of any account on this machine can unprotect what was\n"
                 "protected here; no other machine can. The machine key ring is\n"
                 "  %s\n"
                 "readable by root only unless setup's access says otherwise; other accounts\n"
                 "go through the broker corvaned on\n"
                 "  %s\n"
                 "which protects at most 64 MiB in one call, and opens every form it makes.\n"
                 "\n"
                 "On failure the cause is printed on standard error and nothing is written.\n"
                 "Exit status: 0 success (rotate that is not due and reprotect of a form under\n"
                 "the current key included), 1 the command failed (setup --tpm2 on a plain key\n"
                 "without --yes included), 2 usage error, 3 the input could not be read or the\n"
                 "output not written.\n",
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
        if (in >= 0 && refuseKeyFileInput(in, inputPath.empty() ? "standard input" : inputPath)) {
            return kInputOutput;
        }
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

// The options, as bits, and what each command allows and needs.
enum Option : unsigned {
    kBase64 = 1u << 0,
    kInput = 1u << 1,
    kOutput = 1u << 2,
    kAccess = 1u << 3,
    kTpm2 = 1u << 4,
    kPcrs = 1u << 5,
    kYes = 1u << 6,
    kIfOlderThan = 1u << 7,
    kTo = 1u << 8,
    kWith = 1u << 9,
    kMakeCurrent = 1u << 10,
    kAcceptUnattributed = 1u << 11,
};
struct OptionName {
    unsigned bit;
    const char* name;
};
constexpr OptionName kOptionNames[] = {
    {kBase64, "--base64"},
    {kInput, "-i"},
    {kOutput, "-o"},
    {kAccess, "--access"},
    {kTpm2, "--tpm2"},
    {kPcrs, "--tpm2-pcrs"},
    {kYes, "--yes"},
    {kIfOlderThan, "--if-older-than"},
    {kTo, "--to"},
    {kWith, "--with"},
    {kMakeCurrent, "--make-current"},
    {kAcceptUnattributed, "--accept-unattributed"},
};
struct CommandRule {
    const char* name;
    unsigned allowed;
    unsigned required;
};
constexpr CommandRule kCommands[] = {
    {"protect", kBase64 | kInput | kOutput, 0},
    {"unprotect", kBase64 | kInput | kOutput, 0},
    {"reprotect", kBase64 | kInput | kOutput, kInput | kOutput},
    {"setup", kAccess | kTpm2 | kPcrs | kYes, 0},
    {"keys", 0, 0},
    {"rotate", kIfOlderThan, 0},
    {"backup-keygen", kOutput, kOutput},
    {"backup-enrol", kWith, kWith},
    {"backup", kTo | kOutput, kTo | kOutput},
    {"restore", kInput | kWith | kMakeCurrent | kAcceptUnattributed, kInput | kWith},
    {"forget", kYes, 0},
};

// "--to and -o": the names of the options in `bits`.
std::string optionList(unsigned bits) {
    std::string list;
    std::size_t left = 0;
    for (const OptionName& option : kOptionNames) {
        left += (bits & option.bit) != 0;
    }
    for (const OptionName& option : kOptionNames) {
        if ((bits & option.bit) == 0) {
            continue;
        }
        --left;
        list += option.name;
        list += left == 0 ? "" : left == 1 ? " and " : ", ";
    }
    return list;
}

// Checks the options given (`given`) against what `rule` allows and needs.
int checkOptions(const CommandRule& rule, unsigned given) {
    const std::string command = rule.name;
    if ((given & ~rule.allowed) != 0) {
        const std::string wrong = optionList(given & ~rule.allowed);
        return usageError((rule.allowed == 0 ? command + " takes no options (not " + wrong + ")"
                                             : command + " takes " + optionList(rule.allowed) +
                                                   " only (not " + wrong + ")")
                              .c_str());
    }
    if ((rule.required & ~given) != 0) {
        return usageError((command + " needs " + optionList(rule.required & ~given)).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    protectProcess();
    // Guarded memory for keys (sodium_malloc) needs libsodium started.
    if (sodium_init() < 0) {
        std::fprintf(stderr, "corvane: libsodium cannot start (no randomness source?).\n");
        return kFailed;
    }
    try {
        const CommandRule* rule = nullptr;
        unsigned given = 0;
        std::string inputPath;
        std::string outputPath;
        std::string publicKeyFile;  // --to
        std::string secretKeyFile;  // --with
        std::string olderThan;      // --if-older-than
        std::string keyId;          // forget's ID
        SetupOptions setupOptions;
        std::string access;  // --access's value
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
            // Options that take the next argument as their value.
            struct Valued {
                const char* name;
                unsigned bit;
                std::string* value;
                const char* what;
            };
            const Valued valued[] = {
                {"-i", kInput, &inputPath, "a file name"},
                {"-o", kOutput, &outputPath, "a file name"},
                {"--to", kTo, &publicKeyFile, "a public key file (NAME.pub)"},
                {"--with", kWith, &secretKeyFile, "a secret key file (NAME.sec)"},
                {"--if-older-than", kIfOlderThan, &olderThan, "a duration (90d, 12h, 30m, 3600s)"},
            };
            const Valued* takes = nullptr;
            for (const Valued& option : valued) {
                if (arg == option.name) {
                    takes = &option;
                }
            }
            const std::string accessOption = "--access=";
            const std::string pcrsOption = "--tpm2-pcrs=";
            if (takes != nullptr) {
                if (i + 1 == argc || argv[i + 1][0] == '\0') {
                    return usageError((arg + " needs " + takes->what).c_str());
                }
                *takes->value = argv[++i];
                given |= takes->bit;
            } else if (arg == "--base64") {
                given |= kBase64;
            } else if (arg.compare(0, accessOption.size(), accessOption) == 0) {
                access = arg.substr(accessOption.size());
                given |= kAccess;
                if (access.empty()) {
                    return usageError("--access takes root, group:NAME or all");
                }
            } else if (arg == "--tpm2") {
                setupOptions.tpm2 = true;
                given |= kTpm2;
            } else if (arg.compare(0, pcrsOption.size(), pcrsOption) == 0) {
                if (!parsePcrs(arg.substr(pcrsOption.size()), setupOptions.pcrMask)) {
                    return usageError(
                        "--tpm2-pcrs takes SHA-256 PCR numbers from 0 to 23, separated by "
                        "commas (--tpm2-pcrs=7 or --tpm2-pcrs=0,7)");
                }
                given |= kPcrs;
            } else if (arg == "--yes") {
                setupOptions.yes = true;
                given |= kYes;
            } else if (arg == "--make-current") {
                given |= kMakeCurrent;
            } else if (arg == "--accept-unattributed") {
                given |= kAcceptUnattributed;
            } else if (rule != nullptr && std::string(rule->name) == "forget" && keyId.empty() &&
                       arg[0] != '-') {
                keyId = arg;
            } else {
                const CommandRule* named = nullptr;
                for (const CommandRule& command : kCommands) {
                    if (arg == command.name) {
                        named = &command;
                    }
                }
                if (rule != nullptr || named == nullptr) {
                    return usageError(("unknown argument: " + arg).c_str());
                }
                rule = named;
            }
        }
        if (rule == nullptr) {
            return usageError(
                "say protect, unprotect, reprotect, setup, keys, rotate, backup-keygen, "
                "backup-enrol, backup, restore or forget");
        }
        if (const int status = checkOptions(*rule, given)) {
            return status;
        }
        const std::string command = rule->name;
        const bool base64 = (given & kBase64) != 0;
        if (command == "setup") {
            if ((given & (kPcrs | kYes)) != 0 && !setupOptions.tpm2) {
                return usageError("--tpm2-pcrs and --yes go with --tpm2");
            }
            int status = 0;
            if (!access.empty() && !parseAccess(access, setupOptions, status)) {
                return status;
            }
            return setup(setupOptions);
        }
        if (command == "keys") {
            return listKeys();
        }
        if (command == "rotate") {
            std::int64_t seconds = 0;
            const bool conditional = (given & kIfOlderThan) != 0;
            if (conditional && !parseDuration(olderThan, seconds)) {
                return usageError(("--if-older-than takes a duration: seconds, or a number "
                                   "with s, m, h or d (3600, 30m, 12h, 90d), not " +
                                   olderThan)
                                      .c_str());
            }
            return rotate(conditional, seconds, olderThan);
        }
        if (command == "reprotect") {
            return reprotect(inputPath, outputPath, base64);
        }
        if (command == "backup-keygen") {
            return backupKeygen(outputPath);
        }
        if (command == "backup") {
            return backup(publicKeyFile, outputPath);
        }
        if (command == "backup-enrol") {
            return backupEnrol(secretKeyFile);
        }
        if (command == "restore") {
            return restore(inputPath, secretKeyFile, (given & kMakeCurrent) != 0,
                           (given & kAcceptUnattributed) != 0);
        }
        if (command == "forget") {
            if (keyId.empty()) {
                return usageError("forget needs the identifier of a key (corvane keys lists them)");
            }
            return forget(keyId, (given & kYes) != 0);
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
