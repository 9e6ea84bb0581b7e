/*
 * Looks up one member of a reply, then converts it, returns none, or throws ProtocolError naming
 * the key.
 */
#include "ReplyFields.h"

#include "protocol/ProtocolError.h"

namespace sorvel::service {

namespace {
const protocol::Json* member(const protocol::Json& data, const char* key) {
    const auto it = data.find(key);
    // The pointer leads into data itself, so it holds only while data lives unchanged.
    return (it == data.end() || it->is_null()) ? nullptr : &*it;
}
} // namespace

std::optional<qint64> optionalInt(const protocol::Json& data, const char* key) {
    const protocol::Json* value = member(data, key);
    if (!value)
        return std::nullopt;
    // JSON 1 passes, while 1.0, true and "1" all throw; nothing is rounded or parsed from text.
    if (!value->is_number_integer())
        throw protocol::ProtocolError(std::string("The service's reply has a ") + key +
                                      " that is not an integer.");
    return value->get<qint64>();
}

std::optional<QString> optionalText(const protocol::Json& data, const char* key) {
    const protocol::Json* value = member(data, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        throw protocol::ProtocolError(std::string("The service's reply has a ") + key +
                                      " that is not a string.");
    return QString::fromStdString(value->get<std::string>());
}

} // namespace sorvel::service
