/*
 * Defines which keys a folder or item row has and which values they take, and handles stamps,
 * GUIDs and attachment names. Checking and canonical copying both walk the same key tables, so a
 * change to a table alters what is accepted and what is written. decodeRowsField checks just the
 * wrapper around the rows; each row still has to pass checkObject before canonicalObject may copy
 * it. Faults come back as predicates without a subject, which the caller puts in front.
 */
#include "protocol/WireObjects.h"

#include "protocol/JsonText.h"
#include "protocol/ProtocolError.h"

#include <array>
#include <charconv>
#include <cmath>

namespace sorvel::protocol {

namespace {

// The order of the entries is the key order that canonicalObject writes. The array size has to
// match the list: a greater number would compile and add rules with an empty key.
constexpr std::array<KeyRule, 7> FOLDER_KEYS{{
    {"GUID", ValueRule::RequiredText},
    {"name", ValueRule::Text},
    {"order", ValueRule::IntegerOrNullUp},
    {"color", ValueRule::Text},
    {"icon", ValueRule::Text},
    {"lastUpdate", ValueRule::Real},
    {"status", ValueRule::Integer},
}};

// A stamp such as "image" may be null or 12.5 but not the integer 12, while its flag "isImage" has
// to be an integer and cannot be null.
constexpr std::array<KeyRule, 20> ITEM_KEYS{{
    {"classGUID", ValueRule::Text},   {"GUID", ValueRule::RequiredText},
    {"name", ValueRule::Text},        {"order", ValueRule::IntegerOrNullUp},
    {"color", ValueRule::Text},       {"icon", ValueRule::Text},
    {"loginName", ValueRule::Text},   {"password", ValueRule::Text},
    {"url", ValueRule::Text},         {"other1", ValueRule::Text},
    {"other2", ValueRule::Text},      {"other3", ValueRule::Text},
    {"image", ValueRule::RealOrNull}, {"audio", ValueRule::RealOrNull},
    {"photo", ValueRule::RealOrNull}, {"isImage", ValueRule::Integer},
    {"isAudio", ValueRule::Integer},  {"isPhoto", ValueRule::Integer},
    {"lastUpdate", ValueRule::Real},  {"status", ValueRule::Integer},
}};

// Values above INT64_MAX count as no integer, because readers of these fields use signed 64 bits.
bool isInteger(const Json& value) {
    if (value.is_number_unsigned())
        return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
    return value.is_number_integer();
}

bool isHex(char c, bool upperOnly) {
    if (c >= '0' && c <= '9')
        return true;
    if (c >= 'A' && c <= 'F')
        return true;
    return !upperOnly && c >= 'a' && c <= 'f';
}

// Tests the grouping 8-4-4-4-12 and the digits only; the version and variant digits of a UUID are
// not looked at.
bool uuidShape(std::string_view text, bool upperOnly) {
    if (text.size() != 36)
        return false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return false;
        } else if (!isHex(text[i], upperOnly)) {
            return false;
        }
    }
    return true;
}

} // namespace

std::optional<std::string> checkValue(const Json& value, ValueRule rule, Direction direction) {
    switch (rule) {
    case ValueRule::RequiredText:
        // Required means that null is refused; an empty text passes.
        if (!value.is_string())
            return "must be a text";
        break;
    case ValueRule::Text:
        if (!value.is_string() && !value.is_null())
            return "must be a text or null";
        break;
    case ValueRule::Integer:
        if (!isInteger(value))
            return "must be an integer";
        break;
    case ValueRule::IntegerOrNullUp:
        // Leaves the switch as accepted. On a download, null goes on to the integer test and is
        // refused there.
        if (value.is_null() && direction == Direction::Upload)
            break;
        if (!isInteger(value))
            return direction == Direction::Upload ? "must be an integer or null" : "must be an integer";
        break;
    case ValueRule::Real:
        if (!value.is_number_float())
            return "must be a real number";
        break;
    case ValueRule::RealOrNull:
        if (!value.is_number_float() && !value.is_null())
            return "must be a real number or null";
        break;
    }
    return std::nullopt;
}

std::span<const KeyRule> folderKeys() {
    // The span refers to a constant table with static lifetime, so callers may keep it.
    return FOLDER_KEYS;
}
std::span<const KeyRule> itemKeys() {
    return ITEM_KEYS;
}
std::span<const KeyRule> keysOf(ObjectKind kind) {
    return kind == ObjectKind::Folder ? folderKeys() : itemKeys();
}

std::optional<std::string> checkObject(const Json& object, ObjectKind kind, Direction direction) {
    if (!object.is_object())
        return std::string("is not an object");
    const auto keys = keysOf(kind);
    // Goes in table order and reports the first fault only, so of several faults the one nearest
    // the top of the table is named.
    for (const auto& rule : keys) {
        const auto it = object.find(std::string(rule.key));
        if (it == object.end())
            return "lacks \"" + std::string(rule.key) + "\"";
        if (auto fault = checkValue(*it, rule.rule, direction))
            return "\"" + std::string(rule.key) + "\" " + *fault;
    }
    // What we accept stays exact; what we read from a peer may carry keys a
    // newer peer added.
    if (direction == Direction::Upload && object.size() != keys.size()) {
        // Every key of the table was found above and keys are unique within an object, so a
        // differing size can only mean additional keys. This search merely finds the first of them
        // for the message.
        for (const auto& [key, value] : object.items()) {
            bool known = false;
            for (const auto& rule : keys)
                known = known || rule.key == key;
            if (!known)
                return "has the unknown key \"" + key + "\"";
        }
    }
    return std::nullopt;
}

