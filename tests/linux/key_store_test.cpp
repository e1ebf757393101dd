// SPDX-License-Identifier: Apache-2.0
// The machine key file: creation, refusal of unsafe files, and races.
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "linux/form/protected_form.h"
#include "linux/keystore/machine_key.h"
#include "test_support.h"

namespace fs = std::filesystem;
using corvane::KeyAccess;
using corvane::MachineKey;

namespace {

// Lets unique_ptr give a ring back through releaseKeyRing instead of delete. unique_ptr skips the
// deleter for a null pointer, so a failed load needs no special case.
struct RingDeleter {
    void operator()(corvane::KeyRing* ring) const { corvane::releaseKeyRing(ring); }
};

// The current key of a ring that was read, or nothing.
class KeyPtr {
public:
    // Takes ownership of the ring. Null is accepted and stands for a load that failed, so test the
    // object as a bool before using * or ->.
    explicit KeyPtr(corvane::KeyRing* ring) : ring_(ring) {}
    explicit operator bool() const { return ring_ != nullptr; }
    // The key belongs to the ring, so this reference must not outlive the KeyPtr. With a null ring
    // there is nothing to refer to; callers check first.
    const MachineKey& operator*() const { return ring_->currentKey(); }
    const MachineKey* operator->() const { return &ring_->currentKey(); }

private:
    std::unique_ptr<corvane::KeyRing, RingDeleter> ring_;
};

// The current key of the ring at `path`, or nothing with the cause in
// `error` (when given).
KeyPtr load(const std::string& path, KeyAccess access, int* error = nullptr) {
    // Starts as null so that a failed load gives an empty KeyPtr.
    corvane::KeyRing* ring = nullptr;
    const int code = corvane::loadKeyRing(path.c_str(), access, 0, ring);
    if (error != nullptr) {
        *error = code;
    }
    return KeyPtr(ring);
}

// The constructor makes only the folder above the key's. The key folder and the key file are left
// missing on purpose, so a test can watch a first use create them; a test that needs an existing
// file calls writeKeyFile first.
class KeyStore : public ::testing::Test {
protected:
    // The key lives two folders below the temporary one, as in
    // /var/lib/corvane: `above` is the folder above the key's.
    KeyStore() {
        ::chmod(temp_.path().c_str(), 0755);
        // create_directory is subject to the umask, so the mode is set explicitly afterwards. A
        // group-writable folder here would make each load fail with EPERM.
        fs::create_directory(above());
        ::chmod(above().c_str(), 0755);
    }
    std::string above() const { return temp_.file("above"); }
    std::string folder() const { return above() + "/keys"; }
    std::string keyPath() const { return folder() + "/machine.key"; }

    // The cause of a failed load, 0 when it succeeded.
    int loadError(KeyAccess access) const {
        int error = 0;
        // The returned KeyPtr is a temporary, so the ring is released at the end of this statement
        // and only the code is kept. With CreateIfMissing the call can still leave a new key file
        // behind.
        load(keyPath(), access, &error);
        return error;
    }

    // The default mode 0644 lets others read but not write, which the loader accepts. The function
    // can be called repeatedly: an existing folder is no error, and the file's content and mode
    // are both set again.
    void writeKeyFile(const std::string& bytes, mode_t mode = 0644) const {
        fs::create_directories(folder());
        ::chmod(folder().c_str(), 0755);
        corvane_test::writeFile(keyPath(), bytes);
        ::chmod(keyPath().c_str(), mode);
    }

