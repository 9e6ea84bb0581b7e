/*
 * Runs FolderStore against a signed-in vault and compares what it returns with the rows it leaves
 * in PassClass and PassItem. Tests either go through FolderStore or plant rows with raw SQL, which
 * lets them choose orders, statuses and old time stamps, and then read the columns back. Listing
 * is part of the behaviour under test: it renumbers the live folders and writes the new orders to
 * the table, so the moves depend on a listing made before them. AppEvents signals are queued, so a
 * spy has to exist before the action and deliverEvents has to run before its count means anything.
 */
#include "FolderStore.h"
#include "FieldCipher.h"
#include "StorageConstants.h"
#include "TestSupport.h"
#include "VaultDatabase.h"

#include "AppEvents.h"
#include "Translations.h"

#include <QFile>
#include <QRegularExpression>

using namespace sorvel::storage;
using sorvel::app::AppEvents;
using sorvel::storage::test::await;

namespace {

// Shared by sign-in and file removal; both must name the same account, or cleanup would leave the
// vault of one test behind for the next.
const QString email = QStringLiteral("folders@example.com");

// Sets the name and nothing else, so what createFolder fills in by itself (GUID, colour, icon,
// order) can be checked.
FolderRecord named(const QString& name) {
    FolderRecord folder;
    folder.name = name;
    return folder;
}

// Asks for the database on each call instead of holding it, because init and cleanup sign in and
// out around every test and a kept handle would outlast its session.
std::shared_ptr<VaultDatabase> db() {
    return await(VaultDatabase::database());
}

QueryResult sql(const QString& text, const QVariantList& params = {}) {
    return await(db()->query(text, params));
}

// Plants a folder row without going through FolderStore, so no event, upload request or
// renumbering happens. The name is encrypted because listings decrypt it, an empty QVariant stores
// a null order, and the last update of 1.0 is so old that a later stamp is easy to tell from it.
// Returns the new PassClassID.
qint64 insertFolder(const QString& name, const QVariant& order, int status = 1) {
    return await(
        db()->insert(QStringLiteral("insert into PassClass (PassClassName, PassClassGUID, PassClassOrder, "
                                    "PassClassLastUpdate, Status) values (?, ?, ?, 1.0, ?)"),
                     {FieldCipher::encryptField(name),
                      QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper(), order, status}));
}

// Plants an item with the old stamp 1.0. Class 0 means no folder; status 1 is live, 2 is in the
// trash and 3 is deleted, as the counts below show.
qint64 insertItem(qint64 classId, int status) {
    return await(db()->insert(
        QStringLiteral(
            "insert into PassItem (PassItemName, PassItemClassID, PassItemLastUpdate, Status) values "
            "('', ?, 1.0, ?)"),
        {classId, status}));
}

// Reads the stored order, not the one in a listed record, so it shows what was really written. The
// id must exist, because the first row is taken without a check.
QVariant orderOf(qint64 folderId) {
    return sql(QStringLiteral("select PassClassOrder from PassClass where PassClassID = ?"), {folderId})
        .rows[0][0];
}

QStringList names(const QList<FolderRecord>& list) {
    QStringList out;
    for (const auto& f : list)
        out << f.name;
    return out;
}

// A folder without an order shows up as -99, a value no expected list contains, so a missing order
// fails the comparison instead of passing as a number.
QList<qint64> orders(const QList<FolderRecord>& list) {
    QList<qint64> out;
    for (const auto& f : list)
        out << f.order.value_or(-99);
    return out;
}

} // namespace

