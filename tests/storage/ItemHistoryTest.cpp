/*
 * Drives the item, folder and sync stores against a real vault on disk and checks what the
 * attached history database keeps of the values they replace. A test starts signed in to a vault,
 * makes changes through the stores, then reads the versions back, newest first, or looks into the
 * history tables with SQL. Store calls are asynchronous, and await blocks on them so that steps
 * run in order. The kill test starts this same program again as a child, marked by the
 * HISTORY_EDIT_LOOP variable, and both processes use the same vault file in turn.
 */
#include "ItemHistory.h"
#include "AttachmentFiles.h"
#include "FieldCipher.h"
#include "HardenedKeys.h"
#include "FolderStore.h"
#include "ItemStore.h"
#include "SqliteStatement.h"
#include "StorageConstants.h"
#include "SyncStore.h"
#include "TestSupport.h"
#include "TimeStamp.h"
#include "VaultDatabase.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>

#include <signal.h>

using namespace sorvel::storage;
using namespace Qt::StringLiterals;
using sorvel::storage::test::await;

namespace {

const QString email = QStringLiteral("history@example.com");

std::shared_ptr<VaultDatabase> db() {
    return await(VaultDatabase::database());
}

// Runs on the vault's own connection, where the history file is attached under the schema name
// "history". Tests can therefore query history.ItemVersion and history.FileVersion next to the
// vault's tables.
QueryResult sql(const QString& text, const QVariantList& params = {}) {
    return await(db()->query(text, params));
}

// Creates an item outside any folder and finds its id as the highest one in the table. That holds
// only while nothing else inserts an item between the two statements.
qint64 newItem(const QString& password, std::optional<QByteArray> image = std::nullopt) {
    ItemRecord item;
    item.name = QStringLiteral("Bank");
    item.classId = NO_FOLDER_ID;
    item.loginName = QStringLiteral("ann");
    item.password = password;
    await(ItemStore::createItem(item, std::move(image), std::nullopt));
    return sql(QStringLiteral("select max(PassItemID) from PassItem")).rows[0][0].toLongLong();
}

qint64 newFolder(const QString& name) {
    FolderRecord folder;
    folder.name = name;
    await(FolderStore::createFolder(folder));
    return sql(QStringLiteral("select max(PassClassID) from PassClass")).rows[0][0].toLongLong();
}

// Dereferences the result without a check, so the id must belong to an existing item. Reading
// afresh matters to callers: they edit the returned copy and save it whole.
ItemRecord item(qint64 id) {
    return *await(ItemStore::getItem(id));
}

QString guidOf(qint64 id) {
    return *item(id).guid;
}

// The causes in the order ItemHistory gives them, newest first. An empty list means that the item
// has no history.
QStringList causes(qint64 id) {
    QStringList out;
    for (const ItemVersion& v : await(ItemHistory::versions(id)))
        out << v.cause;
    return out;
}

// A row as the service sends it: the stored one with some values replaced.
SyncItemRow fromService(qint64 id) {
    // The columns are read by position below, r[0] for the guid through r[17] for the status. A
    // column added or moved here must be matched there. The values stay as stored, still
    // encrypted, which is the form a sync row carries.
    const auto r = sql(QStringLiteral("select PassItemGUID, PassItemName, PassItemOrder, PassItemColor, PassItemIcon, "
                                      "PassItemLoginName, PassItemPassword, PassItemURL, PassItemOther1, "
                                      "PassItemOther2, PassItemOther3, PassItemImage, PassItemAudio, PassItemPhoto, "
                                      "PassItemIsImage, PassItemIsAudio, PassItemIsPhoto, Status from PassItem where "
                                      "PassItemID = ?"),
                       {id})
                       .rows[0];
    SyncItemRow row;
    row.guid = r[0].toString();
    row.name = r[1];
    row.order = r[2];
    row.color = r[3];
    row.icon = r[4];
    row.loginName = r[5];
    row.password = r[6];
    row.url = r[7];
    row.other1 = r[8];
    row.other2 = r[9];
    row.other3 = r[10];
    row.image = r[11];
    row.audio = r[12];
    row.photo = r[13];
    row.isImage = r[14].toLongLong();
    row.isAudio = r[15].toLongLong();
    row.isPhoto = r[16].toLongLong();
    row.status = r[17];
    // Stamps are in seconds. Five seconds ahead makes the row newer than the item just saved here,
    // so it counts as the later change.
    row.lastUpdate = TimeStamp::now() + 5;
    return row;
}

// A file that is missing or cannot be opened gives empty bytes, so a caller that depends on the
// content has to check for that first.
QByteArray fileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class ItemHistoryTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { test::initStorageTests(); }
    void init() {
        // In the child process editLoop signs in by itself, and cleanup must not delete the vault
        // files that the parent goes on using.
        if (qEnvironmentVariableIsSet("HISTORY_EDIT_LOOP"))
            return;
        test::signIn(email, QStringLiteral("master"));
    }
    void cleanup() {
        if (qEnvironmentVariableIsSet("HISTORY_EDIT_LOOP"))
            return;
        test::deliverEvents();
        test::signOut();
        test::removeVaultFiles(email);
        // SQLite in WAL mode keeps -wal and -shm files beside the database. Leftovers would be
        // picked up by the next test's history, which has the same path.
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
            QFile::remove(ItemHistory::historyPath(VaultDatabase::vaultFilePath(email)) + suffix);
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/Sorvel"))
            .removeRecursively();
    }