    // The order of the names is unspecified, so compare the result only with lists of one name, or
    // use its size. A missing folder makes the iterator throw.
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
    // lstat reports on a symbolic link itself and not on its target.
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // Drops the file type and keeps the permission, set-id and sticky bits: a regular file's
    // 0100600 becomes 0600.
    return st.st_mode & 07777;
}

TEST_F(KeyStore, FirstUseCreatesAnOwnerOnlyKeyWhateverTheUmask) {
    // This umask would cut a folder asked for as 0755 down to 0700, so finding 0755 below shows
    // that creation does not depend on it. The old value is put back before the first ASSERT,
    // which could otherwise leave the test early and pass the umask on to later ones.
    const mode_t old = ::umask(077);
    KeyPtr created = load(keyPath(), KeyAccess::CreateIfMissing);
    ::umask(old);
    ASSERT_TRUE(created);
    EXPECT_EQ(modeOf(folder()), 0755u);
    EXPECT_EQ(modeOf(keyPath()), 0600u);
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"machine.key"}) << "no temporary file left";

    // A ring of the one key.
    const std::string stored = corvane_test::readFile(keyPath());
    corvane::KeyRing* ring = nullptr;
    ASSERT_EQ(corvane::decodeRing(reinterpret_cast<const unsigned char*>(stored.data()),
                                  stored.size(), 0, ring),
              0);
    // These checks are EXPECT, not ASSERT, so that a failure still reaches the release of the raw
    // ring pointer below.
    EXPECT_EQ(ring->count, 1u);
    EXPECT_EQ(std::memcmp(ring->currentKey().key, created->key, corvane::kKeyBytes), 0);
    corvane::releaseKeyRing(ring);

    // The same access mode now meets an existing file and has to take the reading path: same key,
    // same identifier, and not a byte of the file changed.
    KeyPtr again = load(keyPath(), KeyAccess::CreateIfMissing);
    ASSERT_TRUE(again);
    EXPECT_EQ(std::memcmp(again->key, created->key, corvane::kKeyBytes), 0);
    EXPECT_EQ(std::memcmp(again->id, created->id, corvane::kKeyIdBytes), 0);
    EXPECT_EQ(corvane_test::readFile(keyPath()), stored) << "an existing key is never rewritten";
}

TEST_F(KeyStore, ReadOnlyAccessNeverCreates) {
    EXPECT_EQ(loadError(KeyAccess::ReadOnly), ENOENT);
    EXPECT_FALSE(fs::exists(folder()));
    // Second stage: the folder is there and only the file is missing, so creating it would be
    // possible but must not happen.
    fs::create_directory(folder());
    EXPECT_EQ(loadError(KeyAccess::ReadOnly), ENOENT);
    EXPECT_TRUE(fs::is_empty(folder()));
}

TEST_F(KeyStore, KeyFileOfWrongSizeFailsAndIsLeftAsItWas) {
    // Around the 32 bytes of a plain key: empty, one short, one over and double. CreateIfMissing
    // is the telling mode here, because replacing a bad file with a new key would make forms
    // sealed under the old key impossible to open.
    for (std::size_t size : {std::size_t{0}, std::size_t{31}, std::size_t{33}, std::size_t{64}}) {
        const std::string bytes = corvane_test::patternBytes(size, 5);
        writeKeyFile(bytes);
        EXPECT_EQ(loadError(KeyAccess::CreateIfMissing), EKEYREJECTED) << size;
        EXPECT_EQ(corvane_test::readFile(keyPath()), bytes) << size;
    }
}

