// SPDX-License-Identifier: Apache-2.0
#include "corvaned/credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "corvaned/peer.h"
#include "linux/keystore/machine_key.h"
#include "linux/layout/layouts.h"
#include "platform_dpapi.h"

namespace corvane {
namespace broker {
namespace {

using Clock = std::chrono::steady_clock;

// The form's key identifier in hexadecimal, or "none" when the bytes are no
// form.
void keyIdentifierOf(const unsigned char* form, std::size_t size,
                     char (&out)[2 * kKeyIdBytes + 1]) {
    if (size < kMinFormBytes || std::memcmp(form, kFormMagic, sizeof kFormMagic) != 0) {
        std::snprintf(out, sizeof out, "none");
        return;
    }
    static const char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < kKeyIdBytes; ++i) {
        out[2 * i] = kHex[form[kKeyIdOffset + i] >> 4];
        out[2 * i + 1] = kHex[form[kKeyIdOffset + i] & 0x0f];
    }
    out[2 * kKeyIdBytes] = '\0';
}

// What a connection is sent, and what its journal line will say.
struct Answer {
    int fd = -1;
    // The plaintext, for LocalFree, which wipes it; or, for a refusal,
    // nothing, and kRefusalBytes zero bytes are sent.
    DATA_BLOB plaintext{};
    bool refusal = false;
    std::size_t total = 0;
    std::size_t sent = 0;
    Clock::time_point deadline;
    // For the journal line of a credential served.
    std::string unit;
    std::string id;
    std::string path;
    char key[2 * kKeyIdBytes + 1] = "none";
};

const unsigned char kZeros[65536] = {};

void quote(const std::string& value, std::string& out) {
    std::vector<char> buffer(4 * value.size() + 3);
    quoteForLog(value.data(), value.size(), buffer.data(), buffer.size());
    out = buffer.data();
}

void logCredential(const Answer& answer, const char* outcome, const char* reason) noexcept {
    std::string unit;
    std::string id;
    std::string path;
    try {
        quote(answer.unit, unit);
        quote(answer.id, id);
        quote(answer.path, path);
    } catch (const std::bad_alloc&) {
        syslog(LOG_ERR, "credential %s: no memory to name it", outcome);
        return;
    }
    if (reason == nullptr) {
        syslog(LOG_INFO, "credential %s: unit=%s id=%s form=%s key=%s bytes=%zu", outcome,
               unit.c_str(), id.c_str(), path.c_str(), answer.key,
               static_cast<std::size_t>(answer.plaintext.cbData));
        return;
    }
    syslog(LOG_ERR, "credential %s: unit=%s id=%s form=%s key=%s reason=\"%s\"", outcome,
           unit.c_str(), id.c_str(), path.c_str(), answer.key, reason);
}

// Reads the whole form file, at most kStoredFormMaxBytes. 0, EFBIG for a
// larger file, or the system's code.
int readForm(int fd, const struct stat& st, std::vector<unsigned char>& bytes) {
    if (st.st_size < 0 || static_cast<std::size_t>(st.st_size) > kStoredFormMaxBytes) {
        return EFBIG;
    }
    bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    if (const int error = readFully(fd, bytes.data(), bytes.size(), got)) {
        return error;
    }
    if (got > kStoredFormMaxBytes) {
        return EFBIG;  // it grew meanwhile
    }
    bytes.resize(got);
    return 0;
}

// Decides what the new connection `fd` gets. False when it gets nothing and
// is closed at once: its peer is not root, or its address is not the
// service manager's.
bool decide(int fd, const std::string& store, Answer& answer) {
    // Root of the broker's own user namespace alone: a root that a user
    // namespace maps is an account of its own.
    PeerIdentity peer;
    const bool known = identifyPeer(fd, peer) == 0;
    sockaddr_un address{};
    socklen_t length = sizeof address;
    const bool named = ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    CredentialRequest request;
    const char* why = nullptr;
    if (!known || !isHostRoot(peer)) {
        why = "its peer is not root";
    } else if (!named || parseCredentialAddress(address, length, request) != 0) {
        why = "its address is not the service manager's NUL RANDOM/unit/UNIT/ID";
    }
    if (why != nullptr) {
        const std::size_t offset = offsetof(sockaddr_un, sun_path);
        const std::size_t nameBytes =
            named && length > offset
                ? std::min<std::size_t>(length - offset, sizeof address.sun_path)
                : 0;
        char quoted[4 * sizeof address.sun_path + 3];
        quoteForLog(address.sun_path, nameBytes, quoted, sizeof quoted);
        syslog(LOG_WARNING, "credential connection refused: uid=%d pid=%d address=%s reason=\"%s\"",
               known ? static_cast<int>(peer.uid) : -1, known ? static_cast<int>(peer.pid) : -1,
               quoted, why);
        return false;
    }
    answer.unit = request.unit;
    answer.id = request.id;
    answer.refusal = true;
    answer.total = kRefusalBytes;

    FileDescriptor form;
    struct stat st {};
    int error = openCredentialForm(store.c_str(), request, form, st, answer.path);
    if (error != 0) {
        char reason[320];
        std::snprintf(
            reason, sizeof reason, "%s: %s%s",
            error == ENOENT  ? "no form is stored for it"
            : error == EPERM ? "the form or a folder above it is a link, not a regular file, or "
                               "writable by others"
                             : "the form cannot be opened",
            std::strerror(error),
            error == ENOENT  ? ". Store it with corvane protect -o, at the form's place "
                               "or under the unit's folder"
            : error == EPERM ? ". Make the form a regular file of root's, mode 0600, in folders of "
                               "root's that nobody else may write"
                             : "");
        logCredential(answer, "refused", reason);
        return true;
    }
    std::vector<unsigned char> bytes;
    error = readForm(form.get(), st, bytes);
    if (error != 0) {
        logCredential(
            answer, "refused",
            error == EFBIG ? "the form is larger than a credential may be" : std::strerror(error));
        return true;
    }
    keyIdentifierOf(bytes.data(), bytes.size(), answer.key);
    if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
        // Whoever may read a form may open it through the broker, as any
        // account may: the unit's secret would be theirs too.
        logCredential(answer, "refused",
                      "the form may be read by group or others, and any account could open it "
                      "through the broker: chmod 0600 it");
        return true;
    }
    DATA_BLOB in{static_cast<DWORD>(bytes.size()), bytes.data()};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, /*ppszDataDescr=*/nullptr, /*pOptionalEntropy=*/nullptr,
                            /*pvReserved=*/nullptr, /*pPromptStruct=*/nullptr,
                            CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        const int cause = errno;
        char reason[200];
        std::snprintf(reason, sizeof reason, "the form does not open: %s%s", std::strerror(cause),
                      cause == ENOKEY ? " (a form of another machine, or of a key no longer in "
                                        "the ring)"
                                      : "");
        logCredential(answer, "refused", reason);
        return true;
    }
    if (out.cbData > kCredentialMaxBytes) {
        LocalFree(out.pbData);
        logCredential(answer, "refused", "its plaintext is larger than systemd takes (1 MiB)");
        return true;
    }
    answer.plaintext = out;
    answer.refusal = false;
    answer.total = out.cbData;
    return true;
}

