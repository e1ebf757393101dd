// SPDX-License-Identifier: Apache-2.0
// The plaintexts of the seed forms: the only protected forms that exist
// under the fuzzing key, so the only bytes that unprotect may ever return.
#ifndef CORVANE_FUZZ_SEED_TEXT_H
#define CORVANE_FUZZ_SEED_TEXT_H

constexpr char kSeedPrefix[] = "corvane fuzzing seed ";

#endif  // CORVANE_FUZZ_SEED_TEXT_H