TEST_F(KeyStore, UnsafeFilesAndFoldersAreRefused) {
    const std::string key = corvane_test::patternBytes(corvane::kKeyBytes, 9);
    const std::string real = folder() + "/real.key";
    const std::string realFolder = above() + "/real";
    const std::string realAbove = temp_.file("real-above");
    // Changing a file's owner takes root, so those cases are skipped for other users.
    const bool root = ::geteuid() == 0;
    // What is done to a safe key file and the folders on its path, what a
    // load then reports, and which step the walk names as unsafe (and why)
    // when asked for a message; `undo` puts the safe state back.
    using Fault = corvane::UnsafeStep::Fault;
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void()> make;
        std::function<void()> undo;
        int expected;
        Fault fault;
        std::function<std::string()> step;
    };
    // The lambdas capture by value because they outlive this call and its parameters. The undo
    // mode 0755 suits folders only; the file cases restore 0644 and are written out in the table.
    // The path also serves as the step that the walk should name.
    auto chmodCase = [](const char* what, std::function<std::string()> path, mode_t mode,
                        int expected, Fault fault) {
        return Case{what,
                    false,
                    [=] { ::chmod(path().c_str(), mode); },
                    [=] { ::chmod(path().c_str(), 0755); },
                    expected,
                    fault,
                    path};
    };
    auto folderPath = [&] { return folder(); };
    auto abovePath = [&] { return above(); };
    auto filePath = [&] { return keyPath(); };
    auto noStep = [] { return std::string(); };
    // The sticky bit counts differently by place: 01777 is refused on the key's own folder but
    // accepted on the one above. There it stops other accounts from renaming or removing entries
    // they do not own, such as the key's folder.
    const Case cases[] = {
        {"file writable by others", false, [&] { ::chmod(keyPath().c_str(), 0666); },
         [&] { ::chmod(keyPath().c_str(), 0644); }, EPERM, Fault::kWritable, filePath},
        {"file writable by the group", false, [&] { ::chmod(keyPath().c_str(), 0664); },
         [&] { ::chmod(keyPath().c_str(), 0644); }, EPERM, Fault::kWritable, filePath},
        chmodCase("folder writable by others", folderPath, 0777, EPERM, Fault::kWritable),
        chmodCase("folder writable by others, sticky", folderPath, 01777, EPERM, Fault::kWritable),
        chmodCase("folder above writable by others", abovePath, 0777, EPERM, Fault::kWritable),
        chmodCase("folder above writable by the group", abovePath, 0775, EPERM, Fault::kWritable),
        chmodCase("folder above writable by others, sticky", abovePath, 01777, 0, Fault::kNone),
        {"folder above is a symbolic link", false,
         [&] {
             // The link leads back to the very same folders, so the link itself is the only thing
             // that can cause the refusal. Its target is relative to the folder that holds the
             // link.
             fs::rename(above(), realAbove);
             fs::create_directory_symlink("real-above", above());
         },
         [&] {
             // Removes the link and not what it points to, which frees the name for the real
             // folder.
             fs::remove(above());
             fs::rename(realAbove, above());
         },
         EPERM, Fault::kLink, abovePath},
        {"file is a symbolic link", false,
         [&] {
             fs::rename(keyPath(), real);
             fs::create_symlink("real.key", keyPath());
         },
         [&] {
             fs::remove(keyPath());
             fs::rename(real, keyPath());
         },
         EPERM, Fault::kLink, filePath},
        {"folder is a symbolic link", false,
         [&] {
             fs::rename(folder(), realFolder);
             fs::create_directory_symlink("real", folder());
         },
         [&] {
             fs::remove(folder());
             fs::rename(realFolder, folder());
         },
         EPERM, Fault::kLink, folderPath},
        // A FIFO must not block the call either.
        {"file is a FIFO", false,
         [&] {
             fs::rename(keyPath(), real);
             ASSERT_EQ(::mkfifo(keyPath().c_str(), 0644), 0);
         },
         [&] {
             fs::remove(keyPath());
             fs::rename(real, keyPath());
         },
         // Refused as no regular file, which is no unsafe step to name.
         EPERM, Fault::kNone, noStep},
        {"file owned by another account", true,
         [&] { ASSERT_EQ(::chown(keyPath().c_str(), 65534, 65534), 0); },
         [&] { ASSERT_EQ(::chown(keyPath().c_str(), 0, 0), 0); }, EPERM, Fault::kOwner, filePath},
        {"folder owned by another account", true,
         [&] { ASSERT_EQ(::chown(folder().c_str(), 65534, 65534), 0); },
         [&] { ASSERT_EQ(::chown(folder().c_str(), 0, 0), 0); }, EPERM, Fault::kOwner, folderPath},
        {"folder above owned by another account", true,
         [&] { ASSERT_EQ(::chown(above().c_str(), 65534, 65534), 0); },
         [&] { ASSERT_EQ(::chown(above().c_str(), 0, 0), 0); }, EPERM, Fault::kOwner, abovePath},
    };
    writeKeyFile(key);
    // The starting point loads, so each refusal below comes from the one change its case makes.
    ASSERT_EQ(loadError(KeyAccess::ReadOnly), 0);
    for (const Case& c : cases) {
        if (c.needsRoot && !root) {
            continue;
        }
        c.make();
        EXPECT_EQ(loadError(KeyAccess::ReadOnly), c.expected) << c.what;
        // CreateIfMissing must report the same cause and not work around an unsafe path by making
        // a new key.
        EXPECT_EQ(loadError(KeyAccess::CreateIfMissing), c.expected) << c.what;
        corvane::UnsafeStep unsafe;
        EXPECT_EQ(corvane::findUnsafeKeyStep(keyPath().c_str(), unsafe), c.fault != Fault::kNone)
            << c.what;
        EXPECT_EQ(unsafe.fault, c.fault) << c.what;
        if (c.fault != Fault::kNone) {
            // stepBytes is a length within the key path: for a fault in the key's folder the
            // prefix ends after "/above/keys", for one in the file it is the whole path.
            EXPECT_EQ(keyPath().substr(0, unsafe.stepBytes), c.step()) << c.what;
        }
        c.undo();
        // An ASSERT, because the next case relies on the restored state.
        ASSERT_EQ(loadError(KeyAccess::ReadOnly), 0) << "after " << c.what;
        EXPECT_EQ(corvane_test::readFile(keyPath()), key) << c.what;
    }
}

