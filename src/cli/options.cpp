// SPDX-License-Identifier: Apache-2.0
// The command line: the help text, the options, the commands and what each
// command allows and needs. Options are read by getopt_long, so they take
// the forms the system's other tools take: --name=value and --name value,
// -iFILE and -i FILE, options before or after the command, and -- to end
// them. A new option is one row of kOptions (and a bit of Option); a new
// command one row of kCommands.
#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace cli {

namespace {

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: corvane protect [--base64] [-i FILE] [-o FILE]\n"
                 "       corvane unprotect [--base64] [-i FILE] [-o FILE]\n"
                 "       corvane reprotect [--base64] -i FILE -o FILE\n"
                 "       corvane setup [--access=root|group:NAME|all]\n"
                 "                     [--tpm2 [--tpm2-pcrs=LIST] [--yes]]\n"
                 "       corvane keys\n"
                 "       corvane rotate [--if-older-than=DURATION]\n"
                 "       corvane backup-keygen -o NAME\n"
                 "       corvane backup-enrol --with=NAME.sec\n"
                 "       corvane backup --to=NAME.pub -o FILE\n"
                 "       corvane restore -i FILE --with=NAME.sec [--make-current [--yes]]\n"
                 "                       [--accept-unattributed] [--readd=ID,...]\n"
                 "                       [--from-other-machine]\n"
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
                 "           unprotect and reprotect read base64 text, wrapped or not (white\n"
                 "           space and line breaks are skipped, as base64 -d does).\n"
                 "-i FILE    read FILE instead of standard input; - is standard input.\n"
                 "-o FILE    write FILE instead of standard output; - is standard output. A\n"
                 "           regular file is replaced only once the new one is complete,\n"
                 "           keeping its owner, group and mode (a new file is 0600); a device\n"
                 "           or FIFO is written to in place; a symbolic link is refused, and\n"
                 "           so is another account's file of any kind in a folder that\n"
                 "           others may write, sticky (like /tmp) or not. -i and -o refuse the\n"
                 "           key ring's files.\n"
                 "--if-older-than=DURATION\n"
                 "           rotate: only when the current key is at least DURATION old:\n"
                 "           seconds, or a number with s, m, h or d (3600, 30m, 12h, 90d).\n"
                 "           Otherwise it says the key is not due and changes nothing.\n"
                 "--to=NAME.pub\n"
                 "           backup: the administrator public key to seal the backup to.\n"
                 "--with=NAME.sec\n"
                 "           restore: the administrator secret key that opens the backup.\n"
                 "--make-current\n"
                 "           restore: make the backup's current key current again.\n"
                 "--accept-unattributed\n"
                 "           restore: take a backup that no enrolled machine signed (one of\n"
                 "           the older kind, or of a machine never enrolled), with a warning.\n"
                 "--readd=ID,...\n"
                 "           restore: add again these keys, which corvane forget removed;\n"
                 "           restore refuses a backup holding such a key otherwise.\n"
                 "--from-other-machine\n"
                 "           restore: merge a backup of another machine than this ring's.\n"
                 "--access=root|group:NAME|all\n"
                 "           setup: who may read the key file directly: root only (mode\n"
                 "           0600, the default), root and group NAME (0640), or every account\n"
                 "           (0644). Only the file's group and mode change, never its bytes.\n"
                 "           Other accounts ask the broker corvaned.\n"
                 "--tpm2     setup: seal the key by this machine's TPM, so that a copy of the\n"
                 "           key file opens nothing on another machine. A new key is made\n"
                 "           sealed; a plain key is sealed in place, the same key, only with\n"
                 "           --yes: no plain copy is left, and a lost or cleared TPM then\n"
                 "           loses every form unless the plain key was backed up first. Then\n"
                 "           every process, root's too, goes through the broker corvaned.\n"
                 "--tpm2-pcrs=LIST\n"
                 "           with --tpm2: open the key only while these SHA-256 PCRs (0 to\n"
                 "           23, comma-separated) hold the values they hold now. Default:\n"
                 "           none, and then a copy of the disk started on this machine opens.\n"
                 "--yes      with --tpm2: replace an existing plain key by its sealed form.\n"
                 "           forget: remove a key that was not brought in by a restore.\n"
                 "           restore: with --make-current, make current a key older than\n"
                 "           the ring's current one, one forget removed, or another machine's.\n"
                 "Every option that takes a value takes it as --name=VALUE or --name VALUE;\n"
                 "-- ends the options.\n"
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

// The options: a long name (without --) or a letter or both, and, for those
// that take a value, what the value is.
struct OptionRule {
    unsigned bit;
    const char* name;
    char letter;
    const char* value;
};
constexpr OptionRule kOptions[] = {
    {opt::kHelp, "help", 'h', nullptr},
    {opt::kVersion, "version", 0, nullptr},
    {opt::kBase64, "base64", 0, nullptr},
    {opt::kInput, nullptr, 'i', "a file name (- for standard input)"},
    {opt::kOutput, nullptr, 'o', "a file name (- for standard output)"},
    {opt::kAccess, "access", 0, "root, group:NAME or all"},
    {opt::kTpm2, "tpm2", 0, nullptr},
    {opt::kPcrs, "tpm2-pcrs", 0,
     "SHA-256 PCR numbers from 0 to 23, separated by commas (7 or 0,7)"},
    {opt::kYes, "yes", 0, nullptr},
    {opt::kIfOlderThan, "if-older-than", 0, "a duration (90d, 12h, 30m, 3600s)"},
    {opt::kTo, "to", 0, "a public key file (NAME.pub)"},
    {opt::kWith, "with", 0, "a secret key file (NAME.sec)"},
    {opt::kMakeCurrent, "make-current", 0, nullptr},
    {opt::kAcceptUnattributed, "accept-unattributed", 0, nullptr},
    {opt::kReadd, "readd", 0, "key identifiers (32 hexadecimal digits each, comma-separated)"},
    {opt::kFromOtherMachine, "from-other-machine", 0, nullptr},
};

// The commands, with the options each allows and those it needs, and the
// operand it needs after its name, if any.
struct CommandRule {
    const char* name;
    unsigned allowed;
    unsigned required;
    const char* operand = nullptr;
};
constexpr CommandRule kCommands[] = {
    {"protect", opt::kBase64 | opt::kInput | opt::kOutput, 0},
    {"unprotect", opt::kBase64 | opt::kInput | opt::kOutput, 0},
    {"reprotect", opt::kBase64 | opt::kInput | opt::kOutput, opt::kInput | opt::kOutput},
    {"setup", opt::kAccess | opt::kTpm2 | opt::kPcrs | opt::kYes, 0},
    {"keys", 0, 0},
    {"rotate", opt::kIfOlderThan, 0},
    {"backup-keygen", opt::kOutput, opt::kOutput},
    {"backup-enrol", opt::kWith, opt::kWith},
    {"backup", opt::kTo | opt::kOutput, opt::kTo | opt::kOutput},
    {"restore",
     opt::kInput | opt::kWith | opt::kMakeCurrent | opt::kAcceptUnattributed | opt::kReadd |
         opt::kFromOtherMachine | opt::kYes,
     opt::kInput | opt::kWith},
    {"forget", opt::kYes, 0, "the identifier of a key (corvane keys lists them)"},
};

// getopt_long's code for the long option of kOptions[i] without a letter.
constexpr int kLongCode = 256;

std::string optionName(const OptionRule& option) {
    return option.name != nullptr ? std::string("--") + option.name
                                  : std::string("-") + option.letter;
}

const OptionRule* optionByCode(int code) {
    for (std::size_t i = 0; i < sizeof kOptions / sizeof kOptions[0]; ++i) {
        const OptionRule& option = kOptions[i];
        if (option.letter != 0 ? code == option.letter : code == kLongCode + int(i)) {
            return &option;
        }
    }
    return nullptr;
}

// "a, b and c".
std::string listed(const std::vector<std::string>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        list += names[i];
        list += i + 2 == names.size() ? " and " : i + 1 < names.size() ? ", " : "";
    }
    return list;
}