    // Each change leaves exactly one version with its cause and the values it
    // replaced; a save that changes nothing leaves none.
    void eachChangeKeepsOneVersion_data() {
        // The change text selects the branch in the test body, and the row title is only for
        // display. An empty cause stands for a change that must leave no version.
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("cause"); // empty: no version
        QTest::newRow("edit") << "edit" << "edited here";
        QTest::newRow("unchanged save") << "same" << "";
        QTest::newRow("move") << "move" << "moved";
        QTest::newRow("trash") << "trash" << "trashed";
        QTest::newRow("restore") << "restore" << "restored";
        QTest::newRow("picture replaced here") << "picture" << "edited here";
        QTest::newRow("sync overwrite") << "sync" << "changed by sync";
        QTest::newRow("delete elsewhere") << "deleted elsewhere" << "deleted elsewhere";
        QTest::newRow("picture replaced by sync") << "sync picture" << "changed by sync";
        QTest::newRow("folder deleted here") << "folder deleted" << "moved";
    }

    void eachChangeKeepsOneVersion() {
        QFETCH(QString, change);
        QFETCH(QString, cause);
        const qint64 folder = newFolder(QStringLiteral("Work"));
        const qint64 id = newItem(QStringLiteral("old secret"), QByteArray("old picture"));
        const QString guid = guidOf(id);
        // Restoring needs a trashed item, and deleting a folder needs an item inside it. The
        // version left by that preparation is deleted, otherwise these rows would count two
        // versions instead of one.
        if (change == "restore"_L1 || change == "folder deleted"_L1) {
            // The starting point of these is itself a change.
            if (change == "restore"_L1)
                await(ItemStore::trashItem(id));
            else {
                ItemRecord moved = item(id);
                moved.classId = folder;
                await(ItemStore::updateItem(moved));
            }
            await(db()->execute(QStringLiteral("delete from history.ItemVersion")));
        }
        // Read before the change, because several branches replace or remove the file. It holds
        // the cipher bytes, to be compared with the copy in the history.
        const QByteArray oldFile = fileBytes(AttachmentFiles::imageFilePath(guid));
        QVERIFY(!oldFile.isEmpty());

        ItemRecord current = item(id);
        if (change == "edit"_L1) {
            current.password = QStringLiteral("new secret");
            await(ItemStore::updateItem(current));
        } else if (change == "same"_L1) {
            await(ItemStore::updateItemWithAttachments(current, std::nullopt, std::nullopt));
        } else if (change == "move"_L1) {
            current.classId = folder;
            await(ItemStore::updateItem(current));
        } else if (change == "trash"_L1) {
            await(ItemStore::trashItem(id));
        } else if (change == "restore"_L1) {
            await(ItemStore::restoreItem(id));
        } else if (change == "picture"_L1) {
            // One second ahead, so that the new picture's stamp cannot coincide with the moment
            // the item was created.
            current.imageTime = TimeStamp::toDateTime(TimeStamp::now() + 1);
            await(ItemStore::updateItemWithAttachments(current, std::optional<QByteArray>(QByteArray("new")),
                                                       std::nullopt));
        } else if (change == "sync"_L1) {
            SyncItemRow row = fromService(id);
            // A row from the service carries cipher text, so the new password is encrypted here.
            // The call without field and guid works because this session has no hardened keys.
            row.password = FieldCipher::encryptField(QStringLiteral("from elsewhere"));
            QVERIFY(await(SyncStore::upsertItems({row})).isEmpty());
        } else if (change == "deleted elsewhere"_L1) {
            SyncItemRow row = fromService(id);
            row.status = STATUS_DELETED;
            row.isImage = 0;
            // The returned list has one entry for this deletion, while the plain overwrite above
            // returns an empty one.
            QCOMPARE(await(SyncStore::upsertItems({row})).size(), 1);
        } else if (change == "sync picture"_L1) {
            // The download replaces the file, then marks the new stamp.
            await(ItemHistory::keepFileBeforeDownload(guid, AttachmentKind::Image));
            AttachmentFiles::writeFileAtomically(AttachmentFiles::imageFilePath(guid), "new cipher");
            await(SyncStore::setAttachmentReceived(guid, AttachmentKind::Image, TimeStamp::now() + 5));
        } else if (change == "folder deleted"_L1) {
            await(FolderStore::deleteFolder(folder));
        }

        // Versions whose change committed survive the next opening.
        VaultDatabase::closeVault();
        await(VaultDatabase::openVault());
        const QList<ItemVersion> versions = await(ItemHistory::versions(id));
        // Taken after the vault was closed and reopened, so the count also shows that opening does
        // not discard or duplicate a version.
        QCOMPARE(versions.size(), cause.isEmpty() ? 0 : 1);
        if (cause.isEmpty())
            return;
        const ItemVersion& kept = versions.first();
        QCOMPARE(kept.cause, cause);
        // Whatever the change was, the version holds the complete earlier values: a move keeps the
        // old password too, though it did not touch it.
        QCOMPARE(kept.values.password, QStringLiteral("old secret"));
        QVERIFY(!kept.differs.isEmpty());
        // Only the changes that replace or drop the picture keep a copy of it. Editing, moving or
        // trashing leaves the file where it is, so no copy is needed.
        const bool fileKept = change == "picture"_L1 || change == "deleted elsewhere"_L1 || change == "sync picture"_L1;
        QCOMPARE(kept.keptFiles, fileKept ? QList<AttachmentKind>{AttachmentKind::Image} : QList<AttachmentKind>{});
        // The kept bytes equal the file as it lay on disk: the cipher text is copied as it is.
        if (fileKept)
            QCOMPARE(sql(QStringLiteral("select Cipher from history.FileVersion")).rows[0][0].toByteArray(), oldFile);
        if (change == "edit"_L1)
            QCOMPARE(kept.differs, QStringList{QStringLiteral("password")});
    }

