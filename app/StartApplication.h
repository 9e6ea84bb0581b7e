#pragma once

#include <functional>

namespace sorvel::app {

// The program entry: initialises the toolkit, sets the minimum window size,
// prepares SQLite for its worker thread, and runs the window. `wire` runs once
// the toolkit is up, before the first page is built; higher layers register
// their screens and background work there.
int startApplication(int argc, char** argv, const std::function<void()>& wire = {});

} // namespace sorvel::app
