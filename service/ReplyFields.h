#pragma once

#include <QString>

#include "protocol/Envelope.h"

#include <optional>

namespace sorvel::service {

// Optional members of a reply's "data": absent or null gives none; a value
// of another type makes the reply unreadable (ProtocolError).
std::optional<qint64> optionalInt(const protocol::Json& data, const char* key);
std::optional<QString> optionalText(const protocol::Json& data, const char* key);

} // namespace sorvel::service
