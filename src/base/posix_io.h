// SPDX-License-Identifier: Apache-2.0
// File-descriptor helpers shared by the Linux data-protection layer and the
// corvane program. Each returns 0 or an errno value and leaves errno to the
// caller's boundary.
#ifndef CORVANE_POSIX_IO_H
#define CORVANE_POSIX_IO_H

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace corvane {

// What tells whether a file changed since it was read: a file put in place
// by a rename has a new inode, one written in place new times.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    timespec modified{};
    timespec changed{};
};

// The stamp of the file that `st` describes.
inline FileStamp stampOf(const struct stat& st) noexcept {
    FileStamp stamp;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modified = st.st_mtim;
    stamp.changed = st.st_ctim;
    return stamp;
}

inline bool sameStamp(const FileStamp& a, const FileStamp& b) noexcept {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
           a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

// Writes all `size` bytes, across short writes and signals.
inline int writeFully(int fd, const void* data, std::size_t size) noexcept {
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, bytes + done, size - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0) {
            return errno;
        }
        done += static_cast<std::size_t>(put);
    }
    return 0;
}

// Reads until `size` bytes are in or the end of the file is reached, across
// short reads and signals; `got` says how many came.
inline int readFully(int fd, void* buffer, std::size_t size, std::size_t& got) noexcept {
    char* bytes = static_cast<char*>(buffer);
    got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, bytes + got, size - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

// Sends all the bytes of `count` parts on the socket `fd`, across short
// sends and signals, without SIGPIPE; `parts` is used up as it goes.
inline int sendFully(int fd, iovec* parts, int count) noexcept {
    while (count > 0) {
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = static_cast<std::size_t>(count);
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0) {
            return errno;
        }
        std::size_t done = static_cast<std::size_t>(sent);
        while (count > 0 && done >= parts->iov_len) {
            done -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + done;
            parts->iov_len -= done;
        }
    }
    return 0;
}

// Receives on the socket `fd` into `first`, then `second`, until at least
// `needed` bytes are in (never more than both hold): `got` of them.
// ECONNRESET when the peer closed first.
inline int receiveAtLeast(int fd, iovec first, iovec second, std::size_t needed,
                          std::size_t& got) noexcept {
    got = 0;
    while (got < needed) {
        iovec parts[2];
        std::size_t count = 0;
        if (got < first.iov_len) {
            parts[count++] = {static_cast<char*>(first.iov_base) + got, first.iov_len - got};
            if (second.iov_len != 0) {
                parts[count++] = second;
            }
        } else {
            const std::size_t at = got - first.iov_len;
            parts[count++] = {static_cast<char*>(second.iov_base) + at, second.iov_len - at};
        }
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = count;
        const ssize_t n = ::recvmsg(fd, &message, 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno;
        }
        if (n == 0) {
            return ECONNRESET;
        }
        got += static_cast<std::size_t>(n);
    }
    return 0;
}

// Keeps errno across clean-up steps that may change it, where a function
// with the platform API's shapes must leave the last error as it found it.
class ErrnoKeeper {
public:
    ErrnoKeeper() noexcept : saved_(errno) {}
    ErrnoKeeper(const ErrnoKeeper&) = delete;
    ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;
    ~ErrnoKeeper() { errno = saved_; }

private:
    int saved_;
};

// Owns a file descriptor and closes it when the scope ends.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ErrnoKeeper keep;
            ::close(fd_);
        }
    }
    int get() const noexcept { return fd_; }
    // Takes `fd`, closing the one held before.
    void reset(int fd) noexcept {
        FileDescriptor old(fd_);
        fd_ = fd;
    }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes and reports the result (0 or an errno value), which matters
    // after writing.
    int close() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Reads the file at `path` whole into `buffer` when it holds at most `size`
// bytes (a file of the kernel's, like /proc/self/uid_map, whose size stat
// does not tell): `got` of them. 0, EFBIG for a longer one, or the code of
// open or read.
inline int readSmallFile(const char* path, char* buffer, std::size_t size,
                         std::size_t& got) noexcept {
    FileDescriptor file(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        return errno;
    }
    if (const int error = readFully(file.get(), buffer, size, got)) {
        return error;
    }
    char extra = 0;
    std::size_t more = 0;
    if (got == size) {
        if (const int error = readFully(file.get(), &extra, 1, more)) {
            return error;
        }
    }
    return more == 0 ? 0 : EFBIG;
}

}  // namespace corvane

#endif  // CORVANE_POSIX_IO_H
