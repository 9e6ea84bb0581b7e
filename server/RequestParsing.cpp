/*
 * Turns the query string, the form body and the JSON text of uploaded rows into checked values.
 * The query and form parsers return nothing for input that is to be refused, such as a repeated
 * name, while readUploadRows() throws an ApiError with a code and a message. It reads its text
 * twice: a streaming pass checks shape, row count and row contents without building a tree, and
 * only text that passed is decoded, checked once more as objects and brought into the form to be
 * stored.
 */
#include "server/RequestParsing.h"

#include "protocol/JsonText.h"
#include "protocol/ProtocolError.h"
#include "server/ErrorCodes.h"

#include <restinio/helpers/http_field_parsers/content-disposition.hpp>
#include <restinio/helpers/http_field_parsers/content-type.hpp>
#include <restinio/helpers/multipart_body.hpp>

#include <array>
#include <set>
#include <span>

namespace sorvel::server {

using protocol::Json;

namespace {

// Returns -1 for anything but a hex digit, by which decodeComponent() knows that a percent sign
// starts no escape.
int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "--" and the boundary of a multipart/form-data Content-Type, as RESTinio's own request reader
// finds it; nothing when the type is another or the boundary is missing or invalid.
std::optional<std::string> formBoundary(std::string_view contentType) {
    namespace hfp = restinio::http_field_parsers;
    using restinio::impl::is_equal_caseless;
    const auto parsed = hfp::content_type_value_t::try_parse(contentType);
    if (!parsed || !is_equal_caseless("multipart", parsed->media_type.type) ||
        !is_equal_caseless("form-data", parsed->media_type.subtype))
        return std::nullopt;
    const auto boundary = hfp::find_first(parsed->media_type.parameters, "boundary");
    // check_boundary_value returns an error for a bad value and nothing for a good one, so a true
    // result here means refusal.
    if (!boundary || restinio::multipart_body::check_boundary_value(*boundary))
        return std::nullopt;
    return "--" + std::string(*boundary);
}

// Reads an upload ({"key":[row, ...]}) in one pass that builds nothing: counts the rows, stopping
// as soon as the count passes the limit, and checks each row as it goes by: an object of the kind's
// keys only, each once, each holding a value of its type, none of them nested. Whatever a row holds
// is refused before a tree of it exists: a hostile row costs neither time growing with the square of
// its keys nor memory many times its size. After the first fault the text is only followed, for its
// syntax and depth.
class UploadChecker : public nlohmann::json_sax<Json> {
public:
    // The events below see depth_ as it was before a container opens: 0 outside, 1 in the wrapper
    // object, 2 in the list, 3 in a row, more inside a nested value. What an event means follows
    // from that number alone.
    UploadChecker(std::string_view field, protocol::ObjectKind kind, std::size_t limit)
        : field_(field)
        , keys_(protocol::keysOf(kind))
        , limit_(limit) {}

    bool tooMany() const { return count_ > limit_; }
    // Not an object with only the field's key holding an array.
    bool badShape() const { return badShape_; }
    // The first faulty row: its number, from 1, and what is wrong with it.
    const std::optional<std::pair<std::size_t, std::string>>& rowFault() const { return rowFault_; }

    bool null() override { return value(Json()); }
    bool boolean(bool v) override { return value(Json(v)); }
    bool number_integer(number_integer_t v) override { return value(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return value(Json(v)); }
    // Only a string directly in a row is needed, to be checked against its rule. Elsewhere a null
    // is passed instead, since value() then looks at the depth and not at the content.
    bool string(string_t& v) override {
        return value(depth_ == 3 && !faulty() ? Json(std::move(v)) : Json());
    }
    bool binary(binary_t&) override { return value(Json()); }
    bool start_object(std::size_t) override {
        if (depth_ == 2)
            startRow();
        else if (depth_ > 0)
            nested();
        return open();
    }
    bool key(string_t& key) override {
        if (faulty())
            return true;
        if (depth_ == 1) {
            // Any second key of the wrapper is a fault, even the right one repeated:
            // {"items":[],"items":[]} is refused.
            if (key != field_ || wrapperKeys_++ > 0)
                badShape_ = true;
        } else if (depth_ == 3) {
            rowKey(key);
        }
        return true;
    }
    bool end_object() override {
        if (depth_ == 3 && !faulty()) {
            // Unknown and repeated keys were caught as they came, so only missing ones are left to
            // find. The first in the order of keys_ is reported.
            for (std::size_t i = 0; i < keys_.size(); ++i) {
                if (!seen_[i]) {
                    fault("lacks \"" + std::string(keys_[i].key) + "\"");
                    break;
                }
            }
        }
        return close();
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0)
            badShape_ = true;
        else if (depth_ == 1)
            listOpened_ = true;
        else if (depth_ == 2)
            rowIsNot();
        else
            nested();
        return open();
    }
    bool end_array() override { return close(); }
    // Called by readUploadRows() after a successful parse. It catches text in which no list ever
    // opened, such as {}.
    bool end_input() {
        if (!listOpened_)
            badShape_ = true;
        return true;
    }
    // Returning false makes sax_parse fail instead of throwing; readUploadRows() reports that as a
    // bad field.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    bool faulty() const { return badShape_ || rowFault_.has_value(); }

