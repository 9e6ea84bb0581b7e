/*
 * Reads and changes the folders of the vault as coroutines over the shared database. Listings put
 * two made-up folders, trash and no folder, ahead of the real rows and renumber the places as they
 * go. Edits and deletions copy the old state to the history before they overwrite it, inside one
 * closure run on the database handle. Names are encrypted under the folder's GUID before they
 * reach SQL, so the GUID has to be known first. Once the write is done, the events fire and, for
 * changes other than moves, a sync is asked for.
 */
#include "FolderStore.h"

#include "FieldCipher.h"
#include "ItemHistory.h"
#include "RowValues.h"
#include "SettingStore.h"
#include "SqliteStatement.h"
#include "StorageConstants.h"
#include "StorageError.h"
#include "SyncHooks.h"
#include "TimeStamp.h"
#include "VaultDatabase.h"

#include "AppEvents.h"
#include "Translations.h"

#include <QUuid>

namespace sorvel::storage {

using namespace Qt::StringLiterals;

namespace {

QString newGuid() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
}

// Used by moveFolderDown, where a missing order is an error; moveFolderUp returns quietly instead.
qint64 requireOrder(const FolderRecord& folder) {
    if (!folder.order)
        throw StorageError("The folder has no order to move from");
    return *folder.order;
}

// Ids -1 and 0 pass this check, as it looks for a missing id and not for a real row.
qint64 requireId(const FolderRecord& folder) {
    if (!folder.id)
        throw StorageError("The folder record has no id");
    return *folder.id;
}

} // namespace

// The name is translated clear text and does not go through the cipher. Order stays unset here;
// listFolders fills it in.
FolderRecord FolderStore::trashFolder(qint64 itemCount) {
    FolderRecord folder;
    folder.id = TRASH_FOLDER_ID;
    folder.name = app::tr("trash");
    folder.itemCount = itemCount;
    return folder;
}

FolderRecord FolderStore::noFolder(qint64 itemCount) {
    FolderRecord folder;
    folder.id = NO_FOLDER_ID;
    folder.name = app::tr("no_folder");
    folder.itemCount = itemCount;
    return folder;
}

QCoro::Task<QList<FolderRecord>> FolderStore::listFolders() {
    QList<FolderRecord> list;
    list << trashFolder(co_await countTrashItems());
    list << noFolder(co_await countNoFolderItems());

    auto db = co_await VaultDatabase::database();
    // The item's Status test sits in the join, not in the where clause: there it would drop
    // folders without live items. count() skips the null ids of such a folder and gives 0.
    const QueryResult result = co_await db->query(
        u"select PassClass.*, count(PassItem.PassItemID) as itemCount from PassClass left join PassItem on "
        "PassClass.PassClassID = PassItem.PassItemClassID and PassItem.Status = 1 where PassClass.Status = 1 "
        "GROUP "
        "BY PassClass.PassClassID order by PassClass.PassClassOrder"_s);
    list << FolderRecord::fromResult(result);

    // Places count from 1 and the pseudo-folders take 1 and 2, so real folders start at 3. With
    // stored orders 3, 5, 6 the first stays, the others become 4 and 5, and two rows are written.
    // An unset order equals no place and is filled in too.
    for (qsizetype i = 0; i < list.size(); ++i) {
        FolderRecord& folder = list[i];
        const qint64 wanted = i + 1;
        if (folder.order == wanted)
            continue;
        folder.order = wanted;
        // The pseudo-folders hold their places in memory only; they are no rows.
        if (i >= 2)
            co_await setFolderOrder(folder);
    }
    co_return list;
}

QCoro::Task<std::optional<FolderRecord>> FolderStore::getFolder(qint64 id) {
    if (id == TRASH_FOLDER_ID)
        co_return trashFolder(co_await countTrashItems());
    if (id == NO_FOLDER_ID)
        co_return noFolder(co_await countNoFolderItems());
    auto db = co_await VaultDatabase::database();
    // Status is not tested, so a folder marked deleted is still returned; isLiveFolder tells them
    // apart. There is no itemCount column, which leaves the record's count unset.
    const QueryResult result = co_await db->query(
        u"select PassClassID, PassClassOrder, PassClassName, PassClassGUID, PassClassColor, "
        "PassClassIcon, PassClassLastUpdate from PassClass where PassClassID = ? order by "
        "PassClassOrder"_s,
        sqlArgs(id));
    if (result.isEmpty())
        co_return std::nullopt;
    QueryResult first{result.columns, {result.rows.first()}};
    co_return FolderRecord::fromResult(first).first();
}

