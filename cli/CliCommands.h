#pragma once

#include "CliArgs.h"

#include <QCoroTask>

namespace sorvel::cli {

// Runs one parsed command to its end and gives its exit code. Output goes to
// standard output; a failure's one line to standard error.
QCoro::Task<int> runCommand(const Invocation* invocation);

// Failure notices and service errors raised meanwhile, for the exit code and
// the message of a failed command. Installed once before any command runs.
void watchFailures();

} // namespace sorvel::cli
