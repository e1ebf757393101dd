// The machine key file: creation, refusal of unsafe files, and races.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "machine_key.h"
#include "protected_form.h"
#include "test_support.h"

namespace fs = std::filesystem;
using corvane::KeyAccess;
using corvane::MachineKey;

namespace {

struct KeyDeleter {
    void operator()(MachineKey* key) const { corvane::releaseMachineKey(key); }
};
using KeyPtr = std::unique_ptr<MachineKey, KeyDeleter>;

class KeyStore : public ::testing::Test {
protected:
    // The key lives one folder below the temporary one, as in /var/lib/corvane.
    std::string folder() const { return temp_.file("keys"); }
    std::string keyPath() const { return temp_.file("keys") + "/machine.key"; }

    // errno of a failed load, 0 when it succeeded.
    int loadError(KeyAccess access) const {
        errno = 0;
        KeyPtr key(corvane::loadMachineKey(keyPath().c_str(), access));
        return key ? 0 : errno;
    }

    void writeKeyFile(const std::string& bytes, mode_t mode = 0644) const {
        fs::create_directories(folder());
        ::chmod(folder().c_str(), 0755);
        corvane_test::writeFile(keyPath(), bytes);
        ::chmod(keyPath().c_str(), mode);
    }

    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    corvane_test::TempFolder temp_;
};

mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST_F(KeyStore, FirstUseCreatesReadableKeyWhateverTheUmask) {
    const mode_t old = ::umask(077);
    KeyPtr created(corvane::loadMachineKey(keyPath().c_str(), KeyAccess::CreateIfMissing));
    ::umask(old);
    ASSERT_TRUE(created) << std::strerror(errno);
    EXPECT_EQ(modeOf(folder()), 0755u);
    EXPECT_EQ(modeOf(keyPath()), 0644u);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"machine.key"}) << "no temporary file left";

    const std::string stored = corvane_test::readFile(keyPath());
    ASSERT_EQ(stored.size(), corvane::kKeyBytes);
    EXPECT_EQ(std::memcmp(stored.data(), created->key, corvane::kKeyBytes), 0);

    KeyPtr again(corvane::loadMachineKey(keyPath().c_str(), KeyAccess::CreateIfMissing));
    ASSERT_TRUE(again);
    EXPECT_EQ(std::memcmp(again->key, created->key, corvane::kKeyBytes), 0);
    EXPECT_EQ(std::memcmp(again->id, created->id, corvane::kKeyIdBytes), 0);
    EXPECT_EQ(corvane_test::readFile(keyPath()), stored) << "an existing key is never rewritten";
}

TEST_F(KeyStore, ReadOnlyAccessNeverCreates) {
    EXPECT_EQ(loadError(KeyAccess::ReadOnly), ENOENT);
    EXPECT_FALSE(fs::exists(folder()));
    fs::create_directory(folder());
    EXPECT_EQ(loadError(KeyAccess::ReadOnly), ENOENT);
    EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(KeyStore, KeyFileOfWrongSizeFailsAndIsLeftAsItWas) {
    for (std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}, std::size_t{64}}) {
        const std::string bytes = corvane_test::patternBytes(size, 5);
        writeKeyFile(bytes);
        EXPECT_EQ(loadError(KeyAccess::CreateIfMissing), EKEYREJECTED) << size;
        EXPECT_EQ(corvane_test::readFile(keyPath()), bytes) << size;
    }
}