// Sends what is left. True when the connection is done with: all sent, or
// broken (`broken` then says so).
bool sendSome(Answer& answer, bool& broken) {
    broken = false;
    while (answer.sent < answer.total) {
        iovec part{};
        if (answer.refusal) {
            part.iov_base = const_cast<unsigned char*>(kZeros);
            part.iov_len = std::min(sizeof kZeros, answer.total - answer.sent);
        } else {
            part.iov_base = answer.plaintext.pbData + answer.sent;
            part.iov_len = answer.total - answer.sent;
        }
        const ssize_t put =
            ::send(answer.fd, part.iov_base, part.iov_len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return false;
        }
        if (put < 0) {
            broken = true;
            return true;
        }
        answer.sent += static_cast<std::size_t>(put);
    }
    return true;
}

// Wipes the plaintext, closes, and logs a credential that was to be served.
// `why` says why it was not all taken; null when it was.
void finish(Answer& answer, const char* why) {
    if (!answer.refusal) {
        logCredential(answer, why == nullptr ? "served" : "refused", why);
        LocalFree(answer.plaintext.pbData);
        answer.plaintext = DATA_BLOB{};
    }
    ::close(answer.fd);
    answer.fd = -1;
}

}  // namespace

int openCredentialForm(const char* store, const CredentialRequest& request, FileDescriptor& form,
                       struct stat& st, std::string& path) noexcept {
    std::string places[kMaxFormPlaces];
    std::size_t count = 0;
    if (const int error = credentialFormPlaces(store, request, places, kMaxFormPlaces, count)) {
        return error;
    }
    int error = ENOENT;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string& place = places[i];
        try {
            path = place;
        } catch (const std::bad_alloc&) {
            return ENOMEM;
        }
        KeyPath split{};
        error = splitKeyPath(place.c_str(), split);
        FileDescriptor folder;
        if (error == 0) {
            error = openKeyFolder(split.folder, /*create=*/false, folder);
        }
        if (error == 0) {
            error = openBesideKey(folder.get(), split.name, O_RDONLY, 0, form, st);
        }
        if (error != ENOENT) {
            return error;
        }
    }
    return error;
}

