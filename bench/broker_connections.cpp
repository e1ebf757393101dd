// Opens COUNT connections to the broker's socket, makes one 64-byte protect
// on each so that the broker has taken and served every one, prints
// "open COUNT", and holds them idle for SECONDS (or until it is stopped), for
// reading the broker's resident size under that many clients from outside.
//
//   corvane_broker_connections SOCKET COUNT SECONDS
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "broker/protocol.h"

namespace {

constexpr long kMaxCount = 4000;
constexpr long kMaxSeconds = 300;

long number(const char* text, long limit) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < 1 || value > limit) {
        std::fprintf(stderr, "corvane_broker_connections: %s: not a number from 1 to %ld\n", text,
                     limit);
        std::exit(2);
    }
    return value;
}

bool receiveAll(int fd, unsigned char* buffer, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::recv(fd, buffer + got, size - got, 0);
        if (n <= 0) {
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// One protect of 64 bytes, answered with a form.
bool oneCall(int fd) {
    unsigned char request[corvane::broker::kRequestHeaderBytes + 64] = {};
    unsigned char frame[corvane::broker::kRequestHeaderBytes];
    corvane::broker::encodeRequestHeader(corvane::broker::kProtect, 64, frame);
    std::memcpy(request, frame, sizeof frame);
    if (::send(fd, request, sizeof request, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request)) {
        return false;
    }
    unsigned char header[corvane::broker::kResponseHeaderBytes];
    if (!receiveAll(fd, header, sizeof header)) {
        return false;
    }
    const std::uint32_t status = corvane::loadU32(header + 8);
    const std::uint32_t length = corvane::loadU32(header + 12);
    if (status != 0 || length == 0 || length > 4096) {
        return false;
    }
    unsigned char form[4096];
    return receiveAll(fd, form, length);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: corvane_broker_connections SOCKET COUNT SECONDS\n");
        return 2;
    }
    const char* path = argv[1];
    const long count = number(argv[2], kMaxCount);
    const long seconds = number(argv[3], kMaxSeconds);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        std::fprintf(stderr, "corvane_broker_connections: %s: path too long\n", path);
        return 2;
    }
    std::strcpy(address.sun_path, path);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            std::perror("corvane_broker_connections: socket");
            return 1;
        }
        const timeval timeout{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            std::fprintf(stderr, "corvane_broker_connections: connection %ld: %s\n", i + 1,
                         std::strerror(errno));
            return 1;
        }
        if (!oneCall(fd)) {
            std::fprintf(stderr, "corvane_broker_connections: connection %ld: no answer\n", i + 1);
            return 1;
        }
        fds.push_back(fd);
    }
    std::printf("open %ld\n", count);
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    for (int fd : fds) {
        ::close(fd);
    }
    return 0;
}
