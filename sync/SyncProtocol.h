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
    // While a pass keeps its account, those of the user it began with.
    static protocol::Fields accountFields();
    // keep: from now on accountFields answers with the signed-in user's
    // fields, even after a lock; otherwise it follows the session again.
    static void setPassAccount(bool keep);

    static protocol::Fields manifestRequest();
    // "classes" / "items": {"classes":[...]} as compact JSON, objects in the
    // order of the rows.
    static protocol::Fields folderUploadRequest(const storage::QueryResult& rows);
    static protocol::Fields itemUploadRequest(const storage::QueryResult& rows);
    static protocol::Fields rowDownloadRequest(const QStringList& folderGuids, const QStringList& itemGuids);
    // Unsigned: "email", "token", "file", "guid", "type", "timestamp"; the file part follows.
    static protocol::Fields fileUploadRequest(const FileTransfer& transfer);

    // The row download always goes as signed GETs: lists too long for one
    // request line are split over several requests, folders first, each
    // request line at most MAX_REQUEST_LINE long. Nothing when both are empty.
    static QList<protocol::Fields> rowDownloadRequests(const QString& path, const QStringList& folderGuids,
                                                       const QStringList& itemGuids);
    // The length of the request line of a GET of path with these fields once signed.
    static size_t requestLineLength(const QString& path, const protocol::Fields& fields);
    // Servers and proxies commonly refuse request lines of 8 KiB or more.
    static constexpr size_t MAX_REQUEST_LINE = 6000;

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
