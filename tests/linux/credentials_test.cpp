// SPDX-License-Identifier: Apache-2.0
// The broker's credential socket on its own: the service manager's peer
// address read into a unit and an ID, and the store's lookup of the form,
// each as a table of cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "corvaned/credentials.h"

namespace fs = std::filesystem;
using corvane::broker::CredentialRequest;
using corvane::broker::kCredentialIdMaxBytes;
using corvane::broker::kUnitAndIdMaxBytes;

namespace {

// The address that getpeername returns for `name` bound in the abstract
// namespace: NUL, then the name's bytes, no terminating NUL.
sockaddr_un abstractAddress(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t size = std::min(name.size(), sizeof address.sun_path - 1);
    std::memcpy(address.sun_path + 1, name.data(), size);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
    return address;
}

struct AddressCase {
    const char* what;
    std::string name;  // after the NUL
    bool accepted;
    const char* unit;
    const char* id;
};

TEST(CredentialAddress, OnlyTheServiceManagersShapeIsRead) {
    const std::string longId(kCredentialIdMaxBytes, 'i');
    const AddressCase cases[] = {
        {"a service's", "e7ff8c005c41c892/unit/db.service/password", true, "db.service",
         "password"},
        {"a short random", "0/unit/db.service/password", true, "db.service", "password"},
        {"an instance's", "1f/unit/getty@tty1.service/token", true, "getty@tty1.service", "token"},
        {"a socket unit's, with escapes", "1f/unit/a\\x2db.socket/x.y-z_1", true, "a\\x2db.socket",
         "x.y-z_1"},
        {"no random", "/unit/db.service/password", false, nullptr, nullptr},
        {"a random of 17 digits", "0123456789abcdef0/unit/db.service/p", false, nullptr, nullptr},
        {"an upper-case random", "ABC/unit/db.service/p", false, nullptr, nullptr},
        {"not /unit/", "abc/user/db.service/p", false, nullptr, nullptr},
        {"no ID", "abc/unit/db.service", false, nullptr, nullptr},
        {"an empty ID", "abc/unit/db.service/", false, nullptr, nullptr},
        {"an ID with /", "abc/unit/db.service/a/b", false, nullptr, nullptr},
        {"an ID ..", "abc/unit/db.service/..", false, nullptr, nullptr},
        {"an ID .", "abc/unit/db.service/.", false, nullptr, nullptr},
        {"an ID with ..", "abc/unit/db.service/a..b", false, nullptr, nullptr},
        {"an ID with a NUL", std::string("abc/unit/db.service/a\0b", 23), false, nullptr, nullptr},
        {"an ID with a trailing NUL", std::string("abc/unit/db.service/ab\0", 23), false, nullptr,
         nullptr},
        {"an ID with a control byte",
         "abc/unit/db.service/a\x01"
         "b",
         false, nullptr, nullptr},
        {"an ID with a space", "abc/unit/db.service/a b", false, nullptr, nullptr},
        {"an ID with a high byte", "abc/unit/db.service/a\xc3\xa9", false, nullptr, nullptr},
        {"an ID with :", "abc/unit/db.service/a:b", false, nullptr, nullptr},
        {"an empty unit", "abc/unit//p", false, nullptr, nullptr},
        {"a unit with ..", "abc/unit/a..service/p", false, nullptr, nullptr},
        {"a unit ..", "abc/unit/../p", false, nullptr, nullptr},
        {"a unit of no kind that runs", "abc/unit/db.target/p", false, nullptr, nullptr},
        {"a unit with no name before @", "abc/unit/@x.service/p", false, nullptr, nullptr},
        {"a unit with two @", "abc/unit/a@b@c.service/p", false, nullptr, nullptr},
        {"a unit with a space", "abc/unit/d b.service/p", false, nullptr, nullptr},
        {"a unit with a control byte", "abc/unit/d\tb.service/p", false, nullptr, nullptr},
        {"a unit with a NUL", std::string("abc/unit/d\0b.service/p", 22), false, nullptr, nullptr},
    };
    for (const AddressCase& c : cases) {
        socklen_t length = 0;
        const sockaddr_un address = abstractAddress(c.name, length);
        CredentialRequest request;
        const int result = corvane::broker::parseCredentialAddress(address, length, request);
        EXPECT_EQ(result, c.accepted ? 0 : EINVAL) << c.what;
        if (c.accepted && result == 0) {
            EXPECT_EQ(request.unit, c.unit) << c.what;
            EXPECT_EQ(request.id, c.id) << c.what;
        }
    }
}

TEST(CredentialAddress, NoOtherKindOfAddressIsRead) {
    CredentialRequest request;
    // A path address of the same text (its length without the NUL, as a
    // peer may bind it).
    sockaddr_un path{};
    path.sun_family = AF_UNIX;
    std::strcpy(path.sun_path, "abc/unit/db.service/password");
    const auto pathLength =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + std::strlen(path.sun_path));
    EXPECT_EQ(corvane::broker::parseCredentialAddress(path, pathLength, request), EINVAL);
    sockaddr_un unnamed{};
    unnamed.sun_family = AF_UNIX;
    EXPECT_EQ(corvane::broker::parseCredentialAddress(unnamed, sizeof(sa_family_t), request),
              EINVAL);
    // A name padded with NULs to the whole of sun_path, as a careless client
    // binds it.
    sockaddr_un padded{};
    padded.sun_family = AF_UNIX;
    std::memcpy(padded.sun_path + 1, "abc/unit/db.service/p", 21);
    EXPECT_EQ(corvane::broker::parseCredentialAddress(padded, sizeof padded, request), EINVAL);
}

