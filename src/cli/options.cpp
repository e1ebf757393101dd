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

// The options: a long name (without --), a letter, or both; for those that
// take a value, what the value is in a usage error, the value's name in the
// help, and the line that a command's help gives the option.
struct OptionRule {
    unsigned bit;
    const char* name;
    char letter;
    const char* value;
    const char* valueName;
    const char* help;
};
constexpr OptionRule kOptions[] = {
    {opt::kHelp, "help", 'h', nullptr, nullptr, "print this help"},
    {opt::kVersion, "version", 0, nullptr, nullptr, "print the version"},
    {opt::kBase64, "base64", 0, nullptr, nullptr,
     "the form as base64 text (one line out, any wrap in)"},
    {opt::kInput, "input", 'i', "a file name (- for standard input)", "FILE",
     "read FILE, not standard input (-: standard input)"},
    {opt::kOutput, "output", 'o', "a file name (- for standard output)", "FILE",
     "write FILE, not standard output (-: standard output)"},
    {opt::kAccess, "access", 0, "root, group:NAME or all", "root|group:NAME|all",
     "who reads the key file: root, a group or all"},
    {opt::kTpm2, "tpm2", 0, nullptr, nullptr, "seal the key by this machine's TPM"},
    {opt::kPcrs, "tpm2-pcrs", 0, "SHA-256 PCR numbers from 0 to 23, separated by commas (7 or 0,7)",
     "LIST", "with --tpm2: bind the key to these SHA-256 PCRs"},
    {opt::kYes, "yes", 0, nullptr, nullptr, "go ahead where the command asks for it"},
    {opt::kIfOlderThan, "if-older-than", 0, "a duration (90d, 12h, 30m, 3600s)", "DURATION",
     "only when the current key is DURATION old (90d)"},
    {opt::kTo, "to", 0, "a public key file (NAME.pub)", "NAME.pub",
     "the administrator public key to seal it to"},
    {opt::kWith, "with", 0, "a secret key file (NAME.sec)", "NAME.sec",
     "the administrator secret key file"},
    {opt::kMakeCurrent, "make-current", 0, nullptr, nullptr,
     "make the backup's current key current again"},
    {opt::kAcceptUnattributed, "accept-unattributed", 0, nullptr, nullptr,
     "take a backup no enrolled machine signed, warning"},
    {opt::kReadd, "readd", 0, "key identifiers (32 hexadecimal digits each, comma-separated)",
     "ID,...", "add again these keys, which forget removed"},
    {opt::kFromOtherMachine, "from-other-machine", 0, nullptr, nullptr,
     "merge a backup of another machine than this ring's"},
    {opt::kJson, "json", 0, nullptr, nullptr, "one JSON object in place of text (man corvane)"},
};

// An option whose line in one command's help differs from its usual one.
struct OptionNote {
    const char* command;
    unsigned bit;
    const char* valueName;
    const char* help;
};
constexpr OptionNote kOptionNotes[] = {
    {"backup-keygen", opt::kOutput, "NAME", "the pair's files: NAME.pub and NAME.sec"},
    {"backup", opt::kOutput, "FILE", "the backup file to write"},
    {"reprotect", opt::kInput, "FILE", "the protected form to open"},
    {"reprotect", opt::kOutput, "FILE", "where the form under the current key goes"},
    {"restore", opt::kInput, "FILE", "the backup file to read"},
    {"restore", opt::kWith, "NAME.sec", "the administrator secret key that opens it"},
    {"backup-enrol", opt::kWith, "NAME.sec", "the administrator secret key that signs"},
    {"setup", opt::kYes, nullptr, "with --tpm2: seal a plain key in place"},
    {"forget", opt::kYes, nullptr, "also a key that no restore brought in"},
    {"restore", opt::kYes, nullptr, "with --make-current: an older or removed key too"},
};

