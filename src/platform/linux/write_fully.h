// Writing a whole buffer to a file descriptor, across short writes and
// signals. Shared by the data-protection layer and the corvane program.
#ifndef CORVANE_WRITE_FULLY_H
#define CORVANE_WRITE_FULLY_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace corvane {

// Returns false with errno set when a write fails.
inline bool writeFully(int fd, const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t put = ::write(fd, bytes + done, size - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0) {
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace corvane

#endif  // CORVANE_WRITE_FULLY_H
