/*
 * Runs the sync engine against a real sorvel-server through a recording relay, with two data
 * folders standing for two computers of one account. A typical test changes rows or files in one
 * vault, runs a pass, switches folders and runs another, then compares both vaults with each other
 * and with the service's manifest. One vault is open at a time, so use() has to come before store
 * calls meant for the other computer. The relay can replace single replies or act as a request
 * arrives, which is how failures and mid-pass events are produced. Client, engine, hooks, log
 * capture and relay outlive a single test, so init() puts them back to a known state before each
 * one.
 */
#include "SyncEngine.h"
#include "ForwardingProxy.h"
#include "SyncProtocol.h"

#include "../support/AwaitTask.h"
#include "../support/ServiceProcess.h"
#include "AccountOps.h"
#include "ApiClient.h"
#include "AppEvents.h"
#include "AppLog.h"
#include "AttachmentFiles.h"
#include "CsvImport.h"
#include "FolderStore.h"
#include "ItemHistory.h"
#include "ItemStore.h"
#include "Notices.h"
#include "SessionPrefs.h"
#include "SessionState.h"
#include "StorageConstants.h"
#include "SyncHooks.h"
#include "TimeStamp.h"
#include "FieldCipher.h"
#include "SqliteStatement.h"
#include "Translations.h"
#include "VaultDatabase.h"

#include <QDirIterator>
#include <QScopeGuard>
#include <QUuid>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <sqlite3.h>

#include <memory>

using namespace sorvel;
using namespace sorvel::storage;
using sorvel::sync::SyncEngine;
using sorvel::test::await;
using sorvel::test::ForwardingProxy;
using Json = protocol::Json;

namespace {

// One object is handed to both the service client and the sync engine, so a test that flips the
// switch takes the network away from both at once.
class Network : public service::Reachability {
public:
    // init() sets it back to true, because a test may end with the network still off.
    bool on = true;
    bool hasConnection() override { return on; }
};

// Messages logged under the sync category. The message handler is a plain function and can reach
// no test object, so the list lives here; tests clear it before a pass and then look for the line
// of counts.
QStringList& syncLines() {
    static QStringList lines;
    return lines;
}
// The handler that was in place before initTestCase() installed ours; null until then.
QtMessageHandler previousHandler = nullptr;
void captureSyncLines(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    // Compares the whole category name, so a longer name that merely starts the same is not kept.
    if (context.category && qstrcmp(context.category, "sorvel.sync") == 0)
        syncLines() << message;
    // Hands the message on, kept or not, so capturing does not swallow the normal test output.
    if (previousHandler)
        previousHandler(type, context, message);
}

// One computer of the account: its own data folder, so its own vault file,
// attachment folder and log.
struct Computer {
    // The folder is deleted together with the struct, so the vault inside it has to be closed
    // before a Computer is replaced; cleanup() does that before the next init().
    QTemporaryDir home;
};

// Gives a database value one fixed text form so rows from two vaults can be compared as strings.
// NULL gets a word of its own and so differs from an empty string.
QString text(const QVariant& value) {
    if (!value.isValid() || value.isNull())
        return QStringLiteral("NULL");
    // Integers and reals share one format because SQLite may hold a whole-second stamp as an
    // integer in one vault and a real in another: 1800000000 and 1800000000.0 both become
    // "1800000000.000000". Stamps that differ by less than about a microsecond look equal.
    if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::LongLong)
        return QString::number(value.toDouble(), 'f', 6);
    return value.toString();
}

// The English text, so it matches only after initTestCase() has loaded the "en" translations.
const QString SYNC_DONE = QStringLiteral("Sync complete.");

} // namespace

// QTest runs the private slots in the order declared, with init() and cleanup() around each test.
// The service and relay last for the whole run, while the account and both computers are new for
// each test.
class SyncEngineTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void newRowsTravelBothWays();
    void editsWinByLastUpdate();
    void trashAndDeletionTravel();
    void itemFiledInAFolderDeletedElsewhereStaysInSight();
    void attachmentsTravelAndDecrypt();
    void onlyNewerFilesMove();
    void fileAddedHereOutlivesAnEditFromElsewhere();
    void idlePassAndOnePassAtATime();
    void failuresEndWithoutSyncDone();
    void nullStampsCountAsZero();
    void longGuidListsDownloadInSeveralGets();
    void foreignGuidsWriteNothingOutside();
    void rowsNeverAskedForAreNotStored();
    void storeHooksReachTheEngine();
    void importedRowsReachTheService();
    void overwrittenValuesComeBackFromHistory();
    void largeUploadsGoInBatches();
    void aFullAccountIsToldOnce();
    void signOutDuringPassLeavesNoVault();
    void lockDuringPassLetsItFinish();
    void sameFailureIsToldOncePerHour();

private:
    test::ServiceProcess service_;
    // Created in initTestCase(), since the port to relay to is known only once the service has
    // printed it.
    std::unique_ptr<ForwardingProxy> proxy_;
    std::shared_ptr<Network> network_ = std::make_shared<Network>();
    std::unique_ptr<Computer> a_, b_;
    QWidget host_;
    QString email_;
    // Numbers the accounts: the service keeps its database through the whole run, so a repeated
    // address would meet the rows of an earlier test. The first test uses owner1, the next owner2.
    int serial_ = 0;

    void use(Computer& computer);
    QString pass();
    // Leaves the given computer's vault open afterwards; many tests rely on that and go on working
    // in it without another use().
    QString passOn(Computer& computer) {
        use(computer);
        return pass();
    }
    std::pair<QString, qint64> newFolder(const QString& name);
    std::pair<QString, qint64> newItem(const QString& name, qint64 folderId,
                                       std::optional<QByteArray> image = {},
                                       std::optional<QByteArray> audio = {});
    QueryResult query(const QString& sql, QVariantList params = {});
    QVariantList row(const QString& guid, const QString& columns);
    // Local ids differ between vaults while the GUID is shared, so an id must be looked up again
    // after switching computers. The item has to exist in the open vault, since at(0) is applied
    // to the row without a check.
    qint64 itemId(const QString& guid) { return row(guid, "PassItemID").at(0).toLongLong(); }
    QStringList rows(const QStringList& leaveOut = {});
    Json serviceManifest();
    QString logText();
    QStringList manyItems(int count);
};

// Prepares what lasts for the whole run. The service must be up before the relay, and the relay
// before the client is configured, because each step needs the port of the one before.
void SyncEngineTest::initTestCase() {
    QCoreApplication::setApplicationName(QStringLiteral("Sorvel"));
    // SQLite accepts this setting only before it is initialised, so it has to come ahead of the
    // first vault being opened. In this mode one connection must not be used by two threads at the
    // same moment.
    sqlite3_config(SQLITE_CONFIG_MULTITHREAD);
    previousHandler = qInstallMessageHandler(captureSyncLines);
    QVERIFY(service_.start());
    proxy_ = std::make_unique<ForwardingProxy>(QUrl(service_.url()).port());
    QVERIFY(proxy_->isListening());
    service::ServiceConfig config;
    // The client is pointed at the relay and not at the service itself; otherwise no request would
    // be recorded and no canned reply could take effect.
    config.serviceBaseUrl = QUrl(proxy_->baseUrl());
    config.signingSecret = test::ServiceProcess::kSecret;
    service::ApiClient::instance().setConfig(config);
    service::ApiClient::instance().setReachability(network_);
    SyncEngine::setReachability(network_);
    service::SessionPrefs::setCredentialStoreEnabled(false);
    // Tests compare notices with English literals such as "Uploading attachments (1/2)", so the
    // language is fixed here and not taken from the machine.
    app::Translations::instance().loadTranslations({"en", {}, "US"});
    host_.resize(1200, 800);
    app::setNoticeHost(&host_);
}

// Builds a fresh account with two empty computers and leaves A's vault open, with the path and log
// records emptied.
void SyncEngineTest::init() {
    // Without hooks, rows a test creates stay local until it asks for a pass; the tests of the
    // hooks install them on their own.
    SyncHooks::clear();
    // Besides returning to the real clock, this makes the engine forget a failure told earlier,
    // which could otherwise keep notices and progress quiet in the next test.
    SyncEngine::setClock({});
    network_->on = true;
    proxy_->canned.clear();
    a_ = std::make_unique<Computer>();
    b_ = std::make_unique<Computer>();
    // A fresh account for every test: the service starts empty.
    email_ = QStringLiteral("owner%1@example.com").arg(++serial_);
    QVERIFY(await(service::AccountOps::createAccount(email_, "correct horse", "")));
    // Set before signing in, so that whatever signing in writes lands in A's folder.
    qputenv("XDG_DATA_HOME", a_->home.path().toUtf8());
    QCOMPARE(await(service::AccountOps::signIn(email_, "correct horse", false)),
             service::AccountOps::SignInOutcome::SignedIn);
    // The second computer holds the same session; its vault is made on first use.
    use(*b_);
    // The data folder is B's at this moment, so this checks that opening the vault there really
    // created a file.
    QVERIFY(QFile::exists(VaultDatabase::vaultFilePath(email_)));
    use(*a_);
    // Drops the requests made by signing up and in, so a test's list starts with its own. The
    // relay's separate "requests" list is not emptied by this call.
    proxy_->takePaths();
    syncLines().clear();
}

