#pragma once

#include "protocol/Envelope.h"

#include <cstddef>
#include <string_view>

namespace sorvel::protocol {

// No message of this protocol nests deeper than a few levels (envelope, data, array, object); a
// generous bound still stops a hostile peer's "[[[[..." long before a deep tree exists, since
// copying or printing such a tree recurses once per level and can exhaust the stack.
inline constexpr int MAX_JSON_DEPTH = 32;

// No object of this protocol has more than a few dozen keys; newer peers may add some.
inline constexpr std::size_t MAX_JSON_KEYS = 256;

// Parses JSON text that came from outside; throws ProtocolError when it is not valid JSON, nests
// deeper than maxDepth arrays and objects, or has an object of more than MAX_JSON_KEYS keys. Both
// are checked while parsing, before the nested value or the excess key is stored.
Json parseJson(std::string_view text, int maxDepth = MAX_JSON_DEPTH);

// The same, with a discarded value instead of an exception.
Json parseJsonOrDiscarded(std::string_view text, int maxDepth = MAX_JSON_DEPTH);

} // namespace sorvel::protocol
