// The broker's own data-protection layer reads the key itself: a call that
// cannot is never sent on, and fails with the cause that stopped it.
#include "linux/dpapi/layer.h"

namespace corvane {

int askBroker(unsigned char, const unsigned char*, std::size_t, int denied, DATA_BLOB&) noexcept {
    return denied;
}

}  // namespace corvane
