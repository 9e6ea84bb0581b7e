/*
 * Checks the life of a vault file: where it lies, how it is created and reopened, who shares its
 * connection, when it is refused and how it is deleted. Most tests sign in through the test
 * helpers, work through VaultDatabase, and then look at the file with rawRows(), which uses SQLite
 * directly and so does not rely on the code being tested. Session and remembered user name are
 * shared by the whole process, so cleanup() resets both and removes the files after each test. The
 * time stamp conversions are checked here too, without a vault.
 */
#include "VaultDatabase.h"
#include "FieldCipher.h"
#include "Preferences.h"
#include "StorageError.h"
#include "TestSupport.h"
#include "TimeStamp.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <sys/stat.h>

using namespace sorvel::storage;
using sorvel::storage::test::await;

namespace {

// Mixed case on purpose: the file name is derived from the lower-cased address, so a path built
// from the address as typed would differ.
const QString email = QStringLiteral("Ann.Example@Mail.TEST");
const QString password = QStringLiteral("correct horse");

// Reads a file's rows through a connection of its own, outside the code under test.
QList<QVariantList> rawRows(const QString& path, const char* sql) {
    // Opened read-only, so looking at a path never creates a file there. A statement that cannot
    // be prepared gives an empty list, just like a query without rows.
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    QList<QVariantList> rows;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) {
            QVariantList row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                // Goes by the type of the stored value, not the declared column type, so NULL,
                // integers and floating-point numbers stay apart in the comparisons. Text falls to
                // the default branch and is read as UTF-8.
                switch (sqlite3_column_type(st, i)) {
                case SQLITE_NULL:
                    row << QVariant();
                    break;
                case SQLITE_INTEGER:
                    row << QVariant(qint64(sqlite3_column_int64(st, i)));
                    break;
                case SQLITE_FLOAT:
                    row << QVariant(sqlite3_column_double(st, i));
                    break;
                default:
                    row << QVariant(
                        QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(st, i))));
                }
            }
            rows << row;
        }
    }
    // The statement has to be finalized first: sqlite3_close() refuses to close a connection that
    // still has one open. Both calls accept null, so a failed prepare needs no branch of its own.
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

