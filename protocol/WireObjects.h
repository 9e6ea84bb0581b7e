#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace sorvel::protocol {

using Json = nlohmann::ordered_json;

enum class ObjectKind { Folder, Item };

// Uploads may carry a null "order"; row downloads always carry integers there.
enum class Direction { Upload, Download };

enum class ValueRule {
    RequiredText,    // JSON string
    Text,            // JSON string or null
    Integer,         // JSON number without fraction or exponent
    IntegerOrNullUp, // Integer; null accepted in uploads only
    Real,            // JSON number written with a fraction or exponent
    RealOrNull,      // Real or null
};

struct KeyRule {
    std::string_view key;
    ValueRule rule;
};

// Keys of the folder and item objects, in their wire order.
std::span<const KeyRule> folderKeys();
std::span<const KeyRule> itemKeys();
std::span<const KeyRule> keysOf(ObjectKind kind);

// Order a folder or item gets when an upload leaves it without one (the end of every list).
inline constexpr std::int64_t NEW_ORDER = 10000;

// Checks one value of a folder or item object; a short description of the fault, or nothing.
std::optional<std::string> checkValue(const Json& value, ValueRule rule, Direction direction);

// Checks a folder or item object: every key of its kind, each of its type; an
// upload has no other key, a download may have others (they are ignored).
// Returns a short description of the first fault, or nothing when the object is sound.
std::optional<std::string> checkObject(const Json& object, ObjectKind kind, Direction direction);

// The object with its keys in wire order (the object must have passed checkObject).
Json canonicalObject(const Json& object, ObjectKind kind);

// Compact JSON text {"<key>":[...]} as the upload fields "classes" and "items" carry it.
std::string encodeRowsField(std::string_view key, const Json& objects);

// Reads the text of an upload field back into its array; throws ProtocolError when the text is not
// an object with exactly that key holding an array.
Json decodeRowsField(std::string_view text, std::string_view key);

// A time stamp in its shortest round-trip form with at least one fractional digit ("1700000000.0").
std::string formatStamp(double seconds);

// Reads a decimal number text ("1700000000.25", "-3", "1e9"); nothing for anything else.
std::optional<double> parseDecimal(std::string_view text);

// 36 characters, hexadecimal groups of 8-4-4-4-12 joined by hyphens, any letter case.
bool isUuidText(std::string_view text);

// isUuidText with upper-case letters only: the form of every folder and item GUID.
bool isGuid(std::string_view text);

enum class Attachment { Image, Audio, Photo };

std::string_view attachmentType(Attachment kind);    // "image", "audio", "photo"
std::string_view attachmentFlagKey(Attachment kind); // "isImage", "isAudio", "isPhoto"
std::string_view attachmentSuffix(Attachment kind);  // "_i.l", "_a.l", "_p.l"
std::optional<Attachment> attachmentFromType(std::string_view type);

// "<GUID>_i.l" and so on.
std::string attachmentFileName(std::string_view guid, Attachment kind);

struct AttachmentName {
    std::string guid;
    Attachment kind;
};

// Accepts only an upper-case GUID followed by one of the three suffixes.
std::optional<AttachmentName> parseAttachmentFileName(std::string_view name);

} // namespace sorvel::protocol
