// corvane setup: creates the machine key ahead of time, says whether key
// memory can be locked, and removes stale temporary key files.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli.h"
#include "corvane.h"
#include "platform/linux/form_layout.h"
#include "posix/posix_io.h"

namespace cli {

namespace {

// A temporary key file untouched for this long belongs to a creator that
// was killed: a creation in flight writes its file within moments.
constexpr std::time_t kStaleSeconds = 3600;

// The library locks the key in memory where it can; that is best effort.
// Whether it could is not visible from outside, so this tells whether this
// process can lock a page, which is what the library's lock needs.
void reportKeyMemory() {
    alignas(4096) static unsigned char page[4096];
    if (::mlock(page, sizeof page) == 0) {
        ::munlock(page, sizeof page);
        std::printf("key memory: locked\n");
        return;
    }
    struct rlimit limit {};
    ::getrlimit(RLIMIT_MEMLOCK, &limit);
    if (limit.rlim_cur == RLIM_INFINITY) {
        std::printf("key memory: not locked (%s)\n", std::strerror(errno));
    } else {
        std::printf("key memory: not locked (RLIMIT_MEMLOCK is %llu bytes)\n",
                    static_cast<unsigned long long>(limit.rlim_cur));
    }
}

// Whether `entry` is named like the library's temporary key files,
// ".<key file name>.<hex>.tmp".
bool temporaryKeyName(const char* entry, const std::string& keyName) {
    const std::string prefix = "." + keyName + ".";
    const std::string suffix = ".tmp";
    const std::size_t length = std::strlen(entry);
    return length > prefix.size() + suffix.size() &&
           std::strncmp(entry, prefix.c_str(), prefix.size()) == 0 &&
           std::strcmp(entry + length - suffix.size(), suffix.c_str()) == 0;
}

// Removes temporary key files left by killed creators: regular files of
// root or this account, older than an hour. Newer ones are left alone: a
// creation may be in flight.
void removeStaleTemporaryFiles() {
    const std::string path = kKeyPath;
    const std::string::size_type slash = path.find_last_of('/');
    const std::string folderPath = slash == 0 ? "/" : path.substr(0, slash);
    const std::string keyName = path.substr(slash + 1);
    corvane::FileDescriptor folder(
        ::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (folder.get() < 0) {
        return;
    }
    DIR* listing = ::fdopendir(::dup(folder.get()));
    if (listing == nullptr) {
        return;
    }
    const std::time_t now = std::time(nullptr);
    while (const struct dirent* entry = ::readdir(listing)) {
        if (!temporaryKeyName(entry->d_name, keyName)) {
            continue;
        }
        struct stat st;
        if (::fstatat(folder.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid()) ||
            now - st.st_mtime < kStaleSeconds) {
            continue;
        }
        if (::unlinkat(folder.get(), entry->d_name, 0) == 0) {
            std::printf("removed a stale temporary key file: %s/%s\n", folderPath.c_str(),
                        entry->d_name);
        } else {
            std::fprintf(stderr, "corvane: cannot remove the stale temporary key file %s/%s: %s\n",
                         folderPath.c_str(), entry->d_name, std::strerror(errno));
        }
    }
    ::closedir(listing);
}

}  // namespace

// Protects a probe, which creates the key when there is none, and prints
// the key identifier that every form carries in its header.
int setup() {
    std::string form;
    errno = 0;
    PlatformCorvane::encrypt("corvane setup", form);
    if (form.empty()) {
        reportFailure("setup", errno);
        return kFailed;
    }
    char id[2 * corvane::kKeyIdBytes + 1];
    sodium_bin2hex(id, sizeof id,
                   reinterpret_cast<const unsigned char*>(form.data()) + corvane::kKeyIdOffset,
                   corvane::kKeyIdBytes);
    std::printf("machine key: %s\nkey identifier: %s\n", kKeyPath, id);
    reportKeyMemory();
    removeStaleTemporaryFiles();
    return 0;
}

}  // namespace cli