    // Keeps the first fault only. count_ is raised when a row begins, so it already is that row's
    // number, counted from 1.
    void fault(std::string what) {
        if (!faulty())
            rowFault_.emplace(count_, std::move(what));
    }

    void startRow() {
        ++count_;
        seen_.fill(false);
        current_ = -1;
    }

    void rowIsNot() {
        ++count_;
        fault("is not an object");
    }

    void rowKey(const std::string& key) {
        // Stays -1 for an unknown key, so that the value following it is not checked against the
        // rule of the key before.
        current_ = -1;
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i].key == key)
                current_ = static_cast<int>(i);
        }
        if (current_ < 0)
            fault("has the unknown key \"" + key + "\"");
        else if (seen_[static_cast<std::size_t>(current_)])
            fault("has the key \"" + key + "\" twice");
        else
            seen_[static_cast<std::size_t>(current_)] = true;
    }

    // An array or object where only a scalar may be.
    void nested() {
        // In a row, an empty array is checked in place of the nested value, whatever that holds,
        // so its content is never collected. Deeper levels are only followed.
        if (depth_ == 1)
            badShape_ = true;
        else if (depth_ == 3 && current_ >= 0)
            checkRowValue(Json::array());
    }

    bool value(const Json& v) {
        // A scalar as the whole text or as the field's value, as in {"items":5}, spoils the shape.
        // Directly in the list it is a faulty row: a 7 after one good row is reported as row 2.
        if (depth_ <= 1) {
            badShape_ = true;
        } else if (depth_ == 2) {
            rowIsNot();
        } else if (depth_ == 3 && current_ >= 0) {
            checkRowValue(v);
        }
        return !tooMany();
    }

    void checkRowValue(const Json& v) {
        const auto& rule = keys_[static_cast<std::size_t>(current_)];
        if (auto problem = protocol::checkValue(v, rule.rule, protocol::Direction::Upload))
            fault("\"" + std::string(rule.key) + "\" " + *problem);
    }

    bool open() {
        ++depth_;
        // Returning false stops the parser. With a limit of 2, the third row raises count_ to 3
        // and the rest of the text is not read.
        return !tooMany() && depth_ <= static_cast<std::size_t>(protocol::MAX_JSON_DEPTH);
    }
    bool close() {
        --depth_;
        if (depth_ == 2)
            current_ = -1;
        return true;
    }

    const std::string field_;
    const std::span<const protocol::KeyRule> keys_;
    const std::size_t limit_;
    std::size_t count_ = 0;
    std::size_t depth_ = 0;
    std::size_t wrapperKeys_ = 0;
    bool listOpened_ = false;
    bool badShape_ = false;
    std::optional<std::pair<std::size_t, std::string>> rowFault_;
    // Marks the keys met in the current row, by their index in keys_, so a kind may have at most
    // 32 keys.
    std::array<bool, 32> seen_{};
    int current_ = -1; // the key whose value comes next, in keys_
};

} // namespace

std::string decodeComponent(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plusIsSpace) {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
                   hexValue(text[i + 2]) >= 0) {
            // "%41" gives 4 * 16 + 1 = 65, the letter A. Skipping both digits means decoding
            // happens once: "%2541" becomes "%41" and not "A". An incomplete or invalid escape
            // such as "%4" or "%zz" is kept as it stands.
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::optional<protocol::Fields> parseQuery(std::string_view query) {
    protocol::Fields fields;
    std::set<std::string> names;
    size_t start = 0;
    // An empty query and a trailing "&" yield an empty pair, which is skipped; start then lies
    // past the end and the loop stops.
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        const std::string_view pair = query.substr(start, end - start);
        start = end + 1;
        if (pair.empty())
            continue;
        const size_t equals = pair.find('=');
        // Decoded only after splitting, so an escaped "&" or "=" remains part of its name or
        // value. Only the first "=" separates: "a=b=c" gives a the value "b=c", and "a" alone
        // gives an empty value.
        std::string name = decodeComponent(pair.substr(0, equals));
        std::string value =
            equals == std::string_view::npos ? std::string() : decodeComponent(pair.substr(equals + 1));
        // Names are compared decoded, so "a=1&%61=2" is refused as a repetition.
        if (!names.insert(name).second)
            return std::nullopt;
        fields.emplace_back(std::move(name), std::move(value));
    }
    return fields;
}

