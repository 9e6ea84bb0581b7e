#pragma once

#include "protocol/WireObjects.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::protocol {

struct ManifestFolder {
    std::string guid;
    double lastUpdate = 0;
};

struct ManifestItem {
    std::string guid;
    double image = 0;
    double audio = 0;
    double photo = 0;
    std::int64_t isImage = 0;
    std::int64_t isAudio = 0;
    std::int64_t isPhoto = 0;
    double lastUpdate = 0;
};

// "data" of the manifest reply.
struct ServerManifest {
    std::string userGuid;
    std::vector<ManifestFolder> classes;
    std::vector<ManifestItem> items;
};

// "data" of the row download reply: arrays of checked folder and item objects.
struct RowDownload {
    Json classes = Json::array();
    Json items = Json::array();
};

// What a manifest reader makes of an attachment stamp that is null: a fault, or the stamp 0 (an
// attachment that never changed), so that one such entry cannot stop every later synchronisation.
enum class NullStamp { Refuse, AsZero };

// Both throw ProtocolError on a missing key or a value of another type.
ServerManifest readManifest(const Json& data, NullStamp nullStamp = NullStamp::Refuse);
RowDownload readRowDownload(const Json& data);

// "count" of an upload reply: integer or null/absent.
std::optional<std::int64_t> readCount(const std::optional<Json>& data);

// The manifest's view of a stored folder or item ({"GUID","lastUpdate"} and, for items, the
// attachment stamps and flags). A null attachment stamp is written as 0.0 because manifest
// readers need a number there.
Json manifestEntry(const Json& object, ObjectKind kind);

// GUID lists of the row download: joined by "," without spaces; the empty text for none.
std::string joinGuids(const std::vector<std::string>& guids);
std::vector<std::string> splitGuids(std::string_view text);

} // namespace sorvel::protocol