// Expects an object that passed checkObject, because at() throws on a missing key. Ordered JSON
// keeps insertion order, so equal rows give the same text whatever order their keys arrived in.
Json canonicalObject(const Json& object, ObjectKind kind) {
    Json out = Json::object();
    for (const auto& rule : keysOf(kind))
        out[std::string(rule.key)] = object.at(std::string(rule.key));
    return out;
}

std::string encodeRowsField(std::string_view key, const Json& objects) {
    Json wrapper = Json::object();
    wrapper[std::string(key)] = objects;
    // dump throws the JSON library's type_error if a text in the rows is not valid UTF-8.
    return wrapper.dump();
}

Json decodeRowsField(std::string_view text, std::string_view key) {
    Json parsed;
    try {
        // The depth and key limits of parseJson apply here as well; its error is thrown again with
        // the field name, since a request can carry several such texts.
        parsed = parseJson(text);
    } catch (const ProtocolError& error) {
        throw ProtocolError("The field \"" + std::string(key) + "\": " + error.what());
    }
    // A value that is no object, a wrapper with more or fewer keys than one, and a wrapper with
    // another key all end up as end(), so the single test below covers them.
    const auto it = parsed.is_object() && parsed.size() == 1 ? parsed.find(std::string(key)) : parsed.end();
    if (it == parsed.end() || !it->is_array())
        throw ProtocolError("The field \"" + std::string(key) + "\" must hold an object with an array \"" +
                            std::string(key) + "\"");
    // Moved out: the rows can be large.
    return std::move(*it);
}

std::string formatStamp(double seconds) {
    std::string text = Json(seconds).dump();
    // The text needs a dot or an exponent to be read back as a real number; a bare "12" would
    // parse as an integer, which ValueRule::Real refuses.
    if (text.find_first_of(".eE") == std::string::npos)
        text += ".0";
    return text;
}

std::optional<double> parseDecimal(std::string_view text) {
    // JSON number syntax: optional minus, digits, optional fraction, optional exponent.
    size_t i = 0;
    // Moves the shared position past a run of digits and tells whether there was at least one,
    // which is how "-", ".5", "1." and "1e" are refused.
    const auto digits = [&] {
        const size_t start = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9')
            ++i;
        return i > start;
    };
    if (i < text.size() && text[i] == '-')
        ++i;
    if (!digits())
        return std::nullopt;
    if (i < text.size() && text[i] == '.') {
        ++i;
        if (!digits())
            return std::nullopt;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-'))
            ++i;
        if (!digits())
            return std::nullopt;
    }
    // Anything left over is a fault, so "12 " and "1.5x" do not count as numbers.
    if (i != text.size())
        return std::nullopt;
    // The scan above is needed because from_chars by itself also takes "inf" and "nan". A number
    // too large for a double, such as 1e999, passes the scan and is refused here through the error
    // code.
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

bool isUuidText(std::string_view text) {
    return uuidShape(text, false);
}
// Takes upper-case digits only, whereas isUuidText takes both cases, so a text can pass that test
// and fail this one.
bool isGuid(std::string_view text) {
    return uuidShape(text, true);
}

std::string_view attachmentType(Attachment kind) {
    switch (kind) {
    case Attachment::Image:
        return "image";
    case Attachment::Audio:
        return "audio";
    case Attachment::Photo:
        return "photo";
    }
    // Reached only by a value outside the enumeration, as the switch covers every enumerator.
    return "image";
}

std::string_view attachmentFlagKey(Attachment kind) {
    switch (kind) {
    case Attachment::Image:
        return "isImage";
    case Attachment::Audio:
        return "isAudio";
    case Attachment::Photo:
        return "isPhoto";
    }
    return "isImage";
}

std::string_view attachmentSuffix(Attachment kind) {
    switch (kind) {
    case Attachment::Image:
        return "_i.l";
    case Attachment::Audio:
        return "_a.l";
    case Attachment::Photo:
        return "_p.l";
    }
    return "_i.l";
}

// Searches through attachmentType so that the two directions cannot drift apart. The match is
// exact, so "Image" gives nullopt.
std::optional<Attachment> attachmentFromType(std::string_view type) {
    for (const auto kind : {Attachment::Image, Attachment::Audio, Attachment::Photo}) {
        if (attachmentType(kind) == type)
            return kind;
    }
    return std::nullopt;
}

// The GUID is not checked here: a lower-case one gives a name that parseAttachmentFileName
// refuses.
std::string attachmentFileName(std::string_view guid, Attachment kind) {
    return std::string(guid) + std::string(attachmentSuffix(kind));
}

std::optional<AttachmentName> parseAttachmentFileName(std::string_view name) {
    // 36 characters of GUID and 4 of suffix make 40. Testing the size first also keeps substr(36)
    // below within range, as it throws when the start lies past the end.
    if (name.size() != 40 || !isGuid(name.substr(0, 36)))
        return std::nullopt;
    for (const auto kind : {Attachment::Image, Attachment::Audio, Attachment::Photo}) {
        if (name.substr(36) == attachmentSuffix(kind))
            return AttachmentName{std::string(name.substr(0, 36)), kind};
    }
    return std::nullopt;
}

} // namespace sorvel::protocol