TEST_F(KeyStore, PathsWithRelativePartsAreRefused) {
    // Two relative paths, then two absolute ones with ".." and "." that would lead to the usual
    // key file if they were resolved.
    for (const std::string& path :
         {std::string("machine.key"), std::string("keys/machine.key"),
          above() + "/../above/keys/machine.key", above() + "/./keys/machine.key"}) {
        int error = 0;
        EXPECT_FALSE(load(path, KeyAccess::CreateIfMissing, &error)) << path;
        EXPECT_EQ(error, EINVAL) << path;
    }
    // The last two paths point into this folder, so its absence shows they were refused before
    // anything was created.
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(KeyStore, FailedReadIsNotRememberedByTheCache) {
    corvane::KeyCache cache;
    const corvane::KeyRing* cached = nullptr;
    EXPECT_EQ(cache.get(keyPath().c_str(), KeyAccess::ReadOnly, cached), ENOENT);
    EXPECT_EQ(cached, nullptr);
    // The key is made without the cache's help, so the same cache object has to look at the file
    // again to find it.
    KeyPtr created = load(keyPath(), KeyAccess::CreateIfMissing);
    ASSERT_TRUE(created);
    ASSERT_EQ(cache.get(keyPath().c_str(), KeyAccess::ReadOnly, cached), 0);
    ASSERT_NE(cached, nullptr);
    EXPECT_EQ(std::memcmp(cached->currentKey().key, created->key, corvane::kKeyBytes), 0);
    const corvane::KeyRing* again = nullptr;
    EXPECT_EQ(cache.get(keyPath().c_str(), KeyAccess::ReadOnly, again), 0);
    // The same pointer, not merely an equal ring: the second call is served from what the cache
    // holds. The caller does not release it.
    EXPECT_EQ(again, cached);
}

// Seals a form of `plain` under `key` into `path`.
void writeForm(const MachineKey& key, const std::string& plain, const std::string& path) {
    // A fresh random nonce for each form, since many forms are sealed under one key and a nonce
    // must not repeat under it.
    unsigned char nonce[corvane::kNonceBytes];
    randombytes_buf(nonce, sizeof nonce);
    std::string form(corvane::formSize(plain.size(), 0), '\0');
    corvane::sealForm(key, nonce, reinterpret_cast<const unsigned char*>(plain.data()),
                      plain.size(), L"", 0, reinterpret_cast<unsigned char*>(&form[0]));
    corvane_test::writeFile(path, form);
}

// Whether the form at `path` opens under `key` to `plain`.
bool opensTo(const MachineKey& key, const std::string& path, const std::string& plain) {
    std::string form;
    // A file that never appeared counts as a form that does not open. The exception must not
    // escape, because this runs in forked children that have to end in _exit.
    try {
        form = corvane_test::readFile(path);
    } catch (const std::exception&) {
        return false;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(form.data());
    // A malformed form or one made under another key ends here, before a buffer is sized or
    // openForm is called.
    if (corvane::checkForm(bytes, form.size()) != 0 ||
        corvane::checkKeyId(key, bytes, form.size()) != 0) {
        return false;
    }
    // Must live until the comparison below is done, as the opened data is read from it.
    std::vector<unsigned char> payload(corvane::payloadSize(form.size()));
    corvane::OpenedForm opened;
    return corvane::openForm(key, bytes, form.size(), payload.data(), opened) == 0 &&
           std::string(reinterpret_cast<const char*>(opened.data), opened.dataBytes) == plain;
}

TEST_F(KeyStore, RacingFirstUsesEndWithOneKeyThatOpensEveryFormInEveryProcess) {
    constexpr int kProcesses = 32;
    auto formPath = [&](int i) { return temp_.file("form" + std::to_string(i)); };
    auto plainOf = [](int i) { return "process " + std::to_string(i); };
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
        // Processes, not threads, so the racers share no memory and only the file system can
        // settle which key wins.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Each path through the child ends in _exit. Returning would run the rest of the test
            // a second time and destroy the fixture, with its temporary folder, under the other
            // processes.
            KeyPtr key = load(keyPath(), KeyAccess::CreateIfMissing);
            if (!key) {
                ::_exit(100);
            }
            // Written under another name and then renamed, so a waiting process sees either no
            // form or a complete one.
            writeForm(*key, plainOf(i), formPath(i) + ".part");
            fs::rename(formPath(i) + ".part", formPath(i));
            // Then every other process's form, once they are all there.
            int failures = 0;
            for (int j = 0; j < kProcesses; ++j) {
                // Waits up to 10000 times 1 ms, about ten seconds, for each form.
                for (int wait = 0; wait < 10000 && !fs::exists(formPath(j)); ++wait) {
                    ::usleep(1000);
                }
                // At most 32 failures, which fits in an exit status and cannot be mistaken for the
                // 100 that reports a failed load.
                failures += opensTo(*key, formPath(j), plainOf(j)) ? 0 : 1;
            }
            ::_exit(failures);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "process " << pid;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "forms that another process could not open";
    }
    // The processes that lost the race must have removed their temporary files too.
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"machine.key"});
    std::printf("[ RACED    ] %d processes created one key; each opened all %d forms\n", kProcesses,
                kProcesses);
}

