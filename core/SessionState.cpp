/*
 * Creates the one session object on first use, never deleting it.
 */
#include "SessionState.h"

namespace sorvel::app {

SessionState& SessionState::instance() {
    static auto* state = new SessionState;
    return *state;
}

} // namespace sorvel::app