// Lets a pass still under way finish before the vault is closed, and waits for the worker so that
// nothing uses the folder when init() deletes it.
void SyncEngineTest::cleanup() {
    QTRY_VERIFY(!SyncEngine::isRunning());
    SyncHooks::clear();
    VaultDatabase::closeVault();
    VaultDatabase::worker().waitForDone();
}

// Switches computers by closing the vault, changing the data folder and opening the vault found
// there. The order matters: the variable must change after the old vault's work is done and before
// the new one is opened.
void SyncEngineTest::use(Computer& computer) {
    VaultDatabase::closeVault();
    VaultDatabase::worker().waitForDone();
    qputenv("XDG_DATA_HOME", computer.home.path().toUtf8());
    await(VaultDatabase::openVault());
    // A failed check here leaves just this helper; the test is marked as failed but the caller
    // carries on.
    QVERIFY(VaultDatabase::current()->path().startsWith(computer.home.path()));
}

// Runs one pass and returns the text of the notice that ended it. A silent pass would wait a full
// minute and give "<no notice>", so tests that expect silence call requestSync() themselves.
QString SyncEngineTest::pass() {
    // Both spies exist before the request, so a notice sent while requestSync() is still running
    // is caught too.
    QSignalSpy info(&app::AppEvents::instance(), &app::AppEvents::InfoNotice);
    QSignalSpy failed(&app::AppEvents::instance(), &app::AppEvents::FailureNotice);
    SyncEngine::requestSync();
    // The wait keeps the event loop turning, which the relay needs, as it answers on this same
    // thread.
    if (!QTest::qWaitFor([&] { return !info.isEmpty() || !failed.isEmpty(); }, 60000))
        return QStringLiteral("<no notice>");
    return (info.isEmpty() ? failed : info).first().first().toString();
}

// Fetches the database anew on each call, so it reads whichever vault use() opened last. Values
// are bound to the question marks in order.
QueryResult SyncEngineTest::query(const QString& sql, QVariantList params) {
    auto db = await(VaultDatabase::database());
    return await(db->query(sql, std::move(params)));
}

// Returns the asked columns in the order given, or an empty list if the open vault has no such
// item. The column list goes into the SQL as it stands; only the GUID is bound.
QVariantList SyncEngineTest::row(const QString& guid, const QString& columns) {
    const QueryResult result = query("select " + columns + " from PassItem where PassItemGUID = ?", {guid});
    return result.isEmpty() ? QVariantList() : result.rows.first();
}

// Reads the new row back as the one with the highest id, which holds as long as nothing else adds
// a folder in between. The GUID is valid on both computers, the id only in the vault open now.
std::pair<QString, qint64> SyncEngineTest::newFolder(const QString& name) {
    FolderRecord folder;
    folder.name = name;
    await(FolderStore::createFolder(folder));
    const auto last =
        query("select PassClassGUID, PassClassID from PassClass order by PassClassID desc limit 1");
    return {last.rows.first().at(0).toString(), last.rows.first().at(1).toLongLong()};
}

// Derives the other fields from the name, so a test can tell what to expect after the item has
// travelled: "Mail" gets the login "Mail-login" and the password "secret-Mail". The new row is
// found by its highest id, as in newFolder().
std::pair<QString, qint64> SyncEngineTest::newItem(const QString& name, qint64 folderId,
                                                   std::optional<QByteArray> image,
                                                   std::optional<QByteArray> audio) {
    ItemRecord item;
    item.classId = folderId;
    item.name = name;
    item.loginName = name + "-login";
    item.password = "secret-" + name;
    item.url = "https://example.com/" + name;
    item.other1 = "note of " + name;
    await(ItemStore::createItem(item, std::move(image), std::move(audio)));
    const auto last = query("select PassItemGUID, PassItemID from PassItem order by PassItemID desc limit 1");
    return {last.rows.first().at(0).toString(), last.rows.first().at(1).toLongLong()};
}

// Every folder and item of the current vault as the sync sees them, local ids
// replaced by the folder's GUID.
QStringList SyncEngineTest::rows(const QStringList& leaveOut) {
    QStringList out;
    // Sorted by GUID, since local ids, and with them the natural row order, differ between the
    // vaults.
    const auto folders =
        query("select PassClassGUID, PassClassName, PassClassOrder, PassClassColor, PassClassIcon, "
              "PassClassLastUpdate, Status from PassClass order by PassClassGUID");
    // The left join keeps items that sit in no folder; their folder GUID reads NULL, where an
    // inner join would drop them. Names and secrets are compared as stored, not decrypted.
    const auto items =
        query("select i.PassItemGUID, c.PassClassGUID, i.PassItemName, i.PassItemOrder, i.PassItemColor, "
              "i.PassItemIcon, "
              "i.PassItemLoginName, i.PassItemPassword, i.PassItemURL, i.PassItemOther1, i.PassItemOther2, "
              "i.PassItemOther3, i.PassItemImage, i.PassItemAudio, i.PassItemPhoto, i.PassItemIsImage, "
              "i.PassItemIsAudio, "
              "i.PassItemIsPhoto, i.PassItemLastUpdate, i.Status from PassItem i left join PassClass c on "
              "c.PassClassID = "
              "i.PassItemClassID order by i.PassItemGUID");
    for (const auto* result : {&folders, &items}) {
        // The first column is the GUID in both queries, so leaveOut can name folders and items
        // alike.
        for (const QVariantList& values : result->rows) {
            if (leaveOut.contains(values.first().toString()))
                continue;
            QStringList fields;
            for (const QVariant& value : values)
                fields << text(value);
            out << fields.join('|');
        }
    }
    return out;
}

// Asks for the manifest the way a pass does and returns its data, or a null value when the request
// fails. It goes through the relay, so a canned reply for that path would answer here as well.
Json SyncEngineTest::serviceManifest() {
    const auto result = await(service::ApiClient::instance().sendRequest(
        "v2/api/apps/dataBase", sync::SyncProtocol::manifestRequest()));
    // Removes this helper's own request from the record, and with it any earlier path not yet
    // read. Paths of a pass must therefore be checked before the manifest is fetched.
    proxy_->takePaths();
    if (!result.ok)
        return Json();
    return protocol::readEnvelope(result.body).data.value_or(Json());
}