TEST_F(KeyStore, ProcessesKilledWhileCreatingNeverLeaveAPartialKey) {
    // A fixed seed repeats the same delays of 0 to 399 microseconds in each run; where the kill
    // lands still depends on scheduling.
    std::mt19937 random(42);
    int stale = 0;
    for (int round = 0; round < 150; ++round) {
        // Each round starts without the folder, so the kill can also land while the folder is
        // being made.
        fs::remove_all(folder());
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            KeyPtr key = load(keyPath(), KeyAccess::CreateIfMissing);
            ::_exit(key ? 0 : 1);
        }
        ::usleep(static_cast<useconds_t>(random() % 400));
        ::kill(pid, SIGKILL);
        // The child may have finished before the signal. Its process number cannot be reused until
        // this wait, so the kill cannot hit another process, and either way of ending is fine.
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);

        std::error_code missing;
        // The error_code overload makes a missing file a normal outcome. Otherwise the size must
        // be that of a whole ring of one key: 32 bytes of header, 56 for the key's entry and 32 of
        // digest, 120 in all.
        const auto size = fs::file_size(keyPath(), missing);
        EXPECT_TRUE(missing || size == corvane::ring_layout::fileBytes(1)) << "round " << round;
        if (fs::exists(folder())) {
            // Entries other than the key: a key and one leftover give 2 - 1 = 1, a leftover alone
            // gives 1 - 0 = 1. These are reported and not checked, since a killed process cannot
            // clean up.
            stale += static_cast<int>(folderEntries().size()) - (missing ? 0 : 1);
        }
        // A later use creates or reads the key whatever the killed one left.
        KeyPtr key = load(keyPath(), KeyAccess::CreateIfMissing);
        ASSERT_TRUE(key);
        EXPECT_EQ(fs::file_size(keyPath()), corvane::ring_layout::fileBytes(1));
    }
    std::printf("[ KILLED   ] 150 creations killed; %d stale temporary files left\n", stale);
}