    // Restoring writes the old values (and kept picture) as a new change,
    // stamped now, and keeps the values it replaces.
    void restoringAVersionBringsItBack() {
        const qint64 id = newItem(QStringLiteral("first"), QByteArray("first picture"));
        ItemRecord current = item(id);
        current.password = QStringLiteral("second");
        current.imageTime = TimeStamp::toDateTime(TimeStamp::now() + 1);
        await(ItemStore::updateItemWithAttachments(current, std::optional<QByteArray>(QByteArray("second picture")),
                                                   std::nullopt));
        // Read from the table before restoring, so that the stamp afterwards can be shown to be
        // strictly later.
        const double before = sql(QStringLiteral("select PassItemLastUpdate from PassItem where PassItemID = ?"), {id})
                                  .rows[0][0]
                                  .toDouble();
        // There is one version at this point, the one holding "first" and its picture. Its id is
        // needed because restoring adds another version in front of it.
        const qint64 first = await(ItemHistory::versions(id)).first().versionId;
        // Created just before the restore so that it counts that call's sync requests and not
        // those of the setup.
        test::SyncRecorder recorder;
        await(ItemHistory::restoreVersion(id, first));

        const ItemRecord restored = item(id);
        QCOMPARE(restored.password, QStringLiteral("first"));
        QCOMPARE(await(AttachmentFiles::readAttachment(AttachmentKind::Image, *restored.guid)),
                 QByteArray("first picture"));
        QVERIFY(TimeStamp::fromDateTime(*restored.lastUpdate) > before);
        QCOMPARE(recorder.syncRequests, 1);
        const QList<ItemVersion> versions = await(ItemHistory::versions(id));
        QCOMPARE(versions.size(), 2);
        QCOMPARE(versions.first().cause, QStringLiteral("restored"));
        QCOMPARE(versions.first().values.password, QStringLiteral("second"));
        QCOMPARE(versions.first().keptFiles, QList<AttachmentKind>{AttachmentKind::Image});
        // The version restored now matches the item.
        QCOMPARE(versions.last().differs, QStringList{QStringLiteral("picture")});

        // An id with no version behind it is an error, not a silent no-op.
        QVERIFY_THROWS_EXCEPTION(StorageError, await(ItemHistory::restoreVersion(id, 9999)));
    }

