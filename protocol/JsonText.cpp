#include "protocol/JsonText.h"

#include "protocol/ProtocolError.h"

#include <vector>

namespace sorvel::protocol {

namespace {

// Reads the text without building anything and stops at the first container
// nested deeper than maxDepth or object of more than MAX_JSON_KEYS keys (an
// ordered object finds a key by looking at every key before it, so a large
// one costs time with the square of its size). The checks ran as a callback
// of the parse itself before, but nlohmann's callback parser looks through the
// whole enclosing array at the end of every object: a manifest of 100,000
// items took seconds.
class Guard : public nlohmann::json_sax<Json> {
public:
    explicit Guard(int maxDepth)
        : maxDepth_(maxDepth) {}
    enum class Stop { None, TooDeep, TooManyKeys, Invalid };
    Stop stop = Stop::None;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        keyCounts_.push_back(0);
        return open();
    }
    bool key(string_t&) override {
        if (++keyCounts_.back() > MAX_JSON_KEYS) {
            stop = Stop::TooManyKeys;
            return false;
        }
        return true;
    }
    bool end_object() override {
        keyCounts_.pop_back();
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        stop = Stop::Invalid;
        return false;
    }

private:
    // The containers around this one, as the depth counts them.
    bool open() {
        if (depth_ >= maxDepth_) {
            stop = Stop::TooDeep;
            return false;
        }
        ++depth_;
        return true;
    }
    int maxDepth_;
    int depth_ = 0;
    std::vector<std::size_t> keyCounts_;
};

} // namespace

Json parseJson(std::string_view text, int maxDepth) {
    Guard guard(maxDepth);
    if (!Json::sax_parse(text, &guard)) {
        if (guard.stop == Guard::Stop::TooDeep)
            throw ProtocolError("The JSON text nests deeper than " + std::to_string(maxDepth) + " levels");
        if (guard.stop == Guard::Stop::TooManyKeys)
            throw ProtocolError("A JSON object has more than " + std::to_string(MAX_JSON_KEYS) + " keys");
        throw ProtocolError("The text is not valid JSON");
    }
    try {
        return Json::parse(text);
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
