/*
 * Creates the shared container on first use, never deleting it.
 */
#include "StateContainer.h"

namespace sorvel::app {

StateContainer& StateContainer::instance() {
    static auto* container = new StateContainer;
    return *container;
}

} // namespace sorvel::app
