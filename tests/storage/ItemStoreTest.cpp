/*
 * Drives ItemStore against a real vault database and checks the outcome from three sides: records
 * read back, raw columns and files on disk, and the signals and sync requests it raised. Each test
 * runs between init, which signs in, and cleanup, which signs out and deletes the vault files.
 * Rows come either from createItem or from rawItem, which bypasses the store and stamps 1.0, so a
 * larger stamp shows that the store wrote the row. The last test plays interrupted saves by hand
 * and reopens the vault to see them settled.
 */
#include "ItemStore.h"
#include "AttachmentFiles.h"
#include "FieldCipher.h"
#include "FolderStore.h"
#include "StorageConstants.h"
#include "TestSupport.h"
#include "TimeStamp.h"
#include "VaultDatabase.h"

#include "AppEvents.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

using namespace sorvel::storage;
using sorvel::app::AppEvents;
using sorvel::storage::test::await;

namespace {

// Signing in and removing the vault files both use this address; if they differed, one test's rows
// would stay behind for the next.
const QString email = QStringLiteral("items@example.com");

// Asked for anew on each call instead of being kept, because a test may close and reopen the vault
// in between.
std::shared_ptr<VaultDatabase> db() {
    return await(VaultDatabase::database());
}

// Waits for the query to finish, so the rows can be used at once. The parameters fill the question
// marks in order.
QueryResult sql(const QString& text, const QVariantList& params = {}) {
    return await(db()->query(text, params));
}

// A row written directly, the way the synchronisation stores one.
qint64 rawItem(const QString& name, qint64 classId, int status, const QVariant& order,
               double lastUpdate = 1.0) {
    // The stamp counts seconds, so the default 1.0 lies far below any stamp taken from the clock.
    // The name is encrypted because the store decrypts it on reading, and an invalid QVariant as
    // order is stored as NULL. No signal or sync request results from this insert, which the
    // counts in the tests below rely on.
    return await(db()->insert(
        QStringLiteral("insert into PassItem (PassItemName, PassItemClassID, Status, PassItemOrder, "
                       "PassItemLastUpdate, PassItemGUID) values (?, ?, ?, ?, ?, ?)"),
        {FieldCipher::encryptField(name), classId, status, order, lastUpdate,
         QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()}));
}

// The column name is joined into the text because SQL cannot bind identifiers; only the id is
// bound. There is no filter on Status, so trashed and deleted rows can be read too. The id must
// exist, since the first row is taken without a check.
QVariant column(qint64 id, const char* name) {
    return sql(QStringLiteral("select ") + QLatin1String(name) +
                   QStringLiteral(" from PassItem where PassItemID = ?"),
               {id})
        .rows[0][0];
}

// Keeps the order of the list, so one comparison checks both which items were returned and how
// they were sorted.
QStringList names(const QList<ItemRecord>& items) {
    QStringList out;
    for (const auto& item : items)
        out << item.name;
    return out;
}

// Id, GUID and times stay unset for the store to fill in. The quotes, semicolon and non-Latin
// texts show that values pass through SQL and encryption unchanged; other3 is left empty on
// purpose to cover an absent text.
ItemRecord draft(const QString& name, qint64 classId) {
    ItemRecord item;
    item.name = name;
    item.classId = classId;
    item.loginName = QStringLiteral("ann@example.com");
    item.password = QStringLiteral("p@ss 'word\" ; --");
    item.url = QStringLiteral("https://example.com/login");
    item.other1 = QStringLiteral("メモ");
    item.other2 = QStringLiteral("备注");
    return item;
}

// Gathers the encrypted text fields so that an opened record can be compared with a fully read one
// in a single step.
QStringList texts(const ItemRecord& i) {
    return {i.name, i.loginName, i.password, i.url, i.other1, i.other2, i.other3};
}

// The files beside the attachments that a save left unfinished.
QStringList pendingFiles() {
    return QDir(AttachmentFiles::userFolder())
        .entryList({QStringLiteral("*.pending-*"), QStringLiteral("*.removal-*")}, QDir::Files);
}

} // namespace

