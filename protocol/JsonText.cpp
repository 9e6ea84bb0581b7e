#include "protocol/JsonText.h"

#include "protocol/ProtocolError.h"

namespace sorvel::protocol {

namespace {

struct TooDeep {};

} // namespace

Json parseJson(std::string_view text, int maxDepth) {
    // The callback sees each container as it opens, with the number of containers around it; the
    // parse stops there, so at most maxDepth levels are ever built.
    const Json::parser_callback_t guard = [maxDepth](int depth, Json::parse_event_t event, Json&) {
        if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
            depth >= maxDepth)
            throw TooDeep{};
        return true;
    };
    try {
        return Json::parse(text, guard);
    } catch (const TooDeep&) {
        throw ProtocolError("The JSON text nests deeper than " + std::to_string(maxDepth) + " levels");
    } catch (const nlohmann::json::exception&) {
        throw ProtocolError("The text is not valid JSON");
    }
}

Json parseJsonOrDiscarded(std::string_view text, int maxDepth) {
    try {
        return parseJson(text, maxDepth);
    } catch (const ProtocolError&) {
        return Json(Json::value_t::discarded);
    }
}

} // namespace sorvel::protocol
