#pragma once

#include <string>
#include <string_view>

namespace sorvel::protocol {

// A log message as one line: line feed and carriage return become "\n" and
// "\r", every other control character "\xHH"; all else (UTF-8 included)
// stays as it is. Messages quote what a peer sent, and a line break in them
// must not start a log line of its own.
// Bidirectional controls (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069) are written
// as "\uXXXX" too: they reorder what a reader of the log sees.
std::string escapeControlCharacters(std::string_view message);

// The code point of the bidirectional control that starts at text[index], or 0.
char32_t bidiControlAt(std::string_view text, std::size_t index);

bool containsBidiControl(std::string_view text);

} // namespace sorvel::protocol