    // An item deleted completely here takes its history with it; one deleted
    // elsewhere is listed and comes back live.
    // A hardened value gets a fresh nonce at every save: versions and what they differ in follow the
    // clear values, not the cipher texts.
    void hardenedValuesCompareOpened() {
        auto keys = std::make_shared<sorvel::app::AccountKeys>();
        keys->valueKey = QByteArray(32, '\x5a');
        keys->check = QByteArray(32, '\x01');
        keys->kdf = KdfParams::fresh().settingText();
        // The keys go into the signed-in session first, and the vault is reopened after that.
        // Everything below then runs on a vault opened under the hardened account, and new values
        // are written in the hardened form.
        sorvel::app::SessionState::instance().currentUser->hardened = keys;
        VaultDatabase::closeVault();
        await(VaultDatabase::openVault());
        const qint64 id = newItem(QStringLiteral("first"), QByteArray("picture"));
        QVERIFY(FieldCipher::isHardenedText(
            sql(QStringLiteral("select PassItemPassword from PassItem where PassItemID = ?"), {id}).rows[0][0].toByteArray()));
        // Saves the item exactly as read. Its password is encrypted again with another nonce, so
        // the stored text changes while the clear value does not. Comparing stored texts would
        // leave a version here.
        await(ItemStore::updateItem(item(id)));
        QCOMPARE(causes(id), QStringList());
        ItemRecord changed = item(id);
        changed.password = QStringLiteral("second");
        await(ItemStore::updateItem(changed));
        const QList<ItemVersion> versions = await(ItemHistory::versions(id));
        QCOMPARE(versions.size(), 1);
        QCOMPARE(versions.first().differs, QStringList{QStringLiteral("password")});
        // The restored password has to be readable as a value of this item again, and the picture,
        // which no step replaced, must still open.
        await(ItemHistory::restoreVersion(id, versions.first().versionId));
        QCOMPARE(item(id).password, QStringLiteral("first"));
        QCOMPARE(await(AttachmentFiles::readAttachment(AttachmentKind::Image, guidOf(id))), QByteArray("picture"));
    }

