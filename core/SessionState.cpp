/*
 * Zeroes the derived key bytes on destruction and creates the shared session object on first use.
 */
#include "SessionState.h"

#include <cstring>

namespace sorvel::app {

namespace {
void wipe(QByteArray& bytes) {
    // The compiler may drop a plain memset on memory about to be freed, but not explicit_bzero.
    if (!bytes.isEmpty())
        explicit_bzero(bytes.data(), static_cast<size_t>(bytes.size()));
}
} // namespace

AccountKeys::~AccountKeys() {
    wipe(valueKey);
    wipe(check);
}

SessionState& SessionState::instance() {
    static auto* state = new SessionState;
    return *state;
}

} // namespace sorvel::app
