// SPDX-License-Identifier: Apache-2.0
// corvane_rotation_worker: a process of the library for the rotation test
// (rotation_test.sh). As root it protects in process; as an account that
// cannot read the key, through the broker.
//
//   work NAME OWN-FILE STOP-FILE SECONDS PEER-FILE...
//       Until STOP-FILE exists (or SECONDS pass), without pause: protects
//       the bytes of round i (plainOf(NAME, i)), unprotects the form again,
//       and unprotects a form of a random PEER-FILE. About once a
//       millisecond it appends the current form to OWN-FILE. Every failure
//       is printed on standard error; at the end one line sums up:
//       "work NAME protects=P unprotects=U peers=Q forms=F failures=X".
//       Exits 1 when a call failed.
//   watch KEY-FILE STOP-FILE SECONDS
//       Until STOP-FILE exists (or SECONDS pass), reads the ring in the key
//       file without pause, as the layer reads it, and fails when a read
//       fails or the ring has fewer keys than the read before: readers take
//       no lock, so every read must meet a whole ring. Sums up: "watch
//       reads=N rings=R failures=X" (R: how many rings of different sizes
//       it met).
//   check FILE...
//       Unprotects every form of the FILEs in this process: "check forms=N
//       failed=X keys=K" (K: how many keys made them). Exits 1 when one
//       failed or there was none.
//   latest FILE...
//       The last form of each FILE: "latest NAME ROUND KEY-ID", or
//       "latest NAME none".
//   ring KEY-FILE
//       The ring in the key file: "ring count=N current=KEY-ID", then
//       "key KEY-ID" for each key in the ring's order. Exits 1 when it
//       cannot be read.
//
// A form file holds one line per form, "ROUND HEX-OF-THE-FORM", appended
// with one write each; the name of the file without ".forms" is NAME, so
// that any process can tell the bytes that a line protects. Readers use
// complete lines only.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "corvane.h"
#include "corvane_call.h"
#include "linux/keystore/machine_key.h"
#include "linux/layout/layouts.h"
#include "linux/tpm/open_sealed_key.h"
#include "test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// The bytes that round `round` of worker `name` protects: 1 to 97 bytes of
// a sequence of its own after the name and the round.
std::string plainOf(const std::string& name, long round) {
    const unsigned seed = static_cast<unsigned>(round) * 31u + static_cast<unsigned>(name.size());
    return name + " " + std::to_string(round) + " " +
           corvane_test::patternBytes(static_cast<std::size_t>(round % 97) + 1, seed);
}

std::string nameOf(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
    const std::size_t dot = name.rfind(".forms");
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string keyIdOf(const std::string& form) {
    if (form.size() < corvane::kKeyIdOffset + corvane::kKeyIdBytes) {
        return "short";
    }
    return corvane_test::toHex(form.substr(corvane::kKeyIdOffset, corvane::kKeyIdBytes));
}

int call(bool protect, const std::string& input, std::string& output) {
    return corvane_test::callCorvane(protect, input, output);
}

struct Line {
    long round = -1;
    std::string form;
};

// Parses "ROUND HEX" (without its newline).
bool parseLine(const std::string& text, Line& line) {
    const std::size_t space = text.find(' ');
    if (space == std::string::npos || space == 0 || (text.size() - space - 1) % 2 != 0) {
        return false;
    }
    char* end = nullptr;
    line.round = std::strtol(text.c_str(), &end, 10);
    if (end != text.c_str() + space) {
        return false;
    }
    line.form = corvane_test::fromHex(text.substr(space + 1));
    return true;
}

// Every complete line of `file`.
bool readLines(const std::string& file, std::vector<Line>& lines) {
    std::string text;
    try {
        text = corvane_test::readFile(file);
    } catch (const std::exception&) {
        return false;
    }
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        Line line;
        if (!parseLine(text.substr(start, end - start), line)) {
            return false;
        }
        lines.push_back(line);
    }
    return true;
}

// A complete line near a random place of the file open at `fd`: the first
// one that starts after that place, or the file's first. False when the
// file has no complete line yet.
bool randomLine(int fd, Line& line) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0) {
        return false;
    }
    char buffer[4096];
    off_t at = static_cast<off_t>(randombytes_uniform(static_cast<std::uint32_t>(st.st_size)));
    for (int attempt = 0; attempt < 2; ++attempt, at = 0) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got <= 0) {
            continue;
        }
        const std::string text(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        if (at != 0) {
            start = text.find('\n');
            if (start == std::string::npos) {
                continue;
            }
            ++start;
        }
        const std::size_t end = text.find('\n', start);
        if (end != std::string::npos && parseLine(text.substr(start, end - start), line)) {
            return true;
        }
    }
    return false;
}