    // Contrasts two ways for an item to go. Deleting it completely here removes its versions,
    // while a deletion arriving by sync keeps one, from which the item can be listed and restored.
    void deletionsHereAndElsewhere() {
        const qint64 here = newItem(QStringLiteral("a"));
        ItemRecord edited = item(here);
        edited.password = QStringLiteral("b");
        await(ItemStore::updateItem(edited));
        QCOMPARE(causes(here).size(), 1);
        await(ItemStore::deleteItemCompletely(here, guidOf(here)));
        QCOMPARE(causes(here), QStringList());

        const qint64 elsewhere = newItem(QStringLiteral("kept"), QByteArray("picture"));
        SyncItemRow row = fromService(elsewhere);
        row.status = STATUS_DELETED;
        row.isImage = 0;
        await(SyncStore::upsertItems({row}));
        const QList<DeletedItem> deleted = await(ItemHistory::deletedElsewhere());
        QCOMPARE(deleted.size(), 1);
        QCOMPARE(deleted.first().itemId, elsewhere);
        // The title comes back in clear text, so a deleted item can be shown by name.
        QCOMPARE(deleted.first().title, QStringLiteral("Bank"));
        // The inner await runs first and supplies the version to restore, the single one left by
        // the deletion.
        await(ItemHistory::restoreVersion(elsewhere, await(ItemHistory::versions(elsewhere)).first().versionId));
        const ItemRecord back = item(elsewhere);
        QCOMPARE(back.status, STATUS_LIVE);
        QCOMPARE(back.password, QStringLiteral("kept"));
        // The row that deleted the item said it had no picture. Restoring sets the flag again and
        // puts back the file kept in the history.
        QCOMPARE(back.isImage, 1);
        QCOMPARE(await(AttachmentFiles::readAttachment(AttachmentKind::Image, *back.guid)), QByteArray("picture"));
        QCOMPARE(await(ItemHistory::deletedElsewhere()).size(), 0);
    }

    // Per item the last 50 versions and every one younger than 90 days; an
    // item deleted elsewhere loses its history 90 days on; kept files stay
    // under the cap, oldest out first.
    void retentionAndTheFileCap() {
        const qint64 live = newItem(QStringLiteral("v0"));
        const qint64 gone = newItem(QStringLiteral("g0"));
        // The item starts at v0 and is saved 60 times, so it ends at v60 with 60 versions holding
        // v0 to v59.
        for (int i = 1; i <= 60; ++i) {
            ItemRecord edited = item(live);
            edited.password = QStringLiteral("v%1").arg(i);
            await(ItemStore::updateItem(edited));
        }
        ItemRecord edited = item(gone);
        edited.password = QStringLiteral("g1");
        await(ItemStore::updateItem(edited));
        // The status is set directly in the table, so that no further version is made: the item
        // still has exactly one when it is counted below.
        await(db()->execute(QStringLiteral("update PassItem set Status = 3 where PassItemID = ?"), {gone}));

        // Passes the time in as a number, so that months can go by without waiting. The call needs
        // the raw SQLite handle, which run supplies.
        const auto settleAt = [](double now) {
            await(db()->run([now](sqlite3* handle) { ItemHistory::settle(handle, now); }));
        };
        settleAt(TimeStamp::now());
        QCOMPARE(causes(live).size(), 60);
        QCOMPARE(causes(gone).size(), 1);
        // 91 * 86400 seconds puts all versions past the 90 days. The live item then falls back to
        // its last 50, v10 to v59, and the deleted one loses its only version.
        settleAt(TimeStamp::now() + 91 * 86400.0);
        const QList<ItemVersion> kept = await(ItemHistory::versions(live));
        QCOMPARE(kept.size(), 50);
        QCOMPARE(kept.first().values.password, QStringLiteral("v59"));
        QCOMPARE(causes(gone).size(), 0);

        // A small picture, then 3 x 80 MB ones, each replaced: the oldest copies go.
        const qint64 pictured = newItem(QStringLiteral("p"), QByteArray("0"));
        for (int i = 1; i <= 4; ++i) {
            ItemRecord current = item(pictured);
            current.imageTime = TimeStamp::toDateTime(TimeStamp::now() + i);
            // Each block is 83886080 bytes. Round 1 sends the one-byte picture into the history,
            // and rounds 2 to 4 send the first three large ones, while the fourth stays current.
            await(ItemStore::updateItemWithAttachments(
                current, std::optional<QByteArray>(QByteArray(80 * 1024 * 1024, char('0' + i))), std::nullopt));
        }
        const auto sizes = sql(QStringLiteral("select sum(Size), count(*) from history.FileVersion")).rows[0];
        QVERIFY(sizes[0].toLongLong() <= ItemHistory::FILE_CAP_BYTES);
        // Two large copies remain, 167772160 bytes. The one-byte copy went too, although it would
        // have fitted, because age decides the order and not size.
        QCOMPARE(sizes[1].toLongLong(), 2);
        // The picture kept with the oldest version went; the newer ones stayed.
        const QList<ItemVersion> pictures = await(ItemHistory::versions(pictured));
        // Dropping a file does not drop its version. Index 0 is the newest, so indexes 2 and 3 are
        // the versions that lost their pictures, and their other values stay.
        QCOMPARE(pictures.size(), 4);
        QCOMPARE(pictures.at(2).keptFiles, QList<AttachmentKind>());
        QCOMPARE(pictures.last().keptFiles, QList<AttachmentKind>());
        QCOMPARE(pictures.first().keptFiles, QList<AttachmentKind>{AttachmentKind::Image});
    }