// Qt Test finds the tests as private slots, so a new test has to be declared in that section. init
// and cleanup also run around each row of a data-driven test, which is why fixed ids and GUIDs can
// be reused without clashing.
class ItemStoreTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::initStorageTests(); }
    // "master" is also the password the tests pass to FieldCipher when they compute or prepare
    // encrypted data, so the two must stay the same.
    void init() { test::signIn(email, QStringLiteral("master")); }
    // Outstanding events are delivered first, while the vault is still signed in, so that none
    // reaches the signal spies of the next test. The files go only after signing out.
    void cleanup() {
        test::deliverEvents();
        test::signOut();
        test::removeVaultFiles(email);
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/Sorvel"))
            .removeRecursively();
    }

    void listItemsShowsLiveItemsNumbered() {
        // Inserted out of order, so sorting by id would fail. The missing order sorts first, then
        // 2, then 7, which gives the positions 1, 2 and 3. "a" already holds 2 and needs no write,
        // while the other two are renumbered.
        const qint64 unordered = rawItem(QStringLiteral("unordered"), 5, 1, QVariant());
        const qint64 b = rawItem(QStringLiteral("b"), 5, 1, 7);
        const qint64 a = rawItem(QStringLiteral("a"), 5, 1, 2);
        // These three carry order 1, so any of them that slipped past the status or folder filter
        // would show near the front of the list.
        rawItem(QStringLiteral("trashed"), 5, 2, 1);
        rawItem(QStringLiteral("deleted"), 5, 3, 1);
        rawItem(QStringLiteral("elsewhere"), 6, 1, 1);
        const auto items = await(ItemStore::listItems(5));
        QCOMPARE(names(items), (QStringList{"unordered", "a", "b"}));
        // The returned record carries the new number as well, not the 7 that was stored when the
        // listing began.
        QCOMPARE(items[2].order, 3);
        QCOMPARE(column(unordered, "PassItemOrder").toLongLong(), 1);
        QCOMPARE(column(a, "PassItemOrder").toLongLong(), 2);
        QCOMPARE(column(b, "PassItemOrder").toLongLong(), 3);
        // Renumbering stamps only the items whose order changed, so they travel.
        QVERIFY(column(unordered, "PassItemLastUpdate").toDouble() > 1.0);
        QCOMPARE(column(a, "PassItemLastUpdate").toDouble(), 1.0);
        // List columns only: no attachment data.
        QCOMPARE(items[0].imageTime, std::nullopt);
        QCOMPARE(items[0].isImage, 0);

        // A stable list writes nothing.
        const auto before =
            sql(QStringLiteral("select PassItemID, PassItemOrder, PassItemLastUpdate from PassItem"));
        // The orders are now 1, 2 and 3, so each item is already at its position. Were they
        // stamped again, merely looking at a folder would mark its items as changed. The
        // comparison covers all rows, including the trashed one and the other folder's.
        await(ItemStore::listItems(5));
        QCOMPARE(
            sql(QStringLiteral("select PassItemID, PassItemOrder, PassItemLastUpdate from PassItem")).rows,
            before.rows);
    }

    // A listing decrypts the title and, unless only titles are asked for, the login name. The
    // other texts stay blank with the sealed flag set until unseal() decrypts them.
    void listingsDecryptOnlyWhatTheyShow() {
        await(ItemStore::createItem(draft(QStringLiteral("Bank"), 5), std::nullopt, std::nullopt));
        // getItem decrypts everything, so this record serves as the reference for all the listings
        // below.
        const ItemRecord whole = *await(ItemStore::getItem(*await(ItemStore::listItems(5)).first().id));
        QVERIFY(!whole.sealed);
        QCOMPARE(whole.password, draft(QString(), 5).password);

        // Pairs a record from one kind of listing with whether that listing should show the login
        // name.
        struct Case {
            ItemRecord listed;
            bool loginShown;
        };
        const Case cases[] = {
            {await(ItemStore::listItems(5)).first(), true},
            {await(ItemStore::listAllItems()).first(), true},
            {await(ItemStore::listAllItems(ItemRecord::Texts::Title)).first(), false},
            {await(ItemStore::searchTitles(QStringLiteral("an"))).first(), true},
        };
        for (const Case& c : cases) {
            QCOMPARE(c.listed.name, QStringLiteral("Bank"));
            QCOMPARE(c.listed.loginName, c.loginShown ? whole.loginName : QString());
            QVERIFY(c.listed.password.isEmpty() && c.listed.url.isEmpty() && c.listed.other1.isEmpty());
            QVERIFY(c.listed.sealed);
            // A sealed record is never saved: its empty fields would overwrite the stored texts.
            QVERIFY_THROWS_EXCEPTION(StorageError, await(ItemStore::updateItem(c.listed)));
            // Works on a copy because the case is const. The sealed record brings along what it
            // needs, so unseal() takes no arguments and is not awaited.
            ItemRecord opened = c.listed;
            opened.unseal();
            QVERIFY(!opened.sealed);
            QCOMPARE(texts(opened), texts(whole));
        }
        // The refused updates above wrote nothing: the stored item still equals the first read.
        QCOMPARE(*await(ItemStore::getItem(*whole.id)), whole);

        // A search keeps live and trashed items whose title holds the text, as typed.
        await(ItemStore::createItem(draft(QStringLiteral("Banner"), 6), std::nullopt, std::nullopt));
        await(ItemStore::createItem(draft(QStringLiteral("Mail"), 5), std::nullopt, std::nullopt));
        await(ItemStore::trashItem(*await(ItemStore::listItems(6)).first().id));
        // "Bank" and "Banner" hold "an" and "Mail" does not. "Banner" is found although it was
        // trashed just before, and the upper-case search finds nothing because case counts.
        QCOMPARE(names(await(ItemStore::searchTitles(QStringLiteral("an")))), (QStringList{"Bank", "Banner"}));
        QCOMPARE(names(await(ItemStore::searchTitles(QStringLiteral("AN")))), QStringList{});

        const ItemRecord all = await(ItemStore::listAllItems(ItemRecord::Texts::All)).first();
        QVERIFY(!all.sealed);
        QCOMPARE(all.other2, whole.other2);

        // A sealed text that does not decrypt makes the record unreadable when it is opened.
        await(db()->execute(QStringLiteral("update PassItem set PassItemOther3 = 'AAAA' where PassItemID = ?"),
                            {*whole.id}));
        // The listing itself succeeds, since it does not decrypt the damaged field. The failure
        // appears only in unseal(), which then blanks the readable texts too, so the record is
        // never half filled.
        ItemRecord damaged = await(ItemStore::listItems(5)).first();
        QCOMPARE(damaged.name, QStringLiteral("Bank"));
        damaged.unseal();
        QVERIFY(damaged.unreadable);
        QVERIFY(damaged.name.isEmpty() && damaged.password.isEmpty());
    }

    // The trash is chosen by status, across folders 5, 0 and 9, and is numbered as one list. The
    // orders 1, 2 and 4 become 1, 2 and 3, so only "x" is written and stamped.
    void trashListSpansFolders() {
        rawItem(QStringLiteral("live"), 5, 1, 1);
        const qint64 x = rawItem(QStringLiteral("x"), 5, 2, 4);
        const qint64 y = rawItem(QStringLiteral("y"), 0, 2, 1);
        const qint64 z = rawItem(QStringLiteral("z"), 9, 2, 2);
        const auto trash = await(ItemStore::listItems(TRASH_FOLDER_ID));
        QCOMPARE(names(trash), (QStringList{"y", "z", "x"}));
        QCOMPARE(column(y, "PassItemLastUpdate").toDouble(), 1.0);
        QCOMPARE(column(z, "PassItemLastUpdate").toDouble(), 1.0);
        QCOMPARE(column(x, "PassItemOrder").toLongLong(), 3);
        QVERIFY(column(x, "PassItemLastUpdate").toDouble() > 1.0);
        // Trashed items do not appear among the items without a folder either.
        QCOMPARE(names(await(ItemStore::listItems(NO_FOLDER_ID))), QStringList{});
    }

    // Sorts by the stored order, 10 before 20, and omits the deleted row although its 1 would come
    // first. Orders count within a folder, so writing back positions from this mixed list would
    // disturb the folders; the stored numbers must stay 20, 10 and 1.
    void listAllItemsTakesLiveAndTrashedWithoutRenumbering() {
        rawItem(QStringLiteral("second"), 5, 2, 20);
        rawItem(QStringLiteral("first"), 6, 1, 10);
        rawItem(QStringLiteral("gone"), 6, 3, 1);
        QCOMPARE(names(await(ItemStore::listAllItems())), (QStringList{"first", "second"}));
        QCOMPARE(sql(QStringLiteral("select PassItemOrder from PassItem order by PassItemID")).rows,
                 (QList<QVariantList>{{qint64(20)}, {qint64(10)}, {qint64(1)}}));
    }

    // Only a picture is passed, so the test can tell what is filled in for each attachment kind
    // from what depends on a file being there.
    void createItemStampsFilesAndAnnounces() {
        test::SyncRecorder sync;
        QSignalSpy added(&AppEvents::instance(), &AppEvents::ItemAdded);
        const QByteArray picture(100, '\x89');
        await(ItemStore::createItem(draft(QStringLiteral("bank"), 3), picture, std::nullopt));
        test::deliverEvents();
        QCOMPARE(added.size(), 1);
        QCOMPARE(sync.syncRequests, 1);
        // The signal's first argument is the id of the new row, and the rest of the test looks the
        // item up by it.
        const qint64 id = added[0][0].toLongLong();

        const auto row =
            sql(QStringLiteral("select PassItemOrder, PassItemImage, PassItemAudio, PassItemPhoto, "
                               "PassItemLastUpdate, PassItemIsImage, PassItemIsAudio, PassItemIsPhoto, "
                               "PassItemIcon, PassItemColor, PassItemGUID, PassItemPassword, Status "
                               "from PassItem where PassItemID = ?"),
                {id})
                .rows[0];
        // A new item gets the placeholder order; its real position is assigned when its folder is
        // next listed.
        QCOMPARE(row[0].toLongLong(), NEW_ORDER);
        QVERIFY(row[4].toDouble() > 1.0);
        // All three attachment stamps equal the item's own stamp, even for kinds without a file.
        // Whether a file exists is told by the flags instead, here 1, 0 and 0.
        QCOMPARE(row[1], row[4]);
        QCOMPARE(row[2], row[4]);
        QCOMPARE(row[3], row[4]);
        QCOMPARE(row[5].toInt(), 1);
        QCOMPARE(row[6].toInt(), 0);
        QCOMPARE(row[7].toInt(), 0);
        // The icon for "bank" is its first letter in upper case.
        QCOMPARE(row[8].toString(), QStringLiteral("B"));
        QCOMPARE(row[9].toString(), QStringLiteral("42A5F5"));
        // The same text and password give the same encrypted text, so the stored column can be
        // compared directly.
        QCOMPARE(row[11].toString(),
                 FieldCipher::encryptText(QStringLiteral("p@ss 'word\" ; --"), QStringLiteral("master")));
        QCOMPARE(row[12].toInt(), 1);
        const QString guid = row[10].toString();
        // The GUID names the attachment files, so its form is checked before paths are built from
        // it.
        QVERIFY(AttachmentFiles::isWellFormedGuid(guid));
        QVERIFY(QFileInfo::exists(AttachmentFiles::imageFilePath(guid)));
        QVERIFY(!QFileInfo::exists(AttachmentFiles::audioFilePath(guid)));

        const auto item = await(ItemStore::getItem(id));
        QVERIFY(item);
        const ItemRecord expected = draft(QStringLiteral("bank"), 3);
        QCOMPARE(item->name, expected.name);
        QCOMPARE(item->loginName, expected.loginName);
        QCOMPARE(item->password, expected.password);
        QCOMPARE(item->url, expected.url);
        QCOMPARE(item->other1, expected.other1);
        QCOMPARE(item->other2, expected.other2);
        QCOMPARE(item->other3, QStringLiteral(""));
        QCOMPARE(item->isImage, 1);
        QCOMPARE(item->imageTime, item->lastUpdate);
        QCOMPARE(item->classId, 3);
        // Reading decrypts the file again and must return the exact bytes that were passed in.
        QCOMPARE(await(AttachmentFiles::readAttachment(AttachmentKind::Image, guid)), picture);
        // An unknown id yields an empty optional, not an exception.
        QCOMPARE(await(ItemStore::getItem(99999)), std::nullopt);
    }

    // Unlike createItem, insertItem takes id, GUID and stamp from the record, and returns the id
    // it used.
    void insertItemKeepsAGivenId() {
        ItemRecord item = draft(QStringLiteral("fixed"), 0);
        item.id = 42;
        item.guid = QStringLiteral("11111111-2222-4333-8444-555555555555");
        item.lastUpdate = QDateTime::fromMSecsSinceEpoch(Q_INT64_C(1700000000123));
        QCOMPARE(await(ItemStore::insertItem(item)), 42);
        // Times are stored as seconds with a fraction: 1700000000123 ms becomes 1700000000.123.
        QCOMPARE(column(42, "PassItemLastUpdate").toDouble(), 1700000000.123);
        // An attachment time that is not set is stored as NULL; it is not replaced by the item's
        // stamp as createItem does.
        QVERIFY(column(42, "PassItemImage").isNull());
        QCOMPARE(await(ItemStore::getItem(42))->name, QStringLiteral("fixed"));
    }

    // For updateItem an unset time means "leave the column alone", and the order is written only
    // when orderChanged is set.
    void updateItemLeavesAbsentTimesAndOrderAlone() {
        const qint64 id = rawItem(QStringLiteral("before"), 5, 1, 4);
        // Three different values, so that a mix-up between the columns would show.
        await(db()->execute(QStringLiteral("update PassItem set PassItemImage = 11.5, PassItemAudio = 12.5, "
                                           "PassItemPhoto = 13.5, PassItemIsPhoto = 1 where PassItemID = ?"),
                            {id}));
        // Read with getItem because updateItem refuses the sealed records that listings return.
        ItemRecord item = *await(ItemStore::getItem(id));
        const QString guid = *item.guid;
        item.name = QStringLiteral("after");
        item.classId = 6;
        item.imageTime.reset();
        item.audioTime = QDateTime::fromMSecsSinceEpoch(20500);
        item.photoTime.reset();
        item.order = 77; // changed without saying so: not written
        item.status = 2; // never written by updateItem
        await(ItemStore::updateItem(item));
        // The unset picture and photo times leave 11.5 and 13.5 in place, while the voice note's
        // 20500 ms is written as 20.5.
        QCOMPARE(column(id, "PassItemImage").toDouble(), 11.5);
        QCOMPARE(column(id, "PassItemAudio").toDouble(), 20.5);
        QCOMPARE(column(id, "PassItemPhoto").toDouble(), 13.5);
        QCOMPARE(column(id, "PassItemOrder").toLongLong(), 4);
        QCOMPARE(column(id, "PassItemClassID").toLongLong(), 6);
        QCOMPARE(column(id, "PassItemGUID").toString(), guid);
        QCOMPARE(column(id, "Status").toInt(), 1);
        QCOMPARE(column(id, "PassItemIsPhoto").toInt(), 1);
        QVERIFY(column(id, "PassItemLastUpdate").toDouble() > 1.0);
        QCOMPARE(await(ItemStore::getItem(id))->name, QStringLiteral("after"));

        item.order = NEW_ORDER;
        // The same kind of assignment that was ignored above is written now that the flag is set.
        item.orderChanged = true;
        await(ItemStore::updateItem(item));
        QCOMPARE(column(id, "PassItemOrder").toLongLong(), NEW_ORDER);
    }

    // A move swaps order numbers with the neighbour in the same folder. Only the moved item gets a
    // new stamp.
    void movingUpAndDown() {
        const qint64 a = rawItem(QStringLiteral("a"), 5, 1, 1);
        const qint64 b = rawItem(QStringLiteral("b"), 5, 1, 2);
        const qint64 other = rawItem(QStringLiteral("other folder"), 6, 1, 1);
        auto items = await(ItemStore::listItems(5));
        // Created after the first listing, so that the spy counts what the moves raise.
        QSignalSpy updated(&AppEvents::instance(), &AppEvents::ItemUpdated);

        await(ItemStore::moveItemUp(items[0])); // first: nothing
        test::deliverEvents();
        QCOMPARE(updated.size(), 0);
        QCOMPARE(column(a, "PassItemOrder").toLongLong(), 1);

        await(ItemStore::moveItemUp(items[1]));
        QCOMPARE(column(a, "PassItemOrder").toLongLong(), 2);
        QCOMPARE(column(b, "PassItemOrder").toLongLong(), 1);
        QCOMPARE(column(other, "PassItemOrder").toLongLong(), 1); // other folders keep their numbers
        QVERIFY(column(b, "PassItemLastUpdate").toDouble() > 1.0);
        QCOMPARE(column(a, "PassItemLastUpdate").toDouble(), 1.0); // the swapped one keeps its stamp

        // The records still hold the orders from the earlier listing, so the folder is read again
        // before the next move.
        items = await(ItemStore::listItems(5));
        QCOMPARE(names(items), (QStringList{"b", "a"}));
        await(ItemStore::moveItemDown(items[0]));
        QCOMPARE(names(await(ItemStore::listItems(5))), (QStringList{"a", "b"}));

        // At the highest order of the folder nothing moves, yet the event fires.
        items = await(ItemStore::listItems(5));
        await(ItemStore::moveItemDown(items[1]));
        QCOMPARE(names(await(ItemStore::listItems(5))), (QStringList{"a", "b"}));
        test::deliverEvents();
        // One signal each for the move up, the move down and the move at the end of the folder.
        // The attempt to raise the first item gave none.
        QCOMPARE(updated.size(), 3);
    }

    // The neighbour is found by order number regardless of trash status. "b" at 2 therefore trades
    // places with the trashed item at 3, and the visible list looks the same afterwards.
    void movingDownSwapsWithATrashedItemsNumber() {
        const qint64 a = rawItem(QStringLiteral("a"), 5, 1, 1);
        const qint64 b = rawItem(QStringLiteral("b"), 5, 1, 2);
        const qint64 trashed = rawItem(QStringLiteral("trashed"), 5, 2, 3);
        auto items = await(ItemStore::listItems(5));
        await(ItemStore::moveItemDown(items[1]));
        // The columns are read before the folder is listed again, because that listing would
        // renumber "b" from 3 back to 2.
        QCOMPARE(column(b, "PassItemOrder").toLongLong(), 3);
        QCOMPARE(column(trashed, "PassItemOrder").toLongLong(), 2);
        QCOMPARE(column(a, "PassItemOrder").toLongLong(), 1);
        QCOMPARE(column(trashed, "Status").toInt(), 2);
        QCOMPARE(names(await(ItemStore::listItems(5))), (QStringList{"a", "b"}));
    }

    void trashAndRestore() {
        test::SyncRecorder sync;
        QSignalSpy status(&AppEvents::instance(), &AppEvents::ItemStatusChanged);
        await(ItemStore::createItem(draft(QStringLiteral("roundtrip"), 5), std::nullopt, std::nullopt));
        const qint64 id = *await(ItemStore::listItems(5)).first().id;
        const ItemRecord created = *await(ItemStore::getItem(id));
        // Taken after the listing above, which numbers the new item and stamps it; an earlier
        // value would not show that trashing and restoring stamp it as well.
        const double stamp = column(id, "PassItemLastUpdate").toDouble();

        await(ItemStore::trashItem(id));
        QCOMPARE(names(await(ItemStore::listItems(5))), QStringList{});
        QCOMPARE(names(await(ItemStore::listItems(TRASH_FOLDER_ID))), QStringList{"roundtrip"});
        QCOMPARE(await(FolderStore::countTrashItems()), 1);

        await(ItemStore::restoreItem(id));
        const auto back = await(ItemStore::listItems(5));
        QCOMPARE(back.size(), 1);
        ItemRecord restored = back[0];
        // The listing left the password and the other texts sealed, so they must be opened before
        // they can be compared.
        restored.unseal();
        QCOMPARE(restored.password, created.password);
        QCOMPARE(restored.other2, created.other2);
        QCOMPARE(restored.guid, created.guid);
        QVERIFY(column(id, "PassItemLastUpdate").toDouble() > stamp);
        test::deliverEvents();
        QCOMPARE(status.size(), 2);
        QCOMPARE(status[0][0].toLongLong(), id);
        QCOMPARE(status[1][0].toLongLong(), id);
        // One request each for creating, trashing and restoring. The renumbering done by the
        // listings asks for none.
        QCOMPARE(sync.syncRequests, 3);
    }

    // Deleting completely keeps the row with status 3, so that the deletion can still be passed
    // on, and removes the attachment files and lowers their flags.
    void deleteCompletelyLeavesATombstoneAndNoFiles() {
        test::SyncRecorder sync;
        QSignalSpy status(&AppEvents::instance(), &AppEvents::ItemStatusChanged);
        await(ItemStore::createItem(draft(QStringLiteral("gone"), 5), QByteArray("img"), QByteArray("snd")));
        const ItemRecord item = await(ItemStore::listItems(5)).first();
        const QString guid = *item.guid;
        // createItem takes only a picture and a voice note, so the photo file and its flag are put
        // in place by hand. Its content does not matter, since only its removal is checked.
        AttachmentFiles::writeFileAtomically(AttachmentFiles::photoFilePath(guid), QByteArray(32, 'p'));
        await(db()->execute(QStringLiteral("update PassItem set PassItemIsPhoto = 1 where PassItemID = ?"),
                            {*item.id}));
        await(ItemStore::trashItem(*item.id));

        await(ItemStore::deleteItemCompletely(*item.id, guid));
        for (const QString& path :
             {AttachmentFiles::imageFilePath(guid), AttachmentFiles::audioFilePath(guid),
              AttachmentFiles::photoFilePath(guid)})
            QVERIFY2(!QFileInfo::exists(path), qPrintable(path));
        const auto row =
            sql(QStringLiteral("select Status, PassItemIsImage, PassItemIsAudio, PassItemIsPhoto, "
                               "PassItemImage, PassItemAudio, PassItemPhoto, PassItemLastUpdate from "
                               "PassItem where PassItemID = ?"),
                {*item.id})
                .rows[0];
        QCOMPARE(row[0].toInt(), 3);
        QCOMPARE(row[1].toInt() + row[2].toInt() + row[3].toInt(), 0);
        // The attachment stamps are moved to the time of deletion along with the item's own stamp.
        QCOMPARE(row[4], row[7]);
        QCOMPARE(row[5], row[7]);
        QCOMPARE(row[6], row[7]);
        QCOMPARE(names(await(ItemStore::listItems(TRASH_FOLDER_ID))), QStringList{});
        QVERIFY(await(ItemStore::getItem(*item.id))); // the tombstone is still there

        // An item whose files were never written goes just as well.
        const qint64 bare = rawItem(QStringLiteral("bare"), 5, 1, 1);
        await(ItemStore::deleteItemCompletely(bare, *await(ItemStore::getItem(bare))->guid));
        QCOMPARE(column(bare, "Status").toInt(), 3);
        test::deliverEvents();
        // The first signal comes from trashing, the other two from the deletions. The four sync
        // requests add the one for creating the item; the raw insert counts in neither.
        QCOMPARE(status.size(), 3);
        QCOMPARE(status[1][0].toLongLong(), *item.id);
        QCOMPARE(status[2][0].toLongLong(), bare);
        QCOMPARE(sync.syncRequests, 4);

        // A name that is no GUID changes nothing.
        const qint64 kept = rawItem(QStringLiteral("kept"), 5, 1, 2);
        // The GUID becomes part of a file path, and "../x" would lead out of the attachment
        // folder. The call throws and the item keeps status 1.
        QVERIFY_THROWS_EXCEPTION(FileError,
                                 await(ItemStore::deleteItemCompletely(kept, QStringLiteral("../x"))));
        QCOMPARE(column(kept, "Status").toInt(), 1);
    }

    // Each attachment argument has two levels: a bare nullopt keeps the attachment, an empty
    // optional of bytes removes it, and bytes replace it. Passing nullopt where a removal is meant
    // would therefore leave the file in place.
    void updateItemWithAttachmentsReplacesRemovesAndKeeps() {
        const qint64 id = rawItem(QStringLiteral("notes"), 5, 1, 1);
        await(db()->execute(QStringLiteral("update PassItem set PassItemImage = 11.5, PassItemAudio = 12.5, "
                                           "PassItemPhoto = 13.5, PassItemIsImage = 1, PassItemIsAudio = 1 "
                                           "where PassItemID = ?"),
                            {id}));
        ItemRecord item = *await(ItemStore::getItem(id));
        await(AttachmentFiles::writeAttachment(AttachmentKind::Image, *item.guid, QByteArray("old picture")));
        await(AttachmentFiles::writeAttachment(AttachmentKind::Audio, *item.guid, QByteArray("old voice")));
        item.name = QStringLiteral("renamed");
        // A changed kind that has a stamp keeps it, so the picture's column must hold exactly this
        // time.
        item.imageTime = QDateTime::fromMSecsSinceEpoch(Q_INT64_C(1700000000123));
        item.audioTime.reset(); // a changed kind without a stamp is stamped now

        // A new picture, no voice note any more.
        await(ItemStore::updateItemWithAttachments(item, std::optional<QByteArray>(QByteArray("new picture")),
                                                   std::optional<QByteArray>()));
        QCOMPARE(await(AttachmentFiles::readAttachment(AttachmentKind::Image, *item.guid)),
                 QByteArray("new picture"));
        QCOMPARE(await(AttachmentFiles::readAttachment(AttachmentKind::Audio, *item.guid)), std::nullopt);
        const ItemRecord saved = *await(ItemStore::getItem(id));
        QCOMPARE(saved.name, QStringLiteral("renamed"));
        QCOMPARE(saved.isImage, 1);
        QCOMPARE(saved.isAudio, 0);
        QCOMPARE(column(id, "PassItemImage").toDouble(), 1700000000.123);
        // The voice note's stamp came from the clock, which is past the fixed picture time. The
        // old 12.5 would fail here.
        QVERIFY(*saved.audioTime > *saved.imageTime);
        QCOMPARE(column(id, "PassItemPhoto").toDouble(), 13.5);
        // A completed save leaves neither a pending file nor a removal marker behind.
        QCOMPARE(pendingFiles(), QStringList{});

        // Nothing changed: both files and stamps stay.
        await(ItemStore::updateItemWithAttachments(saved, std::nullopt, std::nullopt));
        QCOMPARE(await(ItemStore::getItem(id))->imageTime, saved.imageTime);
        QCOMPARE(await(AttachmentFiles::readAttachment(AttachmentKind::Image, *item.guid)),
                 QByteArray("new picture"));
    }

    // A save killed after writing its pending file (row not yet written) or
    // after writing the row (file not yet in place), played by hand; opening
    // the vault again must leave the file that matches the row. A save may
    // keep the stamp (the editor removing a picture no dialog changed).
    void aKilledSaveIsSettledWhenTheVaultOpens_data() {
        // The values of each row below must follow the order of these columns, and the test
        // fetches them by these names and types.
        QTest::addColumn<bool>("audio");
        QTest::addColumn<bool>("hadFile");
        QTest::addColumn<bool>("newBytes"); // false: the save removes the attachment
        QTest::addColumn<qint64>("newStampMs");
        QTest::addColumn<bool>("rowWritten");
        QTest::addColumn<QByteArray>("expected"); // empty: no file
        const QByteArray oldBytes("old"), newBytes("new");
        // 11500 ms is the 11.5 s that the row already holds. In the cases that use it the stamp is
        // the same before and after the save, so only the flag tells whether the row was written.
        const qint64 fresh = Q_INT64_C(1700000000123), kept = 11500;
        // The row still says 11.5 while the pending file carries the new stamp, so the save never
        // took hold and the old picture stays.
        QTest::newRow("picture replaced, killed before the row")
            << false << true << true << fresh << false << oldBytes;
        // The row already carries the pending file's stamp, so opening the vault finishes the save
        // by putting the new bytes in place.
        QTest::newRow("picture replaced, killed after the row")
            << false << true << true << fresh << true << newBytes;
        QTest::newRow("first picture, killed before the row")
            << false << false << true << fresh << false << QByteArray();
        QTest::newRow("first picture, killed after the row")
            << false << false << true << fresh << true << newBytes;
        QTest::newRow("picture removed, killed before the row")
            << false << true << false << fresh << false << oldBytes;
        QTest::newRow("picture removed, killed after the row")
            << false << true << false << fresh << true << QByteArray();
        // The stamps match although the row was not written. The flag is still 1, so the picture
        // must survive; going by the stamp alone would delete it.
        QTest::newRow("removed keeping the stamp, killed before the row")
            << false << true << false << kept << false << oldBytes;
        // Same stamps as before, but the flag is now 0, so the removal is carried out.
        QTest::newRow("removed keeping the stamp, killed after the row")
            << false << true << false << kept << true << QByteArray();
        QTest::newRow("voice note replaced, killed before the row")
            << true << true << true << fresh << false << oldBytes;
        QTest::newRow("voice note replaced, killed after the row")
            << true << true << true << fresh << true << newBytes;
    }

    void aKilledSaveIsSettledWhenTheVaultOpens() {
        QFETCH(bool, audio);
        QFETCH(bool, hadFile);
        QFETCH(bool, newBytes);
        QFETCH(qint64, newStampMs);
        QFETCH(bool, rowWritten);
        QFETCH(QByteArray, expected);
        const AttachmentKind kind = audio ? AttachmentKind::Audio : AttachmentKind::Image;
        const QString stampColumn = audio ? QStringLiteral("PassItemAudio") : QStringLiteral("PassItemImage");
        const QString flagColumn =
            audio ? QStringLiteral("PassItemIsAudio") : QStringLiteral("PassItemIsImage");
        const qint64 id = rawItem(QStringLiteral("kept"), 5, 1, 1);
        const QString guid = *await(ItemStore::getItem(id))->guid;
        // Sets the state before the save. Column names go in through arg() and values are bound;
        // the stamp is 11.5 even when there is no file yet.
        await(db()->execute(QStringLiteral("update PassItem set %1 = 11.5, %2 = ? where PassItemID = ?")
                                .arg(stampColumn, flagColumn),
                            {hadFile ? 1 : 0, id}));
        if (hadFile)
            await(AttachmentFiles::writeAttachment(kind, guid, QByteArray("old")));

        // The path carries the kind, GUID and new stamp, and the last argument marks a removal.
        // That is what the row can be matched against when the vault opens.
        const QString pending = AttachmentFiles::pendingPath(kind, guid, newStampMs, !newBytes);
        // The bytes are encrypted beforehand, just as the finished file holds them, since the read
        // at the end expects to decrypt them. A removal has no content.
        AttachmentFiles::writePending(pending, newBytes ? std::optional<QByteArray>(FieldCipher::encryptWith(
                                                              QByteArray("new"), QStringLiteral("master")))
                                                        : std::nullopt);
        // Stamp and flag change in one statement, so the row is either wholly before or wholly
        // after the save.
        if (rowWritten)
            await(db()->execute(QStringLiteral("update PassItem set %1 = ?, %2 = ? where PassItemID = ?")
                                    .arg(stampColumn, flagColumn),
                                {double(newStampMs) / 1e3, newBytes ? 1 : 0, id}));
        // A pending file of an item that has no row is dropped as well.
        const QString orphan = AttachmentFiles::pendingPath(
            kind, QStringLiteral("11111111-2222-4333-8444-555555555555"), newStampMs, false);
        AttachmentFiles::writePending(orphan, QByteArray("x"));

        // Closing and opening the vault stands in for a restart after the program was killed; the
        // leftovers are settled during opening.
        VaultDatabase::closeVault();
        await(VaultDatabase::openVault());

        const auto file = await(AttachmentFiles::readAttachment(kind, guid));
        // value_or treats a missing file like an empty one, so the next check separates the two.
        QCOMPARE(file.value_or(QByteArray()), expected);
        QCOMPARE(file.has_value(), !expected.isEmpty());
        QCOMPARE(pendingFiles(), QStringList{});
        // Settling adjusts the files to the row and not the other way round, so the stamp stays as
        // the interrupted save left it.
        QCOMPARE(column(id, qPrintable(stampColumn)).toDouble(),
                 rowWritten ? double(newStampMs) / 1e3 : 11.5);
        // The raised flag always has its file.
        QCOMPARE(column(id, qPrintable(flagColumn)).toInt() == 1, file.has_value());
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc file is included below because
// the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(ItemStoreTest)
#include "ItemStoreTest.moc"
