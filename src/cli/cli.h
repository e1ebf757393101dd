// SPDX-License-Identifier: Apache-2.0
// The corvane program's parts: reading the input, writing the output,
// base64, setup, the key ring's commands (keys, rotate, reprotect), its
// backups (backup-keygen, backup, restore) and the messages that explain a
// failure.
#ifndef CORVANE_CLI_H
#define CORVANE_CLI_H

#include <sodium.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "linux/keystore/key_ring.h"

namespace cli {

constexpr const char* kKeyPath = CORVANE_KEY_PATH;
constexpr const char* kBrokerSocket = CORVANE_BROKER_SOCKET;
constexpr const char* kCredentialStore = CORVANE_CREDENTIAL_STORE;

// How far ahead of this machine's clock a key's creation time may be (a
// day): a key beyond it is from the future, which restore refuses and
// rotate --if-older-than takes as due.
constexpr std::int64_t kClockSkew = 86400;

// A restore leaves room for this many rotations: the ring it writes holds
// at most kMaxRingKeys - kRotationRoom keys (960).
constexpr std::size_t kRotationRoom = 64;

// Exit statuses.
constexpr int kFailed = 1;       // the command failed
constexpr int kUsage = 2;        // the command line is wrong
constexpr int kInputOutput = 3;  // the input could not be read or the output written

// The options, as bits: what a command line gave (options.cpp).
namespace opt {
enum Option : unsigned {
    kHelp = 1u << 0,
    kVersion = 1u << 1,
    kBase64 = 1u << 2,
    kInput = 1u << 3,
    kOutput = 1u << 4,
    kAccess = 1u << 5,
    kTpm2 = 1u << 6,
    kPcrs = 1u << 7,
    kYes = 1u << 8,
    kIfOlderThan = 1u << 9,
    kTo = 1u << 10,
    kWith = 1u << 11,
    kMakeCurrent = 1u << 12,
    kAcceptUnattributed = 1u << 13,
    kReadd = 1u << 14,
    kFromOtherMachine = 1u << 15,
    kJson = 1u << 16,
};
}  // namespace opt

// The file name that stands for standard input (-i) or output (-o).
constexpr const char* kStandardStream = "-";

// What a command line asks for: the command, its operand (forget's ID),
// the options given and the value of each one given that takes a value.
struct CommandLine {
    std::string command;
    std::string operand;
    unsigned given = 0;
    std::map<unsigned, std::string> values;
    // The command changes the key ring or its files, which needs root
    // (or the account that owns the key's folder).
    bool changesRing = false;

    bool has(unsigned option) const noexcept { return (given & option) != 0; }
    // The option's value; empty when it was not given.
    const std::string& value(unsigned option) const;
};

// Reads argv into `line`. Nothing when the command is to run; otherwise the
// exit status: the help (--help or help: the overview, or with a command
// that command's own), or the version, printed (0); or a usage error
// (kUsage).
std::optional<int> parseCommandLine(int argc, char** argv, CommandLine& line);

// Prints a usage error as one line, and where the help is. Returns kUsage.
int usageError(const std::string& what);

// A name from the command line or the file system as a message shows it
// (text.cpp): as it is when every byte is one a shell reads as itself,
// else in single quotes, and as $'...' with escapes when it holds a byte
// that does not print (an escape sequence, a control character, a byte
// that is no UTF-8, a character that reorders text). Nothing a name holds
// reaches the terminal as a control sequence.
std::string quoted(const std::string& name);

// `text` as a JSON string, quotes included; bytes that are no UTF-8 become
// U+FFFD, so that the output is always valid JSON.
std::string jsonString(const std::string& text);

// The command line that runs `command` (a corvane command and its options)
// as root, for a message: as it is when this process is root, with sudo
// before it where sudo is installed, else followed by "as root".
std::string asRoot(const std::string& command);

// Bytes that may be unprotected: every byte the string's buffer ever held,
// its spare capacity included, is wiped when it is released. The buffer
// never moves behind the owner's back: whoever makes it grow copies and
// wipes by hand (readInput) or replaces it whole (the library's results).
class Secret {
public:
    Secret() = default;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret() { wipe(); }

