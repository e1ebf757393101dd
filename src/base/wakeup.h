// SPDX-License-Identifier: Apache-2.0
// A wakeup that one thread (or a signal handler) sends and others wait for
// in poll() or epoll: an eventfd, which turns readable at the first send()
// and stays so until it is drained.
#ifndef CORVANE_BASE_WAKEUP_H
#define CORVANE_BASE_WAKEUP_H

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace corvane {

class Wakeup {
public:
    Wakeup() noexcept
        : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), error_(fd_ < 0 ? errno : 0) {}
    Wakeup(const Wakeup&) = delete;
    Wakeup& operator=(const Wakeup&) = delete;
    ~Wakeup() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    // The descriptor to wait on, -1 when none could be made; then error()
    // says why (EMFILE, ENFILE, ENOMEM).
    int fd() const noexcept { return fd_; }
    int error() const noexcept { return error_; }

    // Safe in a signal handler.
    void send() const noexcept {
        const std::uint64_t one = 1;
        const ssize_t ignored = ::write(fd_, &one, sizeof one);
        (void)ignored;
    }

    // Takes every send() so far: the descriptor is no longer readable.
    void drain() const noexcept {
        std::uint64_t count = 0;
        const ssize_t ignored = ::read(fd_, &count, sizeof count);
        (void)ignored;
    }

private:
    int fd_;
    int error_;
};

}  // namespace corvane

#endif  // CORVANE_BASE_WAKEUP_H
