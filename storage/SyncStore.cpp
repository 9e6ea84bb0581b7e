/*
 * Supplies the local side of a synchronisation and stores what it downloaded. The stamp methods
 * list all folder and item rows whatever their status, the ByGuid methods fetch full rows for
 * chosen GUIDs, and the upserts update known GUIDs and insert the others. Before overwriting, an
 * upsert hands the old rows to ItemHistory if that is attached. Folders have to be stored before
 * their items, because upsertItems looks folder GUIDs up among the live rows. A new item starts
 * with its attachment flags at 0; setAttachmentReceived sets them later, one kind at a time.
 */
#include "SyncStore.h"

#include "ItemHistory.h"
#include "RowValues.h"
#include "SqliteStatement.h"
#include "StorageError.h"
#include "TimeStamp.h"
#include "VaultDatabase.h"

#include <sqlite3.h>

#include <QHash>

#include <algorithm>
#include <array>

namespace sorvel::storage {

namespace {

// Far below SQLite's limit of bound values per statement.
constexpr qsizetype GUIDS_PER_QUERY = 500;

// The aliases become the column names of the QueryResult. "order" has to stay quoted because it is
// an SQL keyword.
const QString folderColumns = QString::fromUtf8(
    "PassClassGUID as \"GUID\", PassClassName as \"name\", PassClassOrder as \"order\", "
    "PassClassColor as \"color\", PassClassIcon as \"icon\", PassClassLastUpdate as \"lastUpdate\", "
    "Status as \"status\"");

// The prefixes i and c must match the table aliases in the from clause of itemsByGuid.
const QString itemColumns = QString::fromUtf8(
    "c.PassClassGUID as \"classGUID\", i.PassItemGUID as \"GUID\", i.PassItemName as \"name\", "
    "i.PassItemOrder as \"order\", i.PassItemColor as \"color\", i.PassItemIcon as \"icon\", "
    "i.PassItemLoginName as \"loginName\", i.PassItemPassword as \"password\", i.PassItemURL as \"url\", "
    "i.PassItemOther1 as \"other1\", i.PassItemOther2 as \"other2\", i.PassItemOther3 as \"other3\", "
    "i.PassItemImage as \"image\", i.PassItemAudio as \"audio\", i.PassItemPhoto as \"photo\", "
    "i.PassItemIsImage as \"isImage\", i.PassItemIsAudio as \"isAudio\", i.PassItemIsPhoto as \"isPhoto\", "
    "i.PassItemLastUpdate as \"lastUpdate\", i.Status as \"status\"");

// A count of 3 gives "?,?,?", five characters, which fits the six reserved.
QString placeholders(qsizetype count) {
    QString text;
    text.reserve(count * 2);
    for (qsizetype i = 0; i < count; ++i)
        text += i == 0 ? QStringLiteral("?") : QStringLiteral(",?");
    return text;
}

// Runs the select once per slice of GUIDs (each GUID a bound value) and joins the rows.
QueryResult selectByGuids(sqlite3* handle, const QString& head, const QStringList& guids) {
    QueryResult result;
    // With 1200 GUIDs the slices start at 0, 500 and 1000, and the last holds 200. An empty list
    // runs no select and gives a result without rows or column names.
    for (qsizetype start = 0; start < guids.size(); start += GUIDS_PER_QUERY) {
        const QStringList slice = guids.mid(start, GUIDS_PER_QUERY);
        // head must end with an open "in (", which is closed here.
        SqliteStatement statement(handle, head + placeholders(slice.size()) + QStringLiteral(")"));
        QVariantList params;
        params.reserve(slice.size());
        for (const QString& guid : slice)
            params << guid;
        statement.bindAll(params);
        statement.readRows(result);
    }
    return result;
}

// Counts the rows of the latest insert, update or delete on this connection, so it has to be read
// before another one runs.
qint64 changes(sqlite3* handle) {
    return sqlite3_changes64(handle);
}

// Column names cannot be bound as values, so they are held as constants and spliced into the SQL
// text.
struct KindColumns {
    AttachmentKind kind;
    const char* flag;
    const char* stamp;
};

// The order of the upsert: image, audio, photo.
constexpr std::array<KindColumns, 3> KINDS{{
    {AttachmentKind::Image, "PassItemIsImage", "PassItemImage"},
    {AttachmentKind::Audio, "PassItemIsAudio", "PassItemAudio"},
    {AttachmentKind::Photo, "PassItemIsPhoto", "PassItemPhoto"},
}};

qint64 flagOf(const SyncItemRow& item, AttachmentKind kind) {
    return kind == AttachmentKind::Image   ? item.isImage
           : kind == AttachmentKind::Audio ? item.isAudio
                                           : item.isPhoto;
}

// Returns a reference into item, which must outlive its use.
const QVariant& stampOf(const SyncItemRow& item, AttachmentKind kind) {
    return kind == AttachmentKind::Image   ? item.image
           : kind == AttachmentKind::Audio ? item.audio
                                           : item.photo;
}

// Not a coroutine itself: it returns the task made by run. The head and GUIDs are moved into the
// job because these parameters end with this call, possibly before the job has run.
QCoro::Task<QueryResult> selectJob(std::shared_ptr<VaultDatabase> db, QString head, QStringList guids) {
    return db->run([head = std::move(head), guids = std::move(guids)](sqlite3* handle) {
        return selectByGuids(handle, head, guids);
    });
}

// The rows that the upsert is about to change, by GUID, as the history keeps them.
QHash<QString, ItemHistory::Row> storedRows(sqlite3* handle, const QString& table, const QStringList& columns,
                                            const QStringList& guids) {
    // The first entry of columns must be the GUID column, since it serves both as the filter and,
    // at index 0, as the key of the hash.
    QHash<QString, ItemHistory::Row> rows;
    const QueryResult found = selectByGuids(
        handle, QStringLiteral("select ") + columns.join(QStringLiteral(", ")) + QStringLiteral(" from ") + table +
                    QStringLiteral(" where ") + columns.first() + QStringLiteral(" in ("),
        guids);
    for (const QVariantList& row : found.rows)
        if (!rows.contains(row.at(0).toString()))
            rows.insert(row.at(0).toString(), row);
    return rows;
}

// Only the change into status 3 counts as a deletion: 1 to 3 gives DeletedElsewhere, while 1 to 2
// or 3 to 3 gives ChangedBySync.
QString syncCause(const QVariant& storedStatus, const QVariant& newStatus) {
    return newStatus.toInt() == 3 && storedStatus.toInt() != 3 ? HistoryCause::DeletedElsewhere
                                                               : HistoryCause::ChangedBySync;
}

// Versions of the folders a download changes, before it changes them.
void keepFolderVersions(sqlite3* handle, const QList<SyncFolderRow>& folders, double now) {
    if (!ItemHistory::isAttached(handle) || folders.isEmpty())
        return;
    QStringList guids;
    for (const SyncFolderRow& f : folders)
        guids << f.guid;
    const auto stored = storedRows(handle, QStringLiteral("PassClass"), ItemHistory::folderColumns(), guids);
    // All the folders are new here, so there is no old version to keep and no transaction to open.
    if (stored.isEmpty())
        return;
    runInTransaction(handle, [&] {
        for (const SyncFolderRow& f : folders) {
            const auto row = stored.constFind(f.guid);
            if (row == stored.cend())
                continue;
            // These follow columns 1 to 4 of the stored row, after the GUID at 0, so both orders
            // must agree. Order and lastUpdate are not compared: a folder that was only moved in
            // the list gets no version.
            const QVariant next[] = {f.name, f.color, f.icon, f.status};
            bool differs = false;
            for (int i = 0; i < 4; ++i)
                differs = differs || !ItemHistory::sameValue(row->at(i + 1), next[i]);
            if (differs)
                ItemHistory::keepFolder(handle, *row, syncCause(row->at(4), f.status), now);
            // Its items move to no folder below.
            if (f.status.toInt() != 1)
                ItemHistory::keepItemsWhere(handle,
                                            QStringLiteral("PassItemClassID <> 0 and Status <> 3 and PassItemClassID "
                                                           "in (select PassClassID from PassClass where "
                                                           "PassClassGUID = ?)"),
                                            {f.guid}, HistoryCause::ChangedBySync, now);
        }
    });
}

QCoro::Task<void> upsertFoldersJob(std::shared_ptr<VaultDatabase> db, QList<SyncFolderRow> folders) {
    // Taken once, so all versions kept from this download carry the same time.
    const double now = TimeStamp::now();
    return db->run([folders = std::move(folders), now](sqlite3* handle) {
        // Has to come first: it reads the old folder values and finds the items through their
        // folder, and the statements below change both.
        keepFolderVersions(handle, folders, now);
        for (const SyncFolderRow& f : folders) {
            {
                SqliteStatement update(
                    handle, QStringLiteral("update PassClass set PassClassColor = ?, PassClassName = ?, "
                                           "PassClassOrder = ?, PassClassIcon = ?, PassClassLastUpdate = ?, "
                                           "Status = ? where PassClassGUID = ?"));
                // The GUID comes last in the update and the insert alike, so both bind the same
                // values in the same order.
                update.bindAll(sqlArgs(f.color, f.name, f.order, f.icon, f.lastUpdate, f.status, f.guid));
                update.step();
            }
            // SQLite counts a matched row even if its values stay the same, so 0 means that no row
            // has this GUID.
            if (changes(handle) > 0)
                continue;
            SqliteStatement insert(
                handle,
                QStringLiteral("insert into PassClass (PassClassColor, PassClassName, PassClassOrder, "
                               "PassClassIcon, PassClassLastUpdate, Status, PassClassGUID) "
                               "values (?, ?, ?, ?, ?, ?, ?)"));
            insert.bindAll(sqlArgs(f.color, f.name, f.order, f.icon, f.lastUpdate, f.status, f.guid));
            insert.step();
        }
        // A folder deleted elsewhere: its items here go where a deletion here puts them.
        for (const SyncFolderRow& f : folders) {
            // Any status but 1 empties the folder, so a trashed folder (2) loses its items just as
            // a deleted one (3) does.
            if (f.status.toInt() == 1)
                continue;
            // Moves all item rows of the folder, even those with status 3, for which the history
            // above keeps no version. The subselect uses "in" because several folder rows may
            // share the GUID.
            SqliteStatement rehome(handle,
                                   QStringLiteral("update PassItem set PassItemClassID = 0 where "
                                                  "PassItemClassID in (select PassClassID from PassClass "
                                                  "where PassClassGUID = ?)"));
            rehome.bindAll(sqlArgs(f.guid));
            rehome.step();
        }
    });
}

struct LocalItem {
    QList<qint64> ids;             // every row of the GUID, as an update by GUID would touch
    // Indexed like KINDS: 0 is the image, 1 the audio, 2 the photo.
    std::array<qint64, 3> flags{}; // of the first
};

// The rows that already hold the GUIDs, a few selects of up to 500 GUIDs
// each through the GUID index.
QHash<QString, LocalItem> existingItems(sqlite3* handle, const QList<SyncItemRow>& items) {
    QStringList guids;
    guids.reserve(items.size());
    for (const SyncItemRow& item : items)
        guids << item.guid;
    const QueryResult found = selectByGuids(
        handle,
        QStringLiteral("select PassItemID, PassItemGUID, PassItemIsImage, PassItemIsAudio, PassItemIsPhoto "
                       "from PassItem where PassItemGUID in ("),
        guids);
    QHash<QString, LocalItem> existing;
    for (const QVariantList& row : found.rows) {
        LocalItem& local = existing[row.at(1).toString()];
        // ids is empty only at the first row of a GUID, so this test has to stay ahead of the
        // append below. Later rows with the same GUID add their id but leave the flags alone.
        if (local.ids.isEmpty())
            local.flags = {RowValues::toFlag(row.at(2)), RowValues::toFlag(row.at(3)),
                           RowValues::toFlag(row.at(4))};
        local.ids << row.at(0).toLongLong();
    }
    for (LocalItem& local : existing)
        std::sort(local.ids.begin(), local.ids.end());
    return existing;
}

// The id of the first live PassClass row of each GUID. An item filed under a
// deleted (or unknown) folder is stored under "no folder", where nothing hides it.
QHash<QString, qint64> folderIds(sqlite3* handle) {
    // The ordering makes the lowest PassClassID win when several live folders share a GUID.
    SqliteStatement statement(handle, QStringLiteral("select PassClassGUID, PassClassID from PassClass where "
                                                     "Status = 1 order by PassClassID"));
    QHash<QString, qint64> ids;
    while (statement.step()) {
        const QVariant guid = statement.columnValue(0);
        // A NULL GUID would turn into an empty string as key, and so match items whose folder GUID
        // is empty text.
        if (!guid.isNull() && !ids.contains(guid.toString()))
            ids.insert(guid.toString(), statement.columnInt64(1));
    }
    return ids;
}

// Used for both the version comparison and the write, so the two agree on where an item goes.
qint64 folderIdOf(const QHash<QString, qint64>& folders, const SyncItemRow& item) {
    return item.classGuid.isNull() ? 0 : folders.value(item.classGuid.toString(), 0);
}

// Versions of the items a download changes, with the files it takes away,
// before it changes them.
void keepItemVersions(sqlite3* handle, const QList<SyncItemRow>& items, const QHash<QString, qint64>& folders,
                      const QString& fileFolder, double now) {
    if (!ItemHistory::isAttached(handle) || items.isEmpty())
        return;
    QStringList guids;
    guids.reserve(items.size());
    for (const SyncItemRow& item : items)
        guids << item.guid;
    const auto stored = storedRows(handle, QStringLiteral("PassItem"), ItemHistory::itemColumns(), guids);
    // Collected first and handed over together, so that one call to keepItems covers the whole
    // batch.
    QList<ItemHistory::Keep> keep;
    for (const SyncItemRow& item : items) {
        const auto row = stored.constFind(item.guid);
        if (row == stored.cend())
            continue;
        // Laid out like the stored row so that valuesDiffer can compare the two. Slots not filled
        // below, such as the attachment flags, stay invalid QVariants.
        ItemHistory::Row next(ItemHistory::itemColumns().size());
        next[ItemHistory::FolderColumn] = folderIdOf(folders, item);
        next[ItemHistory::TitleColumn] = item.name;
        next[ItemHistory::LoginColumn] = item.loginName;
        next[ItemHistory::PasswordColumn] = item.password;
        next[ItemHistory::LinkColumn] = item.url;
        next[ItemHistory::Other1Column] = item.other1;
        next[ItemHistory::Other2Column] = item.other2;
        next[ItemHistory::Other3Column] = item.other3;
        next[ItemHistory::ColourColumn] = item.color;
        next[ItemHistory::IconColumn] = item.icon;
        next[ItemHistory::StatusColumn] = item.status;
        QList<ItemHistory::KeptFile> files;
        for (size_t k = 0; k < KINDS.size(); ++k) {
            // Relies on the three flag columns being adjacent and in the order of KINDS: the
            // photo, k = 2, is read at IsImageColumn + 2.
            const int flagColumn = ItemHistory::IsImageColumn + int(k);
            // A file is about to go only if it is flagged here and no longer flagged in the
            // download. The GUID becomes part of a path below, so a malformed one is passed over.
            if (flagOf(item, KINDS[k].kind) != 0 || RowValues::toFlag(row->at(flagColumn)) == 0 ||
                !AttachmentFiles::isWellFormedGuid(item.guid))
                continue;
            const QString suffix = k == 0 ? QStringLiteral("_i.l") : k == 1 ? QStringLiteral("_a.l") : QStringLiteral("_p.l");
            // If readFile returns nothing, the file is left out; changed values still lead to a
            // version without it.
            if (auto cipher = ItemHistory::readFile(fileFolder + QLatin1Char('/') + item.guid + suffix))
                files.append({KINDS[k].kind, std::move(*cipher)});
        }
        // Losing a file is enough for a version, even when no value differs.
        if (files.isEmpty() && !ItemHistory::valuesDiffer(*row, next))
            continue;
        keep.append({*row, syncCause(row->at(ItemHistory::StatusColumn), item.status), std::move(files)});
    }
    ItemHistory::keepItems(handle, keep, now);
}

// Returns the files whose flag was set here and is cleared by the download. Only the database
// changes; the files themselves are left to the caller.
QCoro::Task<QList<SyncStaleFile>> upsertItemsJob(std::shared_ptr<VaultDatabase> db, QList<SyncItemRow> items,
                                                 QString fileFolder) {
    const double now = TimeStamp::now();
    return db->run([items = std::move(items), fileFolder = std::move(fileFolder), now](sqlite3* handle) {
        QList<SyncStaleFile> stale;
        // Read once for the batch and used for both the history and the update, so folders must
        // already be stored when this runs.
        const QHash<QString, qint64> folders = folderIds(handle);
        keepItemVersions(handle, items, folders, fileFolder, now);
        // One transaction per batch: a large first download wrote one commit per row.
        runInTransaction(handle, [&] {
        QHash<QString, LocalItem> existing = existingItems(handle, items);
        for (const SyncItemRow& item : items) {
            const qint64 folderId = folderIdOf(folders, item);
            // These 13 values follow the first 13 columns of both the update and the insert, so a
            // change of order has to be made in all three places.
            const QVariantList common =
                sqlArgs(folderId, item.color, item.name, item.order, item.icon, item.loginName, item.password,
                        item.url, item.other1, item.other2, item.other3, item.status, item.lastUpdate);
            const auto local = existing.find(item.guid);
            if (local != existing.end()) {
                QString sql = QStringLiteral(
                    "update PassItem set PassItemClassID = ?, PassItemColor = ?, PassItemName = ?, "
                    "PassItemOrder = ?, PassItemIcon = ?, PassItemLoginName = ?, PassItemPassword = ?, "
                    "PassItemURL = ?, PassItemOther1 = ?, PassItemOther2 = ?, PassItemOther3 = ?, Status = "
                    "?, "
                    "PassItemLastUpdate = ?");
                QVariantList params = common;
                for (size_t k = 0; k < KINDS.size(); ++k) {
                    const auto& kind = KINDS[k];
                    // When the download still has the file, the local flag and stamp stay as they
                    // are. Thus the old stamp remains until setAttachmentReceived records the new
                    // file.
                    if (flagOf(item, kind.kind) != 0)
                        continue;
                    if (local->flags[k] > 0)
                        stale.append({item.guid, kind.kind});
                    // If the same GUID comes again in this batch, the flag now reads 0 and the
                    // file is not reported twice.
                    local->flags[k] = 0;
                    // The SQL text and its value grow together, so question marks and params stay
                    // in step. With only the image missing and two rows for the GUID, that makes
                    // 13 common values, 1 stamp and 2 ids: 16 in all.
                    sql += QStringLiteral(", %1 = 0, %2 = ?")
                               .arg(QLatin1String(kind.flag), QLatin1String(kind.stamp));
                    params << stampOf(item, kind.kind);
                }
                // Updates all rows that share the GUID, by the ids collected earlier.
                sql += QStringLiteral(" where PassItemID in (") + placeholders(local->ids.size()) +
                       QStringLiteral(")");
                for (const qint64 id : local->ids)
                    params << id;
                SqliteStatement update(handle, sql);
                update.bindAll(params);
                update.step();
            } else {
                QVariantList params = common;
                params << item.guid;
                for (const auto& kind : KINDS) {
                    // A file still to come is marked with stamp 0, so that the
                    // next pass fetches it again if this one does not.
                    params << (flagOf(item, kind.kind) != 0 ? QVariant(0.0) : stampOf(item, kind.kind));
                }
                // Binds 17 values: the 13 common ones, the GUID and three stamps. The flags are
                // written as 0 because no file has been received for the new row yet.
                SqliteStatement insert(
                    handle,
                    QStringLiteral(
                        "insert into PassItem (PassItemClassID, PassItemColor, PassItemName, "
                        "PassItemOrder, PassItemIcon, PassItemLoginName, PassItemPassword, PassItemURL, "
                        "PassItemOther1, PassItemOther2, PassItemOther3, Status, PassItemLastUpdate, "
                        "PassItemGUID, PassItemImage, PassItemAudio, PassItemPhoto, PassItemIsImage, "
                        "PassItemIsAudio, PassItemIsPhoto) "
                        "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, 0, 0)"));
                insert.bindAll(params);
                insert.step();
                // Lets a repeated GUID later in the batch update this row instead of inserting a
                // second one. The row id has to be read before any other insert on the connection,
                // and the empty flags match the zeros just stored.
                existing.insert(item.guid, LocalItem{{sqlite3_last_insert_rowid(handle)}, {}});
            }
        }
        });
        // Reached only after the commit. If the transaction fails, its exception leaves the job
        // and no stale file is reported.
        return stale;
    });
}

} // namespace

QCoro::Task<QList<SyncFolderStamp>> SyncStore::folderStamps() {
    auto db = co_await VaultDatabase::database();
    const QueryResult result =
        co_await db->query(QStringLiteral("select PassClassGUID, PassClassLastUpdate from PassClass"));
    QList<SyncFolderStamp> stamps;
    stamps.reserve(result.size());
    // lastUpdate is passed on as a QVariant, so a NULL stays distinct from 0.
    for (const QVariantList& row : result.rows)
        stamps.append({row.at(0).toString(), row.at(1)});
    co_return stamps;
}

QCoro::Task<QList<SyncItemStamp>> SyncStore::itemStamps() {
    auto db = co_await VaultDatabase::database();
    const QueryResult result = co_await db->query(
        QStringLiteral("select PassItemGUID, PassItemImage, PassItemAudio, PassItemPhoto, PassItemIsImage, "
                       "PassItemIsAudio, PassItemIsPhoto, PassItemLastUpdate from PassItem"));
    QList<SyncItemStamp> stamps;
    stamps.reserve(result.size());
    for (const QVariantList& row : result.rows) {
        SyncItemStamp stamp;
        // The indexes follow the select above: three stamps at 1 to 3, their flags at 4 to 6.
        // Stamps stay QVariants, so a missing one can be told from the 0 given to a file still to
        // come.
        stamp.guid = row.at(0).toString();
        stamp.image = row.at(1);
        stamp.audio = row.at(2);
        stamp.photo = row.at(3);
        stamp.isImage = RowValues::toFlag(row.at(4));
        stamp.isAudio = RowValues::toFlag(row.at(5));
        stamp.isPhoto = RowValues::toFlag(row.at(6));
        stamp.lastUpdate = row.at(7);
        stamps.append(std::move(stamp));
    }
    co_return stamps;
}

// GUIDs without a row are simply missing from the result, and the rows need not follow the order
// of the list, so callers should match them by the GUID column.
QCoro::Task<QueryResult> SyncStore::foldersByGuid(QStringList guids) {
    auto db = co_await VaultDatabase::database();
    co_return co_await selectJob(db,
                                 QStringLiteral("select ") + folderColumns +
                                     QStringLiteral(" from PassClass where PassClassGUID in ("),
                                 std::move(guids));
}

// The outer join keeps items without a matching folder, for instance those with PassItemClassID 0
// after a folder was deleted; their classGUID is NULL.
QCoro::Task<QueryResult> SyncStore::itemsByGuid(QStringList guids) {
    auto db = co_await VaultDatabase::database();
    co_return co_await selectJob(
        db,
        QStringLiteral("select ") + itemColumns +
            QStringLiteral(" from PassItem i left outer join PassClass c on "
                           "c.PassClassID = i.PassItemClassID where i.PassItemGUID in ("),
        std::move(guids));
}

QCoro::Task<void> SyncStore::upsertFolders(QList<SyncFolderRow> folders) {
    auto db = co_await VaultDatabase::database();
    co_await upsertFoldersJob(db, std::move(folders));
}

QCoro::Task<QList<SyncStaleFile>> SyncStore::upsertItems(QList<SyncItemRow> items) {
    // Read before the first co_await and passed on as a value, so the job uses the folder that was
    // current at the call.
    const QString fileFolder = AttachmentFiles::userFolder();
    auto db = co_await VaultDatabase::database();
    co_return co_await upsertItemsJob(db, std::move(items), fileFolder);
}

// Sets stamp and flag in one statement, so a file is not flagged as present while still carrying
// the stamp 0 of a new row. An unknown GUID changes nothing, and PassItemLastUpdate is left alone.
QCoro::Task<void> SyncStore::setAttachmentReceived(QString guid, AttachmentKind kind, double stamp) {
    auto db = co_await VaultDatabase::database();
    // All three texts take the stamp first and the GUID second, so one argument list fits them
    // all.
    const char* sql =
        kind == AttachmentKind::Image
            ? "update PassItem set PassItemImage = ?, PassItemIsImage = 1 where PassItemGUID = ?"
        : kind == AttachmentKind::Audio
            ? "update PassItem set PassItemAudio = ?, PassItemIsAudio = 1 where PassItemGUID = ?"
            : "update PassItem set PassItemPhoto = ?, PassItemIsPhoto = 1 where PassItemGUID = ?";
    co_await db->execute(QString::fromUtf8(sql), sqlArgs(stamp, guid));
}

} // namespace sorvel::storage