std::optional<RequestInput> parseForm(std::optional<std::string_view> contentType, std::string_view body,
                                      bool fileUpload) {
    namespace mp = restinio::multipart_body;
    namespace hfp = restinio::http_field_parsers;
    if (!contentType)
        return std::nullopt;
    const auto boundary = formBoundary(*contentType);
    if (!boundary)
        return std::nullopt;
    // Counted before splitting: a form of half a million empty parts would otherwise cost seconds
    // and a list of them.
    std::size_t delimiters = 0;
    for (auto at = body.find(*boundary); at != std::string_view::npos; at = body.find(*boundary, at + 1)) {
        // A body of n parts has n + 1 delimiters, counting the closing one: 3 parts have 4.
        if (++delimiters > MAX_FORM_PARTS + 1)
            return std::nullopt;
    }
    const auto pieces = mp::split_multipart_body(body, *boundary);
    RequestInput input;
    // A body without parts is an empty form, not an error.
    if (pieces.empty())
        return input;
    std::set<std::string> names;
    for (const auto piece : pieces) {
        auto part = mp::try_parse_part(piece);
        if (!part)
            return std::nullopt;
        const auto disposition = part->fields.opt_value_of(restinio::http_field::content_disposition);
        if (!disposition)
            return std::nullopt;
        const auto parsed = hfp::content_disposition_value_t::try_parse(*disposition);
        if (!parsed || parsed->value != "form-data")
            return std::nullopt;
        const auto name = hfp::find_first(parsed->parameters, "name");
        if (!name || !names.insert(std::string(*name)).second)
            return std::nullopt;
        const auto fileName = hfp::find_first(parsed->parameters, "filename");
        const std::string fieldName(*name);
        // In a file upload, the part "f" is the file even without a file name. Any other part is a
        // file only if its file name is not empty; otherwise it is an ordinary field. A second
        // file refuses the form.
        if ((fileUpload && fieldName == "f") || (fileName && !fileName->empty())) {
            if (input.file)
                return std::nullopt;
            input.file = FilePart{fieldName, fileName ? std::string(*fileName) : std::string(),
                                  std::string(part->body)};
        } else {
            input.fields.emplace_back(fieldName, std::string(part->body));
        }
    }
    return input;
}

std::vector<Json> readUploadRows(std::string_view text, protocol::ObjectKind kind, std::size_t maxRows) {
    const bool folders = kind == protocol::ObjectKind::Folder;
    const char* field = folders ? "classes" : "items";
    UploadChecker checker(field, kind, maxRows);
    const bool readable = nlohmann::json::sax_parse(text, &checker) && checker.end_input();
    // Has to come first: passing the limit also stops the parse, so readable is false then and the
    // upload would be reported as a bad field.
    if (checker.tooMany())
        throw ApiError(ErrorCode::TooLarge, "The upload has more than " + std::to_string(maxRows) +
                                                " rows; please send them in parts.");
    const std::string refused = "The field \"" + std::string(field) + "\" is not valid.";
    // Broken syntax or shape takes precedence over a faulty row found earlier, so a row is named
    // only when the whole text could be read.
    if (!readable || checker.badShape())
        throw ApiError(ErrorCode::BadField, refused);
    if (const auto& fault = checker.rowFault())
        throw ApiError(ErrorCode::BadRows,
                       "The upload was refused: " + std::string(folders ? "Folder " : "Item ") +
                           std::to_string(fault->first) + " " + fault->second + ".");
    Json objects;
    try {
        objects = protocol::decodeRowsField(text, field);
    } catch (const protocol::ProtocolError&) {
        throw ApiError(ErrorCode::BadField, refused);
    }
    std::vector<Json> rows;
    rows.reserve(objects.size());
    for (size_t i = 0; i < objects.size(); ++i) {
        const Json& object = objects[i];
        const std::string label = std::string(folders ? "Folder " : "Item ") + std::to_string(i + 1);
        // Has to precede the GUID check, since at() and get_ref() throw exceptions of their own on
        // a missing key or a value that is not a string.
        if (auto fault = protocol::checkObject(object, kind, protocol::Direction::Upload))
            throw ApiError(ErrorCode::BadRows, "The upload was refused: " + label + " " + *fault + ".");
        if (!protocol::isGuid(object.at("GUID").get_ref<const std::string&>()))
            throw ApiError(ErrorCode::BadRows,
                           "The upload was refused: " + label + " has a GUID that is not valid.");
        // Reading a missing key with operator[] creates it as null, so the test below covers a row
        // without an order as well as one with a null order.
        Json stored = protocol::canonicalObject(object, kind);
        // Row downloads must carry an integer order; a row sent without one goes to the end.
        if (stored["order"].is_null())
            stored["order"] = protocol::NEW_ORDER;
        rows.push_back(std::move(stored));
    }
    return rows;
}

} // namespace sorvel::server
