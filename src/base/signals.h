// SPDX-License-Identifier: Apache-2.0
// Holding signals back while a temporary file exists, so that a signal's
// end of the process (or its handler) never meets a half-made change.
#ifndef CORVANE_BASE_SIGNALS_H
#define CORVANE_BASE_SIGNALS_H

#include <signal.h>

#include <initializer_list>

namespace corvane {

// Holds back the signals of `set` in this thread for the scope, and lets
// through afterwards those that came meanwhile.
class SignalsHeld {
public:
    explicit SignalsHeld(const sigset_t& set) noexcept {
        ::pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;
    ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

private:
    sigset_t old_;
};

// Every signal but those a fault raises, which cannot be held back: with
// these held, only SIGKILL (or a crash of the machine) ends the process.
inline sigset_t signalsButFaults() noexcept {
    sigset_t all;
    ::sigfillset(&all);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) {
        ::sigdelset(&all, fault);
    }
    return all;
}

}  // namespace corvane

#endif  // CORVANE_BASE_SIGNALS_H
