#pragma once

#include <string>
#include <string_view>

namespace sorvel::protocol {

// A log message as one line: line feed and carriage return become "\n" and
// "\r", every other control character "\xHH"; all else (UTF-8 included)
// stays as it is. Messages quote what a peer sent, and a line break in them
// must not start a log line of its own.
std::string escapeControlCharacters(std::string_view message);

} // namespace sorvel::protocol
