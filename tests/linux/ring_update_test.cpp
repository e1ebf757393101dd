// SPDX-License-Identifier: Apache-2.0
// The key ring's one writer (updateKeyRing) and setup's work on rings
// (inspectKeyFile, setKeyFileAccess, sealKeyFile), on key files of every
// kind in folders of their own, with the suite's software TPM (the `tpm`
// fixture), which the tests install as the program does at its start.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "linux/keyadmin/ring_update.h"
#include "linux/keyadmin/seal_in_place.h"
#include "linux/keystore/key_ring.h"
#include "linux/keystore/machine_key.h"
#include "linux/tpm/open_sealed_key.h"
#include "linux/tpm/sealed_key.h"

namespace {

// Before any test runs, as the program's main does.
[[maybe_unused]] const bool tpmInstalled =
    (corvane::openSealedKeysWithTpm(CORVANE_TEST_TCTI), true);

using corvane::KeyFileKind;
using corvane::KeyRing;
using corvane::RingFormat;
using Bytes = std::vector<unsigned char>;
using Id = std::string;  // an identifier's 16 bytes

// A group that no account of the machine is in: giving a file that group,
// to see that a writer keeps it, needs root.
constexpr gid_t kOtherGroup = 4242;
#define SKIP_UNLESS_ROOT()                                                                  \
    do {                                                                                    \
        if (::geteuid() != 0) {                                                             \
            GTEST_SKIP() << "giving a key file the group " << kOtherGroup << " needs root"; \
        }                                                                                   \
    } while (false)
// A PCR that no test of the suite extends.
constexpr std::uint32_t kQuietPcr = 1u << 11;

struct RingDeleter {
    void operator()(KeyRing* ring) const { corvane::releaseKeyRing(ring); }
};
using Ring = std::unique_ptr<KeyRing, RingDeleter>;

Id idOf(const unsigned char* id) {
    return Id(reinterpret_cast<const char*>(id), corvane::kKeyIdBytes);
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    ASSERT_TRUE(out) << path;
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
}

std::string magicOf(const Bytes& file) {
    return file.size() < 4 ? "" : std::string(file.begin(), file.begin() + 4);
}

// A key folder of its own under /tmp (sticky, so the folders above pass the
// layer's checks), emptied and removed at the end.
class KeyFolder {
public:
    KeyFolder() {
        char name[] = "/tmp/corvane-ring-XXXXXX";
        if (::mkdtemp(name) != nullptr) {
            dir = name;
        }
        path = dir + "/machine.key";
    }
    ~KeyFolder() {
        for (const std::string& name : names()) {
            ::unlink((dir + "/" + name).c_str());
        }
        ::rmdir(dir.c_str());
    }
    // The folder's entries, sorted.
    std::vector<std::string> names() const {
        std::vector<std::string> found;
        if (DIR* listing = ::opendir(dir.c_str())) {
            while (const dirent* entry = ::readdir(listing)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") {
                    found.push_back(name);
                }
            }
            ::closedir(listing);
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    // Removes the temporary files that killed writers left; how many.
    int removeTemporaryFiles() const {
        int removed = 0;
        for (const std::string& name : names()) {
            if (name.rfind(".machine.key.", 0) == 0 && name.size() > 4 &&
                name.compare(name.size() - 4, 4, ".tmp") == 0) {
                ::unlink((dir + "/" + name).c_str());
                ++removed;
            }
        }
        return removed;
    }

    std::string dir;
    std::string path;
};

const std::vector<std::string> kWrittenNames = {".machine.key.lock", "machine.key",
                                                "machine.key.history"};

Ring loadRing(const std::string& path) {
    KeyRing* ring = nullptr;
    const int error = corvane::loadKeyRing(path.c_str(), corvane::KeyAccess::ReadOnly, 0, ring);
    EXPECT_EQ(error, 0) << std::strerror(error);
    return Ring(error == 0 ? ring : nullptr);
}

Bytes sealWithTpm(const unsigned char (&key)[corvane::kKeyBytes], std::uint32_t pcrMask) {
    Bytes sealed(corvane::kSealedKeyFileMaxBytes);
    std::size_t size = 0;
    const char* tcti = corvane::keySealingTcti();
    const int error = corvane::sealMachineKey(key, pcrMask, *tcti == '\0' ? nullptr : tcti,
                                              sealed.data(), sealed.size(), size);
    EXPECT_EQ(error, 0) << std::strerror(error);
    sealed.resize(error == 0 ? size : 0);
    return sealed;
}

// The keys a test put into a key file, in their order, and its current one.
struct Keys {
    std::vector<Bytes> keys;
    std::vector<Id> ids;
    std::uint32_t current = 0;
};

// Writes a key file of `kind` at `path`: the older kinds hold one fresh key,
// the rings `count` keys made at times 1000, 1001, ..., the one at `current`
// current. Sealed kinds are bound to the PCRs of `pcrMask`.
Keys makeKeyFile(const std::string& path, KeyFileKind kind, std::uint32_t count,
                 std::uint32_t current, std::uint32_t pcrMask) {
    Ring ring(corvane::makeKeyRing(count));
    for (std::uint32_t i = 0; i < count; ++i) {
        unsigned char key[corvane::kKeyBytes];
        randombytes_buf(key, sizeof key);
        EXPECT_EQ(corvane::addRingKey(*ring, key, 1000 + i), 0);
    }
    ring->current = current;
    ring->machineKnown = corvane::readMachineId(ring->machineId) == 0;
    Keys made;
    made.current = current;
    for (std::uint32_t i = 0; i < count; ++i) {
        const corvane::MachineKey& key = ring->keys()[i];
        made.keys.emplace_back(key.key, key.key + corvane::kKeyBytes);
        made.ids.push_back(idOf(key.id));
    }
    Bytes file;
    switch (kind) {
        case KeyFileKind::kPlain:
            file = made.keys[0];
            break;
        case KeyFileKind::kSealed:
            file = sealWithTpm(ring->keys()[0].key, pcrMask);
            break;
        case KeyFileKind::kRing:
            file.resize(corvane::ring_layout::fileBytes(count));
            corvane::encodeRing(*ring, file.data());
            break;
        default: {
            unsigned char kek[corvane::kKeyBytes];
            randombytes_buf(kek, sizeof kek);
            const Bytes sealed = sealWithTpm(kek, pcrMask);
            file.resize(corvane::sealedRingFileBytes(sealed.size(), count));
            corvane::encodeSealedRing(*ring, sealed.data(), sealed.size(), kek, file.data());
            break;
        }
    }
    writeFile(path, file);
    return made;
}

// Every key of `keys` is in `ring`, the same bytes under the same
// identifier.
void expectAllKeys(const KeyRing& ring, const Keys& keys) {
    for (std::size_t i = 0; i < keys.ids.size(); ++i) {
        const corvane::MachineKey* found =
            ring.find(reinterpret_cast<const unsigned char*>(keys.ids[i].data()));
        ASSERT_NE(found, nullptr) << "key " << i << " was dropped";
        EXPECT_EQ(Bytes(found->key, found->key + corvane::kKeyBytes), keys.keys[i]);
    }
}

// Whether the history of `path` lists `id`, and when it says the key was
// made.
bool historyLists(const std::string& path, const Id& id, std::int64_t* created = nullptr) {
    unsigned char bytes[corvane::kKeyIdBytes];
    std::memcpy(bytes, id.data(), sizeof bytes);
    bool known = false;
    std::int64_t when = 0;
    const int error = corvane::keyHistoryHas(path.c_str(), bytes, known, when);
    EXPECT_EQ(error, 0) << std::strerror(error);
    if (created != nullptr) {
        *created = when;
    }
    return known;
}

// The change `rotate` makes: a fresh key, made current. `context`, when
// given, receives its identifier (an Id).
int addCurrentKey(KeyRing& ring, void* context) {
    unsigned char key[corvane::kKeyBytes];
    randombytes_buf(key, sizeof key);
    const int error = corvane::addRingKey(ring, key, static_cast<std::int64_t>(std::time(nullptr)));
    sodium_memzero(key, sizeof key);
    if (error != 0) {
        return error;
    }
    ring.current = ring.count - 1;
    if (context != nullptr) {
        *static_cast<Id*>(context) = idOf(ring.keys()[ring.current].id);
    }
    return 0;
}

int rotate(const std::string& path, Id* added = nullptr,
           corvane::RingUpdateReport* report = nullptr) {
    corvane::RingUpdateReport ignored;
    return corvane::updateKeyRing(path.c_str(), 1, addCurrentKey, added,
                                  report != nullptr ? *report : ignored);
}

// Each kind of key file, and what the writer makes of it.
struct KindCase {
    const char* name;
    KeyFileKind kind;
    std::uint32_t keys;
    std::uint32_t pcrMask;
    RingFormat written;
    const char* magic;
};

void PrintTo(const KindCase& c, std::ostream* out) {
    *out << c.name;
}

class EveryKind : public ::testing::TestWithParam<KindCase> {};

// A rotation on every kind: every old key stays with its bytes, the new key
// is current, the file is of the same kind (a sealed key becomes a sealed
// ring under the same PCRs; a sealed ring keeps its sealed key-encryption
// key, under a fresh nonce), with the old owner, group and mode; the history
// lists every key, and nothing else is left beside the key.
TEST_P(EveryKind, RotationKeepsEveryKeyAndTheKind) {
    SKIP_UNLESS_ROOT();
    const KindCase& c = GetParam();
    KeyFolder folder;
    const Keys before = makeKeyFile(folder.path, c.kind, c.keys, 0, c.pcrMask);
    ASSERT_EQ(::chown(folder.path.c_str(), static_cast<uid_t>(-1), kOtherGroup), 0);
    ASSERT_EQ(::chmod(folder.path.c_str(), 0640), 0);
    const Bytes old = readFile(folder.path);

    Id added;
    corvane::RingUpdateReport report;
    ASSERT_EQ(rotate(folder.path, &added, &report), 0);
    EXPECT_TRUE(report.written);
    EXPECT_FALSE(report.created);
    EXPECT_EQ(report.format, c.written);

    const Bytes now = readFile(folder.path);
    EXPECT_EQ(magicOf(now), c.magic);
    struct stat st {};
    ASSERT_EQ(::stat(folder.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_gid, kOtherGroup);
    EXPECT_EQ(st.st_uid, ::geteuid());
    const Ring ring = loadRing(folder.path);
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->format, c.written);
    EXPECT_EQ(ring->count, c.keys + 1);
    expectAllKeys(*ring, before);
    EXPECT_EQ(idOf(ring->currentKey().id), added);

    corvane::KeyFileState state;
    ASSERT_EQ(corvane::inspectKeyFile(folder.path.c_str(), state), 0);
    EXPECT_EQ(state.pcrMask, c.pcrMask);
    if (c.kind == KeyFileKind::kSealedRing) {
        // The sealed key-encryption key as it was, a fresh nonce after it.
        const std::size_t kekEnd = corvane::ring_layout::kSealedKekOffset + (now[8] | now[9] << 8);
        ASSERT_GT(old.size(), kekEnd + corvane::kNonceBytes);
        EXPECT_TRUE(std::equal(old.begin(), old.begin() + kekEnd, now.begin()));
        EXPECT_FALSE(std::equal(old.begin() + kekEnd, old.begin() + kekEnd + corvane::kNonceBytes,
                                now.begin() + kekEnd));
    }
    for (const Id& id : before.ids) {
        EXPECT_TRUE(historyLists(folder.path, id));
    }
    EXPECT_TRUE(historyLists(folder.path, added));
    EXPECT_EQ(folder.names(), kWrittenNames);
}

// setup's view of every kind, and --access on it: the group and mode
// change, never the bytes.
TEST_P(EveryKind, AccessChangesOnlyGroupAndMode) {
    SKIP_UNLESS_ROOT();
    const KindCase& c = GetParam();
    KeyFolder folder;
    makeKeyFile(folder.path, c.kind, c.keys, 0, c.pcrMask);
    const Bytes bytes = readFile(folder.path);
    corvane::KeyFileState state;
    ASSERT_EQ(corvane::inspectKeyFile(folder.path.c_str(), state), 0);
    EXPECT_EQ(state.kind, c.kind);
    EXPECT_EQ(state.keys, c.kind == KeyFileKind::kSealedRing ? 0 : c.keys);
    EXPECT_EQ(state.pcrMask, c.pcrMask);

    corvane::KeyFileState before;
    ASSERT_EQ(corvane::setKeyFileAccess(folder.path.c_str(), 0640, kOtherGroup, before), 0);
    EXPECT_EQ(before.kind, c.kind);
    EXPECT_EQ(before.mode, 0600u);
    ASSERT_EQ(corvane::inspectKeyFile(folder.path.c_str(), state), 0);
    EXPECT_EQ(state.mode, 0640u);
    EXPECT_EQ(state.group, kOtherGroup);
    EXPECT_EQ(readFile(folder.path), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, EveryKind,
    ::testing::Values(
        KindCase{"plainKey", KeyFileKind::kPlain, 1, 0, RingFormat::kRing, "crvk"},
        KindCase{"ring", KeyFileKind::kRing, 3, 0, RingFormat::kRing, "crvk"},
        KindCase{"sealedKey", KeyFileKind::kSealed, 1, kQuietPcr, RingFormat::kSealedRing, "crve"},
        KindCase{"sealedRing", KeyFileKind::kSealedRing, 3, 0, RingFormat::kSealedRing, "crve"}),
    [](const ::testing::TestParamInfo<KindCase>& kind) { return std::string(kind.param.name); });

// Changes that may not be written, and changes that write nothing: the
// file stays byte for byte and inode for inode, no temporary file and no
// history appear.
TEST(RingUpdate, RefusedChangesLeaveTheFileAsItWas) {
    struct Refused {
        const char* name;
        corvane::RingChange change;
        int expected;
    };
    const Refused cases[] = {
        {"drops the last key",
         [](KeyRing& ring, void*) {
             --ring.count;
             return 0;
         },
         EINVAL},
        {"drops the first key",
         [](KeyRing& ring, void*) {
             std::memmove(static_cast<void*>(ring.keys()), ring.keys() + 1,
                          (ring.count - 1) * sizeof(corvane::MachineKey));
             --ring.count;
             ring.current = 0;
             return 0;
         },
         EINVAL},
        {"replaces a key by another",
         [](KeyRing& ring, void*) {
             randombytes_buf(ring.keys()[1].key, corvane::kKeyBytes);
             corvane::deriveKeyId(ring.keys()[1]);
             return 0;
         },
         EINVAL},
        {"names a key by another's identifier",
         [](KeyRing& ring, void*) {
             ring.keys()[1].id[0] ^= 1;
             return 0;
         },
         EINVAL},
        {"repeats a key",
         [](KeyRing& ring, void*) {
             ring.keys()[ring.count++] = ring.keys()[0];
             return 0;
         },
         EINVAL},
        {"makes no key current",
         [](KeyRing& ring, void*) {
             ring.current = ring.count;
             return 0;
         },
         EINVAL},
        {"fails itself", [](KeyRing&, void*) { return ENOTSUP; }, ENOTSUP},
        {"leaves the ring unchanged", [](KeyRing&, void*) { return corvane::kRingUnchanged; }, 0},
    };
    KeyFolder folder;
    makeKeyFile(folder.path, KeyFileKind::kRing, 3, 2, 0);
    const Bytes bytes = readFile(folder.path);
    struct stat before {};
    ASSERT_EQ(::stat(folder.path.c_str(), &before), 0);
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        corvane::RingUpdateReport report;
        EXPECT_EQ(corvane::updateKeyRing(folder.path.c_str(), 1, c.change, nullptr, report),
                  c.expected);
        EXPECT_FALSE(report.written);
        EXPECT_EQ(report.format, RingFormat::kRing);
        struct stat st {};
        ASSERT_EQ(::stat(folder.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_ino, before.st_ino);
        EXPECT_EQ(readFile(folder.path), bytes);
        EXPECT_EQ(folder.names(), (std::vector<std::string>{".machine.key.lock", "machine.key"}));
    }
}

// A writer that takes no lock changes the key file while a change is being
// made: the rename finds another file under the name (or none, or the same
// file with other bytes) and gives up with EAGAIN. Nothing is written, what
// the other writer left stays, and neither a temporary file nor a history
// appears.
TEST(RingUpdate, KeyFileChangedDuringTheChangeIsNotReplaced) {
    enum class Meddling { kRenameOver, kRewriteInPlace, kRemove };
    struct Context {
        Meddling meddling;
        std::string key;
        std::string other;
    };
    const struct {
        const char* name;
        Meddling meddling;
    } cases[] = {
        {"another ring renamed over the key file", Meddling::kRenameOver},
        {"the key file rewritten in place with another ring", Meddling::kRewriteInPlace},
        {"the key file removed", Meddling::kRemove},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeyFolder folder;
        makeKeyFile(folder.path, KeyFileKind::kRing, 2, 0, 0);
        Context context{c.meddling, folder.path, folder.dir + "/other"};
        makeKeyFile(context.other, KeyFileKind::kRing, 1, 0, 0);
        const Bytes other = readFile(context.other);
        struct stat otherSt {};
        ASSERT_EQ(::stat(context.other.c_str(), &otherSt), 0);

        const corvane::RingChange meddle = [](KeyRing& ring, void* raw) {
            const auto& in = *static_cast<Context*>(raw);
            bool done = false;
            switch (in.meddling) {
                case Meddling::kRenameOver:
                    done = ::rename(in.other.c_str(), in.key.c_str()) == 0;
                    break;
                case Meddling::kRewriteInPlace: {
                    const Bytes bytes = readFile(in.other);
                    std::ofstream out(in.key, std::ios::binary | std::ios::trunc);
                    out.write(reinterpret_cast<const char*>(bytes.data()),
                              static_cast<std::streamsize>(bytes.size()));
                    out.close();
                    done = out && ::unlink(in.other.c_str()) == 0;
                    break;
                }
                case Meddling::kRemove:
                    done = ::unlink(in.key.c_str()) == 0 && ::unlink(in.other.c_str()) == 0;
                    break;
            }
            return done ? addCurrentKey(ring, nullptr) : EIO;
        };
        corvane::RingUpdateReport report;
        EXPECT_EQ(corvane::updateKeyRing(folder.path.c_str(), 1, meddle, &context, report), EAGAIN);
        EXPECT_FALSE(report.written);
        struct stat st {};
        if (c.meddling == Meddling::kRemove) {
            EXPECT_NE(::stat(folder.path.c_str(), &st), 0) << "a key file appeared";
            EXPECT_EQ(folder.names(), std::vector<std::string>{".machine.key.lock"});
            continue;
        }
        EXPECT_EQ(readFile(folder.path), other);
        if (c.meddling == Meddling::kRenameOver) {
            ASSERT_EQ(::stat(folder.path.c_str(), &st), 0);
            EXPECT_EQ(st.st_ino, otherSt.st_ino);
        }
        EXPECT_EQ(folder.names(), (std::vector<std::string>{".machine.key.lock", "machine.key"}));
    }
}

// With no key file (and no folder), the change gets an empty ring that
// records this machine; the ring is linked into place, 0600, in a folder
// made 0755.
TEST(RingUpdate, NoKeyFileGivesANewRingOfThisMachine) {
    KeyFolder folder;
    const std::string path = folder.dir + "/keys/machine.key";
    Id added;
    corvane::RingUpdateReport report;
    ASSERT_EQ(rotate(path, &added, &report), 0);
    EXPECT_TRUE(report.created);
    EXPECT_TRUE(report.written);
    EXPECT_EQ(report.format, RingFormat::kRing);
    struct stat st {};
    ASSERT_EQ(::stat((folder.dir + "/keys").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const Ring ring = loadRing(path);
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->count, 1u);
    EXPECT_EQ(idOf(ring->currentKey().id), added);
    unsigned char machine[corvane::kMachineIdBytes];
    const bool known = corvane::readMachineId(machine) == 0;
    EXPECT_EQ(ring->machineKnown, known);
    if (known) {
        EXPECT_EQ(std::memcmp(ring->machineId, machine, sizeof machine), 0);
    }
    EXPECT_TRUE(historyLists(path, added));
    for (const char* name :
         {"/keys/machine.key", "/keys/.machine.key.lock", "/keys/machine.key.history"}) {
        ::unlink((folder.dir + name).c_str());
    }
    ::rmdir((folder.dir + "/keys").c_str());
}

// The history: none before the first write; then a line for every key the
// writer wrote, with its time, each once, only ever appended to; a line
// torn by a crash is passed over and the next one starts on a line of its
// own.
TEST(RingUpdate, HistoryListsEveryKeyWritten) {
    KeyFolder folder;
    const Keys made = makeKeyFile(folder.path, KeyFileKind::kRing, 2, 0, 0);
    unsigned char id[corvane::kKeyIdBytes];
    std::memcpy(id, made.ids[0].data(), sizeof id);
    bool known = true;
    std::int64_t created = 0;
    EXPECT_EQ(corvane::keyHistoryHas(folder.path.c_str(), id, known, created), ENOENT);
    EXPECT_FALSE(known);

    Id first;
    ASSERT_EQ(rotate(folder.path, &first), 0);
    for (std::size_t i = 0; i < made.ids.size(); ++i) {
        EXPECT_TRUE(historyLists(folder.path, made.ids[i], &created));
        EXPECT_EQ(created, static_cast<std::int64_t>(1000 + i));
    }
    EXPECT_TRUE(historyLists(folder.path, first, &created));
    EXPECT_NEAR(static_cast<double>(created), static_cast<double>(std::time(nullptr)), 60);
    Id never(corvane::kKeyIdBytes, '\x5a');
    EXPECT_FALSE(historyLists(folder.path, never));

    char historyPath[PATH_MAX];
    ASSERT_EQ(corvane::keyHistoryPath(folder.path.c_str(), historyPath, sizeof historyPath), 0);
    EXPECT_EQ(std::string(historyPath), folder.path + ".history");
    char tooSmall[8];
    EXPECT_EQ(corvane::keyHistoryPath(folder.path.c_str(), tooSmall, sizeof tooSmall),
              ENAMETOOLONG);
    struct stat st {};
    ASSERT_EQ(::stat(historyPath, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    const Bytes once = readFile(historyPath);
    EXPECT_EQ(std::count(once.begin(), once.end(), '\n'), 3);

    // A torn line (a crash in the middle of an append), then two more keys.
    {
        std::ofstream torn(historyPath, std::ios::binary | std::ios::app);
        torn << "0123456789abcdef";
    }
    Id second;
    Id third;
    ASSERT_EQ(rotate(folder.path, &second), 0);
    ASSERT_EQ(rotate(folder.path, &third), 0);
    const Bytes now = readFile(historyPath);
    ASSERT_GT(now.size(), once.size());
    EXPECT_TRUE(std::equal(once.begin(), once.end(), now.begin()));
    EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 6);  // the torn line's own, and 2 keys
    for (const Id& key : {made.ids[0], made.ids[1], first, second, third}) {
        EXPECT_TRUE(historyLists(folder.path, key));
    }
}

// What a removal (corvane forget) needs: the one named key may go, no
// other; the history records it, and a key that joined through a restore.
struct Removal {
    Id id;
};

int removeKey(KeyRing& ring, void* context) {
    const Id& id = static_cast<Removal*>(context)->id;
    for (std::uint32_t i = 0; i < ring.count; ++i) {
        if (idOf(ring.keys()[i].id) == id) {
            std::memmove(static_cast<void*>(ring.keys() + i), ring.keys() + i + 1,
                         (ring.count - i - 1) * sizeof(corvane::MachineKey));
            --ring.count;
            if (ring.current > i) {
                --ring.current;
            }
            return 0;
        }
    }
    return corvane::kRingUnchanged;
}

corvane::KeyHistoryEntry lookup(const std::string& path, const Id& id) {
    unsigned char bytes[corvane::kKeyIdBytes];
    std::memcpy(bytes, id.data(), sizeof bytes);
    corvane::KeyHistoryEntry entry;
    EXPECT_EQ(corvane::keyHistoryLookup(path.c_str(), bytes, entry), 0);
    return entry;
}

TEST(RingUpdate, ARemovalIsOfTheNamedKeyOnlyAndTheHistoryRecordsIt) {
    for (const KeyFileKind kind : {KeyFileKind::kRing, KeyFileKind::kSealedRing}) {
        SCOPED_TRACE(kind == KeyFileKind::kRing ? "ring" : "sealed ring");
        KeyFolder folder;
        const Keys made = makeKeyFile(folder.path, kind, 3, 2, 0);
        ASSERT_EQ(rotate(folder.path), 0);  // the history lists the three

        // A removal that the options do not name is refused.
        Removal removal{made.ids[0]};
        corvane::RingUpdateReport report;
        corvane::RingUpdateOptions options;
        const Bytes before = readFile(folder.path);
        EXPECT_EQ(
            corvane::updateKeyRing(folder.path.c_str(), 0, removeKey, &removal, report, options),
            EINVAL);
        unsigned char other[corvane::kKeyIdBytes];
        std::memcpy(other, made.ids[1].data(), sizeof other);
        options.forgotten = other;
        EXPECT_EQ(
            corvane::updateKeyRing(folder.path.c_str(), 0, removeKey, &removal, report, options),
            EINVAL);
        EXPECT_EQ(readFile(folder.path), before);

        unsigned char named[corvane::kKeyIdBytes];
        std::memcpy(named, made.ids[0].data(), sizeof named);
        options.forgotten = named;
        options.now = 1234567;
        ASSERT_EQ(
            corvane::updateKeyRing(folder.path.c_str(), 0, removeKey, &removal, report, options),
            0);
        Ring ring = loadRing(folder.path);
        ASSERT_NE(ring, nullptr);
        EXPECT_EQ(ring->count, 3u);
        EXPECT_EQ(ring->find(reinterpret_cast<const unsigned char*>(made.ids[0].data())), nullptr);
        EXPECT_EQ(ring->format,
                  kind == KeyFileKind::kRing ? RingFormat::kRing : RingFormat::kSealedRing);
        corvane::KeyHistoryEntry entry = lookup(folder.path, made.ids[0]);
        EXPECT_TRUE(entry.known);
        EXPECT_EQ(entry.created, 1000);
        EXPECT_FALSE(entry.restored);
        EXPECT_TRUE(entry.removed);
        EXPECT_EQ(entry.removedAt, 1234567);
        EXPECT_FALSE(lookup(folder.path, made.ids[1]).removed);

        // The key back through a restore: listed again, marked restored
        // only where the history never had it before.
        struct Back {
            Bytes key;
        } back{made.keys[0]};
        const auto restoreKey = [](KeyRing& r, void* context) {
            unsigned char key[corvane::kKeyBytes];
            std::memcpy(key, static_cast<Back*>(context)->key.data(), sizeof key);
            const int error = corvane::addRingKey(r, key, 1000);
            sodium_memzero(key, sizeof key);
            return error;
        };
        corvane::RingUpdateOptions restored;
        restored.restored = true;
        ASSERT_EQ(
            corvane::updateKeyRing(folder.path.c_str(), 1, restoreKey, &back, report, restored), 0);
        entry = lookup(folder.path, made.ids[0]);
        EXPECT_FALSE(entry.removed);
        EXPECT_FALSE(entry.restored);  // its first line: it was made here
        const Bytes history = readFile(folder.path + ".history");
        const std::string text(history.begin(), history.end());
        EXPECT_NE(text.find(" 1000 removed 1234567\n"), std::string::npos) << text;
        EXPECT_NE(text.find(" 1000 restored\n"), std::string::npos) << text;
    }
}

// Writers in processes of their own, each adding keys as fast as it can:
// every key that a writer was told it added is in the ring at the end, and
// in the history.
TEST(RingUpdate, RacingWritersLoseNoKey) {
    constexpr int kWriters = 4;
    constexpr int kKeysEach = 5;
    KeyFolder folder;
    const Keys made = makeKeyFile(folder.path, KeyFileKind::kRing, 1, 0, 0);
    int reported[2];
    ASSERT_EQ(::pipe(reported), 0);
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(reported[0]);
            for (int k = 0; k < kKeysEach; ++k) {
                Id added;
                // An identifier is shorter than PIPE_BUF: its write is whole.
                if (rotate(folder.path, &added) != 0 ||
                    ::write(reported[1], added.data(), added.size()) !=
                        static_cast<ssize_t>(added.size())) {
                    ::_exit(1);
                }
            }
            ::_exit(0);
        }
        writers.push_back(pid);
    }
    ::close(reported[1]);
    std::vector<Id> added;
    char id[corvane::kKeyIdBytes];
    while (::read(reported[0], id, sizeof id) == static_cast<ssize_t>(sizeof id)) {
        added.emplace_back(id, sizeof id);
    }
    ::close(reported[0]);
    for (const pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    ASSERT_EQ(added.size(), static_cast<std::size_t>(kWriters * kKeysEach));
    const Ring ring = loadRing(folder.path);
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->count, 1u + kWriters * kKeysEach);
    expectAllKeys(*ring, made);
    for (const Id& key : added) {
        EXPECT_NE(ring->find(reinterpret_cast<const unsigned char*>(key.data())), nullptr);
        EXPECT_TRUE(historyLists(folder.path, key));
    }
}

// A writer killed (SIGKILL) at random moments of a rotation, many times
// over: the key file's name holds the ring as it was or the ring with the
// one new key, every time; a later rotation lists in the history every key
// that a killed writer put in place before it could append it.
TEST(RingUpdate, KilledWriterLeavesTheOldRingOrTheNew) {
    KeyFolder folder;
    makeKeyFile(folder.path, KeyFileKind::kRing, 1, 0, 0);
    const auto writer = [&folder]() {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::_exit(rotate(folder.path) == 0 ? 0 : 1);
        }
        return pid;
    };
    // How long a writer takes, from fork to end (the longest of a few).
    std::chrono::nanoseconds took{0};
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = writer();
        ASSERT_GT(pid, 0);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        took = std::max(took, std::chrono::steady_clock::now() - start);
    }
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    std::uniform_int_distribution<long> delay(0, took.count() * 12 / 10);
    int oldRing = 0;
    int newRing = 0;
    int leftTemporary = 0;
    constexpr int kRounds = 100;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seed));
        const Bytes before = readFile(folder.path);
        KeyRing* decoded = nullptr;
        ASSERT_EQ(corvane::decodeRing(before.data(), before.size(), 0, decoded), 0);
        const Ring old(decoded);
        const pid_t pid = writer();
        ASSERT_GT(pid, 0);
        std::this_thread::sleep_for(std::chrono::nanoseconds(delay(random)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);

        const Bytes after = readFile(folder.path);
        ASSERT_FALSE(after.empty()) << "no key file, or an empty one";
        if (after == before) {
            ++oldRing;
        } else {
            KeyRing* read = nullptr;
            ASSERT_EQ(corvane::decodeRing(after.data(), after.size(), 0, read), 0)
                << "neither the old ring nor a ring";
            const Ring now(read);
            ASSERT_EQ(now->count, old->count + 1);
            for (std::uint32_t i = 0; i < old->count; ++i) {
                EXPECT_NE(now->find(old->keys()[i].id), nullptr);
            }
            EXPECT_EQ(now->current, now->count - 1);
            ++newRing;
        }
        leftTemporary += folder.removeTemporaryFiles();
        for (const std::string& name : folder.names()) {
            EXPECT_TRUE(std::find(kWrittenNames.begin(), kWrittenNames.end(), name) !=
                        kWrittenNames.end())
                << name;
        }
    }
    std::cout << "killed writers (one takes " << took.count() / 1000 << " us): " << oldRing
              << " left the old ring, " << newRing << " the new one, " << leftTemporary
              << " a temporary file\n";
    ASSERT_EQ(rotate(folder.path), 0);
    const Ring ring = loadRing(folder.path);
    ASSERT_TRUE(ring);
    for (std::uint32_t i = 0; i < ring->count; ++i) {
        EXPECT_TRUE(historyLists(folder.path, idOf(ring->keys()[i].id))) << "key " << i;
    }
}

