#pragma once

#include <stdexcept>

namespace sorvel::protocol {

// A message that does not have the shape the wire format demands.
class ProtocolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

} // namespace sorvel::protocol
