// SPDX-License-Identifier: Apache-2.0
// Writes the seed corpus of the parser fuzzers (parser_targets.cmake):
// make_key_seeds FOLDER [TCTI]
// Into FOLDER/NAME for each: ring files as the writer encodes them (the
// tests' known-answer ring and key among them), sealed rings under the fuzzers'
// key-encryption key, sealed-key files that the TPM of TCTI made (without
// a TCTI, none, and the sealed rings hold a stand-in for one), histories
// as the writer appends them, and the broker's answers of every kind.
// The committed corpus (fuzz/seeds) was made with a software TPM, and has
// besides the ring and the history that the program's rotations of the
// test suite wrote ("made-by-rotate").
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "key_file_checks.h"
#include "linux/keyadmin/ring_writer.h"
#include "linux/keystore/key_ring.h"
#include "linux/layout/layouts.h"
#include "linux/rpc/protocol.h"
#include "linux/tpm/sealed_key.h"

namespace {

using Bytes = std::vector<unsigned char>;
std::string root;

void put(const char* target, const std::string& name, const Bytes& bytes) {
    const std::string folder = root + "/" + target;
    ::mkdir(folder.c_str(), 0755);
    std::ofstream(folder + "/" + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<long>(bytes.size()));
}

// A ring of `count` keys with counting bytes and times from `created`, as
// the tests make them; `machine` gives a recorded machine.
corvane::KeyRing* countingRing(unsigned count, unsigned current, bool machine,
                               std::int64_t created) {
    corvane::KeyRing* ring = corvane::makeKeyRing(count);
    for (unsigned i = 0; i < count; ++i) {
        unsigned char key[corvane::kKeyBytes];
        for (unsigned j = 0; j < sizeof key; ++j) {
            key[j] = static_cast<unsigned char>(32 * i + j);
        }
        key[0] ^= static_cast<unsigned char>(i >> 3);
        corvane::addRingKey(*ring, key, created + i);
    }
    ring->current = current;
    ring->machineKnown = machine;
    for (unsigned i = 0; machine && i < corvane::kMachineIdBytes; ++i) {
        ring->machineId[i] = static_cast<unsigned char>(0xa0 + i);
    }
    return ring;
}

Bytes ringFile(const corvane::KeyRing& ring) {
    Bytes file(corvane::ring_layout::fileBytes(ring.count));
    corvane::encodeRing(ring, file.data());
    return file;
}

Bytes answer(unsigned char operation, std::uint16_t requestBytes, std::uint32_t status,
             std::size_t payload, std::size_t extra) {
    Bytes bytes = {static_cast<unsigned char>(operation == corvane::broker::kUnprotect),
                   static_cast<unsigned char>((requestBytes - 1) & 0xff),
                   static_cast<unsigned char>((requestBytes - 1) >> 8)};
    unsigned char header[corvane::broker::kResponseHeaderBytes];
    corvane::broker::encodeResponseHeader(operation, status, static_cast<std::uint32_t>(payload),
                                          header);
    bytes.insert(bytes.end(), header, header + sizeof header);
    for (std::size_t i = 0; i < payload + extra; ++i) {
        bytes.push_back(static_cast<unsigned char>(i * 7));
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: make_key_seeds FOLDER [TCTI]\n");
        return 2;
    }
    root = argv[1];
    const char* tcti = argc == 3 ? argv[2] : nullptr;

    struct Shape {
        const char* name;
        unsigned count, current;
        bool machine;
        std::int64_t created;
    };
    const Shape shapes[] = {
        {"known-answer", 2, 0, true, 1700000000},  // RingFileKnownAnswer's ring
        {"one-key", 1, 0, true, 1700000000},          {"one-key-no-machine", 1, 0, false, 0},
        {"three-keys-older-current", 3, 1, true, -5}, {"nine-keys", 9, 8, false, INT64_MAX - 8},
    };
    std::vector<corvane::OwnedRing> rings(sizeof shapes / sizeof shapes[0]);
    for (std::size_t i = 0; i < rings.size(); ++i) {
        const Shape& s = shapes[i];
        rings[i].reset(countingRing(s.count, s.current, s.machine, s.created));
        put("ring_file_fuzzer", s.name, ringFile(*rings[i]));
    }

    // The older plain key file: the tests' known-answer key, 00 01 ... 1f.
    Bytes plainKey(corvane::kKeyBytes);
    for (std::size_t i = 0; i < plainKey.size(); ++i) {
        plainKey[i] = static_cast<unsigned char>(i);
    }
    put("ring_file_fuzzer", "plain-key-known-answer", plainKey);

    // Sealed-key files from the TPM: with and without PCRs.
    Bytes sealedKek = {'c', 'r', 'v', 't'};
    sealedKek.resize(44, 's');
    for (const std::uint32_t mask : {0u, (1u << 8) | (1u << 9), 0x00FFFFFFu}) {
        if (tcti == nullptr) {
            break;
        }
        Bytes file(corvane::kSealedKeyFileMaxBytes);
        std::size_t written = 0;
        if (const int error = corvane::sealMachineKey(fuzz::kFuzzKek, mask, tcti, file.data(),
                                                      file.size(), written)) {
            std::fprintf(stderr, "make_key_seeds: cannot seal with %s: %s\n", tcti,
                         std::strerror(error));
            return 1;
        }
        file.resize(written);
        char name[32];
        std::snprintf(name, sizeof name, "pcrs-%06x", mask);
        put("sealed_key_fuzzer", name, file);
        if (mask == 0) {
            sealedKek = file;
        }
    }
    for (std::size_t i = 0; i < rings.size(); ++i) {
        Bytes file(corvane::sealedRingFileBytes(sealedKek.size(), rings[i]->count));
        corvane::encodeSealedRing(*rings[i], sealedKek.data(), sealedKek.size(), fuzz::kFuzzKek,
                                  file.data());
        put("sealed_ring_fuzzer", shapes[i].name, file);
        if (i == 0) {
            // The layer's reader meets every kind of key file.
            put("ring_file_fuzzer", "sealed-ring", file);
            put("ring_file_fuzzer", "sealed-key", sealedKek);
        }
    }

    // Histories: the lines the writer appends for each ring, one after the
    // other, and one torn by a crash in its last line.
    std::string history;
    for (std::size_t i = 0; i < rings.size(); ++i) {
        for (std::uint32_t k = 0; k < rings[i]->count; ++k) {
            char line[corvane::ring_writer::kHistoryLineBytes + 1];
            const corvane::MachineKey& key = rings[i]->keys()[k];
            corvane::ring_writer::HistoryEntry entry{};
            std::memcpy(entry.id, key.id, corvane::kKeyIdBytes);
            entry.created = key.created;
            // Every event the writer records, one key each.
            entry.event = k % 3 == 1   ? corvane::ring_writer::HistoryEvent::kRestored
                          : k % 3 == 2 ? corvane::ring_writer::HistoryEvent::kRemoved
                                       : corvane::ring_writer::HistoryEvent::kJoined;
            entry.when =
                entry.event == corvane::ring_writer::HistoryEvent::kRemoved ? key.created + 1 : 0;
            history.append(line, corvane::ring_writer::formatHistoryLine(entry, line));
        }
        put("history_fuzzer", std::string("after-") + shapes[i].name,
            Bytes(history.begin(), history.end()));
    }
    put("history_fuzzer", "torn", Bytes(history.begin(), history.end() - 7));
    put("history_fuzzer", "empty", Bytes());

    // The broker's answers: successes, failures, and more bytes than asked.
    using corvane::broker::kProtect;
    using corvane::broker::kUnprotect;
    put("broker_answer_fuzzer", "protect", answer(kProtect, 5, 0, 5 + corvane::kMinFormBytes, 0));
    put("broker_answer_fuzzer", "unprotect", answer(kUnprotect, 100, 0, 35, 0));
    put("broker_answer_fuzzer", "refused", answer(kUnprotect, 80, EBADMSG, 0, 0));
    put("broker_answer_fuzzer", "no-key", answer(kProtect, 1, ENOKEY, 0, 0));
    put("broker_answer_fuzzer", "then-more", answer(kUnprotect, 64, 0, 20, 9));
    std::printf("make_key_seeds: seeds in %s\n", argv[1]);
    return 0;
}
