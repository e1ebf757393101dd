// SPDX-License-Identifier: Apache-2.0
#include "corvaned/admission.h"

#include <sys/socket.h>

#include <chrono>
#include <new>

namespace corvane {
namespace broker {

using Clock = std::chrono::steady_clock;

bool AccountTable::evictLocked(const Account& asker) noexcept {
    const auto live = [](const Account& a) { return a.open - a.closing; };
    // A seat found idle or stalled may move on before it is taken: then the
    // search runs again, a few times at most.
    for (int attempt = 0; attempt < 4; ++attempt) {
        // The oldest idle seat of the account that holds most among those
        // with one; failing that, the seat whose request has waited longest
        // for its next bytes, of the account that holds most among those
        // holding more than the asker.
        Account* idleOwner = nullptr;
        Seat* idleVictim = nullptr;
        Account* stalledOwner = nullptr;
        Seat* stalledVictim = nullptr;
        const auto older = [](const Seat* a, const Seat* b) {
            return a->since.load(std::memory_order_relaxed) <
                   b->since.load(std::memory_order_relaxed);
        };
        for (auto& entry : seats_) {
            Account& account = entry.second;
            Seat* oldestIdle = nullptr;
            Seat* oldestStalled = nullptr;
            for (Seat* seat = account.first; seat != nullptr; seat = seat->next) {
                const int state = seat->state.load(std::memory_order_acquire);
                if (state == Seat::kIdle && (oldestIdle == nullptr || older(seat, oldestIdle))) {
                    oldestIdle = seat;
                }
                if (state == Seat::kReading &&
                    (oldestStalled == nullptr || older(seat, oldestStalled))) {
                    oldestStalled = seat;
                }
            }
            if (oldestIdle != nullptr &&
                (idleOwner == nullptr || live(account) > live(*idleOwner))) {
                idleOwner = &account;
                idleVictim = oldestIdle;
            }
            if (oldestStalled != nullptr && live(account) > live(asker) &&
                (stalledOwner == nullptr || live(account) > live(*stalledOwner) ||
                 (live(account) == live(*stalledOwner) && older(oldestStalled, stalledVictim)))) {
                stalledOwner = &account;
                stalledVictim = oldestStalled;
            }
        }
        Account* owner = idleVictim != nullptr ? idleOwner : stalledOwner;
        Seat* victim = idleVictim != nullptr ? idleVictim : stalledVictim;
        if (victim == nullptr) {
            return false;
        }
        int expected = idleVictim != nullptr ? Seat::kIdle : Seat::kReading;
        if (victim->state.compare_exchange_strong(expected, Seat::kEvicted,
                                                  std::memory_order_acq_rel)) {
            ++owner->closing;
            ++closing_;
            // Its worker sees the connection end, and closes it. The
            // descriptor is still its own: it leaves the table first.
            ::shutdown(victim->fd, SHUT_RDWR);
            return true;
        }
    }
    return false;
}

Admission AccountTable::admit(Seat& seat) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    Account* account = nullptr;
    try {
        account = &seats_[seat.uid];
    } catch (const std::bad_alloc&) {
        return Admission::kFull;
    }
    Admission verdict = Admission::kTaken;
    if (account->open - account->closing >= limits_.maxConnectionsPerAccount) {
        verdict = Admission::kAccountFull;
    } else if (open_ - closing_ >= limits_.maxConnections && !evictLocked(*account)) {
        verdict = Admission::kFull;
    }
    if (verdict != Admission::kTaken) {
        if (account->open == 0) {
            seats_.erase(seat.uid);
        }
        return verdict;
    }
    seat.previous = nullptr;
    seat.next = account->first;
    if (account->first != nullptr) {
        account->first->previous = &seat;
    }
    account->first = &seat;
    seat.account = account;
    ++account->open;
    ++open_;
    return Admission::kTaken;
}

namespace {

std::int64_t now() noexcept {
    return Clock::now().time_since_epoch().count();
}

}  // namespace

bool AccountTable::reading(Seat& seat) noexcept {
    seat.since.store(now(), std::memory_order_relaxed);
    int idle = Seat::kIdle;
    return seat.state.compare_exchange_strong(idle, Seat::kReading, std::memory_order_acq_rel) ||
           idle == Seat::kBusy || idle == Seat::kReading;
}

void AccountTable::progress(Seat& seat) noexcept {
    seat.since.store(now(), std::memory_order_relaxed);
}

bool AccountTable::busy(Seat& seat) noexcept {
    int reading = Seat::kReading;
    return seat.state.compare_exchange_strong(reading, Seat::kBusy, std::memory_order_acq_rel) ||
           reading == Seat::kBusy;
}

void AccountTable::idle(Seat& seat) noexcept {
    seat.since.store(now(), std::memory_order_relaxed);
    int busy = Seat::kBusy;
    seat.state.compare_exchange_strong(busy, Seat::kIdle, std::memory_order_acq_rel);
}

void AccountTable::leave(Seat& seat) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = seats_.find(seat.uid);
    if (found == seats_.end()) {
        return;
    }
    Account& account = found->second;
    (seat.previous != nullptr ? seat.previous->next : account.first) = seat.next;
    if (seat.next != nullptr) {
        seat.next->previous = seat.previous;
    }
    seat.previous = seat.next = nullptr;
    if (seat.state.load(std::memory_order_acquire) == Seat::kEvicted) {
        --account.closing;
        --closing_;
    }
    --open_;
    if (--account.open == 0) {
        seats_.erase(found);
    }
}

std::size_t AccountTable::connectionCount() noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
}

std::size_t AccountTable::connectionCount(uid_t uid) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = seats_.find(uid);
    return found == seats_.end() ? 0 : found->second.open;
}

namespace {

// Adds `bytes` to `held` unless that would pass `limit`.
bool takeWithin(std::atomic<std::size_t>& held, std::size_t bytes, std::size_t limit) noexcept {
    std::size_t now = held.load(std::memory_order_relaxed);
    do {
        if (bytes > limit - now) {
            return false;
        }
    } while (!held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

}  // namespace

bool AccountTable::reserve(Seat& seat, std::size_t bytes, bool small) noexcept {
    // The account's part first: an account at its part never touches the
    // bound that all accounts share, even for a moment.
    if (!takeWithin(seat.account->bytes, bytes, limits_.maxBytesPerAccount)) {
        return false;
    }
    const std::size_t bound = small || limits_.keptForSmallBytes >= limits_.maxBytesInFlight
                                  ? limits_.maxBytesInFlight
                                  : limits_.maxBytesInFlight - limits_.keptForSmallBytes;
    if (!takeWithin(inFlight_, bytes, bound)) {
        seat.account->bytes.fetch_sub(bytes, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void AccountTable::giveBack(Seat& seat, std::size_t bytes) noexcept {
    if (bytes == 0) {
        return;
    }
    seat.account->bytes.fetch_sub(bytes, std::memory_order_relaxed);
    inFlight_.fetch_sub(bytes, std::memory_order_relaxed);
}

}  // namespace broker
}  // namespace corvane
