#pragma once

#include "protocol/Signing.h"
#include "protocol/WireObjects.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::server {

struct FilePart {
    std::string name;
    std::string fileName;
    std::string content;
};

// What a request carries once its transport is read, before any operation looks at it. Kept free of
// sockets and storage so that every byte a client controls can be checked in isolation.
struct RequestInput {
    protocol::Fields fields;
    std::optional<FilePart> file;
};

// Percent-decoding, in a query component also "+" as a space; a broken escape stays as it is.
std::string decodeComponent(std::string_view text, bool plusIsSpace = true);

// The query's fields in order; nothing when a name comes twice (the signed value could then
// differ from the one acted on).
std::optional<protocol::Fields> parseQuery(std::string_view query);

// No request of the protocol has more than a dozen fields.
inline constexpr std::size_t MAX_FORM_PARTS = 64;

// A multipart form: named fields, and at most one file part (the part named "f" of a file upload,
// or any part with a file name). Nothing when the form is malformed, has more than MAX_FORM_PARTS parts, a
// name comes twice or there is a second file; a form without parts is empty. contentType is the header's
// value, if sent.
std::optional<RequestInput> parseForm(std::optional<std::string_view> contentType, std::string_view body,
                                      bool fileUpload);

// The rows of a folder or item upload ({"classes":[...]} or {"items":[...]}): each checked and in
// wire order, an absent order set to the end of the list. Throws ApiError with the code and the
// message the client is shown.
std::vector<protocol::Json> readUploadRows(std::string_view text, protocol::ObjectKind kind,
                                           std::size_t maxRows);

} // namespace sorvel::server