TEST_F(KeyStore, UnsafeFilesAndFoldersAreRefused) {
    const std::string key = corvane_test::patternBytes(corvane::kKeyBytes, 9);
    writeKeyFile(key);
    ASSERT_EQ(loadError(KeyAccess::ReadOnly), 0);

    // Writable by others, or by the group.
    for (mode_t mode : {0666, 0664}) {
        ::chmod(keyPath().c_str(), mode);
        EXPECT_EQ(loadError(KeyAccess::ReadOnly), EPERM) << std::oct << mode;
    }
    ::chmod(keyPath().c_str(), 0644);
    ::chmod(folder().c_str(), 0777);
    EXPECT_EQ(loadError(KeyAccess::CreateIfMissing), EPERM);
    ::chmod(folder().c_str(), 0755);

    // A symbolic link as the file.
    fs::rename(keyPath(), folder() + "/real.key");
    fs::create_symlink("real.key", keyPath());
    EXPECT_EQ(loadError(KeyAccess::ReadOnly), EPERM);
    EXPECT_EQ(loadError(KeyAccess::CreateIfMissing), EPERM);
    fs::remove(keyPath());
    fs::rename(folder() + "/real.key", keyPath());

    // A symbolic link as the folder.
    fs::rename(folder(), temp_.file("real"));
    fs::create_directory_symlink("real", folder());
    EXPECT_EQ(loadError(KeyAccess::ReadOnly), EPERM);
    fs::remove(folder());
    fs::rename(temp_.file("real"), folder());

    // Not a regular file; a FIFO must not block the call either.
    fs::remove(keyPath());
    ASSERT_EQ(::mkfifo(keyPath().c_str(), 0644), 0);
    EXPECT_EQ(loadError(KeyAccess::CreateIfMissing), EPERM);
    fs::remove(keyPath());

    // Owned by another account that is not root.
    if (::geteuid() == 0) {
        writeKeyFile(key);
        ASSERT_EQ(::chown(keyPath().c_str(), 65534, 65534), 0);
        EXPECT_EQ(loadError(KeyAccess::ReadOnly), EPERM);
        ASSERT_EQ(::chown(keyPath().c_str(), 0, 0), 0);
        ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0);
        EXPECT_EQ(loadError(KeyAccess::ReadOnly), EPERM);
    }
}

TEST_F(KeyStore, FailedReadIsNotRememberedByTheCache) {
    corvane::KeyCache cache;
    errno = 0;
    EXPECT_EQ(cache.get(keyPath().c_str(), KeyAccess::ReadOnly), nullptr);
    EXPECT_EQ(errno, ENOENT);
    KeyPtr created(corvane::loadMachineKey(keyPath().c_str(), KeyAccess::CreateIfMissing));
    ASSERT_TRUE(created);
    const MachineKey* cached = cache.get(keyPath().c_str(), KeyAccess::ReadOnly);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(std::memcmp(cached->key, created->key, corvane::kKeyBytes), 0);
    EXPECT_EQ(cache.get(keyPath().c_str(), KeyAccess::ReadOnly), cached);
}

TEST_F(KeyStore, RacingFirstUsesEndWithOneKeyThatOpensEveryForm) {
    constexpr int kProcesses = 12;
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            KeyPtr key(corvane::loadMachineKey(keyPath().c_str(), KeyAccess::CreateIfMissing));
            if (!key) {
                ::_exit(1);
            }
            const std::string plain = "process " + std::to_string(i);
            const unsigned char nonce[corvane::kNonceBytes] = {static_cast<unsigned char>(i)};
            std::string form(corvane::formSize(plain.size(), 0), '\0');
            corvane::sealForm(*key, nonce, reinterpret_cast<const unsigned char*>(plain.data()),
                              plain.size(), L"", 0, reinterpret_cast<unsigned char*>(&form[0]));
            corvane_test::writeFile(temp_.file("form" + std::to_string(i)), form);
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"machine.key"});
    KeyPtr key(corvane::loadMachineKey(keyPath().c_str(), KeyAccess::ReadOnly));
    ASSERT_TRUE(key);
    for (int i = 0; i < kProcesses; ++i) {
        const std::string form = corvane_test::readFile(temp_.file("form" + std::to_string(i)));
        const auto* bytes = reinterpret_cast<const unsigned char*>(form.data());
        std::vector<unsigned char> payload(corvane::payloadSize(form.size()));
        std::size_t dataBytes = 0;
        std::size_t units = 0;
        ASSERT_EQ(corvane::checkKeyId(*key, bytes), 0) << i;
        ASSERT_EQ(corvane::openForm(*key, bytes, form.size(), payload.data(), dataBytes, units), 0);
        EXPECT_EQ(std::string(payload.begin(), payload.begin() + static_cast<long>(dataBytes)),
                  "process " + std::to_string(i));
    }
}

}  // namespace
