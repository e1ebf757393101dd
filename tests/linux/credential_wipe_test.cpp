// SPDX-License-Identifier: Apache-2.0
// The broker's credential server wipes a credential's plaintext before it
// frees it, seen through a free() of the test program's own that searches
// every freed block: the server runs in this process on a socket of its
// own and serves one credential to a peer that asks as the service manager
// does (root, from NUL RANDOM/unit/UNIT/ID).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "corvaned/credentials.h"
#include "platform_dpapi.h"
#include "scanning_free.h"

namespace fs = std::filesystem;

namespace {

TEST(CredentialWiping, TheServerWipesThePlaintextBeforeItFreesIt) {
    if (!corvane_test::scanningFreeAvailable()) {
        GTEST_SKIP() << "a sanitizer's run-time owns free()";
    }
    if (::geteuid() != 0) {
        GTEST_SKIP() << "the server serves a peer that is root only";
    }
    const std::string secret = "a unit's database password, " + std::string(300, 'p');
    const fs::path work = fs::path(CORVANE_TEST_CREDENTIAL_STORE).string() + "-wipe";
    fs::remove_all(work);
    fs::create_directories(work / "store" / "wipe.service");
    fs::permissions(work, fs::perms(0755));
    fs::permissions(work / "store", fs::perms(0755));
    fs::permissions(work / "store" / "wipe.service", fs::perms(0755));
    {
        DATA_BLOB in{static_cast<DWORD>(secret.size()),
                     reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
        DATA_BLOB form{};
        ASSERT_TRUE(CryptProtectData(&in, L"", nullptr, nullptr, nullptr,
                                     CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_LOCAL_MACHINE,
                                     &form));
        std::ofstream(work / "store" / "wipe.service" / "password", std::ios::binary)
            .write(reinterpret_cast<const char*>(form.pbData),
                   static_cast<std::streamsize>(form.cbData));
        LocalFree(form.pbData);
    }

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (work / "credentials.sock").string();
    std::strcpy(address.sun_path, path.c_str());
    corvane::FileDescriptor listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
    ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listening.get(), 4), 0);
    corvane::broker::CredentialServer server(listening.get(), (work / "store").string(),
                                             corvane::broker::CredentialLimits{});

    corvane_test::startScan(reinterpret_cast<const unsigned char*>(secret.data()), 64);
    std::thread serving([&server] { server.run(); });
    // The service manager's side: its address, then everything until the
    // server closes, which it does once it has released the plaintext.
    corvane::FileDescriptor peer(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un from{};
    from.sun_family = AF_UNIX;
    const std::string name = "1f/unit/wipe.service/password";
    std::memcpy(from.sun_path + 1, name.data(), name.size());
    ASSERT_EQ(::bind(peer.get(), reinterpret_cast<sockaddr*>(&from),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())),
              0);
    ASSERT_EQ(::connect(peer.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    char received[1024];
    std::size_t got = 0;
    ASSERT_EQ(corvane::readFully(peer.get(), received, sizeof received, got), 0);
    server.stop();
    serving.join();
    int freed = 0;
    const int holding = corvane_test::stopScan(freed);
    ASSERT_EQ(std::string(received, got), secret);
    EXPECT_GT(freed, 0);
    EXPECT_EQ(holding, 0) << "freed blocks still held the plaintext";
    fs::remove_all(work);
}

}  // namespace