int work(const std::string& name, const std::string& own, const std::string& stop, long seconds,
         const std::vector<std::string>& peerFiles) {
    const int out = ::open(own.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (out < 0) {
        std::fprintf(stderr, "work %s: cannot open %s: %s\n", name.c_str(), own.c_str(),
                     std::strerror(errno));
        return 1;
    }
    struct Peer {
        std::string name;
        int fd;
    };
    std::vector<Peer> peers;
    for (const std::string& file : peerFiles) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "work %s: cannot open %s: %s\n", name.c_str(), file.c_str(),
                         std::strerror(errno));
            return 1;
        }
        peers.push_back({nameOf(file), fd});
    }
    long protects = 0, unprotects = 0, peerOpens = 0, forms = 0, failures = 0;
    const auto failed = [&](const char* what, long round, int error) {
        if (++failures <= 20) {
            std::fprintf(stderr, "work %s: %s of round %ld failed: %s\n", name.c_str(), what, round,
                         error < 0 ? "wrong bytes" : std::strerror(error));
        }
    };
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    Clock::time_point nextForm = Clock::now();
    std::string form, back;
    for (long round = 0;; ++round) {
        const std::string plain = plainOf(name, round);
        ++protects;
        const int protectError = call(true, plain, form);
        if (protectError != 0) {
            failed("protect", round, protectError);
        } else {
            ++unprotects;
            if (const int error = call(false, form, back); error != 0 || back != plain) {
                failed("unprotect", round, error != 0 ? error : -1);
            }
        }
        if (!peers.empty()) {
            const Peer& peer = peers[randombytes_uniform(static_cast<std::uint32_t>(peers.size()))];
            Line line;
            if (randomLine(peer.fd, line)) {
                ++peerOpens;
                const int error = call(false, line.form, back);
                if (error != 0 || back != plainOf(peer.name, line.round)) {
                    failed(("unprotect of " + peer.name + "'s form").c_str(), line.round,
                           error != 0 ? error : -1);
                }
            }
        }
        const Clock::time_point now = Clock::now();
        if (now < nextForm) {
            continue;
        }
        nextForm = now + std::chrono::milliseconds(1);
        if (protectError == 0) {
            const std::string text = std::to_string(round) + " " + corvane_test::toHex(form) + "\n";
            if (const int error = corvane::writeFully(out, text.data(), text.size())) {
                failed("writing the form", round, error);
            }
            ++forms;
        }
        if (::access(stop.c_str(), F_OK) == 0 || now >= end) {
            break;
        }
    }
    ::close(out);
    for (const Peer& peer : peers) {
        ::close(peer.fd);
    }
    std::printf("work %s protects=%ld unprotects=%ld peers=%ld forms=%ld failures=%ld\n",
                name.c_str(), protects, unprotects, peerOpens, forms, failures);
    return failures == 0 ? 0 : 1;
}

int watch(const char* path, const std::string& stop, long seconds) {
    const Clock::time_point end = Clock::now() + std::chrono::seconds(seconds);
    long reads = 0, rings = 0, failures = 0;
    std::uint32_t last = 0;
    while (::access(stop.c_str(), F_OK) != 0 && Clock::now() < end) {
        corvane::KeyRing* ring = nullptr;
        ++reads;
        if (const int error = corvane::loadKeyRing(path, corvane::KeyAccess::ReadOnly, 0, ring)) {
            if (++failures <= 20) {
                std::fprintf(stderr, "watch: read %ld of the ring failed: %s\n", reads,
                             std::strerror(error));
            }
            continue;
        }
        if (ring->count < last && ++failures <= 20) {
            std::fprintf(stderr, "watch: read %ld met %u keys after %u\n", reads, ring->count,
                         last);
        }
        if (ring->count != last) {
            ++rings;
            last = ring->count;
        }
        corvane::releaseKeyRing(ring);
    }
    std::printf("watch reads=%ld rings=%ld failures=%ld\n", reads, rings, failures);
    return failures == 0 ? 0 : 1;
}

