#include "ItemStore.h"

#include "AttachmentFiles.h"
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

#include <QUuid>

#include <exception>

namespace sorvel::storage {

using namespace Qt::StringLiterals;

namespace {

// Leaves out the attachment stamps and flags, so a record read with these columns shows flags of 0
// whatever the row holds.
const QString listColumns =
    u"PassItemID, PassItemClassID, PassItemOrder, PassItemName, PassItemGUID, PassItemColor, PassItemIcon, "
    "PassItemLastUpdate, PassItemLoginName, PassItemPassword, PassItemURL, PassItemOther1, PassItemOther2, "
    "PassItemOther3, Status"_s;

// Adds the attachment stamps and flags. updateStatement writes the flags back on every save, so a
// record meant for saving has to be read with these columns.
const QString fullColumns =
    u"PassItemID, PassItemClassID, PassItemOrder, PassItemName, PassItemGUID, PassItemColor, PassItemIcon, "
    "PassItemLastUpdate, PassItemLoginName, PassItemPassword, PassItemURL, PassItemOther1, PassItemOther2, "
    "PassItemOther3, PassItemImage, PassItemAudio, PassItemPhoto, PassItemIsImage, PassItemIsAudio, "
    "PassItemIsPhoto, Status"_s;

// Throws instead of letting a missing id through: an update bound to NULL would match no row and
// look like a success.
qint64 requireId(const ItemRecord& item) {
    if (!item.id)
        throw StorageError("The item record has no id");
    return *item.id;
}

// The row as it was goes to the history first, when the status changes.
QCoro::Task<void> writeStatus(const std::shared_ptr<VaultDatabase>& db, qint64 id, int status) {
    // One time serves both the version and the row.
    const double now = TimeStamp::now();
    return db->run([id, status, now](sqlite3* handle) {
        // No version is kept when the row already has the wanted status, but the update below
        // still runs and stamps it. Any status other than trashed is recorded as a restore.
        if (const auto row = ItemHistory::readItemRow(handle, id);
            row && !ItemHistory::sameValue(row->at(ItemHistory::StatusColumn), status))
            ItemHistory::keepItem(handle, *row,
                                  status == STATUS_TRASHED ? HistoryCause::Trashed : HistoryCause::Restored, now);
        SqliteStatement update(handle, u"update PassItem set Status = ?, PassItemLastUpdate = ? where PassItemID = ?"_s);
        update.bindAll(sqlArgs(status, now, id));
        while (update.step()) {
        }
    });
}

// The event and the sync come after the awaited write, so listeners read the new status, and a
// failed write announces nothing.
QCoro::Task<void> setStatus(qint64 id, int status) {
    auto db = co_await VaultDatabase::database();
    co_await writeStatus(db, id, status);
    app::AppEvents::instance().fireItemStatusChanged(id);
    SyncHooks::requestSync();
}

// Writes new orders, each stamped so the new place is synchronised, in one
// transaction: a first listing of a large folder renumbers thousands of rows,
// and one commit per row made opening it take seconds.
QCoro::Task<void> writeOrders(const std::shared_ptr<VaultDatabase>& db,
                              QList<std::pair<qint64, qint64>> orders) {
    // A plain function handing back run()'s task: GCC 12 mishandles a lambda
    // capture that moves from a coroutine's parameter.
    const double now = TimeStamp::now();
    return db->run([orders = std::move(orders), now](sqlite3* handle) {
        runInTransaction(handle, [&] {
            SqliteStatement update(handle, u"update PassItem set PassItemOrder = ?, "
                                           "PassItemLastUpdate = ? where PassItemID = ?"_s);
            // One prepared statement serves all pairs. It has to be reset after each row, since
            // SQLite refuses new bindings on a statement that was stepped and not reset.
            for (const auto& [id, order] : orders) {
                update.bindAll(sqlArgs(order, now, id));
                while (update.step()) {
                }
                update.reset();
            }
        });
    });
}

// Rows straight from the statement into records, decrypted on the worker
// with the session's key (taken here, on the thread that owns the session).
QCoro::Task<QList<ItemRecord>> readItems(const std::shared_ptr<VaultDatabase>& db, QString sql,
                                         QVariantList params, ItemRecord::Texts texts,
                                         std::optional<QString> titleHolds = std::nullopt) {
    // Titles are stored encrypted, so SQL cannot search them. The match is made by readAll's
    // filter after each title is decrypted, and it is case-sensitive.
    return db->run([sql = std::move(sql), params = std::move(params), texts, titleHolds = std::move(titleHolds),
                    key = FieldCipher::sessionKey()](sqlite3* handle) {
        SqliteStatement statement(handle, sql);
        statement.bindAll(params);
        if (!titleHolds)
            return ItemRecord::readAll(statement, *key, texts);
        return ItemRecord::readAll(statement, *key, texts, [&titleHolds](const QString& title) {
            return title.contains(*titleHolds, Qt::CaseSensitive);
        });
    });
}

} // namespace

// Lists one folder, or the trash, and repairs the order numbers on the way, so reading a list can
// also write to the vault.
QCoro::Task<QList<ItemRecord>> ItemStore::listItems(qint64 folderId) {
    auto db = co_await VaultDatabase::database();
    // The trash gathers items of status 2 across folders, because a trashed item keeps its folder
    // id; its id is bound only to be excluded. A real folder shows just its live items.
    const QString where = folderId == TRASH_FOLDER_ID ? u"PassItemClassID <> ? and Status = 2"_s
                                                      : u"PassItemClassID = ? and Status = 1"_s;
    QList<ItemRecord> items = co_await readItems(
        db, u"select "_s + listColumns + u" from PassItem where "_s + where + u" order by PassItemOrder"_s,
        sqlArgs(folderId), ItemRecord::Texts::Listed);
    QList<std::pair<qint64, qint64>> renumbered; // (id, order)
    // Places run from 1 without gaps. Stored orders 1, 2, 5, 9 leave the first two rows alone and
    // write 3 and 4 for the others, so a list already in order costs no write.
    for (qsizetype i = 0; i < items.size(); ++i) {
        const qint64 wanted = i + 1;
        // Read without writing: the list may still be shared with the task that
        // carried it here, and a write access would copy every record.
        if (std::as_const(items)[i].order == wanted)
            continue;
        items[i].order = wanted;
        renumbered.append({requireId(items[i]), wanted});
    }
    // Awaited before the list is returned, so a move made from this list finds the same numbers in
    // the table.
    if (!renumbered.isEmpty())
        co_await writeOrders(db, std::move(renumbered));
    co_return items;
}

// Covers live and trashed items of all folders and leaves out tombstones (status 3). The caller
// chooses how much is decrypted; a record with texts still sealed is refused by updateItem.
QCoro::Task<QList<ItemRecord>> ItemStore::listAllItems(ItemRecord::Texts texts) {
    auto db = co_await VaultDatabase::database();
    co_return co_await readItems(db,
                                 u"select "_s + listColumns +
                                     u" from PassItem where Status = 1 or Status = 2 order by PassItemOrder"_s,
                                 {}, texts);
}

// Rows whose title does not contain the text are dropped before their login is decrypted, so the
// cost per miss is a single decryption.
QCoro::Task<QList<ItemRecord>> ItemStore::searchTitles(QString text) {
    auto db = co_await VaultDatabase::database();
    co_return co_await readItems(db,
                                 u"select "_s + listColumns +
                                     u" from PassItem where Status = 1 or Status = 2 order by PassItemOrder"_s,
                                 {}, ItemRecord::Texts::Listed, std::move(text));
}

// Reads the item whole, as a later save requires. There is no filter on status, so a trashed item
// or a tombstone is returned too; an unknown id gives no value.
QCoro::Task<std::optional<ItemRecord>> ItemStore::getItem(qint64 id) {
    auto db = co_await VaultDatabase::database();
    QList<ItemRecord> found = co_await readItems(
        db, u"select "_s + fullColumns + u" from PassItem where PassItemID = ? order by PassItemOrder"_s,
        sqlArgs(id), ItemRecord::Texts::All);
    if (found.isEmpty())
        co_return std::nullopt;
    co_return std::move(found.first());
}

// Creates an item under a fresh GUID, which names both the row and its files. Stamps, flags, icon,
// colour and order are set here, over whatever the caller put in the record. The files are written
// before the row, so a kill in between leaves files without a row and not a row that promises
// missing files.
QCoro::Task<void> ItemStore::createItem(ItemRecord item, std::optional<QByteArray> image,
                                        std::optional<QByteArray> audio) {
    const QDateTime now = TimeStamp::toDateTime(TimeStamp::now());
    item.lastUpdate = now;
    item.imageTime = now;
    item.audioTime = now;
    item.photoTime = now;
    item.isImage = image ? 1 : 0;
    item.isAudio = audio ? 1 : 0;
    item.isPhoto = 0;
    const QString guid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    item.guid = guid;
    item.icon = RowValues::iconFor(item.name);
    item.color = co_await SettingStore::getSetting(u"DefaultColor"_s);
    // A provisional place: listItems gives the item its real one when the folder is next listed.
    item.order = NEW_ORDER;

    qint64 id = 0;
    // C++ does not allow co_await inside a catch block, so the exception is stored and the cleanup
    // runs after it.
    std::exception_ptr failure;
    try {
        co_await AttachmentFiles::writeAttachment(AttachmentKind::Image, guid, std::move(image));
        co_await AttachmentFiles::writeAttachment(AttachmentKind::Audio, guid, std::move(audio));
        id = co_await insertItem(std::move(item));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // No row names the GUID: files written for it would never be seen again.
        for (const AttachmentKind kind : {AttachmentKind::Image, AttachmentKind::Audio}) {
            // Each deletion has its own try, so a failure on the image does not keep the audio
            // from being removed.
            try {
                co_await AttachmentFiles::deleteAttachment(kind, guid);
            } catch (const std::exception&) {
                // The first failure is the one to report.
            }
        }
        std::rethrow_exception(failure);
    }
    app::AppEvents::instance().fireItemAdded(id);
    SyncHooks::requestSync();
}

QCoro::Task<qint64> ItemStore::insertItem(ItemRecord item) {
    QStringList columns{
        u"PassItemName"_s,    u"PassItemClassID"_s, u"PassItemGUID"_s,      u"PassItemColor"_s,
        u"PassItemIcon"_s,    u"PassItemOrder"_s,   u"PassItemLoginName"_s, u"PassItemPassword"_s,
        u"PassItemURL"_s,     u"PassItemOther1"_s,  u"PassItemOther2"_s,    u"PassItemOther3"_s,
        u"PassItemIsAudio"_s, u"PassItemIsImage"_s, u"PassItemIsPhoto"_s,   u"PassItemLastUpdate"_s};
    const QString guid = item.guid.value_or(QString());
    QVariantList values{FieldCipher::encryptField(item.name, ValueField::Name, guid),
                        item.classId,
                        RowValues::fromText(item.guid),
                        RowValues::fromText(item.color),
                        RowValues::fromText(item.icon),
                        RowValues::fromInt(item.order),
                        FieldCipher::encryptField(item.loginName, ValueField::LoginName, guid),
                        FieldCipher::encryptField(item.password, ValueField::Password, guid),
                        FieldCipher::encryptField(item.url, ValueField::Url, guid),
                        FieldCipher::encryptField(item.other1, ValueField::Other1, guid),
                        FieldCipher::encryptField(item.other2, ValueField::Other2, guid),
                        FieldCipher::encryptField(item.other3, ValueField::Other3, guid),
                        item.isAudio,
                        item.isImage,
                        item.isPhoto,
                        RowValues::fromTime(item.lastUpdate)};
    const std::pair<const char*, const std::optional<QDateTime>*> times[] = {
        {"PassItemImage", &item.imageTime},
        {"PassItemAudio", &item.audioTime},
        {"PassItemPhoto", &item.photoTime}};
    for (const auto& [column, time] : times) {
        if (*time) {
            columns << QLatin1String(column);
            values << RowValues::fromTime(*time);
        }
    }
    if (item.id) {
        columns << u"PassItemID"_s;
        values << *item.id;
    }
    QStringList marks;
    marks.fill(u"?"_s, columns.size());
    auto db = co_await VaultDatabase::database();
    co_return co_await db->insert(u"insert or replace into PassItem ("_s + columns.join(u", ") +
                                      u") values ("_s + marks.join(u", ") + u")"_s,
                                  values);
}

namespace {

// What a save needs on the worker, prepared beforehand so that the job itself does not encrypt the
// item's texts.
struct ItemUpdate {
    QString sql;
    QVariantList values;
    // The values a version compares (folder to status, in the history's
    // order); the status is the stored one unless the record changes it.
    ItemHistory::Row next;
    // Tells the job whether the status in next is a real change or must give way to the stored
    // one.
    bool statusChanged = false;
};

// The update statement of an item row and its values (the fields encrypted
// here, on the thread that owns the session).
ItemUpdate updateStatement(const ItemRecord& item) {
    const qint64 id = requireId(item);
    // Its texts were never read: writing the record would put empty texts over them.
    if (item.unreadable)
        throw StorageError("This item cannot be decrypted with this master password, so it is left as it is");
    // Read for a listing: the texts it left sealed would be written as empty.
    if (item.sealed)
        throw StorageError("The item was read for a listing only; it must be read whole before it is saved");
    QStringList assignments{u"PassItemClassID = ?"_s,  u"PassItemName = ?"_s,      u"PassItemLoginName = ?"_s,
                            u"PassItemPassword = ?"_s, u"PassItemURL = ?"_s,       u"PassItemOther1 = ?"_s,
                            u"PassItemOther2 = ?"_s,   u"PassItemOther3 = ?"_s,    u"PassItemColor = ?"_s,
                            u"PassItemIcon = ?"_s,     u"PassItemIsImage = ?"_s,   u"PassItemIsAudio = ?"_s,
                            u"PassItemIsPhoto = ?"_s,  u"PassItemLastUpdate = ?"_s};
    // A hardened value is bound to its row's GUID (a row without one reads back with none).
    const QString guid = item.guid.value_or(QString());
    QVariantList values{item.classId,
                        FieldCipher::encryptField(item.name, ValueField::Name, guid),
                        FieldCipher::encryptField(item.loginName, ValueField::LoginName, guid),
                        FieldCipher::encryptField(item.password, ValueField::Password, guid),
                        FieldCipher::encryptField(item.url, ValueField::Url, guid),
                        FieldCipher::encryptField(item.other1, ValueField::Other1, guid),
                        FieldCipher::encryptField(item.other2, ValueField::Other2, guid),
                        FieldCipher::encryptField(item.other3, ValueField::Other3, guid),
                        RowValues::fromText(item.color),
                        RowValues::fromText(item.icon),
                        item.isImage,
                        item.isAudio,
                        item.isPhoto,
                        TimeStamp::now()};
    if (item.orderChanged) {
        assignments << u"PassItemOrder = ?"_s;
        values << RowValues::fromInt(item.order);
    }
    const std::pair<const char*, const std::optional<QDateTime>*> times[] = {
        {"PassItemImage = ?", &item.imageTime},
        {"PassItemAudio = ?", &item.audioTime},
        {"PassItemPhoto = ?", &item.photoTime}};
    for (const auto& [assignment, time] : times) {
        // A time the record lacks stays as stored.
        if (*time) {
            assignments << QLatin1String(assignment);
            values << RowValues::fromTime(*time);
        }
    }
    if (item.statusChanged) {
        assignments << u"Status = ?"_s;
        values << item.status.value_or(STATUS_LIVE);
    }
    ItemHistory::Row next(ItemHistory::itemColumns().size());
    for (int i = ItemHistory::FolderColumn; i <= ItemHistory::IconColumn; ++i)
        next[i] = values.at(i - ItemHistory::FolderColumn);
    next[ItemHistory::StatusColumn] = item.status.value_or(STATUS_LIVE);
    values << id;
    return {u"update PassItem set "_s + assignments.join(u", ") + u" where PassItemID = ?"_s, values, next,
            item.statusChanged};
}

// A hardened value gets a fresh nonce at every save, so an unchanged text would
// still differ from the stored one: the stored cipher text is kept where its
// clear text is the same, and a save that changes nothing keeps no version.
void reuseUnchangedTexts(sqlite3* handle, qint64 id, ItemUpdate& update, const FieldCipher::Key& key,
                         const QString& guid) {
    if (!key.hardened())
        return;
    const auto row = ItemHistory::readItemRow(handle, id);
    if (!row)
        return;
    for (int column = ItemHistory::TitleColumn; column <= ItemHistory::Other3Column; ++column) {
        const auto field =
            static_cast<ValueField>(static_cast<int>(ValueField::Name) + column - ItemHistory::TitleColumn);
        if (!FieldCipher::sameText(row->at(column).toString().toLatin1(),
                                   update.next.at(column).toString().toLatin1(), key, field, guid))
            continue;
        update.next[column] = row->at(column);
        update.values[column - ItemHistory::FolderColumn] = row->at(column);
    }
}

// One attachment change waiting to be committed with its row. It carries the bytes unencrypted;
// the job encrypts them just before writing the pending file.
struct PendingAttachment {
    AttachmentKind kind;
    QString path;                    // the pending file
    QString finalPath;               // the file it replaces
    std::optional<QByteArray> clear; // none: a removal marker
};

// One job on the worker: pending files, the row, then the files in place.
// Nothing else runs between the steps, and a kill between them is settled
// when the vault next opens. A plain function handing back run()'s task: GCC
// 12 mishandles lambda captures that move inside a coroutine.
QCoro::Task<void> commitWithAttachments(const std::shared_ptr<VaultDatabase>& db,
                                        QList<PendingAttachment> pending, ItemUpdate update, qint64 id,
                                        FieldCipher::SharedKey key, QString guid, QString cause) {
    const double now = TimeStamp::now();
    return db->run([pending = std::move(pending), update = std::move(update), id, key = std::move(key),
                    guid = std::move(guid), cause = std::move(cause), now](sqlite3* handle) mutable {
        if (key)
            reuseUnchangedTexts(handle, id, update, *key, guid);
        // The version first, with the files about to be replaced or removed.
        if (pending.isEmpty()) {
            ItemHistory::keepItemIfChanged(handle, id, update.next, update.statusChanged, cause, now);
        } else if (ItemHistory::isAttached(handle)) {
            if (const auto row = ItemHistory::readItemRow(handle, id)) {
                if (!update.statusChanged)
                    update.next[ItemHistory::StatusColumn] = row->at(ItemHistory::StatusColumn);
                QList<ItemHistory::KeptFile> files;
                for (const PendingAttachment& file : pending)
                    if (auto cipher = ItemHistory::readFile(file.finalPath))
                        files.append({file.kind, std::move(*cipher)});
                if (!files.isEmpty() || ItemHistory::valuesDiffer(*row, update.next)) {
                    if (cause.isEmpty()) {
                        ItemHistory::Row moved = *row;
                        moved[ItemHistory::FolderColumn] = update.next.at(ItemHistory::FolderColumn);
                        cause = !ItemHistory::valuesDiffer(moved, update.next) && files.isEmpty()
                                    ? HistoryCause::Moved
                                    : HistoryCause::EditedHere;
                    }
                    ItemHistory::keepItem(handle, *row, cause, now, files);
                }
            }
        }
        for (const PendingAttachment& file : pending) {
            std::optional<QByteArray> cipher;
            if (file.clear)
                cipher = FieldCipher::encryptFile(*file.clear, *key, kindName(file.kind), guid);
            AttachmentFiles::writePending(file.path, cipher);
        }
        SqliteStatement statement(handle, update.sql);
        statement.bindAll(update.values);
        while (statement.step()) {
        }
        for (const PendingAttachment& file : pending)
            AttachmentFiles::finishPending(file.path);
    });
}

// The row becomes a tombstone and its history goes with it: the user asked
// for the item to be gone.
QCoro::Task<void> writeTombstone(const std::shared_ptr<VaultDatabase>& db, qint64 id, QString guid) {
    // The same time goes into the row's stamp and the three attachment stamps, so the cleared
    // flags are dated along with the deletion.
    const double t = TimeStamp::now();
    return db->run([id, guid = std::move(guid), t](sqlite3* handle) {
        SqliteStatement update(handle, u"update PassItem set Status = 3, PassItemIsImage = 0, PassItemIsAudio = 0, "
                                       "PassItemIsPhoto = 0, PassItemImage = ?, PassItemAudio = ?, PassItemPhoto = "
                                       "?, PassItemLastUpdate = ? where PassItemID = ?"_s);
        update.bindAll(sqlArgs(t, t, t, t, id));
        while (update.step()) {
        }
        // Runs in the same job as the update, so no other job sees the tombstone with its history
        // still in place.
        ItemHistory::forgetItem(handle, guid);
    });
}

} // namespace

QCoro::Task<void> ItemStore::updateItem(ItemRecord item) {
    ItemUpdate update = updateStatement(item);
    auto db = co_await VaultDatabase::database();
    co_await commitWithAttachments(db, {}, std::move(update), requireId(item), FieldCipher::sessionKey(),
                                   item.guid.value_or(QString()), QString());
}

QCoro::Task<void> ItemStore::updateItemWithAttachments(ItemRecord item, AttachmentChange image,
                                                       AttachmentChange audio, QString cause) {
    const qint64 id = requireId(item);
    const QDateTime now = TimeStamp::toDateTime(TimeStamp::now());
    QList<PendingAttachment> pending;
    struct Kind {
        AttachmentKind kind;
        AttachmentChange* change;
        std::optional<QDateTime>* time;
        int* flag;
    };
    const Kind kinds[] = {{AttachmentKind::Image, &image, &item.imageTime, &item.isImage},
                          {AttachmentKind::Audio, &audio, &item.audioTime, &item.isAudio}};
    for (const Kind& k : kinds) {
        if (!*k.change)
            continue;
        std::optional<QByteArray>& bytes = **k.change;
        if (!*k.time || !(*k.time)->isValid())
            *k.time = now;
        *k.flag = bytes ? 1 : 0;
        // Without a GUID there is no file name; the row alone changes, as before.
        if (item.guid) {
            pending.append(
                {k.kind, AttachmentFiles::pendingPath(k.kind, *item.guid, (*k.time)->toMSecsSinceEpoch(), !bytes),
                 AttachmentFiles::filePath(k.kind, *item.guid), std::move(bytes)});
        }
    }
    ItemUpdate update = updateStatement(item);
    FieldCipher::SharedKey key = FieldCipher::sessionKey();
    auto db = co_await VaultDatabase::database();
    co_await commitWithAttachments(db, std::move(pending), std::move(update), id, std::move(key),
                                   item.guid.value_or(QString()), std::move(cause));
}

// Swaps the item with the one above it in its folder. At order 4, the item at 3 becomes 4 and this
// one becomes 3. An item that is first or has no order is left alone, and no event is fired.
QCoro::Task<void> ItemStore::moveItemUp(ItemRecord item) {
    if (!item.order || *item.order <= 1)
        co_return;
    // Called only for its check: without an id, setItemOrder would throw after the neighbour had
    // already moved.
    requireId(item);
    const qint64 o = *item.order;
    auto db = co_await VaultDatabase::database();
    // The item above moves down one place; SQLite works out o - 1.
    co_await db->execute(u"update PassItem set PassItemOrder = PassItemOrder+1 where PassItemOrder = "
                         "? - 1 and PassItemClassID = ?"_s,
                         sqlArgs(o, item.classId));
    item.order = o - 1;
    co_await setItemOrder(item);
    app::AppEvents::instance().fireItemUpdated();
}

// Swaps the item with the one below it. Unlike moveItemUp, a missing order is an error here.
QCoro::Task<void> ItemStore::moveItemDown(ItemRecord item) {
    if (!item.order)
        throw StorageError("The item has no order to move from");
    requireId(item);
    const qint64 o = *item.order;
    auto db = co_await VaultDatabase::database();
    // Items of every status in the folder count, trashed and deleted ones included.
    const QueryResult max = co_await db->query(
        u"select max(PassItemOrder) as PassItemOrder from PassItem where PassItemClassID = ?"_s,
        sqlArgs(item.classId));
    const auto highest = max.isEmpty() ? std::nullopt : RowValues::toInt(max.rows.first().at(0));
    // With o = 4 and a highest order of 6, the item at 5 becomes 4 and this one 5. With a highest
    // of 4 the item is already last and nothing is written. A missing maximum counts as different.
    if (highest != o) {
        co_await db->execute(u"update PassItem set PassItemOrder = PassItemOrder-1 where PassItemOrder "
                             "= ? + 1 and PassItemClassID = ?"_s,
                             sqlArgs(o, item.classId));
        item.order = o + 1;
        co_await setItemOrder(item);
    }
    // Fired even when the item was already last and stayed where it was.
    app::AppEvents::instance().fireItemUpdated();
}

// Stamps the row along with its new place. The order is not among the values the history keeps, so
// no version is made.
QCoro::Task<void> ItemStore::setItemOrder(ItemRecord item) {
    const qint64 id = requireId(item);
    auto db = co_await VaultDatabase::database();
    co_await db->execute(
        u"update PassItem set PassItemOrder = ?, PassItemLastUpdate = ? where PassItemID = ?"_s,
        sqlArgs(RowValues::fromInt(item.order), TimeStamp::now(), id));
}

// Only the status and the stamp change. The folder id stays in the row, which is how restoreItem
// can bring the item back to the same folder.
QCoro::Task<void> ItemStore::trashItem(qint64 id) {
    co_await setStatus(id, STATUS_TRASHED);
}

QCoro::Task<void> ItemStore::restoreItem(qint64 id) {
    co_await setStatus(id, STATUS_LIVE);
}

// Deletes for good: the row stays as a tombstone, while its history and files go. The GUID is
// passed in because both the history and the file names are found by it.
QCoro::Task<void> ItemStore::deleteItemCompletely(qint64 id, QString guid) {
    // Checked before the row changes, so a bad name cannot leave a tombstone whose files stay.
    if (!AttachmentFiles::isWellFormedGuid(guid))
        throw FileError("An attachment name must be a GUID");
    auto db = co_await VaultDatabase::database();
    // The row goes first and clears its attachment flags, so a kill before the files are deleted
    // does not leave a row that claims files it has lost. The GUID is copied, not moved, since the
    // deletions below still need it.
    co_await writeTombstone(db, id, guid);
    co_await AttachmentFiles::deleteAttachment(AttachmentKind::Audio, guid);
    co_await AttachmentFiles::deleteAttachment(AttachmentKind::Image, guid);
    co_await AttachmentFiles::deleteAttachment(AttachmentKind::Photo, guid);
    app::AppEvents::instance().fireItemStatusChanged(id);
    SyncHooks::requestSync();
}

} // namespace sorvel::storage