    std::string& bytes() noexcept { return bytes_; }
    const std::string& bytes() const noexcept { return bytes_; }

    // Zeroes the whole buffer and leaves the string empty (the buffer stays).
    void wipe() noexcept {
        bytes_.resize(bytes_.capacity());  // within the capacity: no allocation
        sodium_memzero(&bytes_[0], bytes_.size());
        bytes_.clear();
    }

private:
    std::string bytes_;
};

// The largest inputs the library accepts: a protected form's size is a
// 32-bit count, and protect adds at least the form's fixed bytes.
std::size_t largestFormBytes();
std::size_t largestProtectInput();
// The longest base64 text that unprotect --base64 reads: the base64 length
// of the largest form and some surrounding white space.
std::size_t largestBase64Text();

// Reads `fd` to its end into `into` (empty before), never holding more than
// `limit` + 1 bytes. Returns 0, EOVERFLOW when the input is longer than
// `limit`, or the read's errno value. May throw std::bad_alloc.
int readInput(int fd, std::size_t limit, Secret& into);
// Reads the file `path`, or standard input for kStandardStream, as
// readInput does. Returns 0; EOVERFLOW, unreported, when it holds more than
// `limit` bytes; or another errno value once it has said on standard error
// why it could not read (EPERM for one of the key ring's files).
int readInputFile(const std::string& path, std::size_t limit, Secret& into);
// How the messages name `path`: "standard input" for kStandardStream.
std::string inputName(const std::string& path);

// Base64 (the original alphabet, padded). toBase64 gives one line, newline
// included. fromBase64 skips white space anywhere, so text wrapped at any
// width reads too; false when it is no such text.
void toBase64(const std::string& bytes, Secret& text);
bool fromBase64(const std::string& text, Secret& bytes);

// Makes the program clean up after itself on SIGINT, SIGTERM, SIGHUP,
// SIGPIPE and SIGXFSZ (unless they were ignored when it started), and
// disables core dumps of this process.
void protectProcess();

// The path of the machine's key file, its history, its writers' lock or its
// enrolment when `st` describes one of them (the same file, under whatever
// name), or empty.
std::string keyFileNamed(const struct stat& st);
// Whether the input `fd` (named `name`) is one of those; then says so on
// standard error.
bool refuseKeyFileInput(int fd, const std::string& name);

// Writes `bytes` to `path` as -o does (kStandardStream: standard output);
// prints why on failure and returns false. See usage() for what happens to
// each kind of target.
bool writeOutputFile(const std::string& path, const std::string& bytes);

// Explains a failed operation ("protect", "unprotect", "reprotect" or
// "setup") whose cause is `cause`, on standard error. `formKeyId`, when
// given, is the key identifier (kKeyIdBytes bytes) of the form that did not
// open: ENOKEY then says whether this machine's ring ever held that key.
void reportFailure(const char* operation, int cause, const unsigned char* formKeyId = nullptr);
// Explains a failure of `command` (keys, rotate, backup or restore) to read
// or change the key ring, whose cause is `cause`, on standard error.
void reportRingFailure(const char* command, int cause);
// The failure of an input longer than `largest` bytes.
void reportTooLarge(const char* operation, std::size_t largest);

// The failure of setup --tpm2 whose cause is `cause`; `sealedAlready` when
// the key file was a sealed one, `replaced` when the sealed key had taken
// the key file's name before the failure.
void reportSealFailure(int cause, bool sealedAlready, bool replaced);

// What corvane setup is asked to do besides creating the key.
struct SetupOptions {
    // --access: who may read the key file directly.
    bool access = false;
    mode_t accessMode = 0600;
    gid_t accessGroup = 0;
    // --tpm2, --tpm2-pcrs and --yes: seal the key by the TPM.
    bool tpm2 = false;
    std::uint32_t pcrMask = 0;
    bool yes = false;
    // --json: the report as one JSON object on standard output.
    bool json = false;
};

// corvane setup: returns the exit status.
int setup(const SetupOptions& options);

// Lower-case hexadecimal digits of `size` bytes.
std::string hexBytes(const unsigned char* bytes, std::size_t size);
// Seconds since 1970 as UTC in ISO 8601: "2025-01-31T12:00:00Z".
std::string utcTime(std::int64_t seconds);
// What kind of key file a ring was read from, in words.
const char* ringKind(corvane::RingFormat format);

// When `ring` records another machine's /etc/machine-id than this
// machine's, warns on standard error that the system was cloned and shares
// its keys with its origin, and says what to do (rotate, then reprotect
// every form; never delete or replace a key). Returns whether it warned.
// Nothing is said when either identifier is unknown.
bool warnIfCloned(const corvane::KeyRing& ring);

// Parses a duration: a number of seconds, or a number followed by s, m, h
// or d ("3600", "3600s", "30m", "12h", "90d"). False when it is none, or
// too long to count in seconds.
bool parseDuration(const std::string& text, std::int64_t& seconds);

// corvane keys: lists the ring's keys, as text or, with `json`, as one
// JSON object; the exit status.
int listKeys(bool json);

// corvane rotate: adds a fresh key and makes it current; with
// `conditional`, only when the current key is at least `olderThan` seconds
// old (`olderThanText` as given, for the messages). The exit status.
int rotate(bool conditional, std::int64_t olderThan, const std::string& olderThanText);

// corvane reprotect: opens the form in `input` and protects its bytes
// again under the current key into `output`, unless it is under the
// current key already. The exit status.
int reprotect(const std::string& input, const std::string& output, bool base64);

// protect -o FILE into the credential store (credential.cpp): 0 when FILE
// is no credential's place, or names a credential that systemd can ask for
// and `plaintextBytes` fit in it (a warning when the unit's name and the ID
// are too long for systemd's address); otherwise kFailed, with the reason
// printed.
int checkCredentialPlace(const std::string& outputPath, std::size_t plaintextBytes, bool base64);

// corvane backup-keygen: writes an administrator key pair, NAME.pub and
// NAME.sec, replacing nothing. The exit status.
int backupKeygen(const std::string& name);

// corvane backup: writes the ring, sealed to the administrator public key
// file `publicKeyFile`, to `output`. The exit status.
int backup(const std::string& publicKeyFile, const std::string& output);

// corvane backup-enrol: signs this machine's backup identity (derived from
// the ring's current key) with the administrator secret key file
// `secretKeyFile`, and keeps the enrolment beside the key file. The exit
// status.
int backupEnrol(const std::string& secretKeyFile);

// This machine's enrolment, beside the key file.
std::string enrolmentPath();

// The identifier of the ring key that this machine's enrolment derives its
// backup identity from: 0, ENOENT when the machine is not enrolled,
// EKEYREJECTED or EBADMSG when the enrolment is damaged, or the system's
// codes.
int enrolledKeyId(unsigned char (&id)[corvane::kKeyIdBytes]);

// What corvane restore is told besides its files.
struct RestoreOptions {
    bool makeCurrent = false;         // --make-current
    bool acceptUnattributed = false;  // --accept-unattributed
    bool fromOtherMachine = false;    // --from-other-machine
    bool yes = false;                 // --yes: an older key, or another machine's, made current
    std::string readd;                // --readd: identifiers of removed keys, comma-separated
};

// corvane restore: opens the backup `input` with the administrator secret
// key file `secretKeyFile`, checks that an enrolled machine of this
// administrator made it (or, with acceptUnattributed, warns that nothing
// shows who did), shows its origin, whether it is this ring's machine, and
// the keys the ring lacks, and adds them. It refuses a key that corvane
// forget removed unless readd names it, a backup of another machine than
// this ring's unless fromOtherMachine; with makeCurrent it makes the
// backup's current key current, and one older than the ring's current key,
// removed, or another machine's only with yes. The exit status.
int restore(const std::string& input, const std::string& secretKeyFile,
            const RestoreOptions& options);

// corvane forget: removes the key named by the 32 hexadecimal digits
// `idText` from the ring, unless it is current or carries the machine's
// backup identity; without `yes`, only a key that joined the ring through a
// restore and that the history never had before. The exit status.
int forget(const std::string& idText, bool yes);

}  // namespace cli

#endif  // CORVANE_CLI_H
