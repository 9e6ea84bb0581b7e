#pragma once

#include <QString>

namespace sorvel::app {

// Whether an address is well formed enough to create an account with: a local
// part of plain characters (or anything quoted), "@", and either a bracketed
// IPv4-like address or dot-separated labels ending in at least two letters.
bool isWellFormedEmail(const QString& address);

} // namespace sorvel::app