int check(const std::vector<std::string>& files) {
    long forms = 0, failed = 0;
    std::set<std::string> keys;
    std::string back;
    for (const std::string& file : files) {
        std::vector<Line> lines;
        if (!readLines(file, lines)) {
            std::fprintf(stderr, "check: cannot read %s\n", file.c_str());
            ++failed;
            continue;
        }
        const std::string name = nameOf(file);
        for (const Line& line : lines) {
            ++forms;
            keys.insert(keyIdOf(line.form));
            const int error = call(false, line.form, back);
            if (error != 0 || back != plainOf(name, line.round)) {
                if (++failed <= 20) {
                    std::fprintf(stderr, "check: %s's form of round %ld (key %s): %s\n",
                                 name.c_str(), line.round, keyIdOf(line.form).c_str(),
                                 error != 0 ? std::strerror(error) : "wrong bytes");
                }
            }
        }
    }
    std::printf("check forms=%ld failed=%ld keys=%zu\n", forms, failed, keys.size());
    return failed == 0 && forms > 0 ? 0 : 1;
}

// The last complete line of `file`, from its last 4 KiB only (a line is
// shorter), so that polling stays cheap however long the file grows.
bool lastLine(const std::string& file, Line& line) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    char buffer[4096];
    ssize_t got = -1;
    if (::fstat(fd, &st) == 0) {
        const off_t at = st.st_size > static_cast<off_t>(sizeof buffer)
                             ? st.st_size - static_cast<off_t>(sizeof buffer)
                             : 0;
        got = ::pread(fd, buffer, sizeof buffer, at);
    }
    ::close(fd);
    if (got <= 0) {
        return false;
    }
    const std::string text(buffer, static_cast<std::size_t>(got));
    const std::size_t end = text.rfind('\n');
    if (end == std::string::npos) {
        return false;
    }
    const std::size_t before = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    const std::size_t start = before == std::string::npos ? 0 : before + 1;
    return parseLine(text.substr(start, end - start), line);
}

int latest(const std::vector<std::string>& files) {
    for (const std::string& file : files) {
        Line line;
        if (!lastLine(file, line)) {
            std::printf("latest %s none\n", nameOf(file).c_str());
            continue;
        }
        std::printf("latest %s %ld %s\n", nameOf(file).c_str(), line.round,
                    keyIdOf(line.form).c_str());
    }
    return 0;
}

int ring(const char* path) {
    corvane::KeyRing* ring = nullptr;
    if (const int error = corvane::loadKeyRing(path, corvane::KeyAccess::ReadOnly, 0, ring)) {
        std::fprintf(stderr, "ring: cannot read %s: %s\n", path, std::strerror(error));
        return 1;
    }
    const auto hex = [](const corvane::MachineKey& key) {
        return corvane_test::toHex(
            std::string(reinterpret_cast<const char*>(key.id), corvane::kKeyIdBytes));
    };
    std::printf("ring count=%u current=%s\n", ring->count, hex(ring->currentKey()).c_str());
    for (std::uint32_t i = 0; i < ring->count; ++i) {
        std::printf("key %s\n", hex(ring->keys()[i]).c_str());
    }
    corvane::releaseKeyRing(ring);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) {
        std::fprintf(stderr, "corvane_rotation_worker: libsodium failed to start\n");
        return 1;
    }
    // Reads the key file as the program does, with the suite's TPM.
    corvane::openSealedKeysWithTpm(CORVANE_TEST_TCTI);
    const std::string mode = argc >= 2 ? argv[1] : "";
    const std::vector<std::string> rest(argv + (argc >= 2 ? 2 : argc), argv + argc);
    if (mode == "work" && rest.size() >= 4) {
        const long seconds = std::atol(rest[3].c_str());
        return work(rest[0], rest[1], rest[2], seconds > 0 ? seconds : 1,
                    std::vector<std::string>(rest.begin() + 4, rest.end()));
    }
    if (mode == "watch" && rest.size() == 3) {
        const long seconds = std::atol(rest[2].c_str());
        return watch(rest[0].c_str(), rest[1], seconds > 0 ? seconds : 1);
    }
    if (mode == "check" && !rest.empty()) {
        return check(rest);
    }
    if (mode == "latest" && !rest.empty()) {
        return latest(rest);
    }
    if (mode == "ring" && rest.size() == 1) {
        return ring(rest[0].c_str());
    }
    std::fprintf(
        stderr,
        "usage: corvane_rotation_worker work NAME OWN-FILE STOP-FILE SECONDS PEER-FILE...\n"
        "       corvane_rotation_worker watch KEY-FILE STOP-FILE SECONDS\n"
        "       corvane_rotation_worker check|latest FILE...\n"
        "       corvane_rotation_worker ring KEY-FILE\n");
    return 2;
}
