/*
 * Converts between reply JSON and ApiResponse. Both readers share one check of the head, which
 * fills in the code and the message and hands back a pointer to "data" inside the reply, so they
 * differ only in copying or moving it. A null counts as absent, which is why the envelopes built
 * here can be read back by the same readers.
 */
#include "protocol/Envelope.h"

#include "protocol/ProtocolError.h"

namespace sorvel::protocol {

namespace {

// Reads the code and the message; returns "data" when it is an object, nothing when it is absent
// or null.
const Json* readHead(const Json& reply, ApiResponse& response) {
    if (!reply.is_object())
        throw ProtocolError("The service reply is not a JSON object");
    if (const auto it = reply.find("error_code"); it != reply.end() && !it->is_null()) {
        if (!it->is_number_integer())
            throw ProtocolError("\"error_code\" is not an integer");
        // A parsed 9223372036854775808 is held as unsigned and passes the integer test, but the
        // signed conversion below would turn it negative.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            throw ProtocolError("\"error_code\" is out of range");
        response.errorCode = it->get<std::int64_t>();
    }
    if (const auto it = reply.find("error_message"); it != reply.end() && !it->is_null()) {
        if (!it->is_string())
            throw ProtocolError("\"error_message\" is not a string");
        response.errorMessage = it->get<std::string>();
    }
    if (const auto it = reply.find("data"); it != reply.end() && !it->is_null()) {
        if (!it->is_object())
            throw ProtocolError("\"data\" is not an object");
        // Points into the reply, so it may be used only while the reply is alive and unchanged.
        return &*it;
    }
    return nullptr;
}

} // namespace

ApiResponse readEnvelope(const Json& reply) {
    ApiResponse response;
    if (const Json* data = readHead(reply, response))
        response.data = *data;
    return response;
}

ApiResponse readEnvelope(Json&& reply) {
    ApiResponse response;
    // The move comes after every check has passed, so a reply that is refused with an exception
    // keeps its contents.
    if (const Json* data = readHead(reply, response))
        response.data = std::move(const_cast<Json&>(*data)); // the reply is ours to take apart
    return response;
}

Json successEnvelope(Json data) {
    Json envelope = Json::object();
    envelope["error_code"] = 0;
    envelope["error_message"] = nullptr;
    envelope["data"] = std::move(data);
    return envelope;
}

Json errorEnvelope(std::int64_t code, const std::string& message) {
    Json envelope = Json::object();
    envelope["error_code"] = code;
    envelope["error_message"] = message;
    envelope["data"] = nullptr;
    return envelope;
}

} // namespace sorvel::protocol
