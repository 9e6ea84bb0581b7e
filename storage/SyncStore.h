#pragma once

#include "AttachmentFiles.h"
#include "QueryResult.h"

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace sorvel::storage {

// GUID and time stamp of a PassClass row, as the synchronisation compares them.
struct SyncFolderStamp {
    QString guid;
    QVariant lastUpdate; // as stored: a number, or NULL
};

// GUID, attachment stamps and flags, and time stamp of a PassItem row.
struct SyncItemStamp {
    QString guid;
    QVariant image; // as stored: a number, a text, or NULL
    QVariant audio;
    QVariant photo;
    qint64 isImage = 0;
    qint64 isAudio = 0;
    qint64 isPhoto = 0;
    QVariant lastUpdate;
};

// A folder as the service sent it; the values go into the row unchanged.
struct SyncFolderRow {
    QString guid;
    QVariant name;
    QVariant order;
    QVariant color;
    QVariant icon;
    QVariant lastUpdate;
    QVariant status;
};

// An item as the service sent it, with the GUID of its folder (or NULL).
struct SyncItemRow {
    QVariant classGuid;
    QString guid;
    QVariant name;
    QVariant order;
    QVariant color;
    QVariant icon;
    QVariant loginName;
    QVariant password;
    QVariant url;
    QVariant other1;
    QVariant other2;
    QVariant other3;
    QVariant image;
    QVariant audio;
    QVariant photo;
    qint64 isImage = 0;
    qint64 isAudio = 0;
    qint64 isPhoto = 0;
    QVariant lastUpdate;
    QVariant status;
};

// An attachment file that a row taken from the service no longer has.
struct SyncStaleFile {
    QString guid;
    AttachmentKind kind;
};

// The statements of the synchronisation: it reads and writes PassClass and
// PassItem rows by GUID, of every status, with the cipher texts as stored.
// GUIDs always reach SQL as bound values.
class SyncStore {
public:
    // Every row, in the order the database returns them.
    static QCoro::Task<QList<SyncFolderStamp>> folderStamps();
    static QCoro::Task<QList<SyncItemStamp>> itemStamps();

    // The rows to upload, columns named and ordered as the wire objects' keys
    // ("GUID", "name", ...; items first carry "classGUID" from a left join).
    static QCoro::Task<QueryResult> foldersByGuid(QStringList guids);
    static QCoro::Task<QueryResult> itemsByGuid(QStringList guids);

    // Updates the row of each GUID or inserts one. Every upsert commits by
    // itself, so rows written before a failure stay written.
    static QCoro::Task<void> upsertFolders(QList<SyncFolderRow> folders);
    // As upsertFolders, but the items of one call commit together (a call is
    // one download request's rows). An existing item keeps the flag and stamp of every
    // attachment the service still has (the file download sets them); the
    // others are cleared, and their files are returned for deletion. A new
    // item starts with no attachments and stamp 0 for each one still to come.
    static QCoro::Task<QList<SyncStaleFile>> upsertItems(QList<SyncItemRow> items);

    // Marks an attachment as present with the service's stamp, after its file arrived.
    static QCoro::Task<void> setAttachmentReceived(QString guid, AttachmentKind kind, double stamp);
};

} // namespace sorvel::storage