CredentialServer::CredentialServer(int listening, std::string store,
                                   const CredentialLimits& limits) noexcept
    : listening_(listening), store_(std::move(store)), limits_(limits) {}

void CredentialServer::stop() noexcept {
    stopEvent_.send();
}

int CredentialServer::run() noexcept {
    if (stopEvent_.fd() < 0) {
        return stopEvent_.error();
    }
    std::vector<Answer> answers;
    std::vector<pollfd> polled;
    try {
        answers.reserve(limits_.maxConnections);
        polled.reserve(limits_.maxConnections + 2);
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    int result = 0;
    // Out of descriptors or memory, accepting waits a moment: the socket
    // stays readable, and polling it at once again would spin.
    Clock::time_point acceptAfter = Clock::now();
    for (;;) {
        polled.clear();
        polled.push_back({stopEvent_.fd(), POLLIN, 0});
        const bool room = answers.size() < limits_.maxConnections && Clock::now() >= acceptAfter;
        // Connections beyond the bound wait in the backlog.
        polled.push_back({room ? listening_ : -1, POLLIN, 0});
        Clock::time_point next = Clock::now() + std::chrono::seconds(1);
        if (!room && answers.size() < limits_.maxConnections) {
            next = std::min(next, acceptAfter);
        }
        for (const Answer& answer : answers) {
            polled.push_back({answer.fd, POLLOUT, 0});
            next = std::min(next, answer.deadline);
        }
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count() + 1;
        const int ready =
            ::poll(polled.data(), polled.size(), wait < 1 ? 1 : static_cast<int>(wait));
        if (ready < 0 && errno != EINTR) {
            result = errno;
            syslog(LOG_ERR, "waiting for credential connections failed: %s", std::strerror(errno));
            break;
        }
        if (ready > 0 && (polled[0].revents & POLLIN) != 0) {
            break;
        }
        const Clock::time_point now = Clock::now();
        // The answers under way, then the late ones.
        for (std::size_t i = 0; i < answers.size(); ++i) {
            Answer& answer = answers[i];
            bool broken = false;
            if ((polled[i + 2].revents & (POLLOUT | POLLERR | POLLHUP)) != 0 &&
                sendSome(answer, broken)) {
                finish(answer, broken ? "the connection closed before the credential was all "
                                        "written"
                                      : nullptr);
            } else if (now >= answer.deadline) {
                finish(answer, "the service manager did not read the credential in time");
            }
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            if (answers[i].fd >= 0) {
                if (kept != i) {
                    answers[kept] = std::move(answers[i]);
                }
                ++kept;
            }
        }
        answers.resize(kept);
        if ((polled[1].revents & POLLIN) == 0) {
            continue;
        }
        while (answers.size() < limits_.maxConnections) {
            const int fd = ::accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    acceptAfter = Clock::now() + std::chrono::milliseconds(10);
                }
                break;  // EAGAIN, or the backlog keeps them until then
            }
            Answer answer;
            answer.fd = fd;
            answer.deadline = Clock::now() + std::chrono::milliseconds(limits_.timeoutMs);
            bool decided = false;
            try {
                decided = decide(fd, store_, answer);
            } catch (const std::bad_alloc&) {
                syslog(LOG_ERR, "credential connection closed: no memory to serve it");
            }
            if (!decided) {
                ::close(fd);
                continue;
            }
            bool broken = false;
            if (sendSome(answer, broken)) {
                finish(answer, broken ? "the connection closed before the credential was all "
                                        "written"
                                      : nullptr);
                continue;
            }
            answers.push_back(std::move(answer));  // room was reserved
        }
    }
    for (Answer& answer : answers) {
        finish(answer, "broker stopping");
    }
    return result;
}

}  // namespace broker
}  // namespace corvane