TEST(CredentialAddress, IdLengthIsSystemdsLimit) {
    // IDs are checked alone here: an address cannot carry this many bytes.
    const std::string longest(kCredentialIdMaxBytes, 'i');
    const std::string tooLong(kCredentialIdMaxBytes + 1, 'i');
    EXPECT_TRUE(corvane::broker::validCredentialId(longest.data(), longest.size()));
    EXPECT_FALSE(corvane::broker::validCredentialId(tooLong.data(), tooLong.size()));
    // The longest address there is still parses.
    const std::string unit = "u.service";
    const std::string id(kUnitAndIdMaxBytes - unit.size(), 'i');
    socklen_t length = 0;
    const sockaddr_un address = abstractAddress("0123456789abcdef/unit/" + unit + "/" + id, length);
    ASSERT_EQ(length, sizeof(sockaddr_un));
    CredentialRequest request;
    EXPECT_EQ(corvane::broker::parseCredentialAddress(address, length, request), 0);
    EXPECT_EQ(request.id, id);
}

// A store of the test's own, under the build tree (root's when the suite
// runs as root, the caller's otherwise: both are trusted).
class CredentialStore : public ::testing::Test {
protected:
    void SetUp() override {
        store_ = fs::path(CORVANE_TEST_CREDENTIAL_STORE).string() + "-lookup";
        fs::remove_all(store_);
        fs::create_directories(store_);
        fs::permissions(store_, fs::perms(0755));
    }
    void TearDown() override { fs::remove_all(store_); }

    void put(const std::string& relative, const std::string& content, mode_t mode = 0600) {
        const fs::path file = fs::path(store_) / relative;
        fs::create_directories(file.parent_path());
        fs::permissions(file.parent_path(), fs::perms(0755));
        std::ofstream(file) << content;
        ::chmod(file.c_str(), mode);
    }

    // The content of the form found for UNIT and ID, or "errno N".
    std::string found(const std::string& unit, const std::string& id) {
        CredentialRequest request{unit, id};
        corvane::FileDescriptor form;
        struct stat st {};
        std::string path;
        const int error =
            corvane::broker::openCredentialForm(store_.c_str(), request, form, st, path);
        if (error != 0) {
            return "errno " + std::to_string(error) + " at " + path.substr(store_.size());
        }
        char buffer[64] = {};
        const ssize_t got = ::read(form.get(), buffer, sizeof buffer - 1);
        return std::string(buffer, got > 0 ? static_cast<std::size_t>(got) : 0) + " at " +
               path.substr(store_.size());
    }

    std::string store_;
};

TEST_F(CredentialStore, UnitsOwnThenTemplatesThenShared) {
    put("db.service/password", "own");
    put("password", "shared");
    put("web@.service/token", "template's");
    put("web@blue.service/token", "instance's");
    put("token", "shared token");
    put("only-shared", "shared only");
    const std::string e = "errno " + std::to_string(ENOENT);
    struct {
        const char* unit;
        const char* id;
        std::string expected;
    } const cases[] = {
        {"db.service", "password", "own at /db.service/password"},
        {"other.service", "password", "shared at /password"},
        {"web@blue.service", "token", "instance's at /web@blue.service/token"},
        {"web@green.service", "token", "template's at /web@.service/token"},
        {"db.service", "only-shared", "shared only at /only-shared"},
        {"web@green.service", "only-shared", "shared only at /only-shared"},
        {"db.service", "missing", e + " at /missing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(found(c.unit, c.id), c.expected) << c.unit << " " << c.id;
    }
}

TEST_F(CredentialStore, UnsafeFormsAreRefusedAndNeverFallBack) {
    put("password", "shared");
    put("real", "real");
    const std::string eperm = "errno " + std::to_string(EPERM);
    struct {
        const char* what;
        std::function<void()> make;
        const char* unit;
        std::string expected;
    } const cases[] = {
        {"a symbolic link",
         [&] {
             fs::create_directories(store_ + "/link.service");
             fs::create_symlink(store_ + "/real", store_ + "/link.service/password");
         },
         "link.service", eperm + " at /link.service/password"},
        {"a FIFO",
         [&] {
             fs::create_directories(store_ + "/fifo.service");
             ::mkfifo((store_ + "/fifo.service/password").c_str(), 0600);
         },
         "fifo.service", eperm + " at /fifo.service/password"},
        {"a form others may write", [&] { put("open.service/password", "own", 0622); },
         "open.service", eperm + " at /open.service/password"},
        {"a unit folder others may write",
         [&] {
             put("wide.service/password", "own");
             fs::permissions(store_ + "/wide.service", fs::perms(0777));
         },
         "wide.service", eperm + " at /wide.service/password"},
        {"a unit folder that is a link",
         [&] {
             fs::create_directories(store_ + "/elsewhere");
             put("elsewhere/password", "own");
             fs::create_directory_symlink(store_ + "/elsewhere", store_ + "/linked.service");
         },
         "linked.service", eperm + " at /linked.service/password"},
    };
    for (const auto& c : cases) {
        c.make();
        EXPECT_EQ(found(c.unit, "password"), c.expected) << c.what;
    }
    // A device, which only root can make.
    if (::geteuid() == 0) {
        fs::create_directories(store_ + "/device.service");
        ASSERT_EQ(
            ::mknod((store_ + "/device.service/password").c_str(), S_IFCHR | 0600, makedev(1, 3)),
            0);
        EXPECT_EQ(found("device.service", "password"), eperm + " at /device.service/password");
    }
    // A store that others may write is refused for every unit.
    fs::permissions(store_, fs::perms(0777));
    EXPECT_EQ(found("any.service", "password").substr(0, eperm.size()), eperm);
}

}  // namespace
