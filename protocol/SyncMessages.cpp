/*
 * Reads the manifest and the row download into structures, and builds manifest entries and GUID
 * lists. The readers throw at the first fault, so a caller receives either a complete result or an
 * exception. Manifest entries are read key by key into typed fields, while downloaded rows stay
 * JSON and go through the shared key tables for checking and copying. The helpers take a label for
 * the object being read, so that the error text can name it.
 */
#include "protocol/SyncMessages.h"

#include "protocol/ProtocolError.h"

namespace sorvel::protocol {

namespace {

// Returns a reference into the object, which must outlive its use. The lookup goes through find so
// that a missing key ends in a ProtocolError and not in an exception of the JSON library.
const Json& member(const Json& object, const char* key, const char* where) {
    const auto it = object.find(key);
    if (it == object.end())
        throw ProtocolError(std::string(where) + " lacks \"" + key + "\"");
    return *it;
}

std::string readGuidText(const Json& object, const char* where) {
    const Json& value = member(object, "GUID", where);
    if (!value.is_string())
        throw ProtocolError(std::string(where) + ": \"GUID\" is not a text");
    return value.get<std::string>();
}

double readReal(const Json& object, const char* key, const char* where) {
    const Json& value = member(object, key, where);
    // The parser types a number by its spelling, so 5.0 passes and 5 is refused.
    if (!value.is_number_float())
        throw ProtocolError(std::string(where) + ": \"" + key + "\" is not a real number");
    return value.get<double>();
}

// Attachment stamps in the manifest: any value whose text form reads as a decimal number.
double readStampText(const Json& object, const char* key, const char* where, NullStamp nullStamp) {
    const Json& value = member(object, key, where);
    if (value.is_null() && nullStamp == NullStamp::AsZero)
        return 0;
    // The number 12.5 and the text "12.5" both arrive here as the same characters. Other types are
    // turned into their JSON text, such as "true", or "null" under NullStamp::Refuse, and
    // parseDecimal then refuses them.
    const std::string text = value.is_string() ? value.get<std::string>() : value.dump();
    const auto number = parseDecimal(text);
    if (!number)
        throw ProtocolError(std::string(where) + ": \"" + key + "\" is not a number");
    return *number;
}

std::int64_t readInteger(const Json& object, const char* key, const char* where) {
    const Json& value = member(object, key, where);
    // Unsigned values above INT64_MAX are refused because get would wrap them to negative numbers.
    if (!value.is_number_integer() ||
        (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        throw ProtocolError(std::string(where) + ": \"" + key + "\" is not an integer");
    return value.get<std::int64_t>();
}

const Json& readArray(const Json& data, const char* key) {
    const Json& value = member(data, key, "The reply");
    if (!value.is_array())
        throw ProtocolError(std::string("\"") + key + "\" is not an array");
    return value;
}

} // namespace

ServerManifest readManifest(const Json& data, NullStamp nullStamp) {
    if (!data.is_object())
        throw ProtocolError("The manifest is not an object");
    ServerManifest manifest;
    const Json& userGuid = member(data, "user_guid", "The manifest");
    if (!userGuid.is_string())
        throw ProtocolError("\"user_guid\" is not a text");
    manifest.userGuid = userGuid.get<std::string>();
    // Keys of an entry that are not asked for are ignored, so a peer may send additional ones.
    for (const Json& entry : readArray(data, "classes")) {
        if (!entry.is_object())
            throw ProtocolError("A manifest folder is not an object");
        manifest.classes.push_back(
            {readGuidText(entry, "A manifest folder"), readReal(entry, "lastUpdate", "A manifest folder")});
    }
    for (const Json& entry : readArray(data, "items")) {
        if (!entry.is_object())
            throw ProtocolError("A manifest item is not an object");
        const char* where = "A manifest item";
        ManifestItem item;
        item.guid = readGuidText(entry, where);
        // The three stamps may be numbers of either kind or numeric texts, and null if nullStamp
        // allows it; "lastUpdate" below has to be a real number.
        item.image = readStampText(entry, "image", where, nullStamp);
        item.audio = readStampText(entry, "audio", where, nullStamp);
        item.photo = readStampText(entry, "photo", where, nullStamp);
        item.isImage = readInteger(entry, "isImage", where);
        item.isAudio = readInteger(entry, "isAudio", where);
        item.isPhoto = readInteger(entry, "isPhoto", where);
        item.lastUpdate = readReal(entry, "lastUpdate", where);
        manifest.items.push_back(std::move(item));
    }
    return manifest;
}

RowDownload readRowDownload(const Json& data) {
    if (!data.is_object())
        throw ProtocolError("The row download is not an object");
    RowDownload rows;
    for (const Json& folder : readArray(data, "classes")) {
        // The check must come before canonicalObject, which looks keys up with at() and would
        // otherwise fail with the JSON library's exception. The fault is worded as a predicate, so
        // the message reads like: A downloaded folder lacks "name".
        if (auto fault = checkObject(folder, ObjectKind::Folder, Direction::Download))
            throw ProtocolError("A downloaded folder " + *fault);
        // The copy holds just the keys of the table, so what a newer peer added is dropped here.
        rows.classes.push_back(canonicalObject(folder, ObjectKind::Folder));
    }
    for (const Json& item : readArray(data, "items")) {
        if (auto fault = checkObject(item, ObjectKind::Item, Direction::Download))
            throw ProtocolError("A downloaded item " + *fault);
        rows.items.push_back(canonicalObject(item, ObjectKind::Item));
    }
    return rows;
}

// A missing "data", a missing key and null all give nullopt; a value that is present but no
// integer within the signed 64-bit range throws.
std::optional<std::int64_t> readCount(const std::optional<Json>& data) {
    if (!data)
        return std::nullopt;
    const auto it = data->find("count");
    if (it == data->end() || it->is_null())
        return std::nullopt;
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
        throw ProtocolError("\"count\" is not an integer");
    return it->get<std::int64_t>();
}

// The object must already hold the keys of its kind, as after checkObject, since at() throws on a
// missing one.
Json manifestEntry(const Json& object, ObjectKind kind) {
    Json entry = Json::object();
    entry["GUID"] = object.at("GUID");
    if (kind == ObjectKind::Item) {
        for (const char* key : {"image", "audio", "photo"}) {
            const Json& stamp = object.at(key);
            // Written as a double so that it prints as 0.0 and keeps the real type that stamps
            // have elsewhere.
            entry[key] = stamp.is_null() ? Json(0.0) : stamp;
        }
        for (const char* key : {"isImage", "isAudio", "isPhoto"})
            entry[key] = object.at(key);
    }
    entry["lastUpdate"] = object.at("lastUpdate");
    return entry;
}

// Nothing is escaped, so reading the list back with splitGuids relies on entries that are not
// empty and hold no comma.
std::string joinGuids(const std::vector<std::string>& guids) {
    std::string out;
    for (const auto& guid : guids) {
        if (!out.empty())
            out.push_back(',');
        out += guid;
    }
    return out;
}

std::vector<std::string> splitGuids(std::string_view text) {
    std::vector<std::string> out;
    // Without this, the loop would turn the empty text into a list of one empty entry and not into
    // an empty list.
    if (text.empty())
        return out;
    size_t start = 0;
    while (true) {
        const size_t comma = text.find(',', start);
        // Empty pieces are kept: "A,,B" gives three entries and "A," gives two. The pieces are not
        // checked for the shape of a GUID.
        out.emplace_back(
            text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    return out;
}

} // namespace sorvel::protocol