    // The file is private, holds no clear value, goes with the vault, and one
    // that cannot be read is set aside rather than keeping the vault shut.
    void theFileItself() {
        const qint64 id = newItem(QStringLiteral("clear-password-1"));
        ItemRecord edited = item(id);
        edited.password = QStringLiteral("clear-password-2");
        edited.name = QStringLiteral("Clear-Title-2");
        await(ItemStore::updateItem(edited));
        const QString path = ItemHistory::historyPath(VaultDatabase::vaultFilePath(email));
        QVERIFY(path.endsWith(QStringLiteral("_sorvel_history.db")));
        // Qt reports the rights of the owner and of the current user separately. Both sets appear
        // because the user running the test owns the file, and the absence of group and other
        // flags is what the check is about.
        QCOMPARE(QFileInfo(path).permissions(),
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
        VaultDatabase::closeVault();
        // Closing hands work to the worker thread. Waiting for it makes sure the file is no longer
        // in use before it is read and then overwritten.
        VaultDatabase::worker().waitForDone();
        // Recent writes may still be in the -wal file, so both are searched. If there is none,
        // fileBytes adds nothing.
        const QByteArray bytes = fileBytes(path) + fileBytes(path + QStringLiteral("-wal"));
        QVERIFY(bytes.size() > 0);
        QVERIFY(!bytes.contains("clear-password-1"));

        // Damaged: set aside, a new history begins, the vault opens.
        QFile::remove(path + QStringLiteral("-wal"));
        QFile::remove(path + QStringLiteral("-shm"));
        QFile damaged(path);
        QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // 8192 bytes of 'x' have no SQLite header, so the file cannot be opened as a database.
        damaged.write(QByteArray(8192, 'x'));
        damaged.close();
        await(VaultDatabase::openVault());
        // The item lives in the vault file, so it is intact, while its history starts again from
        // nothing. The damaged file is renamed and not deleted, hence the single match for the
        // pattern.
        QCOMPARE(item(id).password, QStringLiteral("clear-password-2"));
        QCOMPARE(causes(id).size(), 0);
        QCOMPARE(QDir(QFileInfo(path).path()).entryList({QStringLiteral("*_history.db.unreadable-*")}).size(), 1);
        // Another edit shows that the new history really records, and is not merely present.
        edited = item(id);
        edited.password = QStringLiteral("clear-password-3");
        await(ItemStore::updateItem(edited));
        QCOMPARE(causes(id).size(), 1);

        await(VaultDatabase::deleteVault());
        QVERIFY(!QFile::exists(path));
        QVERIFY(!QFile::exists(path + QStringLiteral("-wal")));
        // Deleting the vault also takes away the copy set aside earlier, which still belongs to
        // it.
        QCOMPARE(QDir(QFileInfo(path).path()).entryList({QStringLiteral("*_history.db.unreadable-*")}).size(), 0);
    }

    // Killed (SIGKILL) at random moments while it edits: after every kill
    // each password the item ever had, except the current one, is in the
    // history once, so no change ever went without its version.
    void aKillNeverLeavesAChangeWithoutItsVersion() {
        // The password serves as a counter, starting at 0 and raised by one with each save. The
        // history can then be checked for gaps and repeats.
        const qint64 id = newItem(QStringLiteral("0"));
        // The parent lets go of the vault before the child opens it, and does so again at the end
        // of each round.
        VaultDatabase::closeVault();
        VaultDatabase::worker().waitForDone();
        int lastSeen = 0;
        for (int round = 0; round < 12; ++round) {
            QProcess child;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("HISTORY_EDIT_LOOP"), QString::number(id));
            child.setProcessEnvironment(env);
            // Naming the slot makes the Qt Test program run only that one, so the child does not
            // repeat the other tests.
            child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("editLoop")});
            QVERIFY(child.waitForStarted());
            QByteArray said;
            // Output may arrive in pieces, so it is collected until the word is complete. The
            // child prints it after its first finished save, so a kill never comes before any
            // editing. 20 seconds of silence ends the wait.
            while (!said.contains("editing") && child.waitForReadyRead(20000))
                said += child.readAllStandardOutput();
            QVERIFY2(said.contains("editing"), said.constData());
            // Waits 5 to 119 ms, as the upper limit is exclusive, so that kills land at different
            // points of a save.
            QTest::qWait(QRandomGenerator::global()->bounded(5, 120));
            ::kill(pid_t(child.processId()), SIGKILL);
            QVERIFY(child.waitForFinished(20000));

