// SPDX-License-Identifier: Apache-2.0
// The broker's credential socket on its own: the service manager's peer
// address read into a unit and an ID, and the store's lookup of the form,
// each as a table of cases.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "corvaned/credentials.h"
#include "corvaned/peer.h"
#include "platform_dpapi.h"

namespace fs = std::filesystem;
using corvane::broker::CredentialRequest;

// The journal's lines, as this test program sees them: syslog() (and what
// the fortified headers make of it) is the program's own, which keeps the
// lines of the credential server while a test listens and hands every
// other line on to the system's vsyslog().
namespace journal {
std::mutex lock;
bool listening = false;
std::vector<std::string> lines;

void listen() {
    const std::lock_guard<std::mutex> held(lock);
    lines.clear();
    listening = true;
}
std::vector<std::string> heard() {
    const std::lock_guard<std::mutex> held(lock);
    listening = false;
    return lines;
}
void keep(int priority, const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    char line[4096];
    std::vsnprintf(line, sizeof line, format, copy);
    va_end(copy);
    {
        const std::lock_guard<std::mutex> held(lock);
        if (listening && std::strncmp(line, "credential", 10) == 0) {
            lines.push_back(line);
            return;
        }
    }
    // The C library's own vsyslog(): a call by name here could come back
    // to __vsyslog_chk below, where the headers fortify it.
    using Vsyslog = void (*)(int, const char*, va_list);
    static const auto system = reinterpret_cast<Vsyslog>(::dlsym(RTLD_NEXT, "vsyslog"));
    if (system != nullptr) {
        system(priority, format, arguments);
    }
}
}  // namespace journal

extern "C" void syslog(int priority, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    journal::keep(priority, format, arguments);
    va_end(arguments);
}
extern "C" void __syslog_chk(int priority, int, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    journal::keep(priority, format, arguments);
    va_end(arguments);
}
// What clang's fortified syslog() calls on newer C libraries.
extern "C" void __vsyslog_chk(int priority, int, const char* format, va_list arguments) {
    journal::keep(priority, format, arguments);
}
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
    // Devices, which only root can make: one that opens (/dev/null's), and
    // one of a major number that no driver has, whose open would fail with
    // ENXIO; both are refused for their type before any open reaches a
    // driver.
    if (::geteuid() == 0) {
        for (const dev_t device : {makedev(1, 3), makedev(240, 0)}) {
            fs::remove_all(store_ + "/device.service");
            fs::create_directories(store_ + "/device.service");
            ASSERT_EQ(
                ::mknod((store_ + "/device.service/password").c_str(), S_IFCHR | 0600, device), 0);
            EXPECT_EQ(found("device.service", "password"), eperm + " at /device.service/password")
                << "major " << major(device);
        }
    }
    // A store that others may write is refused for every unit.
    fs::permissions(store_, fs::perms(0777));
    EXPECT_EQ(found("any.service", "password").substr(0, eperm.size()), eperm);
}

// Everything the server sends on a connection from the abstract address
// `name` (none for an empty one), until it closes.
std::string askAs(const std::string& socket, const std::string& name) {
    corvane::FileDescriptor peer(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!name.empty()) {
        socklen_t length = 0;
        const sockaddr_un from = abstractAddress(name, length);
        if (::bind(peer.get(), reinterpret_cast<const sockaddr*>(&from), length) != 0) {
            return "bind failed";
        }
    }
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::strcpy(to.sun_path, socket.c_str());
    if (::connect(peer.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        return "connect failed";
    }
    std::string got;
    char buffer[65536];
    for (ssize_t n; (n = ::read(peer.get(), buffer, sizeof buffer)) > 0;) {
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// Every credential served or refused, and every connection refused, is one
// journal line that names the unit, the ID, the form, the key and the
// outcome (or the peer and why).
TEST_F(CredentialStore, EachAnswerIsOneJournalLine) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the server serves a peer that is root only";
    }
    const std::string secret = "the journal's password";
    DATA_BLOB in{static_cast<DWORD>(secret.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
    DATA_BLOB form{};
    ASSERT_TRUE(CryptProtectData(&in, L"", nullptr, nullptr, nullptr,
                                 CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE, &form));
    const std::string formBytes(reinterpret_cast<const char*>(form.pbData), form.cbData);
    LocalFree(form.pbData);
    char key[33] = {};
    for (std::size_t i = 0; i < 16; ++i) {
        std::snprintf(key + 2 * i, 3, "%02x", static_cast<unsigned char>(formBytes[5 + i]));
    }
    put("journal.service/password", formBytes);
    put("readable", formBytes, 0644);

    const std::string socket = store_ + "/credentials.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, socket.c_str());
    corvane::FileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening.get(), 8), 0);
    corvane::broker::CredentialServer server(listening.get(), store_,
                                             corvane::broker::CredentialLimits{});
    journal::listen();
    std::thread serving([&server] { server.run(); });
    const std::string served = askAs(socket, "1f/unit/journal.service/password");
    const std::string missing = askAs(socket, "2e/unit/journal.service/missing");
    const std::string readable = askAs(socket, "3d/unit/journal.service/readable");
    const std::string unnamed = askAs(socket, "");
    server.stop();
    serving.join();
    const std::vector<std::string> lines = journal::heard();

    EXPECT_EQ(served, secret);
    EXPECT_EQ(missing.size(), corvane::broker::kRefusalBytes);
    EXPECT_EQ(readable.size(), corvane::broker::kRefusalBytes);
    EXPECT_EQ(unnamed, "");
    // The form's path as the log quotes it (the build tree's path may hold
    // bytes that it escapes).
    const auto logged = [this](const std::string& name) {
        const std::string path = store_ + name;
        std::string quoted(4 * path.size() + 3, '\0');
        corvane::broker::quoteForLog(path.data(), path.size(), &quoted[0], quoted.size());
        return std::string(quoted.c_str());
    };
    const std::vector<std::string> expected = {
        "credential served: unit=\"journal.service\" id=\"password\" form=" +
            logged("/journal.service/password") + " key=" + key +
            " bytes=" + std::to_string(secret.size()),
        "credential refused: unit=\"journal.service\" id=\"missing\" form=" + logged("/missing") +
            " key=none reason=\"no form is stored for it: No such file or directory. "
            "Store it "
            "with corvane protect -o, at the form's place or under the unit's folder\"",
        "credential refused: unit=\"journal.service\" id=\"readable\" form=" + logged("/readable") +
            " key=" + key +
            " reason=\"the form may be read by group or others, and any "
            "account could open it through the broker: chmod 0600 it\"",
        "credential connection refused: uid=0 pid=" + std::to_string(::getpid()) +
            " address=\"\" reason=\"its address is not the service manager's "
            "NUL RANDOM/unit/UNIT/ID\"",
    };
    EXPECT_EQ(lines, expected);
}

}  // namespace
