#pragma once

#include "FileTransfer.h"

#include "QueryResult.h"
#include "SyncStore.h"
#include "protocol/Signing.h"
#include "protocol/WireObjects.h"

#include <QList>
#include <QStringList>
#include <QUrl>

namespace sorvel::sync {

// The messages exchanged with the service, field by field: how requests are
// built from the vault's rows and how replies become rows again.
class SyncProtocol {
public:
    // "email" and "token" of the signed-in user; throws SyncError when nobody is signed in.
    static protocol::Fields accountFields();

    static protocol::Fields manifestRequest();
    // "classes" / "items": {"classes":[...]} as compact JSON, objects in the
    // order of the rows.
    static protocol::Fields folderUploadRequest(const storage::QueryResult& rows);
    static protocol::Fields itemUploadRequest(const storage::QueryResult& rows);
    static protocol::Fields rowDownloadRequest(const QStringList& folderGuids, const QStringList& itemGuids);
    // Unsigned: "email", "token", "file", "guid", "type", "timestamp"; the file part follows.
    static protocol::Fields fileUploadRequest(const FileTransfer& transfer);

    // The row download goes as a GET; lists too long for one request line go
    // as a form post with the same signed fields.
    static bool needsForm(const QString& path, const protocol::Fields& fields);

    static QUrl fileUploadUrl();
    // serviceBaseUrl + "upload/" + user GUID + "/" + file name: no query, no
    // signature, the same for every computer of the account.
    static QUrl fileDownloadUrl(const QString& userGuid, const FileTransfer& transfer);

    // Wire objects from rows whose columns are named as the object's keys.
    // Values go unchanged (NULL as null, integer as integer, text as text),
    // except that a time stamp the database keeps as a whole number is
    // written as a real, as the key's type demands.
    static protocol::Json objectsFromRows(const storage::QueryResult& rows, protocol::ObjectKind kind);

    // Rows for the upserts from checked folder and item objects.
    static QList<storage::SyncFolderRow> folderRows(const protocol::Json& folders);
    static QList<storage::SyncItemRow> itemRows(const protocol::Json& items);
};

} // namespace sorvel::sync