// "--to and -o": the names of the options in `bits`.
std::string optionList(unsigned bits) {
    std::vector<std::string> names;
    for (const OptionRule& option : kOptions) {
        if ((bits & option.bit) != 0) {
            names.push_back(optionName(option));
        }
    }
    return listed(names);
}

// The message for a long option that getopt_long refused: one that is
// unknown, or the start of several names.
std::string refusedLongOption(const char* argument) {
    const std::string given(argument + 2, std::strcspn(argument + 2, "="));
    std::vector<std::string> candidates;
    for (const OptionRule& option : kOptions) {
        if (option.name != nullptr && std::strncmp(option.name, given.c_str(), given.size()) == 0) {
            candidates.push_back(optionName(option));
        }
    }
    if (candidates.size() > 1) {
        return "--" + given + " is ambiguous: it starts " + listed(candidates);
    }
    return "unknown option --" + given;
}

// Checks the options given (`given`) against what `rule` allows and needs.
int checkOptions(const CommandRule& rule, unsigned given) {
    const std::string command = rule.name;
    if ((given & ~rule.allowed) != 0) {
        const std::string wrong = optionList(given & ~rule.allowed);
        return usageError(rule.allowed == 0 ? command + " takes no options (not " + wrong + ")"
                                            : command + " takes " + optionList(rule.allowed) +
                                                  " only (not " + wrong + ")");
    }
    if ((rule.required & ~given) != 0) {
        return usageError(command + " needs " + optionList(rule.required & ~given));
    }
    return 0;
}

}  // namespace

