#include "protocol/JsonText.h"

#include "protocol/ProtocolError.h"

#include <vector>

namespace sorvel::protocol {

namespace {

struct TooDeep {};
struct TooManyKeys {};

} // namespace

Json parseJson(std::string_view text, int maxDepth) {
    // The callback sees each container as it opens, with the number of containers around it, and
    // each key before it is stored; the parse stops there, so at most maxDepth levels are ever
    // built, and no object grows past MAX_JSON_KEYS keys (an ordered object finds a key by looking
    // at every key before it, so a large one costs time with the square of its size).
    std::vector<std::size_t> keyCounts;
    const Json::parser_callback_t guard = [maxDepth, &keyCounts](int depth, Json::parse_event_t event,
                                                                 Json&) {
        switch (event) {
        case Json::parse_event_t::object_start:
            keyCounts.push_back(0);
            [[fallthrough]];
        case Json::parse_event_t::array_start:
            if (depth >= maxDepth)
                throw TooDeep{};
            break;
        case Json::parse_event_t::key:
            if (!keyCounts.empty() && ++keyCounts.back() > MAX_JSON_KEYS)
                throw TooManyKeys{};
            break;
        case Json::parse_event_t::object_end:
            if (!keyCounts.empty())
                keyCounts.pop_back();
            break;
        default:
            break;
        }
        return true;
    };
    try {
        return Json::parse(text, guard);
    } catch (const TooDeep&) {
        throw ProtocolError("The JSON text nests deeper than " + std::to_string(maxDepth) + " levels");
    } catch (const TooManyKeys&) {
        throw ProtocolError("A JSON object has more than " + std::to_string(MAX_JSON_KEYS) + " keys");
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
