/*
 * Derives an attachment's type and file name from its kind and the item's GUID.
 */
#include "FileTransfer.h"

namespace sorvel::sync {

namespace {
QString latin1(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}
} // namespace

FileTransfer FileTransfer::of(const QString& guid, protocol::Attachment kind, double timestamp) {
    FileTransfer transfer;
    transfer.guid = guid;
    transfer.kind = kind;
    transfer.type = latin1(protocol::attachmentType(kind));
    // The GUID is joined as given; SyncEngine checks its form before sending or fetching the file.
    transfer.file = guid + latin1(protocol::attachmentSuffix(kind));
    transfer.timestamp = timestamp;
    return transfer;
}

} // namespace sorvel::sync