QCoro::Task<bool> FolderStore::isLiveFolder(qint64 id) {
    auto db = co_await VaultDatabase::database();
    const QueryResult result =
        co_await db->query(u"select 1 from PassClass where PassClassID = ? and Status = 1"_s, sqlArgs(id));
    co_return !result.isEmpty();
}

QCoro::Task<void> FolderStore::createFolder(FolderRecord folder) {
    const double now = TimeStamp::now();
    folder.lastUpdate = TimeStamp::toDateTime(now);
    // Has to be set before the insert below, since the name is encrypted for this GUID and would
    // not open in a hardened vault under another one.
    folder.guid = newGuid();
    folder.icon = RowValues::iconFor(folder.name);
    folder.order = NEW_ORDER;
    folder.color = co_await SettingStore::getSetting(u"DefaultColor"_s);

    auto db = co_await VaultDatabase::database();
    // Status is not among the columns, so the row takes the table's default for it.
    const qint64 id = co_await db->insert(
        u"insert or replace into PassClass (PassClassName, PassClassGUID, PassClassColor, "
        "PassClassIcon, PassClassOrder, PassClassLastUpdate) values (?, ?, ?, ?, ?, ?)"_s,
        sqlArgs(FieldCipher::encryptField(folder.name, ValueField::FolderName, *folder.guid), *folder.guid,
                RowValues::fromText(folder.color), RowValues::fromText(folder.icon), NEW_ORDER, now));
    app::AppEvents::instance().fireFolderAdded(id);
    SyncHooks::uploadFolder({*folder.guid});
}

namespace {

// The folder's row goes to the history first when name, colour or icon change. A hardened name
// gets a fresh nonce at every save: the stored one stays when its clear text is the same.
QCoro::Task<void> writeFolder(const std::shared_ptr<VaultDatabase>& db, qint64 id, QVariantList values,
                              FieldCipher::SharedKey key, QString guid) {
    const double now = TimeStamp::now();
    return db->run([id, values = std::move(values), now, key = std::move(key),
                    guid = std::move(guid)](sqlite3* handle) mutable {
        if (const auto row = ItemHistory::readFolderRow(handle, id)) {
            // Putting the stored cipher text back makes the name compare equal below, so saving an
            // unchanged folder adds no history entry. Without a hardened key the same clear name
            // gives the same cipher text, and this step is not needed.
            if (key->hardened() &&
                FieldCipher::sameText(row->at(1).toString().toLatin1(), values.at(1).toString().toLatin1(),
                                      *key, ValueField::FolderName, guid))
                values[1] = row->at(1);
            // The row's name, colour and icon against the new ones (colour, name, icon).
            if (!ItemHistory::sameValue(row->at(1), values.at(1)) || !ItemHistory::sameValue(row->at(2), values.at(0)) ||
                !ItemHistory::sameValue(row->at(3), values.at(2)))
                ItemHistory::keepFolder(handle, *row, HistoryCause::EditedHere, now);
        }
        SqliteStatement update(handle, u"update PassClass set PassClassColor = ?, PassClassName = ?, PassClassIcon = ?, "
                                       "PassClassLastUpdate = ? where PassClassID = ?"_s);
        update.bindAll(sqlArgs(values.at(0), values.at(1), values.at(2), now, id));
        while (update.step()) {
        }
    });
}

// The folder and the items it held go to the history, then it is marked
// deleted and they move to no folder.
QCoro::Task<void> writeFolderDeletion(const std::shared_ptr<VaultDatabase>& db, qint64 id) {
    const double now = TimeStamp::now();
    return db->run([id, now](sqlite3* handle) {
        // A folder already marked deleted is not kept a second time.
        if (const auto row = ItemHistory::readFolderRow(handle, id); row && row->at(4).toInt() != STATUS_DELETED)
            ItemHistory::keepFolder(handle, *row, HistoryCause::DeletedHere, now);
        // Must run before the update below: that one sets PassItemClassID to 0, after which this
        // condition would no longer find the folder's items.
        ItemHistory::keepItemsWhere(handle, u"PassItemClassID = ? and Status <> 3"_s, {id}, HistoryCause::Moved, now);
        // Both updates belong together. Items still pointing at a deleted folder would show up
        // neither in a listed folder's count nor under no folder.
        runInTransaction(handle, [&] {
            SqliteStatement folder(handle,
                                   u"update PassClass set Status = 3, PassClassLastUpdate = ? where PassClassID = ?"_s);
            folder.bindAll(sqlArgs(now, id));
            folder.step();
            SqliteStatement items(
                handle, u"update PassItem set PassItemClassID = 0, PassItemLastUpdate = ? where PassItemClassID = ?"_s);
            items.bindAll(sqlArgs(now, id));
            items.step();
        });
    });
}

} // namespace

