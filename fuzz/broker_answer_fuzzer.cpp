// SPDX-License-Identifier: Apache-2.0
// The client's side of one exchange with a broker that answers any bytes
// (a planted or faulty one chooses them): exchangeWithBroker over a socket
// pair whose other end holds the answer. Never a crash, a leak or an
// access out of bounds, and the client takes exactly what the protocol
// allows:
// - an answer header that decodeResponseHeader accepts is the one
//   encodeResponseHeader writes for what it read;
// - a verdict other than 0 is an errno value and comes back alone;
// - a success comes back with exactly the payload that followed the
//   header, its length within the bound for the request (the request's
//   size, or that and a form's overhead for protect);
// - the client reads the header together with what follows it, up to that
//   bound and never beyond: bytes beyond the answer that came with it are
//   EPROTO (a broker sends nothing after its answer);
// - anything else is EPROTO, or ECONNRESET when the answer ends early;
// - the connection is reusable after a success and after a refusal that
//   names the request's operation, never after one that names none (the
//   broker closes such a connection) or after a failed exchange.
// The request sent is the frame of the call.
//
// Input: one byte that chooses the operation, two that choose the size of
// the request (little-endian, 1 to 4096), then the broker's answer.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/posix_io.h"
#include "key_file_checks.h"
#include "linux/dpapi/layer.h"
#include "linux/layout/layouts.h"
#include "linux/rpc/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace broker = corvane::broker;
    if (size < 3) {
        return 0;
    }
    const unsigned char operation = (data[0] & 1) != 0 ? broker::kUnprotect : broker::kProtect;
    const std::size_t requestBytes = 1 + ((data[1] | data[2] << 8) & 4095);
    const unsigned char* answer = data + 3;
    const std::size_t answerBytes = size - 3;

    int pair[2];
    fuzz::check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
    corvane::FileDescriptor client(pair[0]);
    corvane::FileDescriptor server(pair[1]);
    fuzz::check(corvane::writeFully(server.get(), answer, answerBytes) == 0);
    ::shutdown(server.get(), SHUT_WR);

    const std::vector<unsigned char> request(requestBytes, 'r');
    int status = -1;
    bool reusable = false;
    DATA_BLOB out{};
    const int error = corvane::exchangeWithBroker(client.get(), operation, request.data(),
                                                  request.size(), status, reusable, out);

    // The request went out as its frame.
    unsigned char frame[broker::kRequestHeaderBytes];
    std::size_t got = 0;
    fuzz::check(corvane::readFully(server.get(), frame, sizeof frame, got) == 0 &&
                got == sizeof frame);
    unsigned char sentOperation = 0;
    std::uint32_t sentBytes = 0;
    fuzz::check(broker::decodeRequestHeader(frame, sentOperation, sentBytes) == 0 &&
                sentOperation == operation && sentBytes == requestBytes);

    // What the protocol allows of this answer.
    const std::size_t limit =
        operation == broker::kProtect ? requestBytes + corvane::kMinFormBytes : requestBytes;
    int expected = ECONNRESET;
    std::uint32_t verdict = 0;
    std::uint32_t length = 0;
    if (answerBytes >= broker::kResponseHeaderBytes) {
        expected = broker::decodeResponseHeader(answer, operation, limit, verdict, length);
        if (expected == 0) {
            // The answer names the request's operation, or none (0x00) when
            // the broker refused before it knew it.
            const unsigned char named = answer[5];
            fuzz::check(named == operation || (named == 0 && verdict != 0));
            unsigned char header[broker::kResponseHeaderBytes];
            broker::encodeResponseHeader(named, verdict, length, header);
            fuzz::check(std::memcmp(header, answer, sizeof header) == 0);
            fuzz::check(verdict <= broker::kMaxStatus);
            fuzz::check((verdict == 0) != (length == 0) && length <= limit);
            const std::size_t body = answerBytes - broker::kResponseHeaderBytes;
            const std::size_t readAhead = body < limit ? body : limit;
            if (verdict == 0 && body < length) {
                expected = ECONNRESET;
            } else if (readAhead > (verdict == 0 ? length : 0)) {
                expected = EPROTO;
            }
        } else {
            fuzz::check(expected == EPROTO);
        }
    }
    fuzz::check(error == expected || error == ENOMEM);
    if (error != 0) {
        fuzz::check(out.pbData == nullptr && !reusable);
        return 0;
    }
    fuzz::check(status == static_cast<int>(verdict) && status >= 0);
    if (status != 0) {
        // A refusal of the request leaves the connection open for the
        // next; one that names no operation refused the connection, which
        // the broker closes.
        fuzz::check(out.pbData == nullptr && out.cbData == 0);
        fuzz::check(reusable == (answer[5] == operation));
        return 0;
    }
    fuzz::check(reusable);
    fuzz::check(out.pbData != nullptr && out.cbData == length);
    fuzz::check(std::memcmp(out.pbData, answer + broker::kResponseHeaderBytes, length) == 0);
    LocalFree(out.pbData);
    // Not a byte beyond the answer was taken.
    std::vector<unsigned char> rest(answerBytes + 1);
    got = 0;
    fuzz::check(corvane::readFully(client.get(), rest.data(), rest.size(), got) == 0 &&
                got == answerBytes - broker::kResponseHeaderBytes - length);
    return 0;
}