// The commands, with the options each allows and those it needs, the
// operand after its name, if any, and their help: the synopsis after the
// command's name (a new line continues it), what the command does, and one
// example (one that starts with sudo runs as root: see asRoot).
struct CommandRule {
    const char* name;
    unsigned allowed;
    unsigned required;
    const char* operand;
    bool operandOptional;
    const char* synopsis;
    const char* about;
    const char* example;
    bool changesRing = false;
};
constexpr CommandRule kCommands[] = {
    {"protect", opt::kBase64 | opt::kInput | opt::kOutput, 0, nullptr, false,
     "[--base64] [-i FILE] [-o FILE]", "Reads bytes and writes their protected form.",
     "printf 'secret' | corvane protect -o secret.form"},
    {"unprotect", opt::kBase64 | opt::kInput | opt::kOutput, 0, nullptr, false,
     "[--base64] [-i FILE] [-o FILE]",
     "Reads a protected form and writes the bytes that were protected.",
     "corvane unprotect -i secret.form"},
    {"reprotect", opt::kBase64 | opt::kInput | opt::kOutput, opt::kInput | opt::kOutput, nullptr,
     false, "[--base64] -i FILE -o FILE",
     "Opens the protected form FILE and writes it again under the current key;\n"
     "a form under the current key already is left as it is, and -o is not\n"
     "written. -i and -o may name the same file.",
     "corvane reprotect -i secret.form -o secret.form"},
    {"setup", opt::kAccess | opt::kTpm2 | opt::kPcrs | opt::kYes | opt::kJson, 0, nullptr, false,
     "[--access=root|group:NAME|all]\n[--tpm2 [--tpm2-pcrs=LIST] [--yes]] [--json]",
     "Creates the machine key ahead of time (run it as root); does nothing to a\n"
     "key that exists. Prints the key's identifier, never the key, the key\n"
     "file's kind and access, and whether key memory can be locked. --tpm2\n"
     "seals the key by the TPM: then every process goes through the broker.",
     "sudo corvane setup --tpm2 --tpm2-pcrs=7", true},
    {"keys", opt::kJson, 0, nullptr, false, "[--json]",
     "Lists the keys of the machine's key ring: identifier, creation time (UTC)\n"
     "and which one is current, never a key; the key file's kind, the machine\n"
     "the ring records and the enrolment. Warns when the ring was made on\n"
     "another machine.",
     "corvane keys --json"},
    {"rotate", opt::kIfOlderThan, 0, nullptr, false, "[--if-older-than=DURATION]",
     "Adds a fresh key to the ring and makes it current (run it as root); the\n"
     "older keys stay, so every form keeps opening. With no key yet, it creates\n"
     "the ring.",
     "sudo corvane rotate --if-older-than=90d", true},
    {"backup-keygen", opt::kOutput, opt::kOutput, nullptr, false, "-o NAME",
     "Writes an administrator key pair for backups, NAME.pub and NAME.sec (mode\n"
     "0600), never replacing a file. Keep NAME.sec off this machine.",
     "corvane backup-keygen -o admin"},
    {"backup-enrol", opt::kWith, opt::kWith, nullptr, false, "--with=NAME.sec",
     "Signs this machine's backup identity with the administrator secret key,\n"
     "once per machine (run it as root), so that restore can tell its backups\n"
     "from ones anyone with NAME.pub could make.",
     "sudo corvane backup-enrol --with=admin.sec", true},
    {"backup", opt::kTo | opt::kOutput, opt::kTo | opt::kOutput, nullptr, false,
     "--to=NAME.pub -o FILE",
     "Writes the whole key ring, sealed to the administrator public key and\n"
     "signed by this machine's identity, to FILE: the keys as of now, not those\n"
     "of a later rotate.",
     "sudo corvane backup --to=admin.pub -o ring.backup"},
    {"restore",
     opt::kInput | opt::kWith | opt::kMakeCurrent | opt::kAcceptUnattributed | opt::kReadd |
         opt::kFromOtherMachine | opt::kYes,
     opt::kInput | opt::kWith, nullptr, false,
     "-i FILE --with=NAME.sec [--make-current [--yes]]\n[--accept-unattributed] "
     "[--readd=ID,...]\n[--from-other-machine]",
     "Opens the backup FILE with the administrator secret key, checks that an\n"
     "enrolled machine made it, shows its origin and the keys the ring lacks,\n"
     "and adds them (run it as root). With no key yet, it creates the ring.",
     "sudo corvane restore -i ring.backup --with=admin.sec", true},
    {"forget", opt::kYes, 0, "the identifier of a key (corvane keys lists them)", false,
     "ID [--yes]",
     "Removes the key ID (as keys lists it) from the ring (run it as root),\n"
     "unless it is current; without --yes only a key that a restore brought in.",
     "sudo corvane forget 0123456789abcdef0123456789abcdef", true},
    {"help", 0, 0, "a command", true, "[COMMAND]",
     "Prints the help of COMMAND, or without one the overview of every command.",
     "corvane help restore"},
};

// getopt_long's code for the long option of kOptions[i] without a letter.
constexpr int kLongCode = 256;