// Qt Test calls init and cleanup around each test method and around each data row, so every case
// starts from an empty vault and may rely on exact orders and counts.
class FolderStoreTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::initStorageTests(); }
    void init() { test::signIn(email, QStringLiteral("master")); }
    // Pending events are delivered first, while the session still exists, so none of them reaches
    // a spy of the next test. The files go last, after signing out.
    void cleanup() {
        test::deliverEvents();
        test::signOut();
        test::removeVaultFiles(email);
    }

    // Trash and "no folder" are listed even when PassClass has no rows. They take positions 0 and
    // 1 and orders 1 and 2, which is why real folders start at order 3 and why later tests skip
    // two entries with mid(2).
    void emptyVaultListsThePseudoFolders() {
        const auto list = await(FolderStore::listFolders());
        QCOMPARE(list.size(), 2);
        QCOMPARE(list[0].id, TRASH_FOLDER_ID);
        QCOMPARE(list[0].name, sorvel::app::tr("trash"));
        QCOMPARE(list[0].itemCount, 0);
        QCOMPARE(list[1].id, NO_FOLDER_ID);
        QCOMPARE(list[1].name, sorvel::app::tr("no_folder"));
        QCOMPARE(list[1].itemCount, 0);
        QCOMPARE(orders(list), (QList<qint64>{1, 2}));
    }

    void createFolderStampsNamesAndAnnounces() {
        test::SyncRecorder sync;
        // The spy must be connected before the folder is created. Its first argument is also how
        // the tests learn the id of the new folder.
        QSignalSpy added(&AppEvents::instance(), &AppEvents::FolderAdded);
        await(FolderStore::createFolder(named(QStringLiteral("éclair 'quoted'"))));
        QCOMPARE(added.size(), 0); // delivery is queued
        test::deliverEvents();
        QCOMPARE(added.size(), 1);
        const qint64 id = added[0][0].toLongLong();

        const auto row =
            sql(QStringLiteral("select PassClassName, PassClassGUID, PassClassColor, PassClassIcon, "
                               "PassClassOrder, PassClassLastUpdate, Status from PassClass where "
                               "PassClassID = ?"),
                {id});
        QCOMPARE(row.size(), 1);
        const QVariantList r = row.rows[0];
        // Encrypting the same text again with the sign-in password has to give the identical
        // string, so this check relies on the encryption being deterministic.
        QCOMPARE(r[0].toString(),
                 FieldCipher::encryptText(QStringLiteral("éclair 'quoted'"), QStringLiteral("master")));
        // An upper-case version 4 UUID without braces: the third group starts with 4 and the
        // fourth with 8, 9, A or B.
        QVERIFY(r[1].toString().contains(QRegularExpression(
            QStringLiteral("^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$"))));
        QCOMPARE(r[2].toString(), QStringLiteral("42A5F5"));
        QCOMPARE(r[3].toString(), QStringLiteral("É"));
        // A new folder gets the placeholder NEW_ORDER; its real position is assigned by the next
        // listing.
        QCOMPARE(r[4].toLongLong(), NEW_ORDER);
        // The stamp is in seconds with a fraction, hence the division by 1000; a minute of slack
        // covers a slow run.
        QVERIFY(qAbs(r[5].toDouble() - QDateTime::currentMSecsSinceEpoch() / 1000.0) < 60);
        QCOMPARE(r[6].toInt(), 1);
        // Creating a folder asks for the upload of just that folder, by GUID, and does not request
        // a full sync.
        QCOMPARE(sync.folderUploads, (QList<QStringList>{{r[1].toString()}}));
        QCOMPARE(sync.syncRequests, 0);

        const auto folder = await(FolderStore::getFolder(id));
        QVERIFY(folder);
        QCOMPARE(folder->name, QStringLiteral("éclair 'quoted'"));
        QCOMPARE(folder->guid, r[1].toString());
        // For a real folder getFolder leaves the count unset rather than 0; the two pseudo-folders
        // do get one from it.
        QCOMPARE(folder->itemCount, std::nullopt);
    }

    void iconIsTheFirstCharacterUpperCased_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QVariant>("icon");
        QTest::newRow("ascii") << QStringLiteral("bank") << QVariant(QStringLiteral("B"));
        QTest::newRow("accented") << QStringLiteral("éclair") << QVariant(QStringLiteral("É"));
        QTest::newRow("japanese") << QStringLiteral("銀行") << QVariant(QStringLiteral("銀"));
        // Outside the BMP the whole character is kept, never half a surrogate pair.
        QTest::newRow("emoji") << QStringLiteral("\U0001F600 fun") << QVariant(QStringLiteral("\U0001F600"));
        // U+10428 is a lower-case letter stored as two UTF-16 units. Upper-casing the first unit
        // alone would change nothing, so U+10400 appears only if the whole code point is mapped.
        QTest::newRow("deseret") << QStringLiteral("\U00010428x") << QVariant(QStringLiteral("\U00010400"));
        // Without a first character the icon column stays null; an empty string is not written in
        // its place.
        QTest::newRow("empty") << QString() << QVariant();
    }
    // Creates one folder per data row and reads the icon column directly. The name is read back
    // too, to show that deriving the icon leaves it unchanged.
    void iconIsTheFirstCharacterUpperCased() {
        QFETCH(QString, name);
        QFETCH(QVariant, icon);
        QSignalSpy added(&AppEvents::instance(), &AppEvents::FolderAdded);
        await(FolderStore::createFolder(named(name)));
        test::deliverEvents();
        QCOMPARE(added.size(), 1);
        const auto row =
            sql(QStringLiteral("select PassClassIcon, PassClassName from PassClass where PassClassID = ?"),
                {added[0][0]});
        QCOMPARE(row.rows[0][0], icon);
        QCOMPARE(await(FolderStore::getFolder(added[0][0].toLongLong()))->name,
                 name.isNull() ? QString("") : name);
    }

    // All three folders are stored with NEW_ORDER, so the listing has to break the tie by creation
    // order. It then writes 3, 4 and 5 to the rows, and a fourth folder created afterwards gets 6.
    void listRenumbersNewFoldersAfterExistingOnes() {
        for (const char* name : {"a", "b", "c"})
            await(FolderStore::createFolder(named(QString::fromLatin1(name))));
        auto list = await(FolderStore::listFolders());
        QCOMPARE(names(list).mid(2), (QStringList{"a", "b", "c"}));
        QCOMPARE(orders(list), (QList<qint64>{1, 2, 3, 4, 5}));
        QCOMPARE(orderOf(*list[4].id).toLongLong(), 5);

        await(FolderStore::createFolder(named(QStringLiteral("d"))));
        list = await(FolderStore::listFolders());
        QCOMPARE(names(list).mid(2), (QStringList{"a", "b", "c", "d"}));
        QCOMPARE(orderOf(*list[5].id).toLongLong(), 6);
    }

    // The planted orders are 3, null and 9. The null sorts first, and the listing closes the gaps:
    // unordered becomes 3, ordered 4 and all trashed 5. The folder with status 3 is left out even
    // though its order 1 is the lowest.
    void nullOrdersComeFirstAndCountsTakeLiveItemsOnly() {
        const qint64 ordered = insertFolder(QStringLiteral("ordered"), 3);
        const qint64 unordered = insertFolder(QStringLiteral("unordered"), QVariant());
        const qint64 allTrashed = insertFolder(QStringLiteral("all trashed"), 9);
        insertFolder(QStringLiteral("deleted"), 1, 3);
        // Two live items, one trashed and one deleted: the folder counts 2 and the trash gains 1.
        for (int status : {1, 1, 2, 3})
            insertItem(ordered, status);
        insertItem(allTrashed, 2);
        insertItem(allTrashed, 2);
        insertItem(0, 1);
        insertItem(0, 2);
        insertItem(0, 3);

        const auto list = await(FolderStore::listFolders());
        QCOMPARE(names(list).mid(2), (QStringList{"unordered", "ordered", "all trashed"}));
        // One from the ordered folder, two from the all-trashed one and one without a folder make
        // 4; items with status 3 are counted nowhere.
        QCOMPARE(list[0].itemCount, 4); // trashed items of every folder
        QCOMPARE(list[1].itemCount, 1);
        QCOMPARE(list[2].itemCount, 0);
        QCOMPARE(list[3].itemCount, 2);
        QCOMPARE(list[4].itemCount, 0);
        QCOMPARE(orderOf(unordered).toLongLong(), 3);
        QCOMPARE(orderOf(ordered).toLongLong(), 4);
        QCOMPARE(orderOf(allTrashed).toLongLong(), 5);
        QCOMPARE(await(FolderStore::countTrashItems()), 4);
        QCOMPARE(await(FolderStore::countNoFolderItems()), 1);
        QCOMPARE(await(FolderStore::getFolder(TRASH_FOLDER_ID))->itemCount, 4);
        QCOMPARE(await(FolderStore::getFolder(NO_FOLDER_ID))->itemCount, 1);
        // An unknown id is an empty result, not an error.
        QCOMPARE(await(FolderStore::getFolder(12345)), std::nullopt);
    }

    // A move up swaps the folder with whatever holds the order just below its own. The order comes
    // from the record passed in, so the records are taken from a listing that has already made the
    // orders consecutive.
    void movingUp() {
        const qint64 a = insertFolder(QStringLiteral("a"), 3);
        const qint64 b = insertFolder(QStringLiteral("b"), 4);
        auto list = await(FolderStore::listFolders());
        QSignalSpy changed(&AppEvents::instance(), &AppEvents::FoldersChanged);

        // The first real folder: the update for order 2 matches nothing, its own
        // order becomes 2 and the next listing writes 3 back.
        await(FolderStore::moveFolderUp(list[2]));
        QCOMPARE(orderOf(a).toLongLong(), 2);
        QCOMPARE(orderOf(b).toLongLong(), 4);
        list = await(FolderStore::listFolders());
        QCOMPARE(names(list).mid(2), (QStringList{"a", "b"}));
        QCOMPARE(orderOf(a).toLongLong(), 3);

        // b holds 4 and a holds 3 again, so this is a true swap: a goes to 4 and b to 3.
        await(FolderStore::moveFolderUp(list[3]));
        QCOMPARE(orderOf(a).toLongLong(), 4);
        QCOMPARE(orderOf(b).toLongLong(), 3);
        test::deliverEvents();
        // Both moves announced themselves, including the first, which found no folder to swap
        // with.
        QCOMPARE(changed.size(), 2);

        // Order 1 (or none) does nothing and says nothing.
        FolderRecord top = list[2];
        // The row of this folder still says 4, so doing nothing here shows that the order in the
        // record decides, not the stored one.
        top.order = 1;
        await(FolderStore::moveFolderUp(top));
        top.order.reset();
        await(FolderStore::moveFolderUp(top));
        test::deliverEvents();
        QCOMPARE(changed.size(), 2);
        QCOMPARE(names(await(FolderStore::listFolders())).mid(2), (QStringList{"b", "a"}));
    }

    // Deleted folders keep their row and their order, so they still take part in the swap and in
    // the search for the highest order, although listings skip them.
    void movingDownPastADeletedFolder() {
        const qint64 a = insertFolder(QStringLiteral("a"), 3);
        const qint64 b = insertFolder(QStringLiteral("b"), 4);
        const qint64 gone = insertFolder(QStringLiteral("gone"), 5, 3);
        auto list = await(FolderStore::listFolders());
        QCOMPARE(names(list).mid(2), (QStringList{"a", "b"}));
        QSignalSpy changed(&AppEvents::instance(), &AppEvents::FoldersChanged);

        // The deleted folder holds the highest order, so the last live one still moves.
        await(FolderStore::moveFolderDown(list[3]));
        QCOMPARE(orderOf(b).toLongLong(), 5);
        QCOMPARE(orderOf(gone).toLongLong(), 4);
        // This listing renumbers live folders only: b goes back from 5 to 4 while the deleted
        // folder keeps 4, leaving two rows with the same order.
        list = await(FolderStore::listFolders());
        QCOMPARE(names(list).mid(2), (QStringList{"a", "b"}));
        QCOMPARE(orderOf(a).toLongLong(), 3);
        QCOMPARE(orderOf(b).toLongLong(), 4);

        // At the maximum (the deleted folder shares 4 with b now) nothing moves, yet the event fires.
        FolderRecord last = list[3];
        QCOMPARE(last.order, 4);
        // Snapshot of every folder row, the deleted one included; sorting by id makes the two
        // results comparable row by row.
        const auto before =
            sql(QStringLiteral("select PassClassID, PassClassOrder from PassClass order by 1"));
        await(FolderStore::moveFolderDown(last));
        QCOMPARE(sql(QStringLiteral("select PassClassID, PassClassOrder from PassClass order by 1")).rows,
                 before.rows);

        // A move in the middle swaps with the next one.
        await(FolderStore::moveFolderDown(list[2]));
        QCOMPARE(orderOf(a).toLongLong(), 4);
        QCOMPARE(orderOf(b).toLongLong(), 3);
        test::deliverEvents();
        // Three calls, three events, counting the one that moved nothing.
        QCOMPARE(changed.size(), 3);
    }

    // Swapping orders must leave PassClassLastUpdate at the planted 1.0, so a reordered folder
    // does not look newly edited.
    void moveOrdersAreNotStamped() {
        const qint64 a = insertFolder(QStringLiteral("a"), 3);
        insertFolder(QStringLiteral("b"), 4);
        auto list = await(FolderStore::listFolders());
        await(FolderStore::moveFolderDown(list[2]));
        QCOMPARE(sql(QStringLiteral("select PassClassLastUpdate from PassClass where PassClassID = ?"), {a})
                     .rows[0][0]
                     .toDouble(),
                 1.0);
    }

    void updateFolderWritesNameColourIcon() {
        test::SyncRecorder sync;
        const qint64 id = insertFolder(QStringLiteral("old"), 7);
        // getFolder does not renumber, so the planted order 7 is still there to be checked after
        // the update.
        FolderRecord folder = *await(FolderStore::getFolder(id));
        QSignalSpy changed(&AppEvents::instance(), &AppEvents::FoldersChanged);
        folder.name = QStringLiteral("新しい");
        folder.color = QStringLiteral("FF8800");
        folder.icon = QStringLiteral("新");
        folder.order = 99; // not written
        await(FolderStore::updateFolder(folder));
        const auto stored = *await(FolderStore::getFolder(id));
        QCOMPARE(stored.name, QStringLiteral("新しい"));
        QCOMPARE(stored.color, QStringLiteral("FF8800"));
        QCOMPARE(stored.icon, QStringLiteral("新"));
        QCOMPARE(stored.order, 7);
        QCOMPARE(stored.guid, folder.guid);
        // The planted stamp lies one second after the epoch, so passing 1000 seconds proves that
        // the update wrote a new one.
        QVERIFY(stored.lastUpdate > QDateTime::fromSecsSinceEpoch(1000));
        test::deliverEvents();
        QCOMPARE(changed.size(), 1);
        QCOMPARE(sync.folderUploads, (QList<QStringList>{{*folder.guid}}));
    }

    // Deleting keeps the folder row as a tombstone with status 3 and a new stamp. Its items move
    // to class 0, are stamped as well and keep their status, so a trashed item stays in the trash
    // and the trash count does not change.
    void deleteFolderMovesEveryItemToNoFolder() {
        test::SyncRecorder sync;
        const qint64 id = insertFolder(QStringLiteral("doomed"), 3);
        const qint64 live = insertItem(id, 1);
        const qint64 trashed = insertItem(id, 2);
        const qint64 otherFolder = insertFolder(QStringLiteral("other"), 4);
        const qint64 other = insertItem(otherFolder, 1);
        QVERIFY(await(FolderStore::isLiveFolder(id)));
        const qint64 trashBefore = await(FolderStore::countTrashItems());
        QSignalSpy changed(&AppEvents::instance(), &AppEvents::FoldersChanged);

        await(FolderStore::deleteFolder(id));

        const auto folder = sql(
            QStringLiteral("select Status, PassClassLastUpdate from PassClass where PassClassID = ?"), {id});
        QCOMPARE(folder.rows[0][0].toInt(), 3);
        QVERIFY(folder.rows[0][1].toDouble() > 1.0);
        const auto items =
            sql(QStringLiteral("select PassItemID, PassItemClassID, Status, PassItemLastUpdate from "
                               "PassItem order by PassItemID"));
        // Rows come back in id order, which is the order of insertion: live, trashed, other.
        QCOMPARE(items.rows[0][0].toLongLong(), live);
        QCOMPARE(items.rows[0][1].toLongLong(), 0);
        QCOMPARE(items.rows[0][2].toInt(), 1);
        QVERIFY(items.rows[0][3].toDouble() > 1.0);
        QCOMPARE(items.rows[1][0].toLongLong(), trashed);
        QCOMPARE(items.rows[1][1].toLongLong(), 0);
        QCOMPARE(items.rows[1][2].toInt(), 2); // still in the trash
        QCOMPARE(items.rows[2][0].toLongLong(), other);
        QCOMPARE(items.rows[2][3].toDouble(), 1.0); // untouched
        QCOMPARE(await(FolderStore::countTrashItems()), trashBefore);
        // Both items now have class 0, but the trashed one is not counted here.
        QCOMPARE(await(FolderStore::countNoFolderItems()), 1);
        QVERIFY(!await(FolderStore::isLiveFolder(id)));
        QVERIFY(await(FolderStore::isLiveFolder(otherFolder)));
        // An id that was never used is simply not live; nothing is thrown.
        QVERIFY(!await(FolderStore::isLiveFolder(otherFolder + 100)));
        // The tombstone is still found by id but no longer listed.
        QCOMPARE(await(FolderStore::getFolder(id))->name, QStringLiteral("doomed"));
        QCOMPARE(names(await(FolderStore::listFolders())).mid(2), (QStringList{"other"}));
        test::deliverEvents();
        QCOMPARE(changed.size(), 1);
        // Unlike creating or updating a folder, deleting one requests a full sync, once for the
        // folder and its items together.
        QCOMPARE(sync.syncRequests, 1);
    }

    // One folder that does not decrypt is listed as unreadable; the others are listed as ever.
    void folderWrittenUnderAnotherPasswordIsUnreadable() {
        // The name is stored without encryption, so decrypting it with the session's password
        // fails. The listing must carry on and mark that one record.
        await(db()->insert(
            QStringLiteral("insert into PassClass (PassClassName, PassClassOrder, Status) values (?, 3, 1)"),
            {QStringLiteral("AAAA")}));
        await(FolderStore::createFolder(named(QStringLiteral("Readable"))));
        int unreadable = 0;
        QStringList names;
        for (const FolderRecord& f : await(FolderStore::listFolders())) {
            unreadable += f.unreadable ? 1 : 0;
            names << f.name;
        }
        // Exactly one, so neither the pseudo-folders nor the folder created normally are marked by
        // mistake.
        QCOMPARE(unreadable, 1);
        QVERIFY(names.contains(QStringLiteral("Readable")));
    }
};

// Runs on a QCoreApplication: queued events can be delivered, but no display is needed.
QTEST_GUILESS_MAIN(FolderStoreTest)
#include "FolderStoreTest.moc"