QCoro::Task<void> FolderStore::updateFolder(FolderRecord folder) {
    const qint64 id = requireId(folder);
    auto db = co_await VaultDatabase::database();
    const QString guid = folder.guid.value_or(QString());
    // The session key is taken here and handed over, because the session is read on the UI thread
    // while the closure may run elsewhere. The name is encrypted with the same GUID that
    // writeFolder later uses to compare it with the stored one.
    co_await writeFolder(db, id,
                         sqlArgs(RowValues::fromText(folder.color),
                                 FieldCipher::encryptField(folder.name, ValueField::FolderName, guid),
                                 RowValues::fromText(folder.icon)),
                         FieldCipher::sessionKey(), guid);
    app::AppEvents::instance().fireFoldersChanged();
    if (folder.guid)
        SyncHooks::uploadFolder({*folder.guid});
}

QCoro::Task<void> FolderStore::moveFolderUp(FolderRecord folder) {
    if (!folder.order || *folder.order <= 1)
        co_return;
    const qint64 o = *folder.order;
    // Checked before anything is written: setFolderOrder would throw as well, but only after the
    // neighbour had moved.
    requireId(folder);
    auto db = co_await VaultDatabase::database();
    // The folder above moves down one place; SQLite works out o - 1.
    co_await db->execute(
        u"update PassClass set PassClassOrder = PassClassOrder+1 where PassClassOrder = ? - 1"_s, sqlArgs(o));
    // From place 5, the folder at 4 has just become 5 and this one now takes 4. In the reverse
    // order both would stand at 4 and the shift would move both back to 5.
    folder.order = o - 1;
    co_await setFolderOrder(folder);
    app::AppEvents::instance().fireFoldersChanged();
}

QCoro::Task<void> FolderStore::moveFolderDown(FolderRecord folder) {
    const qint64 o = requireOrder(folder);
    requireId(folder);
    auto db = co_await VaultDatabase::database();
    const QueryResult max =
        co_await db->query(u"select max(PassClassOrder) as PassClassOrder from PassClass"_s);
    const auto highest = max.isEmpty() ? std::nullopt : RowValues::toInt(max.rows.first().at(0));
    // The folder in the last place stays where it is. Otherwise, from place 4 the one at 5 becomes
    // 4 and this one takes 5.
    if (highest != o) {
        co_await db->execute(
            u"update PassClass set PassClassOrder = PassClassOrder-1 where PassClassOrder = ? + 1"_s,
            sqlArgs(o));
        folder.order = o + 1;
        co_await setFolderOrder(folder);
    }
    app::AppEvents::instance().fireFoldersChanged();
}

QCoro::Task<void> FolderStore::deleteFolder(qint64 id) {
    auto db = co_await VaultDatabase::database();
    co_await writeFolderDeletion(db, id);
    app::AppEvents::instance().fireFoldersChanged();
    SyncHooks::requestSync();
}

// Writes the place alone: the row's last update time and the history stay as they are, and firing
// the event is left to the callers.
QCoro::Task<void> FolderStore::setFolderOrder(FolderRecord folder) {
    const qint64 id = requireId(folder);
    auto db = co_await VaultDatabase::database();
    co_await db->execute(u"update PassClass set PassClassOrder = ? where PassClassID = ?"_s,
                         sqlArgs(RowValues::fromInt(folder.order), id));
}

QCoro::Task<qint64> FolderStore::countNoFolderItems() {
    auto db = co_await VaultDatabase::database();
    const QueryResult result = co_await db->query(
        u"select count(PassItemID) from PassItem where PassItemClassID = 0 and Status = 1"_s);
    // An aggregate without GROUP BY gives one row even for an empty table, so first() has a row to
    // read.
    co_return RowValues::toInt(result.rows.first().at(0)).value_or(0);
}

QCoro::Task<qint64> FolderStore::countTrashItems() {
    auto db = co_await VaultDatabase::database();
    // Trashed items count here whatever folder they belong to.
    const QueryResult result =
        co_await db->query(u"select count(PassItemID) from PassItem where Status = 2"_s);
    co_return RowValues::toInt(result.rows.first().at(0)).value_or(0);
}

} // namespace sorvel::storage