// Opens read-write and creates the file if it is missing, but not its folder. The text may hold
// several statements, which sqlite3_exec() runs in turn.
void rawExec(const QString& path, const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open(QFile::encodeName(path).constData(), &db);
    QCOMPARE(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
}

// A file that cannot be opened reads as empty, the same as one of zero length.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class VaultDatabaseTest : public QObject {
    Q_OBJECT

    QString path() const { return VaultDatabase::vaultFilePath(email); }

private slots:
    void initTestCase() { test::initStorageTests(); }
    // Runs after each test, also after a failed one. signOut() waits for the database worker, so
    // the files are removed only once its queued work is done.
    void cleanup() {
        test::signOut();
        test::removeVaultFiles(email);
    }

    void filePathUsesLowerCasedAddress() {
        const QString expected = VaultDatabase::databaseFolder() + QLatin1Char('/') +
                                 FieldCipher::md5Hex(QStringLiteral("ann.example@mail.test")) +
                                 QStringLiteral("_sorvel.db");
        // The address as typed and the address in capitals must lead to one file; otherwise a user
        // who types it differently would get a second vault.
        QCOMPARE(VaultDatabase::vaultFilePath(email), expected);
        QCOMPARE(VaultDatabase::vaultFilePath(email.toUpper()), expected);
        QVERIFY(VaultDatabase::databaseFolder().endsWith(QStringLiteral("/Sorvel/databases")));
        QVERIFY(QFileInfo(expected).fileName().contains(
            QRegularExpression(QStringLiteral("^[0-9a-f]{32}_sorvel\\.db$"))));
    }

    void newVaultHasSchemaAndSettings() {
        QVERIFY(!await(VaultDatabase::vaultExists(email)));
        test::signIn(email, password);
        QVERIFY(await(VaultDatabase::vaultExists(email)));
        // Closes the vault and waits for the worker, so the raw reads below do not overlap with
        // work still queued on it.
        VaultDatabase::closeVault();
        VaultDatabase::worker().waitForDone();

        QCOMPARE(rawRows(path(), "PRAGMA user_version").first().first().toLongLong(), 1);
        // SQLite records WAL mode in the file itself, so a separate connection sees it after the
        // vault has closed.
        QCOMPARE(rawRows(path(), "PRAGMA journal_mode").first().first().toString(), QStringLiteral("wal"));

        // SQLite adds sqlite_sequence by itself for AUTOINCREMENT keys, so it is left out. Sorting
        // by name fixes the positions: 0 is PassClass, 1 is PassItem, 2 is Setting.
        const auto tables =
            rawRows(path(), "select name, sql from sqlite_master where type = 'table' and name "
                            "<> 'sqlite_sequence' order by name");
        QCOMPARE(tables.size(), 3);
        QCOMPARE(tables[0][0].toString(), QStringLiteral("PassClass"));
        // sqlite_master keeps the definition as it was written, so this comparison covers column
        // order, defaults and even spacing. Changing a space in the schema statement is enough to
        // fail it.
        QCOMPARE(tables[0][1].toString(),
                 QStringLiteral(
                     "CREATE TABLE PassClass (PassClassID integer PRIMARY KEY AUTOINCREMENT,PassClassName "
                     "text,PassClassLastUpdate date,PassClassGUID text, PassClassOrder integer DEFAULT "
                     "NULL, PassClassColor VARCHAR(10) DEFAULT NULL, PassClassIcon VARCHAR(10) DEFAULT "
                     "NULL, Status integer DEFAULT 1)"));
        QCOMPARE(tables[1][1].toString(),
                 QStringLiteral(
                     "CREATE TABLE PassItem (PassItemID integer PRIMARY KEY AUTOINCREMENT,PassItemName "
                     "text,PassItemClassID integer,PassItemLoginName text,PassItemPassword text,PassItemURL "
                     "text,PassItemOther1 text,PassItemOther2 text,PassItemOther3 text,PassItemImage date, "
                     "PassItemIsImage integer DEFAULT 0, PassItemAudio date, PassItemIsAudio integer DEFAULT "
                     "0,PassItemPhoto date, PassItemIsPhoto integer DEFAULT 0, PassItemLastUpdate "
                     "date,PassItemGUID "
                     "text, PassItemOrder integer DEFAULT NULL, PassItemColor VARCHAR(10) DEFAULT NULL, "
                     "PassItemIcon "
                     "VARCHAR(10) DEFAULT NULL, Status integer DEFAULT 1)"));
        QCOMPARE(
            tables[2][1].toString(),
            QStringLiteral("CREATE TABLE Setting (SettingID integer PRIMARY KEY AUTOINCREMENT,SettingName "
                           "text,SettingValue text,SettingEncrypt boolean,LastUpdate date)"));
        QVERIFY(rawRows(path(), "select * from PassClass").isEmpty());
        QVERIFY(rawRows(path(), "select * from PassItem").isEmpty());

        const auto settings = rawRows(
            path(),
            "select SettingID, SettingName, SettingValue, typeof(SettingValue), SettingEncrypt, LastUpdate "
            "from Setting order by SettingID");
        const QStringList names{"Password",        "Version",      "Rule",         "Conflict",
                                "IsLocalPassword", "IsFastLogin",  "AutoDestruct", "AutoDestruct_Times",
                                "LastBackupTime",  "PasswordHint", "DefaultColor"};
        // In the order of the names above. The first value is the SHA-256 digest of the master
        // password, and the invalid QVariant stands for NULL.
        const QList<QVariant> values{
            FieldCipher::sha256Hex(password), "1.0", "1", "0", "1", "1", "0", "0", QVariant(), "", "42A5F5"};
        const QList<int> encrypt{1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0};
        // Must come before the loop, which indexes eleven rows; a failed QCOMPARE leaves the
        // function.
        QCOMPARE(settings.size(), 11);
        for (int i = 0; i < 11; ++i) {
            QCOMPARE(settings[i][0].toLongLong(), i + 1);
            QCOMPARE(settings[i][1].toString(), names[i]);
            QCOMPARE(settings[i][2], values[i]);
            // typeof() gives "null" for the NULL row, so the check for text applies to the other
            // values only. It shows that numbers such as "1" are stored as text.
            if (values[i].isValid())
                QCOMPARE(settings[i][3].toString(), QStringLiteral("text"));
            QCOMPARE(settings[i][4].toInt(), encrypt[i]);
            // All the default rows carry one and the same stamp, so it is enough to compare the
            // first row's stamp with the clock below.
            QCOMPARE(settings[i][5], settings[0][5]);
        }
        QVERIFY(settings[0][2].toString().contains(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$"))));
        const double stamp = settings[0][5].toDouble();
        QVERIFY(qAbs(stamp - QDateTime::currentMSecsSinceEpoch() / 1000.0) < 60);
    }

    void reopeningDoesNotRecreate() {
        test::signIn(email, password);
        auto db = await(VaultDatabase::database());
        await(db->execute(
            QStringLiteral("insert into PassClass (PassClassName, PassClassLastUpdate) values (?, ?)"),
            {QStringLiteral("kept"), 1.5}));
        db.reset();
        // If the second open wrote the defaults again, these stamps would change or the count
        // would go above 11.
        const auto before = rawRows(path(), "select LastUpdate from Setting");
        // signIn() closes the vault before it opens it, so this goes through the path for an
        // existing file.
        test::signIn(email, password);
        await(VaultDatabase::database());
        test::signOut();
        QCOMPARE(rawRows(path(), "select PassClassName from PassClass").size(), 1);
        QCOMPARE(rawRows(path(), "select count(*) from Setting").first().first().toInt(), 11);
        QCOMPARE(rawRows(path(), "select LastUpdate from Setting"), before);
    }

    void higherVersionIsSetBackWithoutCreate() {
        test::signIn(email, password);
        test::signOut();
        // Version 7 is above the 1 that a new vault gets. The extra row brings the settings to 11
        // + 1 = 12, and that count after reopening shows that the tables were neither emptied nor
        // filled again.
        rawExec(path(), "PRAGMA user_version = 7; insert into Setting (SettingName) values ('extra');");
        test::signIn(email, password);
        test::signOut();
        QCOMPARE(rawRows(path(), "PRAGMA user_version").first().first().toLongLong(), 1);
        QCOMPARE(rawRows(path(), "select count(*) from Setting").first().first().toInt(), 12);
    }

    void samePathSharesOneConnection() {
        // Sets the session by hand, because signIn() would already open the vault and the two
        // opens below would not race.
        sorvel::app::SessionState::instance().currentUser =
            sorvel::app::CurrentUser{email, password, QString()};
        const QString digest = FieldCipher::sha256Hex(password);
        // Two opens started before either finished, the second with other letter case.
        auto first = VaultDatabase::open(path(), digest, TimeStamp::now());
        auto second =
            VaultDatabase::open(VaultDatabase::vaultFilePath(email.toUpper()), digest, TimeStamp::now());
        auto a = await(std::move(first));
        auto b = await(std::move(second));
        // Compares the pointers: both callers must hold the same object, not two connections to
        // one file.
        QCOMPARE(a.get(), b.get());
        // The current vault is the same connection too.
        await(VaultDatabase::openVault());
        QCOMPARE(VaultDatabase::current().get(), a.get());
    }

    // Closing and deleting have to treat a connection that is still held in the same way, so both
    // run through one test.
    void closingOrDeletingRetiresTheHeldConnection_data() {
        QTest::addColumn<bool>("deleteFile");
        QTest::newRow("close") << false;
        QTest::newRow("delete") << true;
    }
    void closingOrDeletingRetiresTheHeldConnection() {
        QFETCH(bool, deleteFile);
        const QString insertFolder =
            QStringLiteral("insert into PassClass (PassClassName, PassClassLastUpdate) values (?, 1.5)");
        test::signIn(email, password);
        // A store operation still in flight holds the connection across the close.
        auto held = await(VaultDatabase::database());
        if (deleteFile)
            await(VaultDatabase::deleteVault());
        else
            VaultDatabase::closeVault();
        // Holding the pointer keeps the object alive but not usable: a late write must fail
        // instead of reaching a vault that was closed or deleted.
        QVERIFY_THROWS_EXCEPTION(DatabaseError, await(held->execute(insertFolder, {QStringLiteral("late")})));

        await(VaultDatabase::openVault());
        auto fresh = await(VaultDatabase::database());
        // The old object is still held here, so the new one cannot have been given the same
        // address and comparing the pointers is meaningful.
        QVERIFY(fresh != held);
        await(fresh->execute(insertFolder, {QStringLiteral("kept")}));
        // Releases the retired connection while the new vault is in use. The file must still exist
        // afterwards, and after another sign-in it must hold "kept" and not "late".
        held.reset();
        fresh.reset();
        QVERIFY(await(VaultDatabase::vaultExists(email)));
        test::signIn(email, password);
        const auto rows = await(
            await(VaultDatabase::database())->query(QStringLiteral("select PassClassName from PassClass")));
        QCOMPARE(rows.rows.size(), 1);
        QCOMPARE(rows.rows[0][0].toString(), QStringLiteral("kept"));
    }

    void vaultFilesArePrivate() {
        // Keeps the permission bits and drops the file type. A missing file gives -1, so it fails
        // the comparison instead of passing unnoticed.
        const auto mode = [](const QString& path) {
            struct stat info {};
            return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
        };
        // The parent of the databases folder, which has to be private as well.
        const QString data = QFileInfo(VaultDatabase::databaseFolder()).absolutePath();
        const QStringList files{path(), path() + QStringLiteral("-wal"), path() + QStringLiteral("-shm")};
        // With this mask new files would normally get 0666 & ~022 = 0644 and folders 0755, so 0600
        // and 0700 can only come from the code that opens the vault.
        const mode_t previous = ::umask(022);
        // The first pass creates the vault, the second opens the one left behind after its
        // permissions were loosened.
        for (bool existing : {false, true}) {
            if (existing) {
                // Made by an older version: readable by everyone; tightened at the next open.
                for (const QString& file : files)
                    QFile::setPermissions(file, QFile::Permissions(0x6444));
                // Qt's permission flags have one hex digit each for owner, current user, group and
                // others: 0x7555 gives folders 0755, and 0x6444 above gives files 0644.
                for (const QString& folder : {data, VaultDatabase::databaseFolder()})
                    QFile::setPermissions(folder, QFile::Permissions(0x7555));
            }
            test::signIn(email, password);
            auto db = await(VaultDatabase::database());
            // A write while the connection is held makes sure that the -wal and -shm files exist
            // when their modes are read.
            await(db->execute(QStringLiteral("insert into PassClass (PassClassName) values ('x')")));
            for (const QString& folder : {data, VaultDatabase::databaseFolder()})
                QCOMPARE(mode(folder), 0700);
            for (const QString& file : files)
                QVERIFY2(mode(file) == 0600,
                         qPrintable(file + QStringLiteral(" ") + QString::number(mode(file), 8)));
            db.reset();
            // Signs out after the first pass only, so the second one has to open an existing
            // vault; cleanup() ends the second.
            if (!existing)
                test::signOut();
        }
        ::umask(previous);
    }

    void fileThatIsNoDatabaseIsLeftAlone_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("opens");
        QTest::newRow("plain text") << "text" << false;
        QTest::newRow("random bytes") << "random" << false;
        QTest::newRow("damaged first pages") << "damaged" << false;
        QTest::newRow("truncated") << "truncated" << false;
        QTest::newRow("another program's database") << "other tables" << false;
        // Never set up again with whatever password is typed: a vault is only ever made whole.
        QTest::newRow("empty file") << "empty" << false;
        // A page deep in the file is read by the full check only: after a close
        // that was not clean, and when the last full check is a day old.
        QTest::newRow("deep damage, not closed cleanly") << "deep unclean" << false;
        QTest::newRow("deep damage, checked two days ago") << "deep stale" << false;
        QTest::newRow("deep damage, closed cleanly and checked today") << "deep clean" << true;
    }
    void fileThatIsNoDatabaseIsLeftAlone() {
        QFETCH(QString, kind);
        QFETCH(bool, opens);
        // In the branches that write the file directly nothing has made the folder yet, and
        // neither QFile nor SQLite would create it.
        QDir().mkpath(VaultDatabase::databaseFolder());
        if (kind == "damaged" || kind == "truncated" || kind.startsWith("deep")) {
            test::signIn(email, password);
            auto db = await(VaultDatabase::database());
            // 200 names of 500 characters make about 100000 bytes, enough to keep the start of the
            // file well apart from its last page.
            for (int i = 0; i < 200; ++i)
                await(db->execute(QStringLiteral("insert into PassItem (PassItemName) values (?)"),
                                  {QString(500, QLatin1Char('x'))}));
            db.reset();
            test::signOut();
            // Confirms the starting point of the damage cases: keys dropped, no -wal file left,
            // and a marker of the last full check. The deep cases differ only in which of these is
            // then disturbed.
            QVERIFY(!FieldCipher::holdsKeys());
            QVERIFY(!QFileInfo::exists(path() + QStringLiteral("-wal")));
            QVERIFY(QFileInfo::exists(VaultDatabase::checkedMarkerPath(path())));
            QFile f(path());
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.size() > 20000);
            if (kind == "truncated") {
                // Cuts 4096 bytes, SQLite's usual page size, so the file is shorter than its
                // header says.
                QVERIFY(f.resize(f.size() - 4096));
            } else {
                // "damaged" overwrites bytes 8192 to 16383, near the start, where the cheap check
                // looks. The deep cases overwrite only the last 4096 bytes.
                f.seek(kind == "damaged" ? 8192 : f.size() - 4096);
                f.write(QByteArray(kind == "damaged" ? 8192 : 4096, '\x5a'));
            }
            f.close();
            if (kind == "deep unclean") {
                // An empty -wal file is enough to look like an unclean close, since SQLite removes
                // that file when the last connection closes properly.
                QFile wal(path() + QStringLiteral("-wal"));
                QVERIFY(wal.open(QIODevice::WriteOnly));
            } else if (kind == "deep stale") {
                // Sets the marker's modification time back two days, past the one-day limit. The
                // file has to be open for setFileTime() to work.
                QFile marker(VaultDatabase::checkedMarkerPath(path()));
                QVERIFY(marker.open(QIODevice::ReadWrite));
                QVERIFY(marker.setFileTime(QDateTime::currentDateTime().addDays(-2),
                                           QFileDevice::FileModificationTime));
            }
        } else if (kind == "other tables") {
            // A valid SQLite file that even carries version 1, the same as a vault, so the version
            // number alone must not be enough to accept it.
            rawExec(path(), "create table Notes (id integer primary key, body text); "
                            "insert into Notes (body) values ('mine'); pragma user_version = 1;");
        } else {
            // Opening for writing already creates the file; the "empty" case writes nothing more
            // and leaves it at zero bytes.
            QFile f(path());
            QVERIFY(f.open(QIODevice::WriteOnly));
            if (kind == "text")
                f.write(QByteArray("These are my notes, not a database.\n").repeated(200));
            if (kind == "random") {
                // The fixed seed gives the same bytes on each run. 16384 bytes are filled as 4096
                // words of four bytes.
                QRandomGenerator random(20261217);
                QByteArray bytes(16384, Qt::Uninitialized);
                random.fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
                f.write(bytes);
            }
        }
        const QByteArray before = readAll(path());
        // Sets only the session, because signIn() would call openVault() itself and throw outside
        // the try block below.
        sorvel::app::SessionState::instance().currentUser =
            sorvel::app::CurrentUser{email, password, QString()};
        if (opens) {
            // The cheap check reads the header, the schema and each table's first page, not the rest.
            await(VaultDatabase::openVault());
            QVERIFY(VaultDatabase::current());
            return;
        }
        try {
            await(VaultDatabase::openVault());
            QFAIL("opening should fail");
        } catch (const DatabaseError& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("not a usable database")), e.what());
        }
        // A failed open must leave no current vault, and the file must be the same byte for byte.
        // The worker is drained first so that nothing is still using the file when it is read
        // again.
        QVERIFY(!VaultDatabase::current());
        VaultDatabase::worker().waitForDone();
        QCOMPARE(readAll(path()), before);
        // Fails even though a user is in the session: the refused file is not handed out by this
        // way either.
        QVERIFY_THROWS_EXCEPTION(DatabaseError, await(VaultDatabase::database()));
    }

    void databaseNeedsASignedInUser() {
        // Without a user, asking for the connection is an error, while opening is a quiet no-op.
        QVERIFY_THROWS_EXCEPTION(DatabaseError, await(VaultDatabase::database()));
        await(VaultDatabase::openVault()); // nobody signed in: nothing happens
        QVERIFY(!VaultDatabase::current());
    }

    void valuesAreBoundNotSpliced() {
        test::signIn(email, password);
        auto db = await(VaultDatabase::database());
        // Pasted into the SQL, this text would end the insert and drop PassItem. Bound as a value
        // it has to come back unchanged.
        const QString hostile = QStringLiteral("x'); drop table PassItem; --");
        await(db->execute(QStringLiteral("insert into Setting (SettingName, SettingValue) values (?, ?)"),
                          {hostile, hostile}));
        const auto result = await(
            db->query(QStringLiteral("select SettingValue from Setting where SettingName = ?"), {hostile}));
        QCOMPARE(result.rows.size(), 1);
        QCOMPARE(result.rows[0][0].toString(), hostile);
        // count(*) gives one row for any existing table, so this checks that PassItem is still
        // there; if it had been dropped, the query would throw.
        QCOMPARE(await(db->query(QStringLiteral("select count(*) from PassItem"))).rows.size(), 1);
        // A second statement in the same text is refused, and so is a call with fewer values than
        // placeholders.
        QVERIFY_THROWS_EXCEPTION(DatabaseError, await(db->query(QStringLiteral("select 1; select 2"))));
        QVERIFY_THROWS_EXCEPTION(DatabaseError, await(db->query(QStringLiteral("select ?"), {})));
    }

    void statementsRunInIssueOrder() {
        test::signIn(email, password);
        auto db = await(VaultDatabase::database());
        // Issued back to back without awaiting; the worker must keep the order.
        std::vector<QCoro::Task<qint64>> pending;
        for (int i = 0; i < 50; ++i)
            pending.push_back(
                db->insert(QStringLiteral("insert into PassClass (PassClassOrder) values (?)"), {i}));
        QList<qint64> ids;
        for (auto& task : pending)
            ids << await(std::move(task));
        // The ids come back in the order in which the inserts were issued, each one higher than
        // the last, which holds only if no insert overtook another.
        for (int i = 1; i < ids.size(); ++i)
            QCOMPARE(ids[i], ids[i - 1] + 1);
        const auto rows =
            await(db->query(QStringLiteral("select PassClassOrder from PassClass order by PassClassID")));
        // Insert i wrote the value i, so reading by id must give 0 to 49 in sequence.
        for (int i = 0; i < 50; ++i)
            QCOMPARE(rows.rows[i][0].toLongLong(), i);
    }

    void timeStamps() {
        // Seven fractional digits: the fourth to seventh are dropped, not rounded.
        QCOMPARE(TimeStamp::toDateTime(1700000000.1239996).toMSecsSinceEpoch(), Q_INT64_C(1700000000123));
        QCOMPARE(TimeStamp::toDateTime(1700000000.1234567).toMSecsSinceEpoch(), Q_INT64_C(1700000000123));
        // Rounding to whole microseconds first would turn .1239998 into .124000 and give 124.
        // Doubles of this size are about 2.4e-7 apart, so any allowance for values stored slightly
        // low has to be smaller than the 2e-7 missing here.
        QCOMPARE(TimeStamp::toDateTime(1700000000.1239998).toMSecsSinceEpoch(), Q_INT64_C(1700000000123));
        // A value stored a hair below its millisecond still reads as that millisecond.
        QCOMPARE(TimeStamp::toDateTime(1700000000.123).toMSecsSinceEpoch(), Q_INT64_C(1700000000123));
        // NULL in the database means no time, not the epoch.
        QCOMPARE(TimeStamp::toDateTime(QVariant()), std::nullopt);
        QCOMPARE(TimeStamp::toDateTime(QVariant(1.5))->toMSecsSinceEpoch(), 1500);
        QCOMPARE(TimeStamp::toDateTime(QVariant(1.5))->timeSpec(), Qt::UTC);
        // The same instant as the local date-time it stands for.
        QCOMPARE(*TimeStamp::toDateTime(QVariant(1.5)), QDateTime::fromMSecsSinceEpoch(1500));
        // Every microsecond stamp survives to the millisecond, and so does
        // every millisecond stamp.
        for (qint64 ms = Q_INT64_C(1765000000000); ms < Q_INT64_C(1765000000000) + 200000; ++ms)
            QCOMPARE(TimeStamp::toDateTime(static_cast<double>(ms) / 1e3).toMSecsSinceEpoch(), ms);
        // The step of 997 changes the part below the millisecond each time. The second stamp,
        // 1765000000.000997, is just short of the next millisecond and must still give
        // 1765000000000.
        for (qint64 micros = Q_INT64_C(1765000000000000); micros < Q_INT64_C(1765000000000000) + 200000;
             micros += 997) {
            const double stamp = static_cast<double>(micros) / 1e6;
            QCOMPARE(TimeStamp::toDateTime(stamp).toMSecsSinceEpoch(), micros / 1000);
            QVERIFY(TimeStamp::toText(stamp).contains(
                QRegularExpression(QStringLiteral("^\\d{10}(\\.\\d{1,6})?$"))));
            // The text must parse back to exactly the same double, so a stamp can be written out
            // and read in without drifting.
            QCOMPARE(TimeStamp::toText(stamp).toDouble(), stamp);
        }
        // The fraction is not padded with zeros to six digits.
        QCOMPARE(TimeStamp::toText(1765000000.5), QStringLiteral("1765000000.5"));
    }

    void deleteVaultRemovesTheRememberedUsersFiles() {
        test::signIn(email, password);
        auto db = await(VaultDatabase::database());
        await(db->execute(QStringLiteral("insert into PassClass (PassClassName) values (?)"),
                          {QStringLiteral("a")}));
        // Gives up the test's own hold on the connection before the files are deleted.
        db.reset();
        QVERIFY(QFileInfo::exists(path()));
        await(VaultDatabase::deleteVault());
        QVERIFY(!VaultDatabase::current());
        for (const QString& suffix : {QString(), QStringLiteral("-wal"), QStringLiteral("-shm")})
            QVERIFY2(!QFileInfo::exists(path() + suffix), qPrintable(suffix));
        // A fresh vault of the same name starts empty.
        await(VaultDatabase::openVault());
        db = await(VaultDatabase::database());
        QCOMPARE(await(db->query(QStringLiteral("select * from PassClass"))).rows.size(), 0);
    }

    void deleteVaultWithoutRememberedNameOnlyCloses() {
        test::signIn(email, password);
        // deleteVault() picks the file by the remembered name, not by the session's user. With the
        // name gone it closes the vault and leaves the file in place.
        sorvel::app::preferences().remove(QStringLiteral("username"));
        await(VaultDatabase::deleteVault());
        QVERIFY(!VaultDatabase::current());
        QVERIFY(QFileInfo::exists(path()));
    }
};

QTEST_GUILESS_MAIN(VaultDatabaseTest)
#include "VaultDatabaseTest.moc"
