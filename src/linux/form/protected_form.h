// SPDX-License-Identifier: Apache-2.0
// The protected form of the Linux data-protection layer: sealing a payload
// and opening it again. The byte layout is in linux/layout/layouts.h.
#ifndef CORVANE_PROTECTED_FORM_H
#define CORVANE_PROTECTED_FORM_H

#include <cstddef>
#include <cstdint>

#include "linux/keystore/machine_key.h"
#include "linux/layout/layouts.h"

namespace corvane {

// Size of the form of `dataBytes` bytes with a description of
// `descriptionUnits` units, or 0 when it would not fit a 32-bit count.
std::size_t formSize(std::size_t dataBytes, std::size_t descriptionUnits) noexcept;

// Writes the form into `form`, which has room for formSize() bytes. `data`
// (at least one byte) may lie anywhere but inside `form`.
void sealForm(const MachineKey& key, const unsigned char (&nonce)[kNonceBytes],
              const unsigned char* data, std::size_t dataBytes, const wchar_t* description,
              std::size_t descriptionUnits, unsigned char* form) noexcept;

// 0 when `form` has the size, magic and version of a form; EBADMSG otherwise.
int checkForm(const unsigned char* form, std::size_t formBytes) noexcept;

// 0 when `form` (which passed checkForm) names `key`. Otherwise EBADMSG when
// the form authenticates under `key` all the same (its identifier was
// damaged), and ENOKEY when it does not: made under another key, or damaged
// in its identifier and elsewhere too, which the bytes cannot tell apart.
int checkKeyId(const MachineKey& key, const unsigned char* form, std::size_t formBytes) noexcept;

// How many keys of a ring checkDamagedKeyId tries.
constexpr std::size_t kDamagedIdChecks = 4;

// For a form (which passed checkForm) whose identifier names no key of
// `ring`: EBADMSG when the current key or one of the newest others (at most
// kDamagedIdChecks in all) authenticates it all the same (its identifier
// was damaged), ENOKEY otherwise.
int checkDamagedKeyId(const KeyRing& ring, const unsigned char* form,
                      std::size_t formBytes) noexcept;

// Room that openForm needs for the payload of a form of `formBytes` bytes
// (which passed checkForm).
constexpr std::size_t payloadSize(std::size_t formBytes) noexcept {
    return formBytes - kHeaderBytes - kTagBytes;
}

// What an opened form holds: its data leads the payload buffer.
struct OpenedForm {
    const unsigned char* data = nullptr;
    std::size_t dataBytes = 0;
    std::size_t descriptionUnits = 0;
};

// Authenticates and decrypts `form` (which passed both checks) into
// `payload`, which has room for payloadSize(formBytes) bytes. Returns 0 and
// fills `opened`, or EBADMSG with `payload` wiped: the form fails
// authentication, or it holds no data (which sealForm is never asked for)
// or a description longer than itself.
int openForm(const MachineKey& key, const unsigned char* form, std::size_t formBytes,
             unsigned char* payload, OpenedForm& opened) noexcept;

// Writes the description of an opened form into `description`, which has
// room for opened.descriptionUnits + 1 units, terminated by a zero unit.
void copyDescription(const OpenedForm& opened, wchar_t* description) noexcept;

}  // namespace corvane

#endif  // CORVANE_PROTECTED_FORM_H
