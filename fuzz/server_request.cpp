// What sorvel-server reads from a request before any operation runs: the query string, a multipart
// form and the row lists of an upload. The input is split on the first two newlines into a
// Content-Type line, a query line and a body; the body is read both as a form and as rows.
#include "protocol/SyncMessages.h"
#include "protocol/WireObjects.h"
#include "server/ErrorCodes.h"
#include "server/RequestParsing.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

using namespace sorvel;

namespace {

std::string_view takeLine(std::string_view& rest) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(bytes), size);
    const std::string_view contentType = takeLine(rest);
    const std::string_view query = takeLine(rest);
    const std::string_view body = rest;

    (void)server::decodeComponent(query, false);
    if (const auto fields = server::parseQuery(query)) {
        for (const auto& [name, value] : *fields) {
            // The values some operations read as numbers, GUID lists and file names.
            (void)protocol::parseDecimal(value);
            (void)protocol::splitGuids(value);
            (void)protocol::parseAttachmentFileName(value);
        }
    }
    for (const bool fileUpload : {false, true}) {
        if (const auto form = server::parseForm(contentType, body, fileUpload)) {
            for (const auto& [name, value] : form->fields)
                (void)protocol::parseDecimal(value);
        }
    }
    (void)server::parseForm(std::nullopt, body, false);
    for (const auto kind : {protocol::ObjectKind::Folder, protocol::ObjectKind::Item}) {
        try {
            for (const auto& row : server::readUploadRows(body, kind, 50))
                (void)protocol::manifestEntry(row, kind).dump();
        } catch (const server::ApiError&) {
        }
    }
    return 0;
}