// A tmpfs mounted for one test, as root.
class MountedFolder {
public:
    MountedFolder(const std::string& path, const char* options) : path_(path) {
        // The mount point has to exist before the mount.
        fs::create_directories(path);
        // A refused mount is remembered, not thrown, so the test can skip. errno still holds the
        // cause for the skip message as long as nothing runs in between.
        mounted_ = ::mount("tmpfs", path.c_str(), "tmpfs", 0, options) == 0;
    }
    // A copy would unmount the same path a second time.
    MountedFolder(const MountedFolder&) = delete;
    MountedFolder& operator=(const MountedFolder&) = delete;
    // Runs at the end of the test body, before the fixture removes the temporary folder.
    // MNT_DETACH lets the unmount succeed even if a file in it is still open.
    ~MountedFolder() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        }
    }
    bool mounted() const { return mounted_; }
    bool remount(unsigned long flags) {
        // The flags replace the earlier ones, so remount(0) makes the file system writable again.
        return ::mount("tmpfs", path_.c_str(), "tmpfs", MS_REMOUNT | flags, nullptr) == 0;
    }

private:
    std::string path_;
    bool mounted_ = false;
};

// A macro because GTEST_SKIP returns from the function it stands in, which has to be the test
// itself.
#define SKIP_UNLESS_MOUNTED(m)                                                                 \
    if (!(m).mounted()) {                                                                      \
        GTEST_SKIP() << "needs root and the right to mount a tmpfs: " << std::strerror(errno); \
    }

TEST_F(KeyStore, ReadOnlyFileSystem) {
    MountedFolder mount(folder(), "mode=0755,size=64k");
    SKIP_UNLESS_MOUNTED(mount);
    ASSERT_TRUE(mount.remount(MS_RDONLY));
    EXPECT_EQ(loadError(KeyAccess::CreateIfMissing), EROFS);

    ASSERT_TRUE(mount.remount(0));
    KeyPtr created = load(keyPath(), KeyAccess::CreateIfMissing);
    ASSERT_TRUE(created);
    ASSERT_TRUE(mount.remount(MS_RDONLY));
    // With a key already there, CreateIfMissing must succeed without writing anything.
    EXPECT_EQ(loadError(KeyAccess::CreateIfMissing), 0);
    EXPECT_EQ(loadError(KeyAccess::ReadOnly), 0);
}

TEST_F(KeyStore, NoSpaceLeftFailsWithoutAVisibleKey) {
    MountedFolder mount(folder(), "mode=0755,size=4k");
    SKIP_UNLESS_MOUNTED(mount);
    // Fill the file system.
    {
        // The inner block closes the file, which flushes its buffer, so the space is used up
        // before the load.
        std::ofstream filler(folder() + "/filler", std::ios::binary);
        const std::string block(4096, 'f');
        // Tries up to 64 blocks, 256 KiB against a limit of 4 KiB, and stops at the first write
        // that fails.
        for (int i = 0; i < 64 && filler.write(block.data(), block.size()); ++i) {
        }
    }
    EXPECT_EQ(loadError(KeyAccess::CreateIfMissing), ENOSPC);
    // A name can still be created when no data fits, so a failed creation has to remove its own
    // temporary file.
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"filler"}) << "no key, no temporary file";
}

}  // namespace