// How messages and the help name an option: its letter when it has one.
std::string optionName(const OptionRule& option) {
    return option.letter != 0 ? std::string("-") + option.letter : std::string("--") + option.name;
}

// The option's name in the form the argument `given` used: --output= is
// told about --output, -o about -o.
std::string givenName(const OptionRule& option, const char* given) {
    return std::strncmp(given, "--", 2) == 0 && option.name != nullptr
               ? std::string("--") + option.name
               : optionName(option);
}

const CommandRule* commandNamed(const char* name) {
    for (const CommandRule& command : kCommands) {
        if (std::strcmp(name, command.name) == 0) {
            return &command;
        }
    }
    return nullptr;
}

// The usage lines of `rule`, each continuation of its synopsis indented
// under the first; `first` starts the first line ("usage: " or its width).
std::string usageLines(const CommandRule& rule, const std::string& first) {
    const std::string lead = first + "corvane " + rule.name + " ";
    std::string text = lead;
    for (const char* c = rule.synopsis; *c != '\0'; ++c) {
        text += *c;
        if (*c == '\n') {
            text += std::string(lead.size(), ' ');
        }
    }
    return text + "\n";
}

// The overview: every command's usage, what each does, every option.
void usage(std::FILE* to) {
    std::string lines;
    for (const CommandRule& command : kCommands) {
        lines += usageLines(command, lines.empty() ? "usage: " : "       ");
    }
    lines += "       corvane --help | -h | --version\n";
    std::fputs(lines.c_str(), to);
    std::fprintf(to,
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
                 "help       prints the help of one command: corvane help COMMAND, or\n"
                 "           corvane COMMAND --help.\n"
                 "--base64   protect and reprotect write the form as one line of base64 text;\n"
                 "           unprotect and reprotect read base64 text, wrapped or not (white\n"
                 "           space and line breaks are skipped, as base64 -d does).\n"
                 "-i FILE, --input=FILE\n"
                 "           read FILE instead of standard input; - is standard input.\n"
                 "-o FILE, --output=FILE\n"
                 "           write FILE instead of standard output; - is standard output. A\n"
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
                 "--json     keys and setup: print one JSON object on standard output in\n"
                 "           place of the text (its shape: man corvane, JSON OUTPUT).\n"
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

// One command's help: its usage, what it does, its options and an example.
void commandUsage(const CommandRule& rule, std::FILE* to) {
    std::string text = usageLines(rule, "usage: ") + "\n" + rule.about + "\n\nOptions:\n";
    constexpr std::size_t kColumn = 26;
    for (const OptionRule& option : kOptions) {
        if ((rule.allowed & option.bit) == 0 && option.bit != opt::kHelp) {
            continue;
        }
        const char* valueName = option.valueName;
        const char* help = option.help;
        for (const OptionNote& note : kOptionNotes) {
            if (note.bit == option.bit && std::strcmp(note.command, rule.name) == 0) {
                valueName = note.valueName != nullptr ? note.valueName : valueName;
                help = note.help;
            }
        }
        std::string names = "  ";
        if (option.letter != 0) {
            names += std::string("-") + option.letter + (option.name != nullptr ? ", " : "");
        }
        if (option.name != nullptr) {
            names += std::string("--") + option.name;
        }
        if (valueName != nullptr) {
            names += std::string(option.name != nullptr ? "=" : " ") + valueName;
        }
        text += names;
        text += names.size() + 1 < kColumn ? std::string(kColumn - names.size(), ' ')
                                           : "\n" + std::string(kColumn, ' ');
        text += std::string(help != nullptr ? help : "") + "\n";
    }
    // An example that runs as root names sudo only where it is installed.
    const std::string example = rule.example;
    const std::string sudo = "sudo ";
    text += "\nExample: " +
            (example.compare(0, sudo.size(), sudo) == 0 ? asRoot(example.substr(sudo.size()))
                                                        : example) +
            "\nEvery command: corvane --help. The whole story: man corvane.\n";
    std::fputs(text.c_str(), to);
}

// The reverse of the codes parseCommandLine hands to getopt_long. Null means no row has the code,
// which is how an unknown letter in optopt is recognised.
const OptionRule* optionByCode(int code) {
    for (std::size_t i = 0; i < sizeof kOptions / sizeof kOptions[0]; ++i) {
        const OptionRule& option = kOptions[i];
        // A row with a letter answers to that letter only. One without answers to kLongCode plus
        // its index: --base64 is row 2, so its code is 258. Starting at 256 keeps these codes
        // clear of any letter.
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
        // The separator after a name depends on how many follow: with three names, ", " after the
        // first, " and " after the second, nothing after the third. Writing i + 2 == size rather
        // than i == size - 2 avoids unsigned wrap-around for a single name. An empty list gives an
        // empty string.
        list += i + 2 == names.size() ? " and " : i + 1 < names.size() ? ", " : "";
    }
    return list;
}

// "--to and -o": the names of the options in `bits`.
std::string optionList(unsigned bits) {
    std::vector<std::string> names;
    // Walking the table rather than the bits gives the names in table order, whatever order the
    // user typed them in.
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
            candidates.push_back(std::string("--") + option.name);
        }
    }
    if (candidates.size() > 1) {
        return quoted("--" + given) + " is ambiguous: it starts " + listed(candidates);
    }
    return "unknown option " + quoted("--" + given);
}

