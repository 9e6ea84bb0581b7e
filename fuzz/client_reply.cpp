// A service reply as the desktop program reads it: JSON text, the envelope, then the manifest, the
// row download, the upload count and the optional members of the account and version replies.
// Every reader may refuse the bytes with ProtocolError; nothing else may escape or crash.
#include "protocol/Envelope.h"
#include "protocol/JsonText.h"
#include "protocol/ProtocolError.h"
#include "protocol/SyncMessages.h"
#include "service/ReplyFields.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace sorvel;

namespace {

void readData(const protocol::Json& data) {
    for (const auto nullStamp : {protocol::NullStamp::Refuse, protocol::NullStamp::AsZero}) {
        try {
            const protocol::ServerManifest manifest = protocol::readManifest(data, nullStamp);
            for (const auto& item : manifest.items)
                (void)protocol::isGuid(item.guid);
        } catch (const protocol::ProtocolError&) {
        }
    }
    try {
        const protocol::RowDownload rows = protocol::readRowDownload(data);
        // What the sync code then takes out of every checked row.
        for (const auto& item : rows.items) {
            for (const char* key : {"isImage", "isAudio", "isPhoto"})
                (void)item.at(key).get<std::int64_t>();
            (void)item.dump();
        }
        for (const auto& folder : rows.classes)
            (void)folder.at("GUID").get<std::string>();
    } catch (const protocol::ProtocolError&) {
    }
    for (const char* key : {"status", "force", "count"}) {
        try {
            (void)service::optionalInt(data, key);
        } catch (const protocol::ProtocolError&) {
        }
    }
    for (const char* key : {"token", "hit", "version", "upgrade_url", "message"}) {
        try {
            (void)service::optionalText(data, key);
        } catch (const protocol::ProtocolError&) {
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    protocol::Json body = protocol::parseJsonOrDiscarded(text);
    if (body.is_discarded())
        return 0;
    try {
        const protocol::ApiResponse response = protocol::readEnvelope(body);
        (void)response.isServiceError();
        (void)protocol::readCount(response.data);
        static const protocol::Json noData;
        readData(response.data ? *response.data : noData);
        // The moving overload must agree with the copying one.
        const protocol::ApiResponse moved = protocol::readEnvelope(std::move(body));
        if (moved.data != response.data || moved.errorCode != response.errorCode)
            __builtin_trap();
    } catch (const protocol::ProtocolError&) {
    }
    return 0;
}