// Reads today's log in the current data folder, so after use() it is the other computer's. A log
// that does not exist yet gives an empty text, in which a count is simply 0.
QString SyncEngineTest::logText() {
    QFile file(app::AppLog::logFolder() + app::AppLog::fileNameFor(QDate::currentDate()));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void SyncEngineTest::newRowsTravelBothWays() {
    const auto [work, workId] = newFolder("Work");
    const auto [mail, mailId] = newItem("Mail", workId);
    const auto [bank, bankId] = newItem("Bank", NO_FOLDER_ID);
    // An item whose folder never reached the service.
    const auto [hidden, hiddenId] = newFolder("Private");
    const auto [diary, diaryId] = newItem("Diary", hiddenId);
    // Sends this one item and not its folder, so B's next pass meets an item whose folder GUID it
    // cannot resolve.
    QCOMPARE(await(SyncEngine::uploadItems({diary})), QStringList());

    use(*b_);
    const auto [home, homeId] = newFolder("Home");
    const auto [phone, phoneId] = newItem("Phone", homeId);
    QCOMPARE(pass(), SYNC_DONE);
    // An item with an unknown folder is stored under id 0, "no folder", and not refused.
    QCOMPARE(
        query("select PassItemClassID from PassItem where PassItemGUID = ?", {diary}).rows.first().first(),
        QVariant(qint64(0)));
    // Listing also renumbers the item on B and gives it a newer stamp, which is why it is left out
    // of the comparisons below.
    QCOMPARE(await(ItemStore::listItems(NO_FOLDER_ID)).first().name, QStringLiteral("Diary"));

    // A sends its remaining rows and takes B's; B needs one more pass to receive what A has just
    // sent.
    QCOMPARE(passOn(*a_), SYNC_DONE);
    QCOMPARE(passOn(*b_), SYNC_DONE);
    const QStringList onB = rows({diary});
    // Three folders (Work, Private, Home) and four items (Mail, Bank, Diary, Phone), less the
    // Diary: six rows.
    QCOMPARE(onB.size(), 3 + 4 - 1);

    // The folder arrived before its item, so the item sits in it, readable here.
    const auto workOnB = query("select PassClassID from PassClass where PassClassGUID = ?", {work});
    const auto inWork = await(ItemStore::listItems(workOnB.rows.first().first().toLongLong()));
    QCOMPARE(inWork.size(), 1);
    QCOMPARE(inWork.first().name, QStringLiteral("Mail"));
    ItemRecord mailItem = inWork.first();
    // The password is read after unseal(); comparing it as plain text shows that B can decrypt
    // what A wrote.
    mailItem.unseal();
    QCOMPARE(mailItem.password, QStringLiteral("secret-Mail"));

    use(*a_);
    QCOMPARE(rows({diary}), onB);
    const Json manifest = serviceManifest();
    QCOMPARE(manifest.at("classes").size(), 3u);
    QCOMPARE(manifest.at("items").size(), 4u);
    for (const Json& entry : manifest.at("items")) {
        const QString guid = QString::fromStdString(entry.at("GUID").get<std::string>());
        if (guid == diary) // renumbered on the second computer by its listing, after A's last pass
            continue;
        // Compared exactly, so a stamp must survive the way through JSON and the service without
        // losing a digit.
        QCOMPARE(entry.at("lastUpdate").get<double>(), row(guid, "PassItemLastUpdate").at(0).toDouble());
    }
    // A structured binding has to name both values of the pair; these lines keep the unused ones
    // from raising warnings.
    Q_UNUSED(mailId);
    Q_UNUSED(bankId);
    Q_UNUSED(bank);
    Q_UNUSED(diaryId);
    Q_UNUSED(hidden);
    Q_UNUSED(phone);
    Q_UNUSED(phoneId);
}

// X is edited on B alone, Y on A alone and Z on both, with B's edit the later one; the folder is
// renamed on B. Each edit should survive on both computers, except A's edit of Z.
void SyncEngineTest::editsWinByLastUpdate() {
    const auto [folder, folderId] = newFolder("Work");
    const auto [x, xId] = newItem("X", folderId);
    const auto [y, yId] = newItem("Y", folderId);
    const auto [z, zId] = newItem("Z", folderId);
    QCOMPARE(pass(), SYNC_DONE);
    QCOMPARE(passOn(*b_), SYNC_DONE);

    // Loads the full record and changes one field, so the other values are written back unchanged.
    // The id is looked up on each call because it depends on the open vault.
    const auto edit = [this](const QString& guid, const QString& login) {
        auto item = await(ItemStore::getItem(itemId(guid)));
        QVERIFY(item);
        item->loginName = login;
        await(ItemStore::updateItem(*item));
    };
    // B is still open from passOn(), so these edits are made there.
    edit(x, "x from B");
    auto renamed = await(
        FolderStore::getFolder(query("select PassClassID from PassClass where PassClassGUID = ?", {folder})
                                   .rows.first()
                                   .first()
                                   .toLongLong()));
    renamed->name = "Work on B";
    await(FolderStore::updateFolder(*renamed));
    use(*a_);
    edit(y, "y from A");
    edit(z, "z from A");
    // Separates the two stamps of Z, so that B's is clearly the later; equal stamps would leave
    // the winner undecided.
    QTest::qWait(5);
    use(*b_);
    edit(z, "z from B, later");

    // B sends its edits, A takes them and sends Y, and B's second pass fetches Y. With two passes
    // B would still lack A's edit.
    QCOMPARE(pass(), SYNC_DONE);
    QCOMPARE(passOn(*a_), SYNC_DONE);
    QCOMPARE(passOn(*b_), SYNC_DONE);
    const QStringList onB = rows();
    use(*a_);
    QCOMPARE(rows(), onB);
    QCOMPARE(await(ItemStore::getItem(itemId(x)))->loginName, QStringLiteral("x from B"));
    QCOMPARE(await(ItemStore::getItem(itemId(y)))->loginName, QStringLiteral("y from A"));
    QCOMPARE(await(ItemStore::getItem(itemId(z)))->loginName, QStringLiteral("z from B, later"));
    QCOMPARE(await(FolderStore::getFolder(folderId))->name, QStringLiteral("Work on B"));
    Q_UNUSED(xId);
    Q_UNUSED(yId);
    Q_UNUSED(zId);
}

// Covers three ways to remove something on A: moving an item to the trash, deleting an item for
// good, and deleting a folder that still holds a live item.
void SyncEngineTest::trashAndDeletionTravel() {
    const auto [folder, folderId] = newFolder("Old");
    const auto [gone, goneId] = newItem("Gone", folderId, QByteArray("picture"));
    const auto [kept, keptId] = newItem("Kept", folderId);
    const auto [trashed, trashedId] = newItem("Trashed", NO_FOLDER_ID);
    QCOMPARE(pass(), SYNC_DONE);
    QCOMPARE(passOn(*b_), SYNC_DONE);
    // Proves the picture had reached B, so that its absence later means it was removed.
    QVERIFY(QFile::exists(AttachmentFiles::imageFilePath(gone)));

    use(*a_);
    await(ItemStore::trashItem(trashedId));
    await(ItemStore::deleteItemCompletely(goneId, gone));
    await(FolderStore::deleteFolder(folderId));
    QCOMPARE(pass(), SYNC_DONE);
    QCOMPARE(passOn(*b_), SYNC_DONE);

    const auto trash = await(ItemStore::listItems(TRASH_FOLDER_ID));
    QCOMPARE(trash.size(), 1);
    QCOMPARE(trash.first().guid, std::optional<QString>(trashed));
    // A deleted item keeps its row, with status 3 and the file flags cleared, so the deletion
    // itself can travel to other computers. Live rows have status 1.
    QCOMPARE(row(gone, "Status, PassItemIsImage, PassItemIsAudio"),
             (QVariantList{qint64(3), qint64(0), qint64(0)}));
    QVERIFY(!QFile::exists(AttachmentFiles::imageFilePath(gone)));
    QCOMPARE(query("select Status from PassClass where PassClassGUID = ?", {folder}).rows.first().first(),
             QVariant(qint64(3)));
    // The item left in the deleted folder stays live and moves to "no folder".
    QCOMPARE(row(kept, "PassItemClassID, Status"), (QVariantList{qint64(0), qint64(1)}));
    // Listing the trash renumbered it; compare before that stamp travels.
    const QStringList onB = rows({trashed});
    use(*a_);
    QCOMPARE(rows({trashed}), onB);
    Q_UNUSED(keptId);
}

// One computer deletes a folder while the other files an item in it: after
// both passes the item is live on both, under "no folder", listed and counted
// there, rather than pointing at a deleted folder row where nothing shows it.
void SyncEngineTest::itemFiledInAFolderDeletedElsewhereStaysInSight() {
    const auto [folder, folderId] = newFolder("Shared");
    QCOMPARE(pass(), SYNC_DONE);
    QCOMPARE(passOn(*b_), SYNC_DONE);
    // The same folder has its own id in B's vault; A's folderId must not be used here.
    const qint64 folderOnB = query("select PassClassID from PassClass where PassClassGUID = ?", {folder})
                                 .rows.first()
                                 .first()
                                 .toLongLong();
    const auto [late, lateId] = newItem("Filed late", folderOnB);

    use(*a_);
    await(FolderStore::deleteFolder(folderId));
    // A sends the deletion, B takes it and moves its new item out of the folder, and A then
    // receives the item already under "no folder".
    QCOMPARE(pass(), SYNC_DONE);
    QCOMPARE(passOn(*b_), SYNC_DONE);
    QCOMPARE(passOn(*a_), SYNC_DONE);
    for (Computer* computer : {a_.get(), b_.get()}) {
        use(*computer);
        QCOMPARE(row(late, "PassItemClassID, Status"), (QVariantList{qint64(0), qint64(1)}));
        const auto loose = await(ItemStore::listItems(NO_FOLDER_ID));
        QVERIFY(
            std::any_of(loose.cbegin(), loose.cend(), [&](const ItemRecord& i) { return i.guid == late; }));
        // Exactly one: the item must be counted as well as listed, and not twice.
        QCOMPARE(await(FolderStore::countNoFolderItems()), qint64(1));
    }
    Q_UNUSED(lateId);
}

void SyncEngineTest::attachmentsTravelAndDecrypt() {
    // The length is given because the text is raw bytes: 19 of them, repeated 40 times, make 760.
    // The leading byte 0x89 cannot start a UTF-8 character, so handling the file as text along the
    // way would damage it.
    const QByteArray picture = QByteArray("\x89PNG picture bytes ", 19).repeated(40);
    const QByteArray voice = QByteArray("m4a voice ").repeated(100);
    const auto [guid, id] = newItem("With files", NO_FOLDER_ID, picture, voice);
    QSignalSpy progress(&app::AppEvents::instance(), &app::AppEvents::ProgressNotice);
    QCOMPARE(pass(), SYNC_DONE);
    // One notice for the start of the pass and one for each of the two files.
    QCOMPARE(progress.size(), 3);
    QCOMPARE(progress.at(1).first().toString(), QStringLiteral("Uploading attachments (1/2)"));
    QCOMPARE(progress.at(2).first().toString(), QStringLiteral("Uploading attachments (2/2)"));
    const QVariantList stampsOnA = row(guid, "PassItemImage, PassItemAudio");
    const Json onService = serviceManifest().at("items").at(0);
    QCOMPARE(onService.at("isImage").get<int>(), 1);
    QCOMPARE(onService.at("isAudio").get<int>(), 1);
    QCOMPARE(onService.at("image").get<double>(), stampsOnA.at(0).toDouble());

    // The files do not arrive: the new row waits with flag 0 and stamp 0, and
    // the pass does not claim success.
    use(*b_);
    // The relay matches by prefix, so this refuses file downloads alone; the manifest and the rows
    // still come from the service.
    proxy_->canned.insert("/upload/", {404, "Not found\n", "text/plain"});
    QCOMPARE(pass(), app::tr("sync_incomplete"));
    QVERIFY(
        logText().contains("[sync error] Exception: Not everything was synchronised: file download failed"));
    QCOMPARE(row(guid, "PassItemIsImage, PassItemImage, PassItemIsAudio, PassItemAudio"),
             (QVariantList{qint64(0), qint64(0), qint64(0), qint64(0)}));

    proxy_->canned.clear();
    // Within the hour after a failure notice passes show no progress; this one
    // comes as if the failure had been told long ago.
    SyncEngine::setClock({});
    // The spy has been collecting since A's pass; clearing it makes last() belong to the pass that
    // follows.
    progress.clear();
    QCOMPARE(pass(), SYNC_DONE);
    QCOMPARE(progress.last().first().toString(), QStringLiteral("Downloading attachments (2/2)"));
    // B takes over A's stamps and does not make its own. A newer stamp here would make B send the
    // same files back.
    QCOMPARE(row(guid, "PassItemIsImage, PassItemImage, PassItemIsAudio, PassItemAudio"),
             (QVariantList{qint64(1), stampsOnA.at(0), qint64(1), stampsOnA.at(1)}));
    QCOMPARE(await(AttachmentFiles::readAttachment(AttachmentKind::Image, guid)),
             std::optional<QByteArray>(picture));
    QCOMPARE(await(AttachmentFiles::readAttachment(AttachmentKind::Audio, guid)),
             std::optional<QByteArray>(voice));

    // And back: a new picture made on the second computer.
    const QByteArray drawn = QByteArray("annotated picture").repeated(30);
    auto item = await(ItemStore::getItem(itemId(guid)));
    // Writing the file does not by itself mark it as newer; the image stamp set in the row below
    // does that.
    await(AttachmentFiles::writeAttachment(AttachmentKind::Image, guid, drawn));
    item->imageTime = TimeStamp::toDateTime(TimeStamp::now());
    await(ItemStore::updateItem(*item));
    QCOMPARE(pass(), SYNC_DONE);
    QCOMPARE(passOn(*a_), SYNC_DONE);
    QCOMPARE(await(AttachmentFiles::readAttachment(AttachmentKind::Image, guid)),
             std::optional<QByteArray>(drawn));
    // The recording did not change, so replacing the picture must leave it alone.
    QCOMPARE(await(AttachmentFiles::readAttachment(AttachmentKind::Audio, guid)),
             std::optional<QByteArray>(voice));
    const QStringList onA = rows();
    use(*b_);
    QCOMPARE(rows(), onA);
    Q_UNUSED(id);
}

void SyncEngineTest::onlyNewerFilesMove() {
    const auto [guid, id] = newItem("Picture", NO_FOLDER_ID, QByteArray("first picture"));
    QCOMPARE(pass(), SYNC_DONE);
    QCOMPARE(passOn(*b_), SYNC_DONE);

    // Equal rows, newer image here: only the file moves.
    use(*a_);
    const QByteArray second("second picture");
    await(AttachmentFiles::writeAttachment(AttachmentKind::Image, guid, second));
    // Writes the image stamp straight into the row and leaves the row's own last update as it was.
    // ItemStore::updateItem() would not do here, because the row itself would then count as
    // changed.
    const auto setImageStamp = [this, guid](double stamp) {
        auto db = await(VaultDatabase::database());
        await(db->execute("update PassItem set PassItemImage = ? where PassItemGUID = ?", {stamp, guid}));
    };
    setImageStamp(1800000000.121);
    proxy_->takePaths();
    syncLines().clear();
    QCOMPARE(pass(), SYNC_DONE);
    // One file to send and no row in either direction.
    QVERIFY(syncLines().contains("Sync data: CTS0, CTL0, ITS0, ITL0, FTS1, FTL0"));
    // The rows are equal, so apart from the manifest there is just the one file upload.
    QCOMPARE(proxy_->takePaths(), (QStringList{"/v2/api/apps/dataBase", "/v2/api/apps/dataFileUpload"}));
    QCOMPARE(serviceManifest().at("items").at(0).at("image").get<double>(), 1800000000.121);

    syncLines().clear();
    QCOMPARE(passOn(*b_), SYNC_DONE);
    // B sees the same change from the other side: one file to fetch, still no row.
    QVERIFY(syncLines().contains("Sync data: CTS0, CTL0, ITS0, ITL0, FTS0, FTL1"));
    QCOMPARE(await(AttachmentFiles::readAttachment(AttachmentKind::Image, guid)),
             std::optional<QByteArray>(second));

    // Stamps that differ only after the second decimal place move nothing, either way.
    setImageStamp(1800000000.125);
    use(*a_);
    // B now has .125, A has .129 and the service .121. Cut to two decimals all three are .12, so
    // no side counts as newer; rounding would turn A's into .13 and move the file.
    setImageStamp(1800000000.129);
    for (Computer* computer : {a_.get(), b_.get()}) {
        proxy_->takePaths();
        syncLines().clear();
        QCOMPARE(passOn(*computer), SYNC_DONE);
        QVERIFY(syncLines().contains("Sync data: CTS0, CTL0, ITS0, ITL0, FTS0, FTL0"));
        QCOMPARE(proxy_->takePaths(), QStringList{"/v2/api/apps/dataBase"});
    }
    Q_UNUSED(id);
}

// A picture added here, then the item edited on another computer and synchronised from there
// first: the newer row comes down without the picture, which must still be uploaded, not deleted.
void SyncEngineTest::fileAddedHereOutlivesAnEditFromElsewhere() {
    const auto [guid, id] = newItem("Shared", NO_FOLDER_ID);
    QCOMPARE(pass(), SYNC_DONE);
    QCOMPARE(passOn(*b_), SYNC_DONE);

    use(*a_);
    const QByteArray picture("picture added on A");
    // The picture and its stamp stay on A for now; no pass runs here before B has synchronised its
    // own edit.
    await(AttachmentFiles::writeAttachment(AttachmentKind::Image, guid, picture));
    auto item = await(ItemStore::getItem(id));
    item->isImage = 1;
    item->imageTime = TimeStamp::toDateTime(TimeStamp::now());
    await(ItemStore::updateItem(*item));
    const double imageStamp = row(guid, "PassItemImage").at(0).toDouble();
    // Makes B's edit the later one, so B's row wins although it knows nothing of the picture.
    QTest::qWait(20);
    use(*b_);
    auto onB = await(ItemStore::getItem(itemId(guid)));
    onB->loginName = "edited on B";
    await(ItemStore::updateItem(*onB));
    QCOMPARE(pass(), SYNC_DONE);

    syncLines().clear();
    QCOMPARE(passOn(*a_), SYNC_DONE);
    // One row comes down and one file goes up in the same pass.
    QVERIFY(syncLines().contains("Sync data: CTS0, CTL0, ITS0, ITL1, FTS1, FTL0"));
    // The downloaded row has no picture; the flag and stamp set on A must outlast it, or the file
    // would no longer count as present.
    QCOMPARE(row(guid, "PassItemIsImage, PassItemImage"), (QVariantList{qint64(1), imageStamp}));
    QCOMPARE(await(AttachmentFiles::readAttachment(AttachmentKind::Image, guid)),
             std::optional<QByteArray>(picture));
    QCOMPARE(await(ItemStore::getItem(id))->loginName, QStringLiteral("edited on B"));
    // The service must learn of the picture too, with A's stamp, so that B can fetch it next.
    const Json onService = serviceManifest().at("items").at(0);
    QCOMPARE(onService.at("isImage").get<int>(), 1);
    QCOMPARE(onService.at("image").get<double>(), imageStamp);

    QCOMPARE(passOn(*b_), SYNC_DONE);
    QCOMPARE(await(AttachmentFiles::readAttachment(AttachmentKind::Image, guid)),
             std::optional<QByteArray>(picture));
    const QStringList rowsOnB = rows();
    use(*a_);
    QCOMPARE(rows(), rowsOnB);
}

void SyncEngineTest::idlePassAndOnePassAtATime() {
    newItem("Something", NO_FOLDER_ID);
    QCOMPARE(pass(), SYNC_DONE);
    proxy_->takePaths();
    syncLines().clear();

    QSignalSpy applied(&app::AppEvents::instance(), &app::AppEvents::SyncApplied);
    QSignalSpy synced(&app::AppEvents::instance(), &app::AppEvents::ItemsSynced);
    QSignalSpy progress(&app::AppEvents::instance(), &app::AppEvents::ProgressNotice);
    QSignalSpy info(&app::AppEvents::instance(), &app::AppEvents::InfoNotice);
    // Two requests in the same moment: one pass.
    SyncEngine::requestSync();
    // The pass counts as running as soon as requestSync() returns, which is what lets the second
    // request be recognised and dropped.
    QVERIFY(SyncEngine::isRunning());
    SyncEngine::requestSync();
    QVERIFY(info.wait(30000));
    // Leaves time for a second pass to show itself, if one had been started after all.
    QTest::qWait(50);
    QCOMPARE(info.size(), 1);
    QCOMPARE(info.first().first().toString(), SYNC_DONE);
    QCOMPARE(progress.size(), 1);
    QCOMPARE(progress.first().first().toString(), QStringLiteral("Syncing…"));
    // A pass that moves nothing still reports that it was applied, but names no synced items.
    QCOMPARE(applied.size(), 1);
    QCOMPARE(synced.size(), 0);
    QCOMPARE(proxy_->takePaths(), QStringList{"/v2/api/apps/dataBase"});
    QCOMPARE(syncLines().filter("Sync data:"), QStringList{"Sync data: CTS0, CTL0, ITS0, ITL0, FTS0, FTL0"});
    QVERIFY(!SyncEngine::isRunning());

    // Without a network: no pass and no message.
    network_->on = false;
    SyncEngine::requestSync();
    // Without a network the request is turned down at once, and running is never set.
    QVERIFY(!SyncEngine::isRunning());
    QTest::qWait(100);
    QCOMPARE(progress.size(), 1);
    QCOMPARE(info.size(), 1);
    QVERIFY(proxy_->takePaths().isEmpty());
}

void SyncEngineTest::failuresEndWithoutSyncDone() {
    const auto [fromA, fromAId] = newItem("From A", NO_FOLDER_ID);
    QCOMPARE(pass(), SYNC_DONE);
    use(*b_);
    const auto [fromB, fromBId] = newItem("From B", NO_FOLDER_ID);
    // B's rows before any pass: its own item and nothing of A's. A pass that fails on the manifest
    // must leave exactly this.
    const QStringList before = rows();
    QSignalSpy applied(&app::AppEvents::instance(), &app::AppEvents::SyncApplied);
    proxy_->takePaths();

    // The user is told in a short translated text; the details go to the log.
    struct Case {
        // The label shown on failure, the reply given in place of the manifest, and how the logged
        // detail has to begin.
        const char* name;
        ForwardingProxy::Canned manifest;
        const char* loggedStart;
    };
    // Three kinds of bad answer: an HTTP error, a well-formed reply that carries an error code,
    // and a stamp without a decimal point, which JSON reads as an integer although a real is
    // required.
    const QList<Case> manifestFaults{
        {"transport", {500, "{}"}, "Exception: "},
        {"service error",
         {200, R"({"error_code":9,"error_message":"Token expired","data":null})"},
         "Exception: Token expired"},
        {"integer lastUpdate",
         {200,
          ForwardingProxy::envelope(
              R"({"user_guid":"U","classes":[{"GUID":"0A1B2C3D-0000-4000-8000-000000000001","lastUpdate":1700000000}],"items":[]})")},
         "A manifest folder: \"lastUpdate\" is not a real number"},
    };
    for (const Case& fault : manifestFaults) {
        proxy_->canned.insert("/v2/api/apps/dataBase", fault.manifest);
        const QString logged = "[sync error] " + QLatin1String(fault.loggedStart);
        // Counted as a difference because the log keeps growing through the loop, and the first
        // case's text "Exception: " is also the beginning of the second's.
        const qsizetype loggedBefore = logText().count(logged);
        // The same short text each time. The notice appears although the passes follow closely,
        // because the three faults differ; a repeat of the same one would be kept quiet.
        QCOMPARE(pass(), app::tr("sync_failed"));
        QVERIFY2(logText().count(logged) == loggedBefore + 1, fault.name);
        const QStringList paths = proxy_->takePaths();
        // Nothing may be sent or fetched on the strength of a manifest that could not be used.
        QVERIFY2(paths == QStringList{"/v2/api/apps/dataBase"}, qPrintable(paths.join(' ')));
        QCOMPARE(rows(), before);
    }
    QCOMPARE(applied.size(), 0);

    // An upload that fails does not stop the download, but the pass is no success.
    proxy_->canned.clear();
    // Only item uploads are refused, so the manifest and the download of A's row still work in the
    // same pass.
    proxy_->canned.insert("/v2/api/apps/dataItemUpload", {500, "{}"});
    // A short translated notice; which step failed goes to the log.
    QCOMPARE(pass(), app::tr("sync_incomplete"));
    QVERIFY(
        logText().contains("[sync error] Exception: Not everything was synchronised: item upload failed"));
    // The download comes after the failed upload, which shows that the pass went on.
    QCOMPARE(proxy_->takePaths(),
             (QStringList{"/v2/api/apps/dataBase", "/v2/api/apps/dataItemUpload", "/v2/api/apps/data"}));
    QCOMPARE(row(fromA, "Status"), QVariantList{qint64(1)});
    QCOMPARE(serviceManifest().at("items").size(), 1u);

    proxy_->canned.clear();
    // The item whose upload failed was not marked as sent, so the next pass takes it along: the
    // service goes from one item to two.
    QCOMPARE(pass(), SYNC_DONE);
    QCOMPARE(serviceManifest().at("items").size(), 2u);
    Q_UNUSED(fromAId);
    Q_UNUSED(fromB);
    Q_UNUSED(fromBId);
}

void SyncEngineTest::nullStampsCountAsZero() {
    const auto [guid, id] = newItem("No stamps", NO_FOLDER_ID);
    auto db = await(VaultDatabase::database());
    // NULL attachment stamps; and a whole-second row stamp, which SQLite keeps
    // as an integer but which must still travel as a real.
    await(db->execute("update PassItem set PassItemImage = NULL, PassItemAudio = NULL, PassItemPhoto = NULL, "
                      "PassItemLastUpdate = 1800000000.0"));
    QCOMPARE(query("select typeof(PassItemLastUpdate) from PassItem").rows.first().first(),
             QVariant("integer"));
    QCOMPARE(pass(), SYNC_DONE);
    // Compared as text, because a number comparison would also accept "1800000000", the integer
    // form that the manifest check refuses.
    QCOMPARE(serviceManifest().at("items").at(0).at("lastUpdate").dump(), std::string("1800000000.0"));

    // The service's manifest with a null stamp for the same item.
    Json manifest = serviceManifest();
    manifest["items"][0]["image"] = nullptr;
    proxy_->canned.insert("/v2/api/apps/dataBase",
                          {200, ForwardingProxy::envelope(QByteArray::fromStdString(manifest.dump()))});
    QCOMPARE(pass(), SYNC_DONE);
    // NULL here and null on the service count as equal, so no file moves and the local NULL is not
    // rewritten.
    QCOMPARE(row(guid, "PassItemImage, PassItemIsImage"), (QVariantList{QVariant(), qint64(0)}));
    Q_UNUSED(id);
}

void SyncEngineTest::longGuidListsDownloadInSeveralGets() {
    // More GUIDs than fit in one request line: folders and items, items in
    // folders that travel in another request than theirs.
    constexpr int folders = 60;
    // With the 60 folders this makes 320 GUIDs, or 11,520 characters at 36 each. Items are dealt
    // out in turn, so item 60 goes into Folder 0 again, and a folder's items are spread over the
    // whole list.
    constexpr int count = 260;
    QList<qint64> folderIds;
    for (int i = 0; i < folders; ++i)
        folderIds << newFolder(QStringLiteral("Folder %1").arg(i)).second;
    for (int i = 0; i < count; ++i)
        newItem(QStringLiteral("Item %1").arg(i), folderIds.at(i % folders));
    QCOMPARE(pass(), SYNC_DONE);
    use(*b_);
    // takePaths() does not empty this list, so the requests of A's pass have to be cleared by
    // hand.
    proxy_->requests.clear();
    QCOMPARE(pass(), SYNC_DONE);
    QCOMPARE(proxy_->requests.first(), QStringLiteral("GET /v2/api/apps/dataBase"));
    const QStringList downloads = proxy_->requests.mid(1);
    QVERIFY2(downloads.size() >= 2, qPrintable(downloads.join(' ')));
    // After the manifest there are just row downloads, each a GET: the list was split up and not
    // sent in some other form.
    QCOMPARE(downloads, QStringList(downloads.size(), QStringLiteral("GET /v2/api/apps/data")));
    QCOMPARE(query("select count(*) from PassItem").rows.first().first(), QVariant(qint64(count)));
    // The rows include each item's folder GUID, so equality also shows that items were filed
    // correctly when their folder came in another reply.
    const QStringList onB = rows();
    use(*a_);
    QCOMPARE(rows(), onB);
}

// The manifest names GUIDs that are really relative paths and claims files for them. They must not
// turn into a row, a download or a file name.
void SyncEngineTest::foreignGuidsWriteNothingOutside() {
    proxy_->canned.insert(
        "/v2/api/apps/dataBase",
        {200,
         ForwardingProxy::envelope(
             R"({"user_guid":"../../outside","classes":[],"items":[{"GUID":"../../../evil","image":1.5,"audio":2.5,"photo":0.0,"isImage":1,"isAudio":1,"isPhoto":0,"lastUpdate":1.5}]})")});
    QCOMPARE(pass(), app::tr("sync_incomplete"));
    QVERIFY(logText().contains("file download skipped"));
    QVERIFY(proxy_->paths.filter("/upload/").isEmpty());
    QVERIFY(query("select PassItemID from PassItem").isEmpty());
    // Searches the folder above home as well as both data folders below, since the names climb
    // upwards.
    QDirIterator files(QDir::homePath() + "/..", QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext())
        QVERIFY2(!files.next().contains("evil"), qPrintable(files.filePath()));
    for (Computer* computer : {a_.get(), b_.get()}) {
        QDirIterator own(computer->home.path(), QDir::Files, QDirIterator::Subdirectories);
        while (own.hasNext())
            QVERIFY(!own.next().contains("evil"));
    }
}

// A reply that carries more than the pass asked for (another row, a repeat) stores only what was
// asked, once.
void SyncEngineTest::rowsNeverAskedForAreNotStored() {
    const auto [mail, mailId] = newItem("Mail", NO_FOLDER_ID);
    const auto [bank, bankId] = newItem("Bank", NO_FOLDER_ID);
    QCOMPARE(pass(), SYNC_DONE);
    // The genuine rows, as the service holds them.
    const QList<protocol::Fields> requests =
        sync::SyncProtocol::rowDownloadRequests("v2/api/apps/data", {}, {mail, bank});
    // Two GUIDs fit in one request; longer lists would be split.
    QCOMPARE(requests.size(), 1);
    const auto stored = await(service::ApiClient::instance().sendRequest("v2/api/apps/data", requests.first()));
    Json both = protocol::readEnvelope(stored.body).data.value_or(Json());
    QCOMPARE(both.at("items").size(), 2u);
    Json manifest = serviceManifest();
    QVERIFY(manifest.contains("user_guid"));

    // The manifest names only Mail; the rows reply brings Bank as well, and Mail twice.
    use(*b_);
    Json onlyMail = Json::array();
    for (const Json& entry : manifest.at("items"))
        if (entry.at("GUID").get<std::string>() == mail.toStdString())
            onlyMail.push_back(entry);
    // Just the item list is replaced; the rest of the manifest stays as the service sent it.
    manifest["items"] = onlyMail;
    both["items"].push_back(both.at("items").at(0));
    proxy_->canned.insert("/v2/api/apps/dataBase",
                          {200, ForwardingProxy::envelope(QByteArray::fromStdString(manifest.dump()))});
    // This path is also a prefix of the manifest's path. The relay lets the longest match answer,
    // so both canned replies work side by side.
    proxy_->canned.insert("/v2/api/apps/data",
                          {200, ForwardingProxy::envelope(QByteArray::fromStdString(both.dump()))});
    QCOMPARE(pass(), SYNC_DONE);
    // One row: the unasked item is left out, and the repeat does not create a second.
    QCOMPARE(query("select PassItemGUID from PassItem").rows, (QList<QVariantList>{{mail}}));
    Q_UNUSED(mailId);
    Q_UNUSED(bankId);
}

void SyncEngineTest::storeHooksReachTheEngine() {
    // Connects the stores to the engine, so that creating rows has effects from here on; cleanup()
    // disconnects them again.
    SyncEngine::install();
    // Creating a folder uploads it at once, outside any pass.
    const auto [folder, folderId] = newFolder("Hooked");
    // The upload happens after newFolder() has returned, hence the retrying check.
    QTRY_VERIFY(proxy_->paths.contains("/v2/api/apps/dataClassUpload"));
    // No manifest was requested, so no pass ran. This must come before serviceManifest(), which
    // requests that path itself.
    QVERIFY(!proxy_->paths.contains("/v2/api/apps/dataBase"));
    QTRY_COMPARE(serviceManifest().at("classes").size(), 1u);

    // Creating an item starts a pass.
    QSignalSpy info(&app::AppEvents::instance(), &app::AppEvents::InfoNotice);
    newItem("Hooked item", folderId);
    QVERIFY(info.wait(30000));
    QCOMPARE(info.first().first().toString(), SYNC_DONE);
    const Json items = serviceManifest().at("items");
    QCOMPARE(items.size(), 1u);
    Q_UNUSED(folder);
}

// Signing out while a pass waits for the service: the pass must neither
// recreate the erased vault nor write files anywhere once the reply arrives.
// An import starts one pass, and that pass takes every new folder and item to
// the service: the folders first, so that another computer files the items.
void SyncEngineTest::importedRowsReachTheService() {
    SyncEngine::install();
    QTemporaryDir files;
    QFile csv(files.filePath("logins.csv"));
    QVERIFY(csv.open(QIODevice::WriteOnly));
    // Four entries naming two different folders: Work appears twice and must be created once, and
    // Loose has none.
    csv.write("title,password,folder\nMail,pw1,Work\nBank,pw2,Money\nLoose,pw3,\nShop,pw4,Work\n");
    csv.close();
    QSignalSpy info(&app::AppEvents::instance(), &app::AppEvents::InfoNotice);
    const ImportResult result = await(CsvImport::import(csv.fileName()));
    QCOMPARE(result.foldersAdded, 2);
    QCOMPARE(result.itemsAdded, 4);
    QVERIFY(info.wait(30000));
    QCOMPARE(info.first().first().toString(), SYNC_DONE);
    // One manifest request means one pass, although six rows were added. It is counted before
    // serviceManifest() adds a request and empties the list.
    QCOMPARE(proxy_->paths.count("/v2/api/apps/dataBase"), 1);
    const Json manifest = serviceManifest();
    QCOMPARE(manifest.at("classes").size(), 2u);
    QCOMPARE(manifest.at("items").size(), 4u);

    // B is driven by hand, so its store calls should not start uploads or passes of their own.
    SyncHooks::clear();
    QCOMPARE(passOn(*b_), SYNC_DONE);
    QStringList filed;
    for (const FolderRecord& folder : await(FolderStore::listFolders())) {
        // A listed folder without an id is read as the trash; that is empty here and adds nothing
        // to the result.
        for (ItemRecord& item : await(ItemStore::listItems(folder.id.value_or(TRASH_FOLDER_ID)))) {
            item.unseal();
            filed << folder.name + u'/' + item.name + u'/' + item.password;
        }
    }
    // The order counts too: folders as B lists them, with "No Folder" first, and the items within
    // each.
    QCOMPARE(filed, (QStringList{"No Folder/Loose/pw3", "Work/Mail/pw1", "Work/Shop/pw4", "Money/Bank/pw2"}));
}

// Both computers change the same item between passes: the loser's password
// and the picture the winner replaced stay in the loser's history, and
// restoring them makes them current on both. An item deleted on one computer
// comes back from the other's history, picture and all.
void SyncEngineTest::overwrittenValuesComeBackFromHistory() {
    const auto [guid, id] = newItem("Shared", NO_FOLDER_ID, QByteArray("picture from A"));
    const auto [doomed, doomedId] = newItem("Doomed", NO_FOLDER_ID, QByteArray("doomed picture"));
    QCOMPARE(pass(), SYNC_DONE);
    QCOMPARE(passOn(*b_), SYNC_DONE);

    // Changes the password and, if one is given, the picture. The image stamp moves only with a
    // new picture, so an edit of the password alone does not make the old file look newer.
    const auto setPassword = [this](const QString& itemGuid, const QString& password,
                                    std::optional<QByteArray> picture = {}) {
        auto item = await(ItemStore::getItem(itemId(itemGuid)));
        item->password = password;
        if (picture)
            item->imageTime = TimeStamp::toDateTime(TimeStamp::now());
        await(ItemStore::updateItemWithAttachments(
            *item, picture ? ItemStore::AttachmentChange(picture) : ItemStore::AttachmentChange(), std::nullopt));
    };
    use(*a_);
    setPassword(guid, "from A");
    QTest::qWait(5);
    use(*b_);
    setPassword(guid, "from B, later", QByteArray("picture from B"));
    QCOMPARE(pass(), SYNC_DONE);
    QCOMPARE(passOn(*a_), SYNC_DONE);

    // A lost: its value, and the picture B replaced, are in A's history.
    QCOMPARE(await(ItemStore::getItem(id))->password, QStringLiteral("from B, later"));
    const QList<ItemVersion> onA = await(ItemHistory::versions(id));
    // Newest first: the state the sync replaced, then the one from before A's own edit.
    QCOMPARE(onA.size(), 2);
    QCOMPARE(onA.first().cause, QStringLiteral("changed by sync"));
    QCOMPARE(onA.first().values.password, QStringLiteral("from A"));
    QCOMPARE(onA.first().keptFiles, QList<AttachmentKind>{AttachmentKind::Image});
    QCOMPARE(onA.last().cause, QStringLiteral("edited here"));

    // Restoring counts as a new change, so the old value now wins over B's when the passes run.
    await(ItemHistory::restoreVersion(id, onA.first().versionId));
    QCOMPARE(pass(), SYNC_DONE);
    QCOMPARE(passOn(*b_), SYNC_DONE);
    // A comes last so that its vault is the open one afterwards; the deletion below uses A's local
    // id.
    for (Computer* computer : {b_.get(), a_.get()}) {
        use(*computer);
        QCOMPARE(await(ItemStore::getItem(itemId(guid)))->password, QStringLiteral("from A"));
        QCOMPARE(await(AttachmentFiles::readAttachment(AttachmentKind::Image, guid)),
                 std::optional<QByteArray>("picture from A"));
    }

    // Deleted on A, brought back from B's history.
    await(ItemStore::trashItem(doomedId));
    await(ItemStore::deleteItemCompletely(doomedId, doomed));
    QCOMPARE(pass(), SYNC_DONE);
    QCOMPARE(passOn(*b_), SYNC_DONE);
    // B is open here, so the list holds what B lost through the deletion made on A.
    const QList<DeletedItem> deleted = await(ItemHistory::deletedElsewhere());
    QCOMPARE(deleted.size(), 1);
    QCOMPARE(deleted.first().title, QStringLiteral("Doomed"));
    const QList<ItemVersion> doomedVersions = await(ItemHistory::versions(deleted.first().itemId));
    QCOMPARE(doomedVersions.first().cause, QStringLiteral("deleted elsewhere"));
    await(ItemHistory::restoreVersion(deleted.first().itemId, doomedVersions.first().versionId));
    QCOMPARE(pass(), SYNC_DONE);
    QCOMPARE(passOn(*a_), SYNC_DONE);
    QCOMPARE(row(doomed, "Status, PassItemIsImage"), (QVariantList{qint64(1), qint64(1)}));
    QCOMPARE(await(AttachmentFiles::readAttachment(AttachmentKind::Image, doomed)),
             std::optional<QByteArray>("doomed picture"));
    // A's old id still finds the item, so the restored item took over its former row and was not
    // added as a new one.
    QCOMPARE(await(ItemStore::getItem(doomedId))->password, QStringLiteral("secret-Doomed"));
    const QStringList rowsOnA = rows();
    use(*b_);
    QCOMPARE(rows(), rowsOnA);
}

// Items written straight into the vault in one transaction, as an import would.
QStringList SyncEngineTest::manyItems(int count) {
    QStringList guids;
    QList<QVariantList> rows;
    const double now = TimeStamp::now();
    // Encrypted once and shared by all rows, as the tests that use these items tell them apart by
    // GUID.
    const QString cipher = FieldCipher::encryptField(QStringLiteral("Row"));
    for (int i = 0; i < count; ++i) {
        guids << QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        // Each row gets its own stamp, a ten-thousandth of a second after the previous one; with
        // 25,000 rows the last lies about 2.5 seconds ahead.
        rows << QVariantList{cipher, guids.last(), qint64(i + 1), now + i * 1e-4};
    }
    auto db = await(VaultDatabase::database());
    await(db->run([rows](sqlite3* handle) {
        runInTransaction(handle, [&] {
            // The four plain question marks take numbers 1 to 4, and "?4" uses the fourth value
            // again. The row's stamp thus also fills the three attachment stamps, and four bound
            // values are enough.
            SqliteStatement insert(handle, "insert into PassItem (PassItemClassID, PassItemName, PassItemGUID, "
                                           "PassItemOrder, PassItemLastUpdate, PassItemImage, PassItemAudio, "
                                           "PassItemPhoto) values (0, ?, ?, ?, ?, ?4, ?4, ?4)");
            for (const QVariantList& row : rows) {
                // A statement that has been stepped must be reset before it can take new values.
                insert.reset();
                insert.bindAll(row);
                insert.step();
            }
        });
    }));
    return guids;
}

// More new items than the service takes in one upload (its default
// --max-rows is 20,000) go in batches; a batch that fails leaves the ones
// before it on the service, and the next pass sends only the rest.
void SyncEngineTest::largeUploadsGoInBatches() {
    const QStringList guids = manyItems(25000);
    const QString uploadPath = QLatin1Char('/') + QString::fromLatin1(protocol::PATH_DATA_ITEM_UPLOAD);
    int uploads = 0;
    // The relay calls this before it looks for a canned reply, so a refusal set here already
    // applies to the request that has just arrived.
    proxy_->onRequest = [&](const QString& requestPath) {
        if (requestPath != uploadPath)
            return;
        // The third batch is refused; every other one reaches the service.
        if (++uploads == 3)
            proxy_->canned.insert(uploadPath, {500, "Internal error\n", "text/plain"});
        else
            proxy_->canned.remove(uploadPath);
    };
    // The callback refers to the local counter, so it must be removed even when a failed check
    // leaves the test early.
    const auto guard = qScopeGuard([this] {
        proxy_->onRequest = {};
        proxy_->canned.clear();
    });
    QCOMPARE(pass(), app::tr("sync_incomplete"));
    // The pass stops at the refused batch and does not try the ones behind it.
    QCOMPARE(uploads, 3);
    // Two batches arrived before the refusal, which puts a batch at 2,000 rows.
    QCOMPARE(qsizetype(serviceManifest().at("items").size()), qsizetype(4000));

    // Not the first two batches again: 21,000 rows in 11 requests.
    SyncEngine::setClock({});
    QCOMPARE(pass(), SYNC_DONE);
    // The 21,000 rows left make ten full batches and one of 1,000; together with the first three
    // requests that is 14.
    QCOMPARE(uploads, 3 + 11);
    const Json items = serviceManifest().at("items");
    QSet<QString> onService;
    for (const Json& entry : items)
        onService.insert(QString::fromStdString(entry.at("GUID").get<std::string>()));
    QCOMPARE(qsizetype(items.size()), qsizetype(25000));
    // The equal count rules out duplicates and the equal set rules out strangers, so each item
    // arrived exactly once.
    QCOMPARE(onService, QSet<QString>(guids.cbegin(), guids.cend()));
}

// A service whose quota the account reaches refuses the rows: the user is
// told which limit, once, and the timer's next pass does not send the same
// rows again.
void SyncEngineTest::aFullAccountIsToldOnce() {
    test::ServiceProcess small;
    QVERIFY(small.start({QStringLiteral("--max-rows-per-account"), QStringLiteral("10")}));
    // Declared after its service and before the guard below, so on leaving the test the client is
    // pointed back first, then this relay goes, then the service.
    ForwardingProxy proxy(QUrl(small.url()).port());
    service::ServiceConfig config;
    config.serviceBaseUrl = QUrl(proxy.baseUrl());
    config.signingSecret = test::ServiceProcess::kSecret;
    service::ApiClient::instance().setConfig(config);
    const auto restore = qScopeGuard([this] {
        service::ServiceConfig back;
        back.serviceBaseUrl = QUrl(proxy_->baseUrl());
        back.signingSecret = test::ServiceProcess::kSecret;
        service::ApiClient::instance().setConfig(back);
    });
    QVERIFY(await(service::AccountOps::createAccount("full@example.com", "correct horse", "")));
    QCOMPARE(await(service::AccountOps::signIn("full@example.com", "correct horse", false)),
             service::AccountOps::SignInOutcome::SignedIn);
    use(*a_);
    // Twice the ten rows the account may hold.
    manyItems(20);

    QSignalSpy failed(&app::AppEvents::instance(), &app::AppEvents::FailureNotice);
    QCOMPARE(pass(), app::tr("sync_quota_rows"));
    proxy.takePaths();
    // The timer's next pass: the same rows stay here, and nothing is told again.
    SyncEngine::requestSync();
    QTRY_VERIFY(!SyncEngine::isRunning());
    QCOMPARE(failed.size(), 1);
    const QString uploadPath = QLatin1Char('/') + QString::fromLatin1(protocol::PATH_DATA_ITEM_UPLOAD);
    QVERIFY2(!proxy.takePaths().contains(uploadPath), "the refused rows were sent again");
    // Another row joins them (a deletion that frees room, say): everything is
    // tried again; refused the same way, it is still not told again.
    manyItems(1);
    SyncEngine::requestSync();
    QTRY_VERIFY(!SyncEngine::isRunning());
    // The set of waiting rows has changed, so the upload is tried again, unlike in the pass
    // before.
    QVERIFY(proxy.takePaths().contains(uploadPath));
    QCOMPARE(failed.size(), 1);
}

void SyncEngineTest::signOutDuringPassLeavesNoVault() {
    // Gives A something to fetch; without it the pass would never make the row request that
    // triggers the sign-out.
    use(*b_);
    newItem("made on b", 0, QByteArray("picture bytes"));
    QCOMPARE(pass(), app::tr("sync_done"));
    use(*a_);
    const QString vaultFile = VaultDatabase::vaultFilePath(email_);
    QVERIFY(QFile::exists(vaultFile));
    // Acts as the row request arrives and before it is relayed, so the pass is waiting for its
    // reply. Matching the end of the path leaves out the manifest, whose path goes on after
    // "/data".
    proxy_->onRequest = [this](const QString& path) {
        if (!path.endsWith(QLatin1String("/data")))
            return;
        proxy_->onRequest = {};
        service::AccountOps::signOut();
    };
    QCOMPARE(pass(), app::tr("sync_failed"));
    // Signing out finishes after the pass has reported its failure, so the check is repeated until
    // the remembered user is gone.
    QTRY_VERIFY(!service::SessionPrefs::username());
    // Gives any late write of the interrupted pass time to happen before the folders are
    // inspected.
    QTest::qWait(200);
    QVERIFY(!QFile::exists(vaultFile));
    // No remembered user: this is the folder above every user's folder.
    QVERIFY(QDir(AttachmentFiles::userFolder()).entryList(QDir::Files).isEmpty());
}

// A lock while a pass waits for the service: the user is the same and the
// vault stays open, so the pass finishes, rows and files included.
void SyncEngineTest::lockDuringPassLetsItFinish() {
    use(*b_);
    const auto [guid, id] = newItem("made on b", 0, QByteArray("picture bytes"));
    QCOMPARE(pass(), SYNC_DONE);
    use(*a_);
    proxy_->onRequest = [this](const QString& path) {
        if (!path.endsWith(QLatin1String("/data")))
            return;
        proxy_->onRequest = {};
        // Clears the current user and announces the lock, but leaves the vault open and the
        // remembered session alone, which is what sets this apart from signing out.
        app::SessionState::instance().currentUser.reset();
        app::AppEvents::instance().fireLockRequested();
    };
    QCOMPARE(pass(), SYNC_DONE);
    QVERIFY(!logText().contains(QLatin1String("[sync error]")));
    QCOMPARE(row(guid, "PassItemIsImage").value(0), QVariant(qint64(1)));
    // The picture is stored in the user's folder under the item's GUID, so the file must be there
    // as well as the flag in the row.
    QVERIFY(QFile::exists(AttachmentFiles::userFolder() + QLatin1Char('/') + guid + QStringLiteral("_i.l")));
    Q_UNUSED(id);
}

// A refusal that fails every pass the same way is told once an hour; passes
// in between show no progress either, and end silently unless something else
// happens.
void SyncEngineTest::sameFailureIsToldOncePerHour() {
    auto now = std::chrono::steady_clock::now();
    // The engine reads the local variable through this reference, so the test can move time
    // forward by hand; the clock is taken away again at the end, before the variable goes.
    SyncEngine::setClock([&now] { return now; });
    const QString incomplete = app::tr("sync_incomplete");
    const ForwardingProxy::Canned transport{500, "{}"};
    const ForwardingProxy::Canned refusal{200, R"({"error_code":5,"error_message":"Quota","data":null})"};
    struct Step {
        const char* name;
        int minutesLater;
        std::optional<ForwardingProxy::Canned> upload; // none: the service takes it
        bool progress;
        QString shown; // empty: no notice at all
    };
    // In minutes from the start, the steps fall at 0, 5, 59, 60, 61, 62, 63 and 64. The failure
    // told at 0 is quiet at 59 and told again at 60. A different one at 62 is told at once but
    // shows no progress, being within an hour of the last notice. The success at 63 ends the
    // quiet, so at 64 the refusal told at 62 is shown again.
    const QList<Step> steps{
        {"first failure", 0, transport, true, incomplete},
        {"same, soon after", 5, transport, false, {}},
        {"same, just before the hour", 54, transport, false, {}},
        {"same, an hour after it was told", 1, transport, true, incomplete},
        {"same again", 1, transport, false, {}},
        {"another failure", 1, refusal, false, incomplete},
        {"success", 1, std::nullopt, false, SYNC_DONE},
        {"first failure after a success", 1, refusal, true, incomplete},
    };
    qsizetype logged = 0;
    for (const Step& step : steps) {
        now += std::chrono::minutes(step.minutesLater);
        newItem(step.name, NO_FOLDER_ID); // every pass has an item to upload
        proxy_->canned.clear();
        if (step.upload)
            proxy_->canned.insert("/v2/api/apps/dataItemUpload", *step.upload);
        QSignalSpy info(&app::AppEvents::instance(), &app::AppEvents::InfoNotice);
        QSignalSpy failed(&app::AppEvents::instance(), &app::AppEvents::FailureNotice);
        QSignalSpy progress(&app::AppEvents::instance(), &app::AppEvents::ProgressNotice);
        // Several steps expect no notice at all, so the end of the pass is taken from isRunning()
        // and not from pass().
        SyncEngine::requestSync();
        QTRY_VERIFY_WITH_TIMEOUT(!SyncEngine::isRunning(), 30000);
        // Lets events still waiting be delivered before the notices are counted.
        QCoreApplication::processEvents();
        QSignalSpy& told = step.upload ? failed : info;
        // Exactly one notice when a text is expected and none otherwise, whichever of the two
        // signals carries it.
        QVERIFY2(info.size() + failed.size() == (step.shown.isEmpty() ? 0 : 1), step.name);
        // True when progress was shown exactly in the steps that expect it.
        QVERIFY2(progress.isEmpty() != step.progress, step.name);
        if (!step.shown.isEmpty())
            QCOMPARE(told.first().first().toString(), step.shown);
        // Every failure keeps its details in the log.
        const qsizetype lines = logText().count(QStringLiteral("[sync error]"));
        // One more error line for each failed step, including the quiet ones, and none for the
        // success.
        QVERIFY2(lines == logged + (step.upload ? 1 : 0), step.name);
        logged = lines;
    }
    SyncEngine::setClock({});
}

// Creates the application object before the test object, as the latter has a QWidget among its
// members.
QTEST_MAIN(SyncEngineTest)
#include "SyncEngineTest.moc"
