#pragma once

#include "protocol/WireObjects.h"

#include <QString>

namespace sorvel::sync {

// One attachment file to send to the service or to fetch from it.
struct FileTransfer {
    QString file; // the item's GUID and "_i.l", "_a.l" or "_p.l"
    QString guid;
    QString type; // "image", "audio" or "photo"
    // The attachment's stamp on the side that holds the newer file.
    double timestamp = 0;
    protocol::Attachment kind = protocol::Attachment::Image;

    static FileTransfer of(const QString& guid, protocol::Attachment kind, double timestamp);

    friend bool operator==(const FileTransfer&, const FileTransfer&) = default;
};

} // namespace sorvel::sync
