#include "server/RequestParsing.h"

#include "protocol/JsonText.h"
#include "protocol/ProtocolError.h"
#include "server/ErrorCodes.h"

#include <restinio/helpers/http_field_parsers/content-disposition.hpp>
#include <restinio/helpers/http_field_parsers/content-type.hpp>
#include <restinio/helpers/multipart_body.hpp>

#include <set>

namespace sorvel::server {

using protocol::Json;

namespace {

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
    if (!boundary || restinio::multipart_body::check_boundary_value(*boundary))
        return std::nullopt;
    return "--" + std::string(*boundary);
}

// Counts the rows of an upload ({"key":[row, ...]}) in one pass that builds nothing, so that an
// oversized list is refused before it costs a tree; stops as soon as the count passes the limit.
class RowCounter : public nlohmann::json_sax<Json> {
public:
    explicit RowCounter(std::size_t limit)
        : limit_(limit) {}
    std::size_t count() const { return count_; }
    bool tooMany() const { return count_ > limit_; }

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    // Depth 2 is inside the list: every value that starts there is one row.
    bool value() { return depth_ != 2 || ++count_ <= limit_; }
    bool open() {
        const bool fits = value();
        ++depth_;
        return fits && depth_ <= static_cast<std::size_t>(protocol::MAX_JSON_DEPTH);
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t limit_;
    std::size_t count_ = 0;
    std::size_t depth_ = 0;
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
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string_view::npos)
            end = query.size();
        const std::string_view pair = query.substr(start, end - start);
        start = end + 1;
        if (pair.empty())
            continue;
        const size_t equals = pair.find('=');
        std::string name = decodeComponent(pair.substr(0, equals));
        std::string value =
            equals == std::string_view::npos ? std::string() : decodeComponent(pair.substr(equals + 1));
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
    const auto pieces = mp::split_multipart_body(body, *boundary);
    RequestInput input;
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
    RowCounter counter(maxRows);
    nlohmann::json::sax_parse(text, &counter);
    if (counter.tooMany())
        throw ApiError(ErrorCode::TooLarge, "The upload has more than " + std::to_string(maxRows) +
                                                " rows; please send them in parts.");
    Json objects;
    try {
        objects = protocol::decodeRowsField(text, field);
    } catch (const protocol::ProtocolError&) {
        throw ApiError(ErrorCode::BadField, "The field \"" + std::string(field) + "\" is not valid.");
    }
    std::vector<Json> rows;
    rows.reserve(objects.size());
    for (size_t i = 0; i < objects.size(); ++i) {
        const Json& object = objects[i];
        const std::string label = std::string(folders ? "Folder " : "Item ") + std::to_string(i + 1);
        if (auto fault = protocol::checkObject(object, kind, protocol::Direction::Upload))
            throw ApiError(ErrorCode::BadRows, "The upload was refused: " + label + " " + *fault + ".");
        if (!protocol::isGuid(object.at("GUID").get_ref<const std::string&>()))
            throw ApiError(ErrorCode::BadRows,
                           "The upload was refused: " + label + " has a GUID that is not valid.");
        Json stored = protocol::canonicalObject(object, kind);
        // Row downloads must carry an integer order; a row sent without one goes to the end.
        if (stored["order"].is_null())
            stored["order"] = protocol::NEW_ORDER;
        rows.push_back(std::move(stored));
    }
    return rows;
}

} // namespace sorvel::server