const std::string& CommandLine::value(unsigned option) const {
    static const std::string none;
    const auto found = values.find(option);
    return found == values.end() ? none : found->second;
}

int usageError(const std::string& what) {
    std::fprintf(stderr, "corvane: %s\nTry 'corvane --help'.\n", what.c_str());
    return kUsage;
}

std::optional<int> parseCommandLine(int argc, char** argv, CommandLine& line) {
    // ':' first: a missing value is told apart from an unknown option.
    std::string letters = ":";
    std::vector<struct option> longOptions;
    for (std::size_t i = 0; i < sizeof kOptions / sizeof kOptions[0]; ++i) {
        const OptionRule& option = kOptions[i];
        const int code = option.letter != 0 ? option.letter : kLongCode + int(i);
        if (option.letter != 0) {
            letters += option.letter;
            letters += option.value != nullptr ? ":" : "";
        }
        if (option.name != nullptr) {
            longOptions.push_back({option.name,
                                   option.value != nullptr ? required_argument : no_argument,
                                   nullptr, code});
        }
    }
    longOptions.push_back({nullptr, 0, nullptr, 0});

    opterr = 0;  // the messages are this program's own
    for (;;) {
        const int code = getopt_long(argc, argv, letters.c_str(), longOptions.data(), nullptr);
        if (code == -1) {
            break;
        }
        if (code == '?') {
            // optopt is 0 for a long name that is unknown or ambiguous;
            // getopt_long has then passed its argument.
            if (optopt == 0) {
                return usageError(refusedLongOption(argv[optind - 1]));
            }
            const OptionRule* known = optionByCode(optopt);
            return usageError(known != nullptr ? optionName(*known) + " takes no value"
                                               : std::string("unknown option -") + char(optopt));
        }
        const OptionRule* option = optionByCode(code == ':' ? optopt : code);
        if (option == nullptr) {
            return usageError(std::string("unknown option -") + char(optopt));
        }
        if (code == ':' || (option->value != nullptr && *optarg == '\0')) {
            return usageError(optionName(*option) + " needs " + option->value);
        }
        if (option->bit == opt::kHelp) {
            usage(stdout);
            return 0;
        }
        if (option->bit == opt::kVersion) {
            std::printf("corvane %s\n", CORVANE_VERSION);
            return 0;
        }
        line.given |= option->bit;
        if (option->value != nullptr) {
            line.values[option->bit] = optarg;
        }
    }

    const CommandRule* rule = nullptr;
    for (int i = optind; i < argc; ++i) {
        if (i == optind) {
            for (const CommandRule& command : kCommands) {
                if (rule == nullptr && std::strcmp(argv[i], command.name) == 0) {
                    rule = &command;
                }
            }
            if (rule != nullptr) {
                continue;
            }
        } else if (i == optind + 1 && rule->operand != nullptr) {
            line.operand = argv[i];
            continue;
        }
        return usageError(std::string("unknown argument: ") + argv[i]);
    }
    if (rule == nullptr) {
        std::vector<std::string> names;
        for (const CommandRule& command : kCommands) {
            names.push_back(command.name);
        }
        std::string list = listed(names);
        list.replace(list.rfind(" and "), 5, " or ");
        return usageError("say " + list);
    }
    line.command = rule->name;
    if (const int status = checkOptions(*rule, line.given)) {
        return status;
    }
    if (rule->operand != nullptr && line.operand.empty()) {
        return usageError(line.command + " needs " + rule->operand);
    }
    return std::nullopt;
}

}  // namespace cli