// Checks the options given (`given`) against what `rule` allows and needs.
int checkOptions(const CommandRule& rule, unsigned given) {
    const std::string command = rule.name;
    // Surplus options are reported before missing ones. For rotate --yes the surplus is kYes,
    // giving "rotate takes --if-older-than only (not --yes)"; a command with an empty mask, such
    // as keys, gets the "takes no options" wording, as there would be nothing to list.
    if ((given & ~rule.allowed) != 0) {
        const std::string wrong = optionList(given & ~rule.allowed);
        return usageError(rule.allowed == 0 ? command + " takes no options (not " + wrong + ")"
                                            : command + " takes " + optionList(rule.allowed) +
                                                  " only (not " + wrong + ")");
    }
    // What is needed but not given: backup with --to alone leaves kOutput, and the message is
    // "backup needs -o".
    if ((rule.required & ~given) != 0) {
        return usageError(command + " needs " + optionList(rule.required & ~given));
    }
    return 0;
}

}  // namespace

// Gives an empty string for an option that was not given, so callers may ask without calling has()
// first, as main does for rotate. Since parseCommandLine refuses empty values, an empty result
// means the option was absent.
const std::string& CommandLine::value(unsigned option) const {
    // Static, because the function returns a reference and a local string would be gone by the
    // time the caller read it.
    static const std::string none;
    const auto found = values.find(option);
    return found == values.end() ? none : found->second;
}

// Returns the exit status as well as printing, so that a caller can report and leave in one
// statement: return usageError(...).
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
    bool help = false;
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
            return usageError(known != nullptr
                                  ? givenName(*known, argv[optind - 1]) + " takes no value"
                                  : "unknown option " + quoted(std::string("-") + char(optopt)));
        }
        const OptionRule* option = optionByCode(code == ':' ? optopt : code);
        if (option == nullptr) {
            return usageError("unknown option " + quoted(std::string("-") + char(optopt)));
        }
        if (code == ':' || (option->value != nullptr && *optarg == '\0')) {
            return usageError(givenName(*option, argv[optind - 1]) + " needs " + option->value);
        }
        if (option->bit == opt::kHelp) {
            help = true;
            continue;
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

    const CommandRule* rule = optind < argc ? commandNamed(argv[optind]) : nullptr;
    if (optind < argc && rule == nullptr) {
        return usageError("unknown argument: " + quoted(argv[optind]));
    }
    const int operands = rule != nullptr && rule->operand != nullptr ? 1 : 0;
    if (optind + 1 + operands < argc) {
        return usageError("unknown argument: " + quoted(argv[optind + 1 + operands]));
    }
    if (operands != 0 && optind + 1 < argc) {
        line.operand = argv[optind + 1];
    }
    // --help, and the help command: the overview, or one command's help.
    // (help --help is help's own help.)
    if (rule != nullptr && std::strcmp(rule->name, "help") == 0 &&
        !(help && line.operand.empty())) {
        help = true;
        rule = nullptr;
        if (!line.operand.empty()) {
            rule = commandNamed(line.operand.c_str());
            if (rule == nullptr) {
                return usageError("help takes a command, not " + quoted(line.operand));
            }
        }
    }
    if (help) {
        if (rule != nullptr) {
            commandUsage(*rule, stdout);
        } else {
            usage(stdout);
        }
        return 0;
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
    line.changesRing = rule->changesRing;
    if (const int status = checkOptions(*rule, line.given)) {
        return status;
    }
    if (rule->operand != nullptr && !rule->operandOptional && line.operand.empty()) {
        return usageError(line.command + " needs " + rule->operand);
    }
    return std::nullopt;
}

}  // namespace cli