// setup --tpm2 on every kind: the unsealed ones become a sealed ring of the
// same keys (with --yes), a missing key a sealed ring of one fresh key that
// records this machine; the sealed ones, a sealed key of the older form
// included, stay as they are. Without --yes, or with a second name that
// would keep the keys unsealed, nothing is written, not even the lock.
TEST(SetupTpm2, SealsAnUnsealedRingAsASealedRing) {
    SKIP_UNLESS_ROOT();
    struct SealCase {
        const char* name;
        KeyFileKind kind;
        std::uint32_t keys;
        bool yes;
        bool secondName;  // the key file has another hard link
        int error;
        corvane::KeySealing outcome;
    };
    using corvane::KeySealing;
    const SealCase cases[] = {
        {"no key", KeyFileKind::kMissing, 0, false, false, 0, KeySealing::kCreated},
        {"plain key", KeyFileKind::kPlain, 1, true, false, 0, KeySealing::kSealed},
        {"ring", KeyFileKind::kRing, 3, true, false, 0, KeySealing::kSealed},
        {"ring without --yes", KeyFileKind::kRing, 3, false, false, 0, KeySealing::kPlainKept},
        {"ring of two names", KeyFileKind::kRing, 2, true, true, EMLINK, KeySealing::kPlainKept},
        {"sealed key", KeyFileKind::kSealed, 1, true, false, 0, KeySealing::kAlreadySealed},
        {"sealed ring", KeyFileKind::kSealedRing, 2, true, false, 0, KeySealing::kAlreadySealed},
    };
    for (const SealCase& c : cases) {
        SCOPED_TRACE(c.name);
        KeyFolder folder;
        Keys made;
        Bytes before;
        if (c.kind != KeyFileKind::kMissing) {
            made = makeKeyFile(folder.path, c.kind, c.keys, c.keys - 1, 0);
            ASSERT_EQ(::chown(folder.path.c_str(), static_cast<uid_t>(-1), kOtherGroup), 0);
            ASSERT_EQ(::chmod(folder.path.c_str(), 0640), 0);
            before = readFile(folder.path);
        }
        if (c.secondName) {
            ASSERT_EQ(::link(folder.path.c_str(), (folder.dir + "/second").c_str()), 0);
        }
        corvane::KeySealingReport report;
        ASSERT_EQ(corvane::sealKeyFile(folder.path.c_str(), kQuietPcr, c.yes, report), c.error);
        EXPECT_EQ(report.outcome, c.outcome);
        const bool written =
            c.error == 0 && (c.outcome == KeySealing::kCreated || c.outcome == KeySealing::kSealed);
        EXPECT_EQ(report.replaced, written);
        if (!written) {
            // Nothing beside the key: no lock either.
            EXPECT_EQ(readFile(folder.path), before);
            const std::vector<std::string> unchanged =
                c.secondName ? std::vector<std::string>{"machine.key", "second"}
                             : std::vector<std::string>{"machine.key"};
            EXPECT_EQ(folder.names(), unchanged);
            EXPECT_EQ(idOf(report.keyId), made.ids[made.current]);
            continue;
        }
        EXPECT_EQ(magicOf(readFile(folder.path)), "crve");
        corvane::KeyFileState state;
        ASSERT_EQ(corvane::inspectKeyFile(folder.path.c_str(), state), 0);
        EXPECT_EQ(state.kind, KeyFileKind::kSealedRing);
        EXPECT_EQ(state.pcrMask, kQuietPcr);
        EXPECT_EQ(report.pcrMask, kQuietPcr);
        EXPECT_EQ(state.mode, c.kind == KeyFileKind::kMissing ? 0600u : 0640u);
        const Ring ring = loadRing(folder.path);
        ASSERT_TRUE(ring);
        EXPECT_EQ(ring->format, RingFormat::kSealedRing);
        EXPECT_EQ(idOf(report.keyId), idOf(ring->currentKey().id));
        if (c.kind == KeyFileKind::kMissing) {
            EXPECT_EQ(ring->count, 1u);
            unsigned char machine[corvane::kMachineIdBytes];
            EXPECT_EQ(ring->machineKnown, corvane::readMachineId(machine) == 0);
        } else {
            EXPECT_EQ(ring->count, c.keys);
            expectAllKeys(*ring, made);
            EXPECT_EQ(idOf(report.keyId), made.ids[made.current]);
        }
        for (std::uint32_t i = 0; i < ring->count; ++i) {
            EXPECT_TRUE(historyLists(folder.path, idOf(ring->keys()[i].id)));
        }
        EXPECT_EQ(folder.names(), kWrittenNames);
    }
}

}  // namespace