            await(VaultDatabase::openVault());
            const int current = item(id).password.toInt();
            // The counter may not go back: an edit seen after an earlier kill must still be there.
            QVERIFY(current >= lastSeen);
            QList<int> kept;
            // Versions come newest first, and prepending turns them into rising order. With a
            // current password of 3, the history must hold exactly 0, 1, 2. The limit of 50 does
            // not interfere, because these versions are younger than 90 days.
            for (const ItemVersion& v : await(ItemHistory::versions(id)))
                kept.prepend(v.values.password.toInt());
            QList<int> expected;
            for (int i = 0; i < current; ++i)
                expected << i;
            QCOMPARE(kept, expected);
            lastSeen = current;
            VaultDatabase::closeVault();
            VaultDatabase::worker().waitForDone();
        }
        // Each round reports after one completed save, so 12 is the least that 12 rounds can
        // reach. A higher number shows that the children were killed while editing further.
        QVERIFY2(lastSeen > 12, "the child hardly edited");
        await(VaultDatabase::openVault());
    }

    // The child of the test above: edits until it is killed.
    void editLoop() {
        const QByteArray idText = qgetenv("HISTORY_EDIT_LOOP");
        // In an ordinary run the variable is not set, and the slot skips itself instead of looping
        // for ever.
        if (idText.isEmpty())
            QSKIP("run by aKillNeverLeavesAChangeWithoutItsVersion");
        // init has returned early in this process, so signing in is done here, to the same vault
        // that the parent closed.
        test::signIn(email, QStringLiteral("master"));
        const qint64 id = idText.toLongLong();
        bool told = false;
        for (;;) {
            // Starts from the stored value, so each round's child continues the count where the
            // killed one left it.
            ItemRecord current = item(id);
            current.password = QString::number(current.password.toInt() + 1);
            await(ItemStore::updateItem(current));
            if (!told) {
                fputs("editing\n", stdout);
                // Output to a pipe is buffered in blocks. Without the flush the word would stay in
                // the child, and the parent would wait until its timeout.
                fflush(stdout);
                told = true;
            }
        }
    }
};

QTEST_GUILESS_MAIN(ItemHistoryTest)
#include "ItemHistoryTest.moc"
